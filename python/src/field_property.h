#pragma once
// A read-write property over one field of a configuration class (ProcessorConfig, OtelConfig).
// It is read with a shared borrow of the object; a new value is converted by
// `Convert(value, name)`, naming the property in its errors, before the exclusive borrow is
// taken, so that a refused value leaves the object as it was.

#include <pybind11/pybind11.h>

#include <utility>

#include "borrow.h"

namespace zel_sdk {

namespace py = pybind11;

template <auto Field, auto Convert, class T>
void def_field(py::class_<T>& cls, const char* name, const char* doc) {
  cls.def_property(
      name,
      [](T& self) {
        SharedBorrow borrow(self.borrow);
        return self.*Field;
      },
      [name](T& self, py::object value) {
        auto converted = Convert(value, name);
        ExclusiveBorrow borrow(self.borrow);
        self.*Field = std::move(converted);
      },
      doc);
}

}  // namespace zel_sdk
