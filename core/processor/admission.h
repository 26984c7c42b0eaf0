#pragma once
// Admission: the one step that decides whether a model's record may become a processor's, a
// VAD's or an analyzer pair's pipeline, and in what form. It checks the role against the metadata
// kind, the model bounds (the analysis weights and the hops the network holds back included),
// and applies what each role runs differently: the fixed DefaultEnhancement set-up, no dynamic
// mixer on a VAD, no lookahead on a collector. The pipelines and engines take its result and
// check none of it again.

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "processor/creation_error.h"
#include "processor/pipeline_spec.h"
#include "zelmodel/metadata.h"

namespace zelmodel {
class Model;
}

namespace processor {

// What the engine is made for, and so which pipeline runs its record.
enum class EngineRole : std::uint8_t {
  Processor,     // the enhancement pipeline: Enhancement and DefaultEnhancement (target-speaker too)
  Vad,           // the VAD pipeline: Vad
  AnalyzerPair,  // the collection pipeline: Analysis (enrollment too)
};

class Admission;

// The admission of a model's metadata for `role`, with the hops its network holds back
// (model_runner::held_back_hops; read only for the roles that output audio), or why not, as a
// model refusal: the metadata kind is not one a C creation of `role` takes (target-speaker and
// enrollment metadata none), a non-finite analysis weight, or a bound broken (check_model_bounds,
// first on the record, then with the held-back hops).
[[nodiscard]] common::Result<Admission, CreationError> admit(const zelmodel::ModelMetadata& metadata,
                                                             EngineRole role, std::size_t held_back_hops);

// The same for a loaded model, with its network's held-back hops.
[[nodiscard]] common::Result<Admission, CreationError> admit(const zelmodel::Model& model, EngineRole role);

// The admission of a record made by hand, for engines on stand-in runners: the role is the one
// whose pipeline runs spec.kind (target-speaker and enrollment records included), the held-back
// hops are spec.network_lookahead as given; refused only for a bound broken.
[[nodiscard]] common::Result<Admission, CreationError> admit_spec(const PipelineSpec& spec);

// A record that passed admission, with every adjustment made. Only the admission functions build
// one, so that holding one means the checks were made.
class Admission {
 public:
  [[nodiscard]] EngineRole role() const noexcept { return role_; }
  [[nodiscard]] const PipelineSpec& spec() const noexcept { return spec_; }

 private:
  Admission(EngineRole role, const PipelineSpec& spec) : role_(role), spec_(spec) {}
  friend common::Result<Admission, CreationError> admit(const zelmodel::ModelMetadata& metadata,
                                                        EngineRole role, std::size_t held_back_hops);
  friend common::Result<Admission, CreationError> admit(const zelmodel::Model& model, EngineRole role);
  friend common::Result<Admission, CreationError> admit_spec(const PipelineSpec& spec);

  EngineRole role_;
  PipelineSpec spec_;
};

}  // namespace processor
