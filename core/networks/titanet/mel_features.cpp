// TitaNet's feature front end.

#include <cmath>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/titanet/titanet.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/matmul.h"

namespace networks {
using tarvo::Arenas;
using tarvo::matmul;
using tarvo::TensorMut;

TensorMut TitaNet::compute_features(Arenas& arenas, std::span<const float> spectrum, std::size_t bins,
                                    std::size_t frames) const {
  if (bins != bins_) common::stop("TitaNet spectrum bins differ from the filterbank's");
  const auto cells = common::checked_mul(bins, frames);
  const auto total = cells ? common::checked_mul<std::size_t>(2, *cells) : std::nullopt;
  if (!total || spectrum.size() < *total) common::stop("TitaNet spectrum buffer shorter than its frames");
  const std::size_t m_bands = mel_filterbank_.dim(0);
  const std::size_t t = frames;

  // 1. Power: the magnitude, formed and squared.
  TensorMut power = TensorMut::temporary_uninit(arenas, {bins, t});
  float* p = power.data();
  const float* re = spectrum.data();
  const float* im = spectrum.data() + *cells;
  for (std::size_t i = 0; i < *cells; ++i) {
    const float m = std::sqrt(re[i] * re[i] + im[i] * im[i]);
    p[i] = m * m;
  }
  // 2. Filterbank product [M, B] x [B, T].
  TensorMut x = TensorMut::temporary_uninit(arenas, {m_bands, t});
  if (t > 0) matmul(mel_filterbank_, power, x);
  power = TensorMut();
  // 3. Natural logarithm as base-10 logarithm times ln 10, with a floor of 2^-24.
  float* xv = x.data();
  const std::size_t n = m_bands * t;
  for (std::size_t i = 0; i < n; ++i) xv[i] = std::log10(xv[i] + 5.9604645e-8f) * 2.3025851f;
  // 4. Per-band normalisation over time.
  TensorMut y = TensorMut::heap_uninit(arenas, {1, m_bands, t});
  float* yv = y.data();
  if (t >= 2) {
    const float tf = static_cast<float>(t);
    const float t1 = static_cast<float>(t - 1);
    for (std::size_t b = 0; b < m_bands; ++b) {
      const float* row = xv + b * t;
      float* out = yv + b * t;
      // Sums one value at a time in index order: a constant band's mean may be an ulp off, and
      // the division by ~1e-5 below makes that visible.
      float sum = 0.0f;
      for (std::size_t i = 0; i < t; ++i) sum += row[i];
      const float mean = sum / tf;
      float sq = 0.0f;
      for (std::size_t i = 0; i < t; ++i) {
        const float d = row[i] - mean;
        sq += d * d;
      }
      const float sd = std::sqrt(sq / t1) + 1e-5f;
      for (std::size_t i = 0; i < t; ++i) out[i] = (row[i] - mean) / sd;
    }
  } else if (t == 1) {
    for (std::size_t b = 0; b < m_bands; ++b) yv[b] = (xv[b] - (xv[b] + 0.0f) / 1.0f) / 1e-5f;
  }
  // 5. X goes; Y is the result.
  x = TensorMut();
  return y;
}

}  // namespace networks
