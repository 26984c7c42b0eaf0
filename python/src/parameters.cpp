// ProcessorParameter and VadParameter: enumerations of the C parameter ids. Not py::enum_ (that
// adds a constructor, hashing and __members__): classes without a constructor whose members
// are made once, compare equal to their own kind and to integers, and are not hashable.

#include <string>

#include "classes.h"

namespace zel_sdk {

namespace {

struct Member {
  const char* name;
  std::uint32_t value;
};

template <class P>
py::object equals(const P& self, py::handle other) {
  if (py::isinstance<P>(other)) return py::bool_(other.cast<const P&>().value == self.value);
  if (PyLong_Check(other.ptr())) {  // bool too
    const int equal = PyObject_RichCompareBool(other.ptr(), py::int_(self.value).ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return py::bool_(equal != 0);
  }
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

template <class P>
void define(py::module_& m, const char* class_name, const char* doc, std::initializer_list<Member> members) {
  py::class_<P> cls(m, class_name, py::is_final(), doc);
  cls.def("__int__", [](const P& self) { return self.value; })
      .def("__repr__", [class_name](const P& self) { return std::string(class_name) + "." + self.name; })
      .def("__eq__", &equals<P>)
      .def("__ne__", [](const P& self, py::handle other) -> py::object {
        py::object equal = equals<P>(self, other);
        if (equal.ptr() == Py_NotImplemented) return equal;
        return py::bool_(equal.ptr() != Py_True);
      });
  cls.attr("__hash__") = py::none();
  for (const Member& member : members) cls.attr(member.name) = py::cast(P{member.value, member.name});
}

}  // namespace

void define_processor_parameter(py::module_& m) {
  define<ProcessorParameter>(m, "ProcessorParameter", "Configurable parameters for audio enhancement.",
                             {{"Bypass", 0}, {"EnhancementLevel", 1}, {"VoiceGain", kVoiceGain}});
}

void define_vad_parameter(py::module_& m) {
  define<VadParameter>(m, "VadParameter", "Configurable parameters for voice activity detection.",
                       {{"SpeechHoldDuration", 0}, {"Sensitivity", 1}, {"MinimumSpeechDuration", 2}});
}

}  // namespace zel_sdk
