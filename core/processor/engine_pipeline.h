#pragma once
// What a real-time engine needs of the per-hop pipeline it drives (the enhancement and the VAD
// pipeline): built from an admitted record, sized for a caller's rate, reset, and read for the
// settings the engine adopts.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "processor/admission.h"
#include "processor/creation_error.h"
#include "processor/pipeline_spec.h"
#include "processor/processor_error.h"
#include "processor/spectral_front_end.h"

namespace processor {

// - kRole: the role whose admission the pipeline takes.
// - create(admission): the pipeline at the model's native rate; ModelTypeUnsupported, with its
//   reason, when the model's STFT cannot run there. The admission was checked: nothing of it is
//   checked again.
// - initialize(rate, adapter_latency): sizes every buffer for `rate` with the owner's adapter
//   latency. The owner checks the rate with stft_sizes_at() first; AudioConfigUnsupported means a
//   buffer could not be sized.
// - reset_dsp(), refill_dry_delay(): the signal state back to its start; the dry delay refilled.
// - sync_detectors(): reads the detector parameters that context handles may have changed.
// - spec(), front_end(): the record the pipeline runs and its STFT front end.
template <typename P>
concept EnginePipeline = requires(P& pipeline, const P& built, const Admission& admission, std::uint32_t rate,
                                  std::size_t latency) {
  { P::kRole } -> std::convertible_to<EngineRole>;
  { P::create(admission) } -> std::same_as<common::Result<std::unique_ptr<P>, CreationError>>;
  { pipeline.initialize(rate, latency) } -> std::same_as<common::Result<void, ProcessorError>>;
  { built.spec() } -> std::same_as<const PipelineSpec&>;
  { built.front_end() } -> std::same_as<const SpectralFrontEnd&>;
  // On the audio thread or between its calls: none may throw.
  requires noexcept(pipeline.reset_dsp());
  requires noexcept(pipeline.refill_dry_delay());
  requires noexcept(pipeline.sync_detectors());
  requires noexcept(built.spec());
  requires noexcept(built.front_end());
};

}  // namespace processor
