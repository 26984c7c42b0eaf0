#pragma once
// Method bodies of the awaitable classes ProcessorAsync and VadAsync (`Shell`, over an
// sdk::AsyncObject). Every method borrows the object shared, for the synchronous part of the call
// only, and keeps the GIL: the awaitable ones read their arguments (a configuration's values, a
// copy of the audio) and return a future at once, the blocking ones wait for the object's earlier
// operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "audio.h"
#include "awaitable.h"
#include "classes.h"
#include "convert.h"
#include "error.h"
#include "record_members.h"

namespace zel_sdk {

// The three values of a ProcessorConfig, read at the call.
struct ConfigValues {
  std::uint32_t sample_rate;
  std::uint64_t block_size;
  bool variable_block_size;
};

inline ConfigValues config_values(py::handle config, const char* expected) {
  auto& cfg = to_instance<ProcessorConfig>(config, "config", expected);
  SharedBorrow borrow(cfg.borrow);
  return {cfg.sample_rate, cfg.block_size, cfg.variable_block_size};
}

template <class Shell>
using RecordOf = typename decltype(Shell::object)::Record;

// The constructor: with a config, the new object is initialised on the pool before it returns.
template <class Shell>
std::unique_ptr<Shell> create_async(py::object model, py::object config, py::object otel_config) {
  auto& m = to_instance<Model>(model, "model", "Model");
  std::optional<ConfigValues> cfg;
  if (!config.is_none()) cfg = config_values(config, "ProcessorConfig or None");
  const std::optional<sdk::OtelSettings> otel = otel_settings_of(otel_config);
  if (cfg) require_pool();

  decltype(Shell::object) object(new_record<RecordOf<Shell>>(m, otel));
  if (cfg) raise_if(object.initialize_blocking(cfg->sample_rate, cfg->block_size, cfg->variable_block_size));
  return std::make_unique<Shell>(Shell{std::move(object), {}});
}

template <class Shell>
py::object initialize_async(Shell& self, py::object config) {
  SharedBorrow borrow(self.borrow);
  const ConfigValues cfg = config_values(config, "ProcessorConfig");
  return start_operation(ResultKind::None, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.initialize(cfg.sample_rate, cfg.block_size, cfg.variable_block_size,
                                  std::move(receiver));
  });
}

// Resolves to the processed block for a processor, to None for a detector.
template <class Shell>
py::object process_async(Shell& self, py::object audio) {
  SharedBorrow borrow(self.borrow);
  const AudioView view = audio_view(audio, "audio");
  sdk::SampleBuffer samples{new_buffer(view.length), view.length};
  view.gather(samples.data.get());
  constexpr ResultKind kind = RecordOf<Shell>::kOutputsAudio ? ResultKind::Array : ResultKind::None;
  return start_operation(kind, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.process(std::move(samples), std::move(receiver));
  });
}

template <class Shell>
py::object terminate_session_async(Shell& self) {
  SharedBorrow borrow(self.borrow);
  return start_operation(ResultKind::None, [&](std::unique_ptr<sdk::OpReceiver> receiver) {
    return self.object.terminate_session(std::move(receiver));
  });
}

// The object for a blocking member, whose lock waits for the object's earlier operations: for an
// object inherited through fork(), possibly for a thread that does not exist in this process.
template <class Shell>
const auto& made_here(const Shell& self) {
  if (self.object.inherited()) raise_forked_child();
  return self.object;
}

}  // namespace zel_sdk
