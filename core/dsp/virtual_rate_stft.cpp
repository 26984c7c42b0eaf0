#include "dsp/virtual_rate_stft.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/checked.h"
#include "common/stop.h"
#include "dsp/window.h"

namespace dsp {
namespace {

// r * size / R, or nothing on overflow.
std::optional<std::size_t> scaled(std::size_t size, std::uint32_t caller_rate, std::uint32_t model_rate) {
  const auto product = common::checked_mul<std::size_t>(size, caller_rate);
  if (!product) return std::nullopt;
  return *product / model_rate;
}

// Stops with "<what> must be exactly <name> (<count>)"; formatted on the stack.
[[noreturn]] void stop_size(const char* format, std::size_t count) {
  char message[96];
  std::snprintf(message, sizeof message, format, count);
  common::stop(message);
}

// out[k] = in[k] * scale for k < count. Done on the float pairs (std::complex arrays
// may be read as arrays of two floats): element-wise std::complex access makes the
// compiler split and rejoin the halves through memory, several times slower.
void scale_bins(const std::complex<float>* in, std::complex<float>* out, std::size_t count, float scale) {
  const float* src = reinterpret_cast<const float*>(in);
  float* dst = reinterpret_cast<float*>(out);
  for (std::size_t i = 0; i < 2 * count; ++i) dst[i] = src[i] * scale;
}

}  // namespace

common::Result<void, StftError> VirtualRateStft::check(const StftShape& shape, std::uint32_t caller_rate,
                                                       std::uint32_t model_rate) noexcept {
  if (caller_rate == 0 || model_rate == 0) return StftError::SampleRateZero;
  const auto t = scaled(shape.fft_size, caller_rate, model_rate);
  const auto h = scaled(shape.hop_size, caller_rate, model_rate);
  if (!t || !h) return StftError::SizeOverflow;
  if (*t == 0) return StftError::FftSizeZero;
  if (*h == 0 || *h > *t) return StftError::HopOutOfRange;
  return {};
}

VirtualRateStft::VirtualRateStft(const StftShape& shape, std::uint32_t caller_rate, std::uint32_t model_rate)
    : forward_plan_(0), inverse_plan_(0) {
  if (caller_rate == 0 || model_rate == 0) common::stop("sample rates must be > 0");
  const auto t = scaled(shape.fft_size, caller_rate, model_rate);
  const auto h = scaled(shape.hop_size, caller_rate, model_rate);
  const auto w = scaled(shape.window_size, caller_rate, model_rate);
  if (!t || !h) common::stop("STFT sizes overflow");
  if (*t == 0) common::stop("fft_size must be >= 1");
  if (*h < 1 || *h > *t) common::stop("hop_size must be in [1, fft_size]");

  fft_size_ = *t;
  hop_size_ = *h;
  // A window too long to scale is longer than the FFT: clamped to it like any other.
  window_size_ = w ? std::clamp<std::size_t>(*w, 1, fft_size_) : fft_size_;
  caller_bins_ = fft_size_ / 2 + 1;
  model_bins_ = shape.fft_size / 2 + 1;
  shared_bins_ = std::min(caller_bins_, model_bins_);
  forward_scale_ = static_cast<float>(shape.fft_size) / static_cast<float>(fft_size_);
  inverse_scale_ = static_cast<float>(fft_size_) / static_cast<float>(shape.fft_size);

  analysis_window_ = generate_window(fft_size_, window_size_, shape.window_kind, shape.symmetric);
  // Synthesis window: analysis x synthesis overlap-adds to 1 / t at every sample, which
  // the unnormalised inverse FFT (gain t) turns into 1.
  synthesis_window_ = generate_window(fft_size_, window_size_, shape.window_kind, shape.symmetric);
  std::vector<float> phase_energy(hop_size_, 0.0f);
  for (std::size_t i = 0; i < fft_size_; ++i) {
    phase_energy[i % hop_size_] += synthesis_window_[i] * synthesis_window_[i];
  }
  const auto t_f = static_cast<float>(fft_size_);
  for (std::size_t i = 0; i < fft_size_; ++i) {
    const float energy = phase_energy[i % hop_size_];
    synthesis_window_[i] = energy <= 1e-10f ? 0.0f : synthesis_window_[i] / energy / t_f;
  }

  history_.assign(fft_size_, 0.0f);
  frame_.assign(fft_size_, 0.0f);
  forward_spectrum_.assign(caller_bins_, {});
  inverse_spectrum_.assign(caller_bins_, {});
  inverse_input_.assign(caller_bins_, {});
  inverse_output_.assign(fft_size_, 0.0f);
  overlap_tail_.assign(fft_size_ - hop_size_, 0.0f);
  forward_plan_ = RealFft(fft_size_);
  inverse_plan_ = RealFft(fft_size_);
  forward_scratch_.assign(forward_plan_.scratch_len(), {});
  inverse_scratch_.assign(inverse_plan_.scratch_len(), {});
}

void VirtualRateStft::forward(std::span<const float> in, std::span<std::complex<float>> out) noexcept {
  if (in.size() != hop_size_) stop_size("input must be exactly hop_size (%zu)", hop_size_);
  if (out.size() != model_bins_) stop_size("spectrum must be exactly spectrum_size (%zu)", model_bins_);
  const std::size_t keep = fft_size_ - hop_size_;
  std::copy_n(history_.data() + hop_size_, keep, history_.data());
  std::copy_n(in.data(), hop_size_, history_.data() + keep);
  for (std::size_t i = 0; i < fft_size_; ++i) frame_[i] = history_[i] * analysis_window_[i];
  forward_plan_.forward(frame_, forward_spectrum_, forward_scratch_);
  scale_bins(forward_spectrum_.data(), out.data(), shared_bins_, forward_scale_);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(shared_bins_), out.end(), std::complex<float>{});
}

void VirtualRateStft::inverse(std::span<const std::complex<float>> in, std::span<float> out) noexcept {
  if (in.size() != model_bins_) stop_size("spectrum must be exactly spectrum_size (%zu)", model_bins_);
  if (out.size() != hop_size_) stop_size("output must be exactly hop_size (%zu)", hop_size_);
  scale_bins(in.data(), inverse_spectrum_.data(), shared_bins_, inverse_scale_);
  std::fill(inverse_spectrum_.begin() + static_cast<std::ptrdiff_t>(shared_bins_), inverse_spectrum_.end(),
            std::complex<float>{});
  if (inverse_input_.size() != inverse_spectrum_.size()) common::stop("input must be exactly freq_bins");
  std::copy(inverse_spectrum_.begin(), inverse_spectrum_.end(), inverse_input_.begin());
  // A real signal has no imaginary part at DC, nor at Nyquist when t is even; for an
  // odd t the last bin is an ordinary bin and keeps its imaginary part.
  inverse_input_.front().imag(0.0f);
  if (fft_size_ % 2 == 0) inverse_input_.back().imag(0.0f);
  inverse_plan_.inverse(inverse_input_, inverse_output_, inverse_scratch_);
  for (std::size_t i = 0; i < fft_size_; ++i) inverse_output_[i] *= synthesis_window_[i];
  const std::size_t overlap = overlap_tail_.size();
  for (std::size_t i = 0; i < overlap; ++i) inverse_output_[i] += overlap_tail_[i];
  std::copy_n(inverse_output_.data(), hop_size_, out.data());
  std::copy_n(inverse_output_.data() + hop_size_, overlap, overlap_tail_.data());
}

void VirtualRateStft::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0f);
  std::fill(overlap_tail_.begin(), overlap_tail_.end(), 0.0f);
}

}  // namespace dsp
