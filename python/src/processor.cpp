// Processor and ProcessorContext: synchronous enhancement of NumPy audio and its parameters.

#include "audio.h"
#include "classes.h"
#include "context_members.h"
#include "convert.h"
#include "error.h"
#include "gil.h"
#include "record_members.h"

namespace zel_sdk {

namespace {

// Shared by the read and write paths of ProcessorContext, so both warn with the same text.
constexpr const char* kVoiceGainDeprecated = "ProcessorParameter.VoiceGain is deprecated and has no effect";

// Factory behind __init__: pybind11 takes over the returned unique_ptr as the new Python object.
// The empty braces start the record with a fresh borrow state, and an exception from create_record
// leaves no object behind.
std::unique_ptr<Processor> create(py::object model, py::object config, py::object otel_config) {
  return std::make_unique<Processor>(
      Processor{create_record<sdk::Processor>(model, config, otel_config), {}});
}

// Runs one block in place: the samples are copied into a fresh buffer, processed there, and the
// same buffer becomes the returned array. There is one copy in and none out, and the caller's
// array is not written.
py::array process(Processor& self, py::object audio) {
  // Held until the function returns, including the stretch without the interpreter lock. Another
  // Python thread can call into this object during that stretch, and this borrow is what keeps
  // such a call from overlapping the processing.
  ExclusiveBorrow borrow(self.borrow);
  const AudioView view = audio_view(audio, "audio");
  auto buffer = new_buffer(view.length);
  // Copies the possibly strided input into contiguous samples. This must happen while the
  // interpreter lock is still held, because afterwards other Python threads may change or release
  // the array's data.
  view.gather(buffer.get());
  // Declared outside the inner block so that the result outlives the section without the
  // interpreter lock.
  sdk::Outcome outcome;
  {
    // Inside this scope only the C++ buffer, the length and the processor are used; touching a
    // Python object here would be undefined behaviour. The closing brace takes the lock back.
    GilReleased nogil;
    outcome = self.processor.process(buffer.get(), view.length);
  }
  // Raising creates a Python exception and so has to wait until the lock is held again. On failure
  // the buffer is freed by its unique_ptr and no array is made.
  raise_if(std::move(outcome));
  return array_owning(std::move(buffer), view.length);
}

// The reference points into the Python object passed in, so it is valid only while the caller
// keeps that object alive; the lambdas below do so through their by-value argument.
const ProcessorParameter& to_parameter(py::handle parameter) {
  return to_instance<ProcessorParameter>(parameter, "parameter", "ProcessorParameter");
}

double get_parameter(ProcessorContext& self, const ProcessorParameter& parameter) {
  if (parameter.value == kVoiceGain) {
    deprecation_warning(kVoiceGainDeprecated);
    return 1.0;
  }
  return self.context.get_parameter(parameter.value);
}

}  // namespace

void deprecation_warning(const char* text) {
  // Stack level 1 attributes the warning to the Python code now running, which is the caller of
  // the bound method. The result is negative when a warning filter turns the warning into an
  // exception; that pending exception is then thrown on, so code after a call to this function may
  // not run.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) < 0) throw py::error_already_set();
}

void define_processor(py::module_& m) {
  py::class_<Processor>(
      m, "Processor", py::is_final(),
      "Processor(model, config=None, otel_config=None)\n--\n\n"
      "Real-time speech enhancement of mono float32 audio.\n\n"
      "A processor is made from an enhancement Model and initialised for one sample rate and block "
      "size; then each call of process() enhances one block and returns it with the model's fixed "
      "delay. Parameters (enhancement level, bypass) are set from any thread through "
      "get_context().\n\n"
      "Args:\n"
      "    model (Model): an enhancement model.\n"
      "    config (ProcessorConfig | None): when given, the processor is initialised with it.\n"
      "    otel_config (OtelConfig | None): telemetry settings; None lets the environment decide.\n\n"
      "Raises:\n"
      "    ModelTypeUnsupportedError: the model is not an enhancement model, lies beyond the model bounds "
      "(README, \"Model bounds\"), or its network cannot be built or run in the working memory it stores (or "
      "that memory cannot be had); the error does not say which.\n"
      "    AudioConfigUnsupportedError: the configuration's rate or block size is refused.\n"
      "    InternalError: the telemetry session cannot be started, or the session id contains NUL.\n\n"
      "Example:\n"
      "    >>> processor = Processor(model, ProcessorConfig.optimal(model))\n"
      "    >>> enhanced = processor.process(block)")
      .def(py::init(&create), py::arg("model"), py::arg("config") = py::none(),
           py::arg("otel_config") = py::none(),
           "__init__(self, model, config=None, otel_config=None)\n--\n\n"
           "Creates the processor; see the class documentation.")
      .def(
          "initialize",
          [](Processor& self, py::object config) { initialize_record(self.borrow, self.processor, config); },
          py::arg("config"),
          "initialize($self, config)\n--\n\n"
          "Initialises the processor for a sample rate and block size.\n\n"
          "Allocates every buffer of the audio path and resets the processor's state; call it "
          "before processing and whenever the audio format changes, not from an audio callback.\n\n"
          "Args:\n    config (ProcessorConfig): the audio format.\n\n"
          "Raises:\n"
          "    AudioConfigUnsupportedError: the rate (8000 - 192000 Hz) or block size is refused; the "
          "processor is then no longer initialised.")
      .def("process", &process, py::arg("audio"),
           "process($self, audio)\n--\n\n"
           "Enhances one block of audio.\n\n"
           "The input is copied once and never written; the interpreter lock is released while the "
           "block is processed, so other Python threads run meanwhile.\n\n"
           "Args:\n"
           "    audio (numpy.ndarray): one-dimensional float32 samples, any strides; block_size "
           "samples, or at most that many with a variable block size.\n\n"
           "Returns:\n    numpy.ndarray: a new float32 array with the enhanced samples.\n\n"
           "Raises:\n"
           "    NotInitializedError: the processor was never initialised.\n"
           "    AudioConfigMismatchError: the length does not fit the configured block size.\n"
           "    ProcessingNotAllowedError: the telemetry session was terminated.")
      .def(
          "get_context",
          [](Processor& self) {
            // Shared is enough because making a context does not need to change the processor, yet
            // it still excludes a process() call, which holds the borrow exclusively.
            SharedBorrow borrow(self.borrow);
            // The context starts with its own borrow state instead of using the processor's. That
            // is why its methods can run while process() holds the processor exclusively.
            return std::make_unique<ProcessorContext>(ProcessorContext{self.processor.context(), {}});
          },
          "get_context($self)\n--\n\n"
          "Returns a new ProcessorContext for this processor.\n\n"
          "Contexts set and read parameters from any thread while the processor runs, and stay "
          "usable after the processor is released.")
      .def(
          "get_energy_vad_context",
          [](Processor& self) {
            // Exclusive, unlike get_context(), because this call switches the detector on and so
            // changes the processor.
            ExclusiveBorrow borrow(self.borrow);
            return std::make_unique<EnergyVadContext>(
                EnergyVadContext{self.processor.energy_vad_context(), {}});
          },
          "get_energy_vad_context($self)\n--\n\n"
          "Activates the processor's energy-based voice activity detector and returns a context for "
          "it.\n\n"
          "Every processor has one: its settings come from the model's VAD record, or are the "
          "defaults (sensitivity 6, speech hold 0.03 s, minimum speech 0 s) for a model without "
          "one.")
      .def(
          "terminate_session", [](Processor& self) { end_session(self.borrow, self.processor); },
          "terminate_session($self)\n--\n\n"
          "Ends the processor's telemetry session.\n\n"
          "Once the session has ended, process() raises ProcessingNotAllowedError. When this is the "
          "last live session of the process, the call waits until every telemetry session has "
          "finished its final export; the interpreter lock is released meanwhile.");
}

// No constructor is registered, so calling ProcessorContext() from Python raises TypeError;
// instances come from the get_context() methods.
void define_processor_context(py::module_& m) {
  py::class_<ProcessorContext>(m, "ProcessorContext", py::is_final(),
                               "Parameter control of one Processor, from any thread.\n\n"
                               "Made by Processor.get_context(). It shares the processor's parameters, "
                               "may be used while the processor processes on another thread, and stays "
                               "usable after the processor is released.")
      .def("reset", &reset_context<ProcessorContext>,
           "reset($self)\n--\n\n"
           "Requests a reset of the processor's state; the next process() call performs it.")
      .def(
          "get_parameter",
          [](ProcessorContext& self, py::object parameter) {
            // The type check runs before the borrow, so an argument of the wrong type is refused
            // without touching the context's borrow state.
            const ProcessorParameter& p = to_parameter(parameter);
            SharedBorrow borrow(self.borrow);
            return get_parameter(self, p);
          },
          py::arg("parameter"),
          "get_parameter($self, parameter)\n--\n\n"
          "Returns the current value of a parameter.\n\n"
          "Args:\n    parameter (ProcessorParameter): the parameter; Bypass reads 1.0 or 0.0.\n\n"
          "Returns:\n    float: the value. ProcessorParameter.VoiceGain is deprecated and always 1.0.")
      .def(
          "set_parameter",
          [](ProcessorContext& self, py::object parameter, py::object value) {
            const ProcessorParameter& p = to_parameter(parameter);
            // Converted before the VoiceGain test, so a value that is not a number is refused even
            // for the parameter that has no effect.
            const double v = to_double(value, "value");
            SharedBorrow borrow(self.borrow);
            // Returns before the range check: set_parameter(VoiceGain, 5.0) warns and changes
            // nothing, while 5.0 for EnhancementLevel raises ParameterOutOfRangeError.
            if (p.value == kVoiceGain) {
              deprecation_warning(kVoiceGainDeprecated);
              return;
            }
            // The underlying call reports a refused value through its result, which raise_if turns
            // into the Python exception; dropping raise_if would make a bad value fail silently.
            raise_if(self.context.set_parameter(p.value, narrow(v)));
          },
          py::arg("parameter"), py::arg("value"),
          "set_parameter($self, parameter, value)\n--\n\n"
          "Sets a parameter; it takes effect at the next process() call.\n\n"
          "Args:\n"
          "    parameter (ProcessorParameter): EnhancementLevel (0.0 - 1.0) or Bypass (on when above "
          "0.0).\n"
          "    value (float): the new value.\n\n"
          "Raises:\n    ParameterOutOfRangeError: the value lies outside 0.0 - 1.0 or is NaN.")
      .def(
          "parameter",
          [](ProcessorContext& self, py::object parameter) {
            const ProcessorParameter& p = to_parameter(parameter);
            SharedBorrow borrow(self.borrow);
            // Warns about the method itself, then get_parameter() may add the VoiceGain warning,
            // so parameter(VoiceGain) warns twice. If filters make warnings errors, the first one
            // throws and no value is read.
            deprecation_warning(kParameterDeprecated);
            return get_parameter(self, p);
          },
          py::arg("parameter"),
          "parameter($self, parameter)\n--\n\n"
          "Returns the current value of a parameter.\n\n"
          ".. deprecated::\n    Use get_parameter() instead.")
      .def(
          "get_audio_delay",
          [](ProcessorContext& self) {
            // Borrows the context, not the processor, so the delay can be read while a block is
            // being processed.
            SharedBorrow borrow(self.borrow);
            return self.context.audio_delay();
          },
          "get_audio_delay($self)\n--\n\n"
          "Returns the processor's output delay in samples at its configured sample rate.");
}

}  // namespace zel_sdk
