#pragma once
// The GRU gate kernel (`Computable::gru_gates` for f32): the element-wise gate arithmetic of one
// time step on precomputed products gx = x W_ih and gh = h W_hh, updating h in place.
//
// Per row q (rows = min(|gx| / 3H, |gh| / 3H, |h| / H)) and hidden unit j, with gate g at offset
// g H + j of the row (r, z, n) and the same offsets in the bias vectors:
//   a_r = (gx_r + b_ir) + (gh_r + b_hr)     a_z likewise     (without bias: gx + gh)
//   r = sigma(a_r)   a_n = r (gh_n + b_hn) + (gx_n + b_in)   n = tanh(a_n)   z = sigma(a_z)
//   h <- (h - n) z + n
// sigma(a) = 1 / (1 + E(-a)), tanh(a) = 2 sigma(2a) - 1, E a polynomial exp approximation on
// [-87, 88] (a NaN argument counts as -87). The scalar and SSE4.2 members round every multiply
// and add; AVX2 and AVX-512 fuse the multiply-adds of E, of a_n, of 2 sigma - 1 and of the update,
// so their results may differ from the others' in the last bits.
//
// Stops: H = 0: "attempt to divide by zero"; a bias vector shorter than 3H while a row is to be
// computed: "GRU bias shorter than three gates".

#include <cstddef>
#include <optional>
#include <span>

#include "tarvo/simd/level.h"

namespace tarvo {

struct GruBiasPair {
  std::span<const float> ih;  // [b_ir, b_iz, b_in]
  std::span<const float> hh;  // [b_hr, b_hz, b_hn]
};

// The member of the process-wide SIMD level.
void gru_gates(std::span<const float> gx, std::span<const float> gh, std::optional<GruBiasPair> bias,
               std::span<float> h, std::size_t hidden) noexcept;

// The member of a given level (tests and benchmarks; a level the machine has).
void gru_gates_at(SimdLevel level, std::span<const float> gx, std::span<const float> gh,
                  std::optional<GruBiasPair> bias, std::span<float> h, std::size_t hidden) noexcept;

}  // namespace tarvo
