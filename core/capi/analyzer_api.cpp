// C functions of the analyzer pair: argument checks and the status mapping; the collector and
// the analyzer do the work.

#include <span>

#include "capi/analyzer_handles.h"
#include "capi/engine_handles.h"
#include "capi/shield.h"
#include "processor/engine_factory.h"

namespace zel::capi {

namespace {

// Both handles around a created pair; writes them only on success.
ZelErrorCode handles_of(ZelCollectorHandle** out_collector, ZelAnalyzerHandle** out_analyzer, ModelRef model,
                        common::Result<processor::AnalyzerPair, processor::CreationError> created) {
  // Leaves both out pointers untouched and reports the status of the error's kind.
  if (!created) return status_of(created.error());
  processor::AnalyzerPair& pair = *created;
  // Both handles are allocated before either out pointer is written. If the second allocation
  // throws, the unique_ptr frees the first handle and the caller's pointers keep their old values.
  auto collector = std::make_unique<ZelCollectorHandle>(ZelCollectorHandle{std::move(pair.collector)});
  auto analyzer =
      std::make_unique<ZelAnalyzerHandle>(ZelAnalyzerHandle{std::move(model), std::move(pair.analyzer)});
  *out_collector = collector.release();
  *out_analyzer = analyzer.release();
  // By this point ownership of both handles has passed to the caller, who ends each one with its
  // own destroy function.
  return ZelErrorCode_Success;
}

}  // namespace

ZelErrorCode create_analyzer_handles(ZelCollectorHandle** out_collector, ZelAnalyzerHandle** out_analyzer,
                                     ModelRef model) {
  // The pair is built from a reference into the loaded model, so `model` may be moved only in the
  // next statement. The move hands over the reference without releasing it, and the model stays at
  // the same address.
  auto created = processor::create_analyzer_pair(model_of(model));
  return handles_of(out_collector, out_analyzer, std::move(model), std::move(created));
}

ZelErrorCode create_analyzer_handles(ZelCollectorHandle** out_collector, ZelAnalyzerHandle** out_analyzer,
                                     ModelRef model, model_runner::RuntimeModel runtime) {
  // The pair takes over the runner; `model` is not consulted here and travels on only so that the
  // analyzer handle keeps the weights alive.
  auto created = processor::create_analyzer_pair(std::move(runtime));
  return handles_of(out_collector, out_analyzer, std::move(model), std::move(created));
}

}  // namespace zel::capi

extern "C" {

ZEL_API ZelErrorCode zel_analyzer_pair_create(ZelCollectorHandle** out_collector,
                                              ZelAnalyzerHandle** out_analyzer,
                                              const ZelModelHandle* model) noexcept {
  if (out_collector == nullptr || out_analyzer == nullptr || model == nullptr)
    return ZelErrorCode_NullPointer;
  return zel::capi::shielded([&]() -> ZelErrorCode {
    // model_ref copies the shared pointer, so the pair holds its own reference and the caller may
    // destroy the model handle afterwards.
    return zel::capi::create_analyzer_handles(out_collector, out_analyzer, zel::capi::model_ref(*model));
  });
}

ZEL_API ZelErrorCode zel_collector_initialize(ZelCollectorHandle* collector, uint32_t sample_rate,
                                              size_t block_size, bool variable_block_size) noexcept {
  if (collector == nullptr) return ZelErrorCode_NullPointer;
  return zel::capi::shielded_initialize([&] {
    // status_of here takes the whole result: Success when it holds a value, otherwise the status
    // of its error.
    return zel::capi::status_of(collector->engine->initialize(sample_rate, block_size, variable_block_size));
  });
}

ZEL_API ZelErrorCode zel_collector_buffer(ZelCollectorHandle* collector, const float* audio,
                                          size_t num_frames) noexcept {
  // A null buffer is refused even when num_frames is 0; a non-null one with 0 frames reaches the
  // collector as an empty span.
  if (collector == nullptr || audio == nullptr) return ZelErrorCode_NullPointer;
  return zel::capi::status_of(collector->engine->buffer(std::span<const float>(audio, num_frames)));
}

// Null is accepted, since deleting a null pointer does nothing.
ZEL_API void zel_collector_destroy(ZelCollectorHandle* collector) noexcept { delete collector; }

ZEL_API ZelErrorCode zel_analyzer_analyze_buffered(ZelAnalyzerHandle* analyzer,
                                                   ZelAnalysisResult* out) noexcept {
  if (analyzer == nullptr || out == nullptr) return ZelErrorCode_NullPointer;
  const auto result = analyzer->engine->analyze();
  // On failure `*out` keeps what the caller had in it.
  if (!result) return zel::capi::status_of(result.error());
  // The scores are copied by position, so the initializers below must follow the field order of
  // ZelAnalysisResult; a reordering there has to be repeated here.
  const processor::AnalysisScores& s = result.value();
  *out = ZelAnalysisResult{s.risk_score, s.speaker_reverb,    s.speaker_loudness, s.interfering_speech,
                           s.noise,      s.codec_degradation, s.packet_loss};
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_analyzer_reset(ZelAnalyzerHandle* analyzer) noexcept {
  if (analyzer == nullptr) return ZelErrorCode_NullPointer;
  // The engine's reset reports nothing back, so a non-null handle gives Success.
  analyzer->engine->reset();
  return ZelErrorCode_Success;
}

ZEL_API ZelErrorCode zel_analyzer_terminate_session(ZelAnalyzerHandle* analyzer) noexcept {
  if (analyzer == nullptr) return ZelErrorCode_NullPointer;
  return zel::capi::shielded([&] {
    analyzer->engine->terminate_session();
    // The braces make the lambda return a ZelErrorCode, with no separate return type needed.
    return ZelErrorCode{ZelErrorCode_Success};
  });
}

// Members are destroyed in reverse order: the engine goes first, then the model reference, which
// may be the last one and free the loaded model.
ZEL_API void zel_analyzer_destroy(ZelAnalyzerHandle* analyzer) noexcept { delete analyzer; }

}  // extern "C"
