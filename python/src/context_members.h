#pragma once
// Method bodies that the context classes share (ProcessorContext, EnergyVadContext, VadContext):
// each converts its arguments first, then takes a shared borrow of the context and keeps the GIL.
// The detector contexts take a VadParameter, passed to C unchanged.

#include <cstddef>

#include "classes.h"
#include "convert.h"
#include "error.h"

namespace zel_sdk {

// The warning of the deprecated parameter() of ProcessorContext and VadContext.
inline constexpr const char* kParameterDeprecated = "parameter() is deprecated, use get_parameter() instead";

template <class Context>
void reset_context(Context& self) {
  SharedBorrow borrow(self.borrow);
  self.context.reset();
}

inline const VadParameter& to_vad_parameter(py::handle parameter) {
  return to_instance<VadParameter>(parameter, "parameter", "VadParameter");
}

template <class Context>
double get_detector_parameter(Context& self, py::object parameter) {
  const VadParameter& p = to_vad_parameter(parameter);
  SharedBorrow borrow(self.borrow);
  return static_cast<double>(self.context.get_parameter(p.value));
}

template <class Context>
void set_detector_parameter(Context& self, py::object parameter, py::object value) {
  const VadParameter& p = to_vad_parameter(parameter);
  const double v = to_double(value, "value");
  SharedBorrow borrow(self.borrow);
  raise_if(self.context.set_parameter(p.value, narrow(v)));
}

template <class Context>
bool speech_detected(Context& self) {
  SharedBorrow borrow(self.borrow);
  return self.context.is_speech_detected();
}

template <class Context>
std::size_t prediction_delay(Context& self) {
  SharedBorrow borrow(self.borrow);
  return self.context.prediction_delay();
}

}  // namespace zel_sdk
