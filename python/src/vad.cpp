// Vad and VadContext: model-based voice activity detection on NumPy audio.

#include <cstddef>

#include "classes.h"
#include "context_members.h"
#include "convert.h"
#include "error.h"
#include "record_members.h"

namespace zel_sdk {

namespace {

// Builds the detector behind Vad(...). create_record checks the model before the configuration,
// holds the configuration's shared borrow until the record is initialised, and raises on the first
// failure, so a refused sample rate leaves no half-made Vad in Python. Without a configuration the
// record is created but not initialised, and process() raises NotInitializedError until
// initialize() has succeeded.
std::unique_ptr<Vad> create(py::object model, py::object config, py::object otel_config) {
  // The aggregate takes the finished record and then a borrow flag in its initial state. The Vad
  // is moved to the heap before Python can reach it, so no borrow can be open on it during the
  // move.
  return std::make_unique<Vad>(Vad{create_record<sdk::Vad>(model, config, otel_config), {}});
}

// Runs one block through read_audio, which holds the exclusive borrow for the whole call and drops
// the GIL around the lambda. The lambda must therefore touch no Python object; it sees only the
// sample pointer, the count and the C++ record. A failed outcome is raised after the GIL is held
// again. A strided argument such as audio[::2] reaches the lambda as a gathered copy.
void process(Vad& self, py::object audio) {
  // A contiguous array is read in place: the C function copies what it keeps.
  read_audio(self.borrow, audio, "audio",
             [&](const float* samples, std::size_t count) { return self.vad.process(samples, count); });
}

}  // namespace

// Registers Vad in the module. The methods that change the detector (initialize, process,
// terminate_session) borrow it exclusively and get_context borrows it shared, so a new method has
// to choose its borrow by the same rule. pybind11 looks up VadContext when get_context returns
// one, so define_vad_context must have run by the first such call.
void define_vad(py::module_& m) {
  // Being final, the class refuses Python subclasses. Its docstring opens with the name, the
  // parameters and a line of two dashes, the form CPython reads a text signature from, so that
  // opening has to keep its shape and follow the arguments of the constructor.
  py::class_<Vad>(m, "Vad", py::is_final(),
                  "Vad(model, config=None, otel_config=None)\n--\n\n"
                  "Voice activity detection with a dedicated VAD model.\n\n"
                  "Feed it blocks of mono float32 audio with process(); read its decisions and tune it "
                  "through get_context(), from any thread. Feed it the unprocessed input audio.\n\n"
                  "Args:\n"
                  "    model (Model): a VAD model.\n"
                  "    config (ProcessorConfig | None): when given, the detector is initialised with it.\n"
                  "    otel_config (OtelConfig | None): telemetry settings; None lets the environment "
                  "decide.\n\n"
                  "Raises:\n"
                  "    ModelTypeUnsupportedError: the model is not a VAD model, lies beyond the model bounds "
                  "(README, \"Model bounds\"), or its network cannot be built or run in the working memory "
                  "it stores (or that memory cannot be had); the error does not say which.\n"
                  "    AudioConfigUnsupportedError: the configuration's rate or block size is refused.\n\n"
                  "Example:\n"
                  "    >>> vad = Vad(model, ProcessorConfig.optimal(model))\n"
                  "    >>> context = vad.get_context()\n"
                  "    >>> vad.process(block)\n"
                  "    >>> speech = context.is_speech_detected()")
      .def(py::init(&create), py::arg("model"), py::arg("config") = py::none(),
           py::arg("otel_config") = py::none(),
           "__init__(self, model, config=None, otel_config=None)\n--\n\n"
           "Creates the detector; see the class documentation.")
      .def(
          "initialize",
          [](Vad& self, py::object config) { initialize_record(self.borrow, self.vad, config); },
          py::arg("config"),
          "initialize($self, config)\n--\n\n"
          "Initialises the detector for a sample rate and block size; allocates memory, so not for "
          "audio callbacks.\n\n"
          "Args:\n    config (ProcessorConfig): the audio format.\n\n"
          "Raises:\n    AudioConfigUnsupportedError: the rate or block size is refused.")
      .def("process", &process, py::arg("audio"),
           "process($self, audio)\n--\n\n"
           "Runs detection on one block of audio.\n\n"
           "The array is only read: a contiguous one in place, without the interpreter lock, so it "
           "must not be written until the call returns. Results are read through a VadContext.\n\n"
           "Args:\n    audio (numpy.ndarray): one-dimensional float32 samples, any strides.\n\n"
           "Raises:\n"
           "    NotInitializedError: the detector was never initialised.\n"
           "    AudioConfigMismatchError: more samples than the block size, or fewer in fixed-block "
           "mode.\n"
           "    ProcessingNotAllowedError: the telemetry session was terminated.")
      .def(
          "get_context",
          [](Vad& self) {
            // process() gives up the GIL while it runs, so another Python thread can arrive here
            // in the middle of a block. The borrow, not the GIL, keeps this read of the record
            // apart from the calls that change it.
            SharedBorrow borrow(self.borrow);
            // The context gets a borrow flag of its own. Calls on it do not take the detector's
            // flag, which is what lets one thread read decisions while another is inside
            // process().
            return std::make_unique<VadContext>(VadContext{self.vad.context(), {}});
          },
          "get_context($self)\n--\n\n"
          "Returns a new VadContext for this detector, usable from any thread and after the detector "
          "is released.")
      .def(
          "terminate_session", [](Vad& self) { end_session(self.borrow, self.vad); },
          "terminate_session($self)\n--\n\n"
          "Ends the detector's telemetry session; afterwards process() raises "
          "ProcessingNotAllowedError. May wait for the telemetry thread, without the interpreter lock.");
}

// Registers VadContext without a constructor, so calling the class from Python raises TypeError.
// The members shared with other contexts are templates instantiated for VadContext; only parameter
// and raw_vad_probability are written out here, each under a shared borrow of the context.
void define_vad_context(py::module_& m) {
  py::class_<VadContext>(m, "VadContext", py::is_final(),
                         "The decisions and parameters of one Vad, from any thread.\n\n"
                         "Made by Vad.get_context(). Predictions lag the input by get_prediction_delay() "
                         "samples; the context stays usable after the detector is released.")
      .def("reset", &reset_context<VadContext>,
           "reset($self)\n--\n\n"
           "Requests a reset of the detector and clears its decision and probability at once.")
      .def("get_parameter", &get_detector_parameter<VadContext>, py::arg("parameter"),
           "get_parameter($self, parameter)\n--\n\n"
           "Returns the current value of a detector parameter.\n\n"
           "Args:\n    parameter (VadParameter): the parameter.\n\n"
           "Returns:\n    float: the value.")
      .def("set_parameter", &set_detector_parameter<VadContext>, py::arg("parameter"), py::arg("value"),
           "set_parameter($self, parameter, value)\n--\n\n"
           "Sets a detector parameter.\n\n"
           "Args:\n"
           "    parameter (VadParameter): SpeechHoldDuration (seconds), Sensitivity (0.0 - 1.0, the "
           "probability threshold) or MinimumSpeechDuration (0.0 - 1.0 seconds).\n"
           "    value (float): the new value.\n\n"
           "Raises:\n    ParameterOutOfRangeError: the value is out of range or NaN.")
      .def(
          "parameter",
          [](VadContext& self, py::object parameter) {
            // The argument is converted before the borrow and the warning, so a call with
            // something other than a VadParameter fails on that alone and announces no
            // deprecation.
            const VadParameter& p = to_vad_parameter(parameter);
            SharedBorrow borrow(self.borrow);
            // The warning comes before the value is read. If it surfaces as an exception, no value
            // is returned and the borrow ends with the scope.
            deprecation_warning(kParameterDeprecated);
            return static_cast<double>(self.context.parameter(p.value));
          },
          py::arg("parameter"),
          "parameter($self, parameter)\n--\n\n"
          "Returns the current value of a detector parameter.\n\n"
          ".. deprecated::\n    Use get_parameter() instead.")
      .def("is_speech_detected", &speech_detected<VadContext>,
           "is_speech_detected($self)\n--\n\n"
           "Returns the post-processed speech decision.")
      .def(
          "raw_vad_probability",
          [](VadContext& self) {
            SharedBorrow borrow(self.borrow);
            // Widening a float to double keeps its exact value, so a probability of 0.1f appears
            // in Python as 0.10000000149011612 and tests there should compare with a tolerance.
            return static_cast<double>(self.context.raw_vad_probability());
          },
          "raw_vad_probability($self)\n--\n\n"
          "Returns the model's last speech probability, before post-processing.")
      .def("get_prediction_delay", &prediction_delay<VadContext>,
           "get_prediction_delay($self)\n--\n\n"
           "Returns the delay of the predictions behind the input, in samples.");
}

}  // namespace zel_sdk
