/*
 * The filter multiplies each tap of the spectrum by the matching coefficient and sums over the
 * taps, giving one complex value per batch row and bin. Sizes come from the spectrum alone;
 * check_reach then proves once, for both tensors, that the farthest strided read is inside the
 * data, so the inner loops run on raw pointers without tests.
 */
#include "networks/common/complex_spectrogram_filter.h"

#include <algorithm>

#include "common/stop.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::Tensor;
using tarvo::TensorMut;

namespace {

// Offset of element [b, 1, f, n] (the farthest one the loops read for these limits) must lie
// inside the tensor; checked once instead of per element.
void check_reach(const Tensor& t, std::size_t b, std::size_t f, std::size_t n) {
  if (t.rank() != 4) common::stop("index out of bounds: the len is 4 but the index is 4");
  // Strides are unsigned, so no index within the limits has a larger offset than this one.
  const std::size_t last = b * t.stride(0) + t.stride(1) + f * t.stride(2) + n * t.stride(3);
  if (last >= t.len()) common::stop("index out of bounds: complex filter reads past its tensor");
}

}  // namespace

TensorMut ComplexSpectrogramFilter::forward(Arenas& arenas, TensorMut spectrum, TensorMut coefficients) {
  if (spectrum.rank() != 4) common::stop("index out of bounds: the len is 4 but the index is 4");
  const std::size_t batch = spectrum.dim(0), bins = spectrum.dim(2), taps = spectrum.dim(3);
  TensorMut out = TensorMut::heap_uninit(arenas, {batch, 2, bins, 1});
  // The block arrives uninitialised, and with zero taps the loops are skipped, so this fill is
  // what makes the result zeros.
  std::fill_n(out.data(), out.numel(), 0.0f);
  // With a zero size the limits below, such as batch - 1, would wrap.
  if (batch != 0 && bins != 0 && taps != 0) {
    check_reach(spectrum, batch - 1, bins - 1, taps - 1);
    // The coefficients are tested against the spectrum's limits because the loops index both with
    // the same b, f and k.
    check_reach(coefficients, batch - 1, bins - 1, taps - 1);
    const float* x = spectrum.data();
    const float* c = coefficients.data();
    const std::size_t xs0 = spectrum.stride(0), xs1 = spectrum.stride(1), xs2 = spectrum.stride(2),
                      xs3 = spectrum.stride(3);
    const std::size_t cs0 = coefficients.stride(0), cs1 = coefficients.stride(1),
                      cs2 = coefficients.stride(2), cs3 = coefficients.stride(3);
    float* y = out.data();
    for (std::size_t b = 0; b < batch; ++b) {
      for (std::size_t f = 0; f < bins; ++f) {
        const float* xr = x + b * xs0 + f * xs2;
        const float* xi = xr + xs1;
        const float* cr = c + b * cs0 + f * cs2;
        const float* ci = cr + cs1;
        float yr = 0.0f, yi = 0.0f;
        for (std::size_t k = 0; k < taps; ++k) {
          const float a = xr[k * xs3], bb = xi[k * xs3], p = cr[k * cs3], q = ci[k * cs3];
          // Real and imaginary parts of (p + qi)(a + bb i): for p = 1, q = 2, a = 3, bb = 4 they
          // are 3 - 8 = -5 and 6 + 4 = 10.
          yr += p * a - q * bb;
          yi += q * a + p * bb;
        }
        // The output is written densely, real bins before imaginary ones: with 4 bins, row 0 and f
        // = 2 go to indices 2 and 6.
        y[(b * 2) * bins + f] = yr;
        y[(b * 2 + 1) * bins + f] = yi;
      }
    }
  }
  coefficients = TensorMut();
  spectrum = TensorMut();
  return out;
}

}  // namespace networks
