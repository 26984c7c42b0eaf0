#pragma once
// STFT that runs at the caller's sample rate while keeping the model's bin layout.
//
// The FFT size, window and hop are scaled by caller rate / model rate, so the bin
// spacing (rate / FFT size) stays the model's. forward() turns one hop into one
// spectrum frame of the model's F / 2 + 1 bins (bins the caller's rate cannot carry
// are 0); inverse() turns such a frame back into one hop by windowed overlap-add.
// An unchanged frame comes back as the input delayed by t - h samples.
//
// Creation plans both FFTs and allocates every buffer; forward and inverse allocate
// nothing. Used on its owner's thread only.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "dsp/real_fft.h"

namespace dsp {

// The STFT values of a model (its StftConfig without the rate).
struct StftShape {
  std::size_t fft_size;
  std::size_t window_size;
  std::size_t hop_size;
  std::uint8_t window_kind;
  bool symmetric;
};

// Why a model's STFT cannot run at a caller's rate; owners refuse the configuration.
enum class StftError {
  SampleRateZero,  // a rate is 0
  FftSizeZero,     // t = r * F / R is 0
  HopOutOfRange,   // h = r * H / R is 0 or above t
  SizeOverflow,    // r * F or r * H overflows
};

class VirtualRateStft {
 public:
  // Whether VirtualRateStft(shape, caller_rate, model_rate) can be built, or why not; owners
  // call this first so that a bad model or rate becomes a refused configuration.
  [[nodiscard]] static common::Result<void, StftError> check(const StftShape& shape,
                                                             std::uint32_t caller_rate,
                                                             std::uint32_t model_rate) noexcept;

  // Stops the process when check() would fail.
  VirtualRateStft(const StftShape& shape, std::uint32_t caller_rate, std::uint32_t model_rate);

  // in: exactly hop_size() samples; out: exactly model_bins() values.
  void forward(std::span<const float> in, std::span<std::complex<float>> out) noexcept;
  // in: exactly model_bins() values; out: exactly hop_size() samples.
  void inverse(std::span<const std::complex<float>> in, std::span<float> out) noexcept;
  // Zeroes the input history and the overlap tail.
  void reset() noexcept;

  [[nodiscard]] std::size_t fft_size() const noexcept { return fft_size_; }
  [[nodiscard]] std::size_t hop_size() const noexcept { return hop_size_; }
  [[nodiscard]] std::size_t window_size() const noexcept { return window_size_; }
  [[nodiscard]] std::size_t caller_bins() const noexcept { return caller_bins_; }
  [[nodiscard]] std::size_t model_bins() const noexcept { return model_bins_; }
  [[nodiscard]] std::size_t shared_bins() const noexcept { return shared_bins_; }
  [[nodiscard]] float forward_scale() const noexcept { return forward_scale_; }
  [[nodiscard]] float inverse_scale() const noexcept { return inverse_scale_; }
  [[nodiscard]] std::span<const float> analysis_window() const noexcept { return analysis_window_; }
  [[nodiscard]] std::span<const float> synthesis_window() const noexcept { return synthesis_window_; }

 private:
  std::size_t fft_size_;
  std::size_t hop_size_;
  std::size_t window_size_;
  std::size_t caller_bins_;
  std::size_t model_bins_;
  std::size_t shared_bins_;
  float forward_scale_;
  float inverse_scale_;
  std::vector<float> analysis_window_;
  std::vector<float> synthesis_window_;
  std::vector<float> history_;
  std::vector<float> frame_;
  std::vector<std::complex<float>> forward_spectrum_;
  std::vector<std::complex<float>> inverse_spectrum_;
  std::vector<std::complex<float>> inverse_input_;
  std::vector<float> inverse_output_;
  std::vector<float> overlap_tail_;
  RealFft forward_plan_;
  RealFft inverse_plan_;
  std::vector<std::complex<float>> forward_scratch_;
  std::vector<std::complex<float>> inverse_scratch_;
};

}  // namespace dsp
