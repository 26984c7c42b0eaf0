#pragma once
// Objects whose constructor never ran. pybind11 lets `cls.__new__(cls)` make an instance
// without its C++ value, and its argument caster then allocates that value lazily and hands the
// raw, never-constructed memory to the method. So:
// - every argument of a module class, `self` included, is loaded by ConstructedOnly, which
//   refuses an instance without a value (TypeError) before any member runs;
// - a class without a constructor has no __new__ at all, like the interpreter's own such types:
//   creating one from Python raises TypeError;
// - no pickling or copying makes an instance either.
// Dropping an instance without a value releases nothing (pybind11 destroys only values it made).

#include <Python.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace zel_sdk {

namespace py = pybind11;

// Raises TypeError: `instance` was made by __new__ alone.
[[noreturn]] void refuse_unconstructed(PyObject* instance);

template <class T>
class ConstructedOnly : public py::detail::type_caster_base<T> {
 public:
  bool load(py::handle src, bool convert) { return this->template load_impl<ConstructedOnly>(src, convert); }

  // Called by load_impl with the instance's value slot, in place of the base's lazy allocation.
  void load_value(py::detail::value_and_holder&& v_h) {
    if (v_h.value_ptr() == nullptr) refuse_unconstructed(reinterpret_cast<PyObject*>(v_h.inst));
    py::detail::type_caster_generic::load_value(std::move(v_h));
  }
};

// Applied to every class of the module once it is defined: a class without a constructor loses
// its tp_new and __new__, so that neither calling it nor any __new__ creates an instance (its own
// instances come from pybind11's casts, which allocate directly); and __reduce__ refuses, so
// that neither pickle nor copy makes one.
void seal_class(py::handle type);

}  // namespace zel_sdk
