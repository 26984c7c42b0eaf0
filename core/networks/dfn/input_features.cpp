/*
 * Cuts a feature window out of an already scaled spectrum and prepares two encoder inputs from it,
 * next to the scale and filterbank checks used while a network is built. features copies frames
 * [start, end) into a temporary, derives the band energies from it, then reads the same temporary
 * again for the lowest df_bins. Passing a view lets the band step consume its argument while the
 * window stays available.
 */
#include "networks/dfn/input_features.h"

#include <cmath>
#include <cstdint>

#include "networks/common/weight_checks.h"
#include "tarvo/arena/arenas.h"

namespace networks::dfn {
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::Built;
using tarvo::Range;
using tarvo::Tensor;
using tarvo::TensorMut;

float input_scale(std::size_t fft_size, std::size_t hop_size) {
  const auto fft = static_cast<float>(fft_size);
  const auto hop = static_cast<float>(hop_size);
  // An fft size of 512 and a hop of 128 give 256 / 262144 = 1/1024.
  return (hop + hop) / (fft * fft);
}

Built<void> check_input_scale(std::size_t fft_size, std::size_t hop_size) {
  const float scale = input_scale(fft_size, hop_size);
  // A hop of 0 gives 0 and an fft size of 0 gives infinity or NaN; isnormal refuses these as well
  // as subnormal results.
  if (!std::isnormal(scale) || scale < 0.0f) {
    return build_error("input scale 2 * %zu / %zu^2 is not a usable factor", hop_size, fft_size);
  }
  return {};
}

Built<void> check_filterbank(const Tensor& filterbank, std::size_t bins, std::size_t bands) {
  return weight_checks::matrix(filterbank, bins, bands, "erb_filterbank");
}

Features features(Arenas& arenas, const ErbFeatures& erb, const Tensor& scaled, std::size_t start,
                  std::size_t end, std::size_t df_bins) {
  const auto s = static_cast<std::int64_t>(start), e = static_cast<std::int64_t>(end);
  TensorMut window = TensorMut::temporary_uninit(arenas, {1, 2, scaled.dim(2), end - start});
  window.copy_from_tensor(scaled.view({Range::all(), Range::all(), Range::all(), Range{s, e}}));
  Features out;
  out.bands = erb.forward(arenas, window.as_view_mut());
  {
    const Tensor low =
        window.view({Range::all(), Range::all(), Range{0, static_cast<std::int64_t>(df_bins)}, Range::all()});
    // Frames move ahead of bins: [1, 2, D, K] becomes [1, 2, K, D].
    out.spectrum = TensorMut::permute_copy(low, arenas, {0, 1, 3, 2});
  }
  // The window slot lies below the spectrum features; it is reclaimed with them.
  window = TensorMut();
  return out;
}

}  // namespace networks::dfn
