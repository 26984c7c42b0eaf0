// EnergyVadContext: the energy-based speech decision of a processor.

#include "classes.h"
#include "context_members.h"

namespace zel_sdk {

// Exposes a processor's energy-based speech detector to Python by binding the shared templates of
// context_members.h to EnergyVadContext. A call converts its arguments, takes a shared borrow on
// the object's flag and reaches the SDK context with the GIL held. A new parameter value is read
// as a double, narrowed to float and passed on, and the returned status goes to raise_if.
void define_energy_vad_context(py::module_& m) {
  // No constructor is bound, so seal_class removes creation from Python, and is_final forbids
  // subclasses. The arguments are declared as plain objects in the templates, so a wrong type is
  // refused by to_instance or to_double with the argument's name.
  py::class_<EnergyVadContext>(m, "EnergyVadContext", py::is_final(),
                               "The energy-based voice activity detector of one Processor, from any "
                               "thread.\n\n"
                               "Made by Processor.get_energy_vad_context(). Its decision follows the audio "
                               "the processor processes; it stays usable after the processor is released.")
      .def("reset", &reset_context<EnergyVadContext>,
           "reset($self)\n--\n\n"
           "Requests a reset of the energy detector (not of the processor) and clears its decision.")
      .def("get_parameter", &get_detector_parameter<EnergyVadContext>, py::arg("parameter"),
           "get_parameter($self, parameter)\n--\n\n"
           "Returns the current value of a detector parameter.\n\n"
           "Args:\n    parameter (VadParameter): the parameter.\n\n"
           "Returns:\n    float: the value.")
      .def("set_parameter", &set_detector_parameter<EnergyVadContext>, py::arg("parameter"), py::arg("value"),
           "set_parameter($self, parameter, value)\n--\n\n"
           "Sets a detector parameter.\n\n"
           "Args:\n"
           "    parameter (VadParameter): SpeechHoldDuration (seconds), Sensitivity (1.0 - 15.0; the "
           "energy threshold is 10^-sensitivity) or MinimumSpeechDuration (0.0 - 1.0 seconds).\n"
           "    value (float): the new value.\n\n"
           "Raises:\n    ParameterOutOfRangeError: the value is out of range or NaN.")
      .def("is_speech_detected", &speech_detected<EnergyVadContext>,
           "is_speech_detected($self)\n--\n\n"
           "Returns the detector's current speech decision.")
      .def("get_prediction_delay", &prediction_delay<EnergyVadContext>,
           "get_prediction_delay($self)\n--\n\n"
           "Returns the delay of the decision behind the input, in samples.");
}

}  // namespace zel_sdk
