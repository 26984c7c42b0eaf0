/*
 * Turns Python arguments into C++ values and the library's texts into Python strings. Integer
 * conversions go through index_of, then range checks; failures leave a Python error set, with the
 * argument's name put in front where the error can be rebuilt. The bool-returning functions stop
 * there, while the others raise that pending error as a C++ exception through throw_pending. All
 * but narrow use the Python C API, so the caller must hold the GIL.
 */
#include "convert.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace zel_sdk {

namespace {

constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kTooLarge = "number too large to fit in target type";

// Puts "argument 'name': " in front of the pending error's text, keeping its type. An error
// that cannot be rebuilt from a text alone (UnicodeEncodeError) stays as it is.
void prefix_pending_error(const char* name) {
  // PyErr_Fetch hands over owned references and clears the indicator, so each path below must
  // either give them back or release them. Normalizing makes value an instance whose str() is the
  // message.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* renamed = nullptr;
  if (PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr) {
    if (PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text)) {
      renamed = PyObject_CallOneArg(type, message);
      Py_DECREF(message);
    }
    Py_DECREF(text);
  }
  // PyErr_SetObject takes its own references, so the fetched ones and renamed are released here.
  // The original traceback is dropped.
  if (renamed != nullptr && PyExceptionInstance_Check(renamed)) {
    PyErr_SetObject(type, renamed);
    Py_DECREF(renamed);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  // The failed rebuild may have left its own error pending; it is cleared before the original one
  // goes back. PyErr_Restore takes over the three references.
  Py_XDECREF(renamed);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

void set_overflow(const char* name, const char* text) {
  PyErr_Format(PyExc_OverflowError, "argument '%s': %s", name, text);
}

// The integer of `value` through __index__, or null with the error set and named.
PyObject* index_of(PyObject* value, const char* name) {
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) prefix_pending_error(name);
  return index;
}

// A signed 64-bit integer; beyond that range, the interpreter's own OverflowError.
bool to_i64(PyObject* value, const char* name, long long& out) {
  PyObject* index = index_of(value, name);
  if (index == nullptr) return false;
  out = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is a valid integer as well as the failure value, so only a pending error tells the two
  // apart.
  if (out == -1 && PyErr_Occurred() != nullptr) {
    prefix_pending_error(name);
    return false;
  }
  return true;
}

// A Python error must already be set: error_already_set takes it from the interpreter.
[[noreturn]] void throw_pending() { throw py::error_already_set(); }

}  // namespace

void set_argument_type_error(PyObject* value, const char* name, const char* expected) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, expected,
               Py_TYPE(value)->tp_name);
}

void throw_argument_type_error(py::handle value, const char* name, const char* expected) {
  set_argument_type_error(value.ptr(), name, expected);
  throw_pending();
}

// out is written only on success. 2147483648 fits in long long and gets kTooLarge here, while 2^63
// already fails in to_i64 with the interpreter's text.
bool index_to_i32(PyObject* value, const char* name, std::int32_t& out) {
  long long v = 0;
  if (!to_i64(value, name, v)) return false;
  if (v < std::numeric_limits<std::int32_t>::min()) {
    set_overflow(name, kTooSmall);
    return false;
  }
  if (v > std::numeric_limits<std::int32_t>::max()) {
    set_overflow(name, kTooLarge);
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

// Going through the signed 64-bit type lets negatives be told from large values: -1 gives
// kTooSmall, 4294967295 passes and 4294967296 gives kTooLarge.
std::uint32_t to_u32(py::handle value, const char* name) {
  long long v = 0;
  if (!to_i64(value.ptr(), name, v)) throw_pending();
  if (v < 0) {
    set_overflow(name, kTooSmall);
    throw_pending();
  }
  if (v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    set_overflow(name, kTooLarge);
    throw_pending();
  }
  return static_cast<std::uint32_t>(v);
}

std::uint64_t to_usize(py::handle value, const char* name) {
  PyObject* index = index_of(value.ptr(), name);
  if (index == nullptr) throw_pending();
  int overflow = 0;
  // Out of range, this call reports through overflow and sets no error. So 2^63 gives overflow 1
  // and is read again as unsigned, while -1 gives overflow 0 and reaches the v < 0 test.
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow > 0) {
    // Above the signed range: the unsigned 64-bit range still holds it, or the interpreter says no.
    const unsigned long long u = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // 2^64 - 1 equals the failure value and is valid; 2^64 leaves an OverflowError pending.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      prefix_pending_error(name);
      throw_pending();
    }
    return u;
  }
  if (overflow < 0) {
    (void)PyLong_AsLongLong(index);  // the interpreter's own OverflowError
    Py_DECREF(index);
    prefix_pending_error(name);
    throw_pending();
  }
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred() != nullptr) {
    prefix_pending_error(name);
    throw_pending();
  }
  if (v < 0) {
    set_overflow(name, kTooSmall);
    throw_pending();
  }
  return static_cast<std::uint64_t>(v);
}

// True and False are singletons, so comparing pointers is enough. The integers 0 and 1 are
// refused.
bool to_bool(py::handle value, const char* name) {
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  if (std::strcmp(Py_TYPE(value.ptr())->tp_name, "numpy.bool_") == 0) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw_pending();
    return truth != 0;
  }
  throw_argument_type_error(value, name, "bool");
}

std::string to_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) throw_argument_type_error(value, name, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (utf8 == nullptr) {
    prefix_pending_error(name);
    throw_pending();
  }
  // The buffer belongs to the str object, so it is copied. Passing the size keeps embedded null
  // characters.
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> to_optional_str(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  // Checked before to_str so that the message names None as an accepted value too.
  if (!PyUnicode_Check(value.ptr())) throw_argument_type_error(value, name, "str or None");
  return to_str(value, name);
}

py::object to_fspath(py::handle value, const char* name) {
  PyObject* fspath = PyOS_FSPath(value.ptr());
  if (fspath == nullptr) {
    prefix_pending_error(name);
    throw_pending();
  }
  auto path = py::reinterpret_steal<py::object>(fspath);
  // PyOS_FSPath also lets bytes through; they are refused here. path already owns fspath, so the
  // throw releases it.
  if (!PyUnicode_Check(fspath)) throw_argument_type_error(path, name, "str or os.PathLike returning str");
  // os.fsencode: the file-system encoding with surrogateescape.
  auto bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath));
  if (!bytes) {
    prefix_pending_error(name);
    throw_pending();
  }
  return bytes;
}

double to_double(py::handle value, const char* name) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred() != nullptr) {
    prefix_pending_error(name);
    throw_pending();
  }
  return v;
}

// C++ leaves the conversion of a double beyond the float range undefined, so those values are
// handled before the cast. NaN fails both comparisons and stays NaN.
float narrow(double value) noexcept {
  // Half an ulp above the largest float: from there on a cast rounds to infinity.
  constexpr double kInfinityFrom = 0x1.ffffffp127;
  if (value >= kInfinityFrom) return std::numeric_limits<float>::infinity();
  if (value <= -kInfinityFrom) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

py::str str_or_unknown(const char* text) {
  if (text != nullptr) {
    PyObject* str = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "strict");
    if (str != nullptr) return py::reinterpret_steal<py::str>(str);
    // The decoding error must not stay pending once a normal value is returned. An empty text
    // decodes to an empty str, not to "unknown".
    PyErr_Clear();
  }
  return py::str("unknown");
}

}  // namespace zel_sdk
