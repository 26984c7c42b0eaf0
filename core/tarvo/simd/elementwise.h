#pragma once
// Element-wise passes of the layers over dense runs of f32: residual and bias additions, the
// per-channel affine map of batch normalisation and the rectifying activations. Every multiply,
// add, divide and square root is rounded on its own (never fused), so every SIMD member gives the
// scalar form's bits.
//
// `add` and the row passes may run in place (src == dst); other overlaps between an input and
// the output run one element at a time in index order, as the plain loop would. The rectifiers
// run in place.
//
//   add                      dst[i] = src[i] + dst[i]                               i < n
//   add_vector_to_rows       dst[r * pitch + i] = v[i] + dst[r * pitch + i]          r < rows, i < width
//   add_constants_to_rows    dst[r * width + i] = c[r] + dst[r * width + i]          r < rows, i < width
//   scale_shift_rows         dst[r * width + i] = src[r * width + i] * scale[r] + shift[r]
//   batch_norm_coefficients  scale[c] = (1 / sqrt(var[c] + eps)) * gamma[c],
//                            shift[c] = beta[c] - mean[c] * scale[c]                c < n
//   relu                     x[i] = x[i] > 0 ? x[i] : +0                            i < n
//   leaky_relu               x[i] = x[i] > 0 ? x[i] : 0.01 * x[i]                   i < n
//
// The rectifiers are activation_fn::relu and leaky_relu (activation_fn.h) bit for bit: the
// comparison is false for NaN and -0.0, so ReLU makes both +0.0.
//
// The caller has checked every range; nothing here stops the process.

#include <cstddef>

#include "tarvo/simd/level.h"

namespace tarvo::elementwise {

struct Kernels {
  void (*add)(const float* src, float* dst, std::size_t n) noexcept;
  void (*add_vector_to_rows)(const float* v, float* dst, std::size_t rows, std::size_t width,
                             std::size_t pitch) noexcept;
  void (*add_constants_to_rows)(const float* c, float* dst, std::size_t rows, std::size_t width) noexcept;
  void (*scale_shift_rows)(const float* src, const float* scale, const float* shift, float* dst,
                           std::size_t rows, std::size_t width) noexcept;
  void (*batch_norm_coefficients)(const float* var, const float* gamma, const float* beta, const float* mean,
                                  float eps, float* scale, float* shift, std::size_t n) noexcept;
  void (*relu)(float* x, std::size_t n) noexcept;
  void (*leaky_relu)(float* x, std::size_t n) noexcept;
};

// The members of the process-wide SIMD level.
[[nodiscard]] const Kernels& kernels() noexcept;

// The members of a given level (tests and benchmarks; a level the machine has). SSE4.2 runs the
// scalar form, which the baseline build already runs four lanes wide (the rectifiers' selects in
// the baseline's own four SSE2 lanes); AVX-512 runs the AVX2 members (the runs are short and in
// cache: wider lanes buy nothing here).
[[nodiscard]] const Kernels& kernels_at(SimdLevel level) noexcept;

}  // namespace tarvo::elementwise
