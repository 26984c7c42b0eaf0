#include "construction.h"

#include <string>

namespace zel_sdk {

namespace {

// copyreg's reduction for protocols 0 and 1 would call pybind11's base class on the object, which
// aborts the process; the others would refuse. One answer for every protocol and for copy.
PyObject* refuse_reduce(PyObject* self, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}

PyMethodDef g_reduce_def = {"__reduce__", &refuse_reduce, METH_NOARGS,
                            "__reduce__($self, /)\n--\n\n"
                            "Raises TypeError: the object owns native handles and cannot be pickled or "
                            "copied."};

void refuse_instantiation_without_constructor(PyTypeObject* type) {
  // pybind11 gives every class this __init__, which raises; a constructor replaces it.
  if (type->tp_init != &py::detail::pybind11_object_init) return;
  // The class inherits its tp_new and __new__ from pybind11's base class; without a tp_new of its
  // own, the base's __new__ refuses it too (as object.__new__ refuses list_iterator).
  if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr &&
      PyDict_DelItemString(type->tp_dict, "__new__") != 0)
    throw py::error_already_set();
  type->tp_new = nullptr;
  type->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Modified(type);
}

}  // namespace

void refuse_unconstructed(PyObject* instance) {
  throw py::type_error(std::string(Py_TYPE(instance)->tp_name) +
                       " object is not initialized: it was created by __new__() without __init__()");
}

void seal_class(py::handle type_object) {
  auto* type = reinterpret_cast<PyTypeObject*>(type_object.ptr());
  refuse_instantiation_without_constructor(type);
  auto reduce = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &g_reduce_def));
  if (!reduce || PyObject_SetAttrString(type_object.ptr(), "__reduce__", reduce.ptr()) != 0)
    throw py::error_already_set();
}

}  // namespace zel_sdk
