#pragma once
// The part of every pipeline that turns caller hops into model-layout spectra: the dry delay that
// keeps unprocessed audio in step with processed audio, the virtual-rate STFT, and the spectrum
// buffer handed to a runner. Built at the model's native rate, sized for the caller's rate by
// initialize(); nothing on the hop path allocates.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "dsp/delay.h"
#include "dsp/virtual_rate_stft.h"
#include "processor/creation_error.h"
#include "processor/pipeline_spec.h"
#include "processor/processor_error.h"

namespace processor {

class SpectralFrontEnd {
 public:
  // The front end at the model's native rate, its dry delay `lookahead` hops beyond the STFT's
  // t - h (the pipeline's delay hops); ModelTypeUnsupported when its STFT cannot run there or a
  // derived size overflows.
  [[nodiscard]] static common::Result<SpectralFrontEnd, CreationError> create(const StftSettings& stft,
                                                                              std::size_t lookahead);

  // Sizes the STFT and the dry delay for `rate` with the owner's adapter latency. The dry delay
  // holds t - h + lookahead * h samples when `delays_audio`, else none. AudioConfigUnsupported
  // when a size is refused or a buffer could not be had.
  [[nodiscard]] common::Result<void, ProcessorError> initialize(std::uint32_t rate,
                                                                std::size_t adapter_latency,
                                                                bool delays_audio);

  // Zeroes the STFT's history.
  void reset() noexcept { stft_->reset(); }
  // Discards the dry delay's content and fills it again with its own latency of zeros.
  void refill_dry_delay() noexcept { dry_delay_.refill(); }
  // Delays the hop in place.
  void delay(std::span<float> hop) noexcept { dry_delay_.process(hop); }

  // The hop's spectrum in the model's layout, in the front end's buffer.
  std::span<std::complex<float>> forward(std::span<const float> hop) noexcept {
    stft_->forward(hop, spectrum_);
    return spectrum_;
  }
  // The spectrum buffer back to one hop of samples.
  void inverse(std::span<float> hop) noexcept { stft_->inverse(spectrum_, hop); }

  [[nodiscard]] std::size_t fft_size() const noexcept { return fft_size_; }
  [[nodiscard]] std::size_t hop_size() const noexcept { return hop_size_; }
  [[nodiscard]] std::uint32_t rate() const noexcept { return rate_; }
  // t - h + lookahead * h at the current rate.
  [[nodiscard]] std::size_t dry_delay() const noexcept { return dry_delay_samples_; }
  [[nodiscard]] std::size_t model_bins() const noexcept { return spectrum_.size(); }

 private:
  SpectralFrontEnd(const StftSettings& stft, std::size_t lookahead)
      : settings_(stft), lookahead_(lookahead) {}

  StftSettings settings_;
  std::size_t lookahead_ = 0;
  std::unique_ptr<dsp::VirtualRateStft> stft_;
  dsp::Delay dry_delay_;
  std::vector<std::complex<float>> spectrum_;
  std::size_t fft_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t dry_delay_samples_ = 0;
  std::uint32_t rate_ = 0;
};

}  // namespace processor
