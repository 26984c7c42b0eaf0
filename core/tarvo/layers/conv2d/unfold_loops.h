#pragma once
// The inner loops of the convolution unfoldings, over plain element runs.
// Callers check once, before the loop, that every index a loop forms lies
// inside its buffers; the loops themselves test nothing per element.

#include <cstddef>
#include <cstring>
#include <optional>

#include "common/checked.h"

namespace tarvo::conv2d::loops {

// One past the largest element index the unfoldings read from a [C, Hp, Wp]
// padded volume (C, hout, wout >= 1), or nullopt on overflow; the caller
// compares it with the volume's element count once, before the loop.
[[nodiscard]] inline std::optional<std::size_t> general_read_end(
    std::size_t c, std::size_t hp, std::size_t wp, std::size_t kh, std::size_t kw, std::size_t stride_h,
    std::size_t stride_w, std::size_t dil_h, std::size_t dil_w, std::size_t hout, std::size_t wout) {
  using common::checked_add;
  using common::checked_mul;
  const auto plane_row = checked_mul(c - 1, hp);
  const auto ky = checked_mul(kh - 1, dil_h);
  const auto oy = checked_mul(hout - 1, stride_h);
  const auto kx = checked_mul(kw - 1, dil_w);
  const auto ox = checked_mul(wout - 1, stride_w);
  if (!plane_row || !ky || !oy || !kx || !ox) return std::nullopt;
  const auto row = checked_add(*plane_row, *ky);
  const auto row2 = row ? checked_add(*row, *oy) : std::nullopt;
  const auto base = row2 ? checked_mul(*row2, wp) : std::nullopt;
  const auto col = checked_add(*kx, *ox);
  const auto last = base && col ? checked_add(*base, *col) : std::nullopt;
  return last ? checked_add<std::size_t>(*last, 1) : std::nullopt;
}

// Row r = (c*kh + ky)*kw + kx, column oy*wout + ox of the [C*kh*kw, hout*wout]
// matrix receives padded[c, oy*stride_h + ky*dil_h, ox*stride_w + kx*dil_w].
inline void unfold_general(const float* padded, std::size_t c, std::size_t hp, std::size_t wp, std::size_t kh,
                           std::size_t kw, std::size_t stride_h, std::size_t stride_w, std::size_t dil_h,
                           std::size_t dil_w, std::size_t hout, std::size_t wout, float* columns) {
  const std::size_t rows = c * kh * kw;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t kx = r % kw;
    const std::size_t ky = (r / kw) % kh;
    const std::size_t ch = r / (kh * kw);
    const float* src = padded + (ch * hp + ky * dil_h) * wp + kx * dil_w;
    float* dst = columns + r * hout * wout;
    for (std::size_t oy = 0; oy < hout; ++oy) {
      const float* row = src + oy * stride_h * wp;
      if (stride_w == 1) {
        std::memcpy(dst, row, wout * sizeof(float));
        dst += wout;
      } else {
        for (std::size_t ox = 0; ox < wout; ++ox) *dst++ = row[ox * stride_w];
      }
    }
  }
}

// The 1x3 kernel without dilation: row 3c + kx, column oy*wout + ox receives
// padded[c, oy*stride_h, ox*stride_w + kx].
inline void unfold_1x3(const float* padded, std::size_t c, std::size_t hp, std::size_t wp,
                       std::size_t stride_h, std::size_t stride_w, std::size_t hout, std::size_t wout,
                       float* columns) {
  for (std::size_t ch = 0; ch < c; ++ch) {
    for (std::size_t kx = 0; kx < 3; ++kx) {
      float* dst = columns + (3 * ch + kx) * hout * wout;
      for (std::size_t oy = 0; oy < hout; ++oy) {
        const float* row = padded + (ch * hp + oy * stride_h) * wp + kx;
        if (stride_w == 1) {
          std::memcpy(dst, row, wout * sizeof(float));
          dst += wout;
        } else {
          for (std::size_t ox = 0; ox < wout; ++ox) *dst++ = row[ox * stride_w];
        }
      }
    }
  }
}

}  // namespace tarvo::conv2d::loops
