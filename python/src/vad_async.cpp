// VadAsync: voice activity detection whose initialisation, detection and session end are awaitable
// and run on the processing pool.

#include <optional>

#include "audio.h"
#include "awaitable.h"
#include "classes.h"
#include "convert.h"
#include "error.h"

namespace zel_sdk {

namespace {

struct ConfigValues {
  std::uint32_t sample_rate;
  std::uint64_t block_size;
  bool variable_block_size;
};

ConfigValues config_values(py::handle config, const char* expected) {
  auto& cfg = to_instance<ProcessorConfig>(config, "config", expected);
  SharedBorrow borrow(cfg.borrow);
  return {cfg.sample_rate, cfg.block_size, cfg.variable_block_size};
}

std::unique_ptr<VadAsync> create(py::object model, py::object config, py::object otel_config) {
  auto& m = to_instance<Model>(model, "model", "Model");
  std::optional<ConfigValues> cfg;
  if (!config.is_none()) cfg = config_values(config, "ProcessorConfig or None");
  const std::optional<sdk::OtelSettings> otel = otel_settings_of(otel_config);
  if (cfg) require_pool();

  zel_set_sdk_wrapper_id(3);
  auto vad = [&] {
    SharedBorrow model_borrow(m.borrow);
    return unwrap(sdk::Vad::create(m.model.handle(), otel));
  }();
  sdk::VadAsync object(std::move(vad));
  if (cfg) raise_if(object.initialize_blocking(cfg->sample_rate, cfg->block_size, cfg->variable_block_size));
  return std::make_unique<VadAsync>(VadAsync{std::move(object), {}});
}

py::object initialize_async(VadAsync& self, py::object config) {
  SharedBorrow borrow(self.borrow);
  const ConfigValues cfg = config_values(config, "ProcessorConfig");
  return start_operation(ResultKind::None, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.initialize(cfg.sample_rate, cfg.block_size, cfg.variable_block_size,
                                  std::move(receiver));
  });
}

py::object process_async(VadAsync& self, py::object audio) {
  SharedBorrow borrow(self.borrow);
  const AudioView view = audio_view(audio, "audio");
  sdk::SampleBuffer samples{new_buffer(view.length), view.length};
  view.gather(samples.data.get());
  return start_operation(ResultKind::None, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.process(std::move(samples), std::move(receiver));
  });
}

py::object terminate_session_async(VadAsync& self) {
  SharedBorrow borrow(self.borrow);
  return start_operation(ResultKind::None, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.terminate_session(std::move(receiver));
  });
}

}  // namespace

void define_vad_async(py::module_& m) {
  py::class_<VadAsync>(
      m, "VadAsync", py::is_final(),
      "VadAsync(model, config=None, otel_config=None)\n--\n\n"
      "Async voice activity detector backed by a dedicated VAD model.\n\n"
      "Processing runs on the SDK's background thread pool and does not block the event loop. "
      "initialize_async(), process_async() and terminate_session_async() return asyncio futures at "
      "once; decisions are read through get_context(). The pool has one thread per online processor, "
      "or as many as the environment variable ZEL_NUM_THREADS says. Calls on one object run one at a "
      "time, in the order they were made.\n\n"
      "Feed the detector the unprocessed input audio, not the enhanced output of "
      "ProcessorAsync.process_async().\n\n"
      "Args:\n"
      "    model (Model): a VAD model.\n"
      "    config (ProcessorConfig | None): when given, the detector is initialised with it before the "
      "constructor returns.\n"
      "    otel_config (OtelConfig | None): telemetry settings; None lets the environment decide.\n\n"
      "Example:\n"
      "    >>> vad = VadAsync(model, ProcessorConfig.optimal(model))\n"
      "    >>> context = vad.get_context()\n"
      "    >>> await vad.process_async(block)\n"
      "    >>> speech = context.is_speech_detected()")
      .def(py::init(&create), py::arg("model"), py::arg("config") = py::none(),
           py::arg("otel_config") = py::none(),
           "__init__(self, model, config=None, otel_config=None)\n--\n\n"
           "Creates the detector; see the class documentation.")
      .def("initialize_async", &initialize_async, py::arg("config"),
           "initialize_async($self, config)\n--\n\n"
           "Configures the VAD asynchronously for a sample rate and block size.\n\n"
           "The configuration's values are read at the call.\n\n"
           "Args:\n    config (ProcessorConfig): the audio format.\n\n"
           "Returns:\n    asyncio.Future: resolves to None.\n\n"
           "Raises (through the future):\n"
           "    AudioConfigUnsupportedError: the rate or block size is refused.")
      .def("process_async", &process_async, py::arg("audio"))
      .def("terminate_session_async", &terminate_session_async,
           "terminate_session_async($self)\n--\n\n"
           "Terminates the VAD's telemetry session asynchronously.\n\n"
           "The VAD cannot process more audio after this call.\n\n"
           "Once the session has ended, process_async() raises ProcessingNotAllowedError.\n\n"
           "Returns:\n    asyncio.Future: resolves to None.")
      .def(
          "get_context",
          [](VadAsync& self) {
            SharedBorrow borrow(self.borrow);
            if (self.object.inherited()) raise_forked_child();  // its lock may wait for a thread not here
            return std::make_unique<VadContext>(VadContext{self.object.context(), {}});
          },
          "get_context($self)\n--\n\n"
          "Returns a context for reading predictions and controlling the VAD.\n\n"
          "Blocks until the detector's earlier calls have run. The context is usable from any thread "
          "and after the detector is released.");
}

}  // namespace zel_sdk
