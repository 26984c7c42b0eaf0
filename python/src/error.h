#pragma once
// The module's exceptions: the fifteen classes of the status table and its extras, the panic
// exception for broken invariants, and to_py_err, which turns a ZelError into a raisable error.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string_view>

#include "sdk/error.h"

namespace zel_sdk {

namespace py = pybind11;

// Creates the exception classes and the panic exception (first execution of the module only).
void create_exception_types();
// An exception class by its name ("InternalError"); null for an unknown name.
[[nodiscard]] PyObject* exception_type(std::string_view name);
// The panic exception: a BaseException subclass, not an attribute of the module.
[[nodiscard]] PyObject* panic_type();
// Raises sdk::Panic as the panic exception in every function of this module.
void register_panic_translator();

// An exception class and the argument it will be called with (a str, or a tuple for the
// two-argument classes); the instance is made only when the error is raised or inspected.
// Holds Python references: keep and drop it with the GIL held.
struct DeferredError {
  py::object type;
  py::object value;
  // Sets it as the current Python error.
  void restore() &&;
};

// Takes the GIL for the conversion when the calling thread does not hold it.
[[nodiscard]] DeferredError to_py_err(sdk::ZelError error);

// Raises `error` from a Python-facing call (GIL held).
[[noreturn]] void raise(sdk::ZelError error);
inline void raise_if(sdk::Outcome outcome) {
  if (!outcome) raise(std::move(outcome).error());
}
template <class T>
[[nodiscard]] T unwrap(sdk::Result<T>&& result) {
  if (!result.ok()) raise(std::move(result).error());
  return std::move(result).value();
}

}  // namespace zel_sdk
