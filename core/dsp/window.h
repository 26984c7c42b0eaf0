#pragma once
// Analysis windows for the STFT.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp {

// Window kinds; any value other than 0 and 1 means Blackman.
inline constexpr std::uint8_t kWindowHann = 0;
inline constexpr std::uint8_t kWindowHamming = 1;
inline constexpr std::uint8_t kWindowBlackman = 2;

// fft_size values: the window of window_size points (symmetric: period n - 1,
// periodic: period n), centred at offset (fft_size - window_size) / 2 among zeros.
// window_size must lie in [1, fft_size], else the process stops.
[[nodiscard]] std::vector<float> generate_window(std::size_t fft_size, std::size_t window_size,
                                                 std::uint8_t kind, bool symmetric);

}  // namespace dsp
