/*
 * Turns a complex spectrum window into band energies, one row per frame. Squared magnitudes go
 * into a dense frames-by-bins temporary, one matrix product with the borrowed filterbank sums bins
 * into bands, and two unit axes are added last. The input is released once the powers exist,
 * before the result is allocated.
 */
#include "networks/dfn/erb_features.h"

#include <cmath>

#include "common/stop.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::matmul;
using tarvo::TensorMut;

TensorMut ErbFeatures::forward(Arenas& arenas, TensorMut spectrum) const {
  if (spectrum.rank() != 4) common::stop("index out of bounds: the len is 4 but the index is 4");
  if (filterbank.rank() < 2) common::stop("index out of bounds: the len is 1 but the index is 1");
  const std::size_t bins = spectrum.dim(2), frames = spectrum.dim(3);
  const std::size_t s1 = spectrum.stride(1), s2 = spectrum.stride(2), s3 = spectrum.stride(3);
  // The imaginary value of the last bin in the last frame has the largest offset, so one check
  // covers the whole pointer loop. Empty axes are excluded because bins - 1 would wrap.
  if (bins != 0 && frames != 0 && s1 + (bins - 1) * s2 + (frames - 1) * s3 >= spectrum.len()) {
    common::stop("index out of bounds: band features read past the spectrum");
  }
  TensorMut power = TensorMut::temporary_uninit(arenas, {frames, bins});
  const float* re = spectrum.data();
  const float* im = re + s1;
  float* p = power.data();
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t f = 0; f < bins; ++f) {
      const float a = re[f * s2 + t * s3], b = im[f * s2 + t * s3];
      p[t * bins + f] = a * a + b * b;
    }
  }
  spectrum = TensorMut();
  const std::size_t bands = filterbank.dim(filterbank.rank() - 1);
  TensorMut out = TensorMut::heap_uninit(arenas, {frames, bands});
  matmul(power, filterbank, out);
  if (log) {
    float* v = out.data();
    // The 1e-10f keeps silence finite: a power of 0 gives -100 / 40 = -2.5.
    for (std::size_t i = 0, n = out.numel(); i < n; ++i) v[i] = (std::log10(v[i] + 1e-10f) * 10.0f) / 40.0f;
  }
  out.unsqueeze(0);
  out.unsqueeze(0);
  power = TensorMut();
  return out;
}

}  // namespace networks
