// ProcessorAsync: enhancement whose initialisation, processing and session end are awaitable and
// run on the processing pool.

#include <optional>

#include "audio.h"
#include "awaitable.h"
#include "classes.h"
#include "convert.h"
#include "error.h"

namespace zel_sdk {

namespace {

// The three values of a ProcessorConfig, read at the call.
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

std::unique_ptr<ProcessorAsync> create(py::object model, py::object config, py::object otel_config) {
  auto& m = to_instance<Model>(model, "model", "Model");
  std::optional<ConfigValues> cfg;
  if (!config.is_none()) cfg = config_values(config, "ProcessorConfig or None");
  const std::optional<sdk::OtelSettings> otel = otel_settings_of(otel_config);
  if (cfg) require_pool();

  zel_set_sdk_wrapper_id(3);
  auto processor = [&] {
    SharedBorrow model_borrow(m.borrow);
    return unwrap(sdk::Processor::create(m.model.handle(), otel));
  }();
  sdk::ProcessorAsync object(std::move(processor));
  if (cfg) raise_if(object.initialize_blocking(cfg->sample_rate, cfg->block_size, cfg->variable_block_size));
  return std::make_unique<ProcessorAsync>(ProcessorAsync{std::move(object), {}});
}

py::object initialize_async(ProcessorAsync& self, py::object config) {
  SharedBorrow borrow(self.borrow);
  const ConfigValues cfg = config_values(config, "ProcessorConfig");
  return start_operation(ResultKind::None, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.initialize(cfg.sample_rate, cfg.block_size, cfg.variable_block_size,
                                  std::move(receiver));
  });
}

py::object process_async(ProcessorAsync& self, py::object audio) {
  SharedBorrow borrow(self.borrow);
  const AudioView view = audio_view(audio, "audio");
  sdk::SampleBuffer samples{new_buffer(view.length), view.length};
  view.gather(samples.data.get());
  return start_operation(ResultKind::Array, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.process(std::move(samples), std::move(receiver));
  });
}

py::object terminate_session_async(ProcessorAsync& self) {
  SharedBorrow borrow(self.borrow);
  return start_operation(ResultKind::None, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.terminate_session(std::move(receiver));
  });
}

// The blocking members wait for the object's earlier operations: for an object inherited through
// fork(), possibly for a thread that does not exist in this process.
void require_made_here(const sdk::ProcessorAsync& object) {
  if (object.inherited()) raise_forked_child();
}

}  // namespace

void define_processor_async(py::module_& m) {
  py::class_<ProcessorAsync>(
      m, "ProcessorAsync", py::is_final(),
      "ProcessorAsync(model, config=None, otel_config=None)\n--\n\n"
      "Async wrapper for Processor that offloads work to background threads.\n\n"
      "initialize_async(), process_async() and terminate_session_async() return asyncio futures at "
      "once; the work runs on the SDK's processing thread pool, never on the event loop, and the "
      "futures resolve on the loop that made them. The pool has one thread per online processor, or "
      "as many as the environment variable ZEL_NUM_THREADS says, read when the pool is first used. "
      "Calls on one object run one at a time, in the order they were made; different objects run in "
      "parallel.\n\n"
      "The constructor with a config, get_context() and get_energy_vad_context() block until the "
      "object's earlier calls have run.\n\n"
      "Args:\n"
      "    model (Model): an enhancement model.\n"
      "    config (ProcessorConfig | None): when given, the processor is initialised with it before the "
      "constructor returns.\n"
      "    otel_config (OtelConfig | None): telemetry settings; None lets the environment decide.\n\n"
      "Example:\n"
      "    >>> processor = ProcessorAsync(model, ProcessorConfig.optimal(model))\n"
      "    >>> enhanced = await processor.process_async(block)")
      .def(py::init(&create), py::arg("model"), py::arg("config") = py::none(),
           py::arg("otel_config") = py::none(),
           "__init__(self, model, config=None, otel_config=None)\n--\n\n"
           "Creates the processor; see the class documentation.")
      .def("initialize_async", &initialize_async, py::arg("config"),
           "initialize_async($self, config)\n--\n\n"
           "Configures the processor asynchronously for specific audio settings.\n\n"
           "The configuration's values are read at the call. Allocates every buffer of the audio path "
           "and resets the processor's state.\n\n"
           "Args:\n    config (ProcessorConfig): the audio format.\n\n"
           "Returns:\n    asyncio.Future: resolves to None.\n\n"
           "Raises (through the future):\n"
           "    AudioConfigUnsupportedError: the rate or block size is refused.")
      .def("process_async", &process_async, py::arg("audio"))
      .def("terminate_session_async", &terminate_session_async,
           "terminate_session_async($self)\n--\n\n"
           "Terminates the processor's telemetry session asynchronously.\n\n"
           "The processor cannot process more audio after this call.\n\n"
           "Once the session has ended, process_async() raises ProcessingNotAllowedError.\n\n"
           "Returns:\n    asyncio.Future: resolves to None.")
      .def(
          "get_context",
          [](ProcessorAsync& self) {
            SharedBorrow borrow(self.borrow);
            require_made_here(self.object);
            return std::make_unique<ProcessorContext>(ProcessorContext{self.object.context(), {}});
          },
          "get_context($self)\n--\n\n"
          "Returns a ProcessorContext for real-time parameter control.\n\n"
          "Blocks until the processor's earlier calls have run. The context sets and reads parameters "
          "from any thread and stays usable after the processor is released.")
      .def(
          "get_energy_vad_context",
          [](ProcessorAsync& self) {
            SharedBorrow borrow(self.borrow);
            require_made_here(self.object);
            return std::make_unique<EnergyVadContext>(EnergyVadContext{self.object.energy_vad_context(), {}});
          },
          "get_energy_vad_context($self)\n--\n\n"
          "Creates a context for energy-based speech detection.\n\n"
          "Blocks until the processor's earlier calls have run. Only models whose pipeline has an energy "
          "detector offer one; for any other model this is a broken invariant and raises the binding "
          "layer's panic exception.");
}

}  // namespace zel_sdk
