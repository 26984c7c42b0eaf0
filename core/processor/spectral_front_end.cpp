/*
 * Prepares the STFT, the spectrum buffer and the dry-path delay a pipeline runs on, in two stages.
 * create() proves the model's sizes at its native rate but leaves the dry delay unprepared.
 * initialize() then derives the sizes again for the caller's rate from the stored settings and
 * lookahead, while the spectrum buffer keeps the model's bin count.
 */
#include "processor/spectral_front_end.h"

#include <algorithm>

#include "common/checked.h"

namespace processor {

common::Result<SpectralFrontEnd, CreationError> SpectralFrontEnd::create(const StftSettings& stft,
                                                                         std::size_t lookahead) {
  const std::uint32_t rate = stft.sample_rate;
  const auto sizes = stft_sizes_at(stft, rate);
  if (!sizes) return refused_model("the model's STFT cannot run at its own sample rate");
  const auto bins = common::checked_add<std::size_t>(stft.fft_size / 2, 1);
  if (!bins) return refused_model("the FFT's bin count overflows");
  if (!common::checked_mul(lookahead, sizes->hop_size))
    return refused_model("the lookahead in samples overflows");

  SpectralFrontEnd f(stft, lookahead);
  f.stft_ = std::make_unique<dsp::VirtualRateStft>(stft_shape(stft), rate, rate);
  f.fft_size_ = sizes->fft_size;
  f.hop_size_ = sizes->hop_size;
  f.rate_ = rate;
  // With an FFT of 512, a hop of 256 and a lookahead of 2 this gives 512 - 256 + 512 = 768
  // samples.
  f.dry_delay_samples_ = sizes->fft_size - sizes->hop_size + lookahead * sizes->hop_size;
  f.spectrum_.assign(*bins, std::complex<float>{});
  return f;
}

common::Result<void, ProcessorError> SpectralFrontEnd::initialize(std::uint32_t rate,
                                                                  std::size_t adapter_latency,
                                                                  bool delays_audio) {
  const auto sizes = stft_sizes_at(settings_, rate);
  if (!sizes) return ProcessorError::AudioConfigUnsupported;
  const std::size_t t = sizes->fft_size;
  const std::size_t h = sizes->hop_size;
  const auto lookahead = common::checked_mul(lookahead_, h);
  if (!lookahead) return ProcessorError::AudioConfigUnsupported;
  const auto delay = common::checked_add(t - h, *lookahead);
  if (!delay) return ProcessorError::AudioConfigUnsupported;
  // Room for three hops, the adapter latency and the delay: t = 480, h = 160, one lookahead hop
  // and a latency of 160 need 480 + 160 + 480 = 1120. An overflow empties the optional, which
  // skips the later sums and is refused below.
  std::optional<std::size_t> capacity = common::checked_mul<std::size_t>(h, 3);
  if (capacity) capacity = common::checked_add(*capacity, adapter_latency);
  if (capacity) capacity = common::checked_add(*capacity, *delay);
  if (!capacity || *capacity > (std::size_t{1} << 40)) return ProcessorError::AudioConfigUnsupported;

  try {
    stft_ = std::make_unique<dsp::VirtualRateStft>(stft_shape(settings_), rate, settings_.sample_rate);
    dry_delay_.prepare(*capacity, delays_audio ? *delay : 0);
  } catch (const std::bad_alloc&) {
    return ProcessorError::AudioConfigUnsupported;
  }
  // Set only once both allocations have succeeded, so a refused call leaves the reported sizes and
  // rate unchanged.
  fft_size_ = t;
  hop_size_ = h;
  rate_ = rate;
  dry_delay_samples_ = *delay;
  return {};
}

}  // namespace processor
