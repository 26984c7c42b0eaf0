#pragma once
// The checked sizes of an engine's audio path for a caller's rate and block size.
//
// The real-time processor and the analyzer pair's collector both regroup the caller's blocks
// into hops through dsp::BlockAdapter; they plan the model's STFT at the caller's rate and the
// adapter's sizes through this one function, so both refuse the same configurations, and refuse
// them before anything is allocated. An allocation the plan allows that the system still cannot
// make refuses the configuration as well (allocate_or_refuse), never the process.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/result.h"
#include "processor/pipeline_spec.h"
#include "processor/processor_error.h"

namespace processor {

// The caller rates an engine accepts, in Hz.
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 192000;

struct BlockPlan {
  StftSizes stft;           // FFT size, hop and window at the caller's rate
  std::size_t latency = 0;  // the block adapter's latency L
  std::size_t delay = 0;    // L + t - h + delay_hops x h: the processed audio's delay
};

// The plan for `rate` and `block_size`, or nothing when the configuration is refused: a rate
// outside kMinSampleRate..=kMaxSampleRate, a block of 0, a model STFT that cannot run at this
// rate, adapter rings beyond dsp::kMaxAdapterRingSamples or a delay that overflows.
[[nodiscard]] std::optional<BlockPlan> plan_block(const PipelineSpec& spec, std::uint32_t rate,
                                                  std::size_t block_size, bool variable) noexcept;

// Runs the allocating part of an initialisation, which answers its own refusal as a result;
// AudioConfigUnsupported as well when an allocation could not be made or a container was asked
// for more than it can hold.
template <typename Prepare>
[[nodiscard]] common::Result<void, ProcessorError> allocate_or_refuse(Prepare&& prepare) noexcept {
  try {
    return prepare();
  } catch (const std::bad_alloc&) {
    return ProcessorError::AudioConfigUnsupported;
  } catch (const std::length_error&) {
    return ProcessorError::AudioConfigUnsupported;
  }
}

}  // namespace processor
