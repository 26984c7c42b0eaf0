#pragma once
// The encoder's input, shared by the enhancement and the voice-activity networks: the spectrum
// window scaled by 2 * hop / fft^2, its band features and its low-frequency spectrum features.

#include <cstddef>

#include "networks/dfn/erb_features.h"
#include "tarvo/layers/built.h"

namespace networks::dfn {

// 2 * hop / fft^2 in single precision, in the order the networks compute it.
[[nodiscard]] float input_scale(std::size_t fft_size, std::size_t hop_size);
// Refused when that scale is not a positive normal number: the output is divided by it.
[[nodiscard]] tarvo::Built<void> check_input_scale(std::size_t fft_size, std::size_t hop_size);
// Scales a window copy and cuts the feature window from it: band features [1, 1, K, E] and
// spectrum features [1, 2, K, D].
struct Features {
  tarvo::TensorMut bands;
  tarvo::TensorMut spectrum;
};
[[nodiscard]] Features features(tarvo::Arenas& arenas, const ErbFeatures& erb, const tarvo::Tensor& scaled,
                                std::size_t start, std::size_t end, std::size_t df_bins);
// Checks the filterbank against the spectrum bins and bands (weight_checks::matrix).
[[nodiscard]] tarvo::Built<void> check_filterbank(const tarvo::Tensor& filterbank, std::size_t bins,
                                                  std::size_t bands);

}  // namespace networks::dfn
