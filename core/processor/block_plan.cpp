/*
 * Derives the STFT sizes from the rate, the adapter latency from the resulting hop, then the total
 * delay; the first step that fails ends the plan with nothing.
 */
#include "processor/block_plan.h"

#include "common/checked.h"
#include "dsp/block_adapter.h"

namespace processor {

std::optional<BlockPlan> plan_block(const PipelineSpec& spec, std::uint32_t rate, std::size_t block_size,
                                    bool variable) noexcept {
  if (rate < kMinSampleRate || rate > kMaxSampleRate) return std::nullopt;
  const auto sizes = stft_sizes_at(spec.stft, rate);
  if (!sizes) return std::nullopt;
  const std::size_t h = sizes->hop_size;
  const auto planned = dsp::plan_adapter(block_size, h, variable);
  if (!planned) return std::nullopt;
  const std::size_t latency = planned->latency;
  const auto lookahead = common::checked_mul(spec.delay_hops(), h);
  // Unsigned subtraction, so the FFT must be no shorter than the hop.
  const auto chain = common::checked_add(latency, sizes->fft_size - h);
  // With FFT 960, hop 480 and two delay hops, this gives latency + 480 + 960.
  const auto delay = lookahead && chain ? common::checked_add(*chain, *lookahead) : std::nullopt;
  if (!delay) return std::nullopt;
  return BlockPlan{*sizes, latency, *delay};
}

}  // namespace processor
