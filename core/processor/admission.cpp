#include "processor/admission.h"

#include <string>
#include <utility>

#include "model_runner/runtime_model.h"
#include "zelmodel/model.h"

namespace processor {

namespace {

// Who takes a model of one metadata kind: the role whose pipeline runs its record, and whether a
// C creation of that role takes it.
struct Taker {
  EngineRole role;
  bool created_by_c;
};

// Every kind has its row, so that a kind the container gains does not compile until the role
// that takes it is decided.
Taker taker_of(zelmodel::MetadataKind kind) noexcept {
  using K = zelmodel::MetadataKind;
  switch (kind) {
    case K::Enhancement:
    case K::DefaultEnhancement:
      return {EngineRole::Processor, true};
    case K::TseEnhancement:  // no C call sets a voiceprint
      return {EngineRole::Processor, false};
    case K::Vad:
      return {EngineRole::Vad, true};
    case K::Analysis:
      return {EngineRole::AnalyzerPair, true};
    case K::Enrollment:  // nor enrolls a speaker
      return {EngineRole::AnalyzerPair, false};
  }
  return {EngineRole::Processor, false};
}

// Success when a C creation of `role` takes a model of `kind`, else why not.
common::Result<void, CreationError> role_takes(EngineRole role, zelmodel::MetadataKind kind) {
  const Taker taker = taker_of(kind);
  if (taker.created_by_c && taker.role == role) return {};
  switch (role) {
    case EngineRole::Processor:
      return refused_model(std::string("a processor takes Enhancement or DefaultEnhancement metadata, not ") +
                           zelmodel::to_string(kind));
    case EngineRole::Vad:
      return refused_model(std::string("a VAD takes Vad metadata, not ") + zelmodel::to_string(kind));
    case EngineRole::AnalyzerPair:
      return refused_model(std::string("an analyzer pair takes Analysis metadata, not ") +
                           zelmodel::to_string(kind));
  }
  return refused_model("unknown engine role");
}

// What `role`'s pipeline runs differently from the record, then the bounds of what it runs.
common::Result<PipelineSpec, CreationError> adjusted(EngineRole role, PipelineSpec spec) {
  switch (role) {
    case EngineRole::Processor:
      if (spec.kind == zelmodel::MetadataKind::DefaultEnhancement) {
        // The fixed 48 kHz set-up, whatever else the record holds: only a model's own record sets
        // up the detector, the levels, the smooth mixer and the routing.
        spec.stft = StftSettings{};
        spec.lookahead = 0;
        spec.vad.reset();
        spec.dynamic_oa.reset();
        spec.gain_factor = 1.0f;
        spec.default_level = 1.0f;
      }
      break;
    case EngineRole::Vad:
      spec.dynamic_oa.reset();
      break;
    case EngineRole::AnalyzerPair:
      // A collector keeps what arrives: nothing waits for a lookahead.
      spec.lookahead = 0;
      spec.dynamic_oa.reset();
      break;
  }
  if (auto bounds = check_model_bounds(spec); !bounds) return refused_model(std::string(bounds.error()));
  return spec;
}

// The metadata's record for `role` with the hops `held_back` gives (called only for a role that
// outputs audio, once the record lies within the bounds), or why not.
template <typename HeldBack>
common::Result<PipelineSpec, CreationError> admitted_record(const zelmodel::ModelMetadata& metadata,
                                                            EngineRole role, HeldBack&& held_back) {
  if (auto taken = role_takes(role, metadata.kind()); !taken) return std::move(taken).error();
  // Checked before the hops are read and a runner is built: the bounds keep every size derived
  // from the file sane.
  auto spec = bounded_pipeline_spec(metadata);
  if (!spec) return refused_model(std::string(spec.error()));
  if (spec->outputs_audio()) {
    // The dry path waits for the hops the network holds back: within the bounds as well.
    spec->network_lookahead = held_back();
  }
  return adjusted(role, std::move(*spec));
}

}  // namespace

common::Result<Admission, CreationError> admit(const zelmodel::ModelMetadata& metadata, EngineRole role,
                                               std::size_t held_back_hops) {
  auto spec = admitted_record(metadata, role, [held_back_hops] { return held_back_hops; });
  if (!spec) return std::move(spec).error();
  return Admission(role, *spec);
}

common::Result<Admission, CreationError> admit(const zelmodel::Model& model, EngineRole role) {
  auto spec = admitted_record(model.metadata(), role,
                              [&model] { return model_runner::held_back_hops(model.network()); });
  if (!spec) return std::move(spec).error();
  return Admission(role, *spec);
}

common::Result<Admission, CreationError> admit_spec(const PipelineSpec& spec) {
  const EngineRole role = taker_of(spec.kind).role;
  auto adjusted_spec = adjusted(role, spec);
  if (!adjusted_spec) return std::move(adjusted_spec).error();
  return Admission(role, *adjusted_spec);
}

}  // namespace processor
