#pragma once
// Method bodies that the classes over an SDK record share: creation from a Model (Processor, Vad,
// their awaitable classes, the analyzer pair, FileAnalyzer), initialisation with a
// ProcessorConfig (Processor, Vad, Collector), a call that only reads its audio (Vad.process,
// Collector.buffer) and the session end (Processor, Vad, Analyzer). A binding passes the object's
// borrow flag and its record; the borrow is held for the whole call, the GIL released only where
// said.

#include <optional>
#include <utility>

#include "audio.h"
#include "classes.h"
#include "convert.h"
#include "error.h"
#include "gil.h"

namespace zel_sdk {

// Sets the wrapper id 3 (the first id stored in the process wins), then calls `create` with the
// C handle of `model`, borrowed shared meanwhile; its ZelError is raised.
template <class Create>
[[nodiscard]] auto from_model(Model& model, Create&& create) {
  zel_set_sdk_wrapper_id(3);
  SharedBorrow borrow(model.borrow);
  return unwrap(std::forward<Create>(create)(model.model.handle()));
}

// A new sdk::Processor or sdk::Vad from `model`, with the telemetry settings or none.
template <class Record>
[[nodiscard]] Record new_record(Model& model, const std::optional<sdk::OtelSettings>& otel) {
  return from_model(model, [&](const ZelModelHandle* handle) { return Record::create(handle, otel); });
}

// The constructor of Processor and Vad: `config`, when given, is borrowed shared until the new
// record has been initialised with it.
template <class Record>
[[nodiscard]] Record create_record(py::handle model, py::handle config, py::handle otel_config) {
  auto& m = to_instance<Model>(model, "model", "Model");
  ProcessorConfig* cfg = nullptr;
  if (!config.is_none()) cfg = &to_instance<ProcessorConfig>(config, "config", "ProcessorConfig or None");
  std::optional<SharedBorrow> config_borrow;
  if (cfg != nullptr) config_borrow.emplace(cfg->borrow);
  const std::optional<sdk::OtelSettings> otel = otel_settings_of(otel_config);
  Record record = new_record<Record>(m, otel);
  if (cfg != nullptr)
    raise_if(record.initialize(cfg->sample_rate, cfg->block_size, cfg->variable_block_size));
  return record;
}

// initialize(config): the object borrowed exclusively, the ProcessorConfig shared.
template <class Record>
void initialize_record(BorrowFlag& flag, Record& record, py::handle config) {
  ExclusiveBorrow borrow(flag);
  auto& cfg = to_instance<ProcessorConfig>(config, "config", "ProcessorConfig");
  SharedBorrow config_borrow(cfg.borrow);
  raise_if(record.initialize(cfg.sample_rate, cfg.block_size, cfg.variable_block_size));
}

// A call that only reads the audio argument `name`: the object borrowed exclusively, then,
// without the GIL, `call(samples, count)` on a contiguous array in place or on a gathered copy.
template <class Call>
void read_audio(BorrowFlag& flag, py::handle audio, const char* name, Call&& call) {
  ExclusiveBorrow borrow(flag);
  const AudioView view = audio_view(audio, name);
  sdk::Outcome outcome;
  {
    GilReleased nogil;
    const AudioSamples samples(view);
    outcome = std::forward<Call>(call)(samples.data(), samples.size());
  }
  raise_if(std::move(outcome));
}

// terminate_session(): the object borrowed exclusively and the GIL released, since the library
// may wait for the telemetry thread.
template <class Record>
void end_session(BorrowFlag& flag, Record& record) {
  ExclusiveBorrow borrow(flag);
  GilReleased nogil;
  record.terminate_session();
}

}  // namespace zel_sdk
