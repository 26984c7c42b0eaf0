#pragma once
// Argument conversion of the module. Every parameter arrives as a Python object and is
// converted here, so that wrong types and out-of-range integers are refused the same way
// everywhere, naming the argument: "argument 'x': ...".
//
// - integers through __index__ (a float is refused); out of range: OverflowError "number too
//   small to fit in target type" / "number too large to fit in target type"; beyond the signed
//   64-bit range the interpreter's own OverflowError;
// - bool: True, False or numpy.bool_ only;
// - str: str only (not bytes);
// - paths: str or os.PathLike giving str, as its file-system bytes (os.fsencode); path.h refuses
//   the bytes no file operation may see;
// - real values: a float as it is, anything else through the interpreter's float conversion.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zel_sdk {

namespace py = pybind11;

// The C-API forms (used where no C++ exception may pass): false with the Python error set.
void set_argument_type_error(PyObject* value, const char* name, const char* expected);
[[nodiscard]] bool index_to_i32(PyObject* value, const char* name, std::int32_t& out);

// The throwing forms (py::error_already_set) for the bound functions.
[[nodiscard]] std::uint32_t to_u32(py::handle value, const char* name);
[[nodiscard]] std::uint64_t to_usize(py::handle value, const char* name);
[[nodiscard]] bool to_bool(py::handle value, const char* name);
[[nodiscard]] std::string to_str(py::handle value, const char* name);
[[nodiscard]] std::optional<std::string> to_optional_str(py::handle value, const char* name);
// A str or os.PathLike giving str as its file-system bytes (os.fsencode), a bytes object; the
// checks of a path's content are path.h's.
[[nodiscard]] py::object to_fspath(py::handle value, const char* name);
[[nodiscard]] double to_double(py::handle value, const char* name);
// Single precision as a cast rounds it: out-of-range values become infinities.
[[nodiscard]] float narrow(double value) noexcept;

// The other way, for the library's own texts (an id, a version): `text` as str, or "unknown" when
// it is null or not valid UTF-8.
[[nodiscard]] py::str str_or_unknown(const char* text);

[[noreturn]] void throw_argument_type_error(py::handle value, const char* name, const char* expected);

// `value` as an instance of the bound class T, else TypeError naming the argument.
template <class T>
[[nodiscard]] T& to_instance(py::handle value, const char* name, const char* expected) {
  if (!py::isinstance<T>(value)) throw_argument_type_error(value, name, expected);
  return value.cast<T&>();
}

}  // namespace zel_sdk
