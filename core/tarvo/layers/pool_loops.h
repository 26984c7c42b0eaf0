#pragma once
// The per-plane loops of the pooling and batch-normalisation layers, over plain
// element runs. The layers check every index range once before calling them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tarvo::pool_loops {

// Running maximum: a value wins when the maximum is smaller or the value is NaN;
// a NaN maximum is never replaced.
[[nodiscard]] inline float max_step(float m, float v) { return (m < v || std::isnan(v)) ? v : m; }

struct PoolWindow {
  std::size_t kh, kw, sh, sw, ph, pw, dh, dw;
};

// One [H, W] plane read through its row and column strides into a dense
// [hout, wout] plane. Candidates outside the plane are skipped; a window with
// none gives -inf.
inline void max_pool_plane(const float* in, std::size_t row_stride, std::size_t col_stride, std::size_t h,
                           std::size_t w, const PoolWindow& p, std::size_t hout, std::size_t wout,
                           float* out) {
  const auto sh = static_cast<std::int64_t>(p.sh), sw = static_cast<std::int64_t>(p.sw);
  const auto ph = static_cast<std::int64_t>(p.ph), pw = static_cast<std::int64_t>(p.pw);
  const auto dh = static_cast<std::int64_t>(p.dh), dw = static_cast<std::int64_t>(p.dw);
  const auto hh = static_cast<std::int64_t>(h), ww = static_cast<std::int64_t>(w);
  for (std::size_t oy = 0; oy < hout; ++oy) {
    const std::int64_t y0 = static_cast<std::int64_t>(oy) * sh - ph;
    for (std::size_t ox = 0; ox < wout; ++ox) {
      const std::int64_t x0 = static_cast<std::int64_t>(ox) * sw - pw;
      bool seen = false;
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < p.kh; ++i) {
        const std::int64_t y = y0 + static_cast<std::int64_t>(i) * dh;
        if (y < 0 || y >= hh) continue;
        const float* row = in + static_cast<std::size_t>(y) * row_stride;
        for (std::size_t j = 0; j < p.kw; ++j) {
          const std::int64_t x = x0 + static_cast<std::int64_t>(j) * dw;
          if (x < 0 || x >= ww) continue;
          const float v = row[static_cast<std::size_t>(x) * col_stride];
          m = seen ? max_step(m, v) : v;
          seen = true;
        }
      }
      out[oy * wout + ox] = m;
    }
  }
}

// Adaptive windows: output row i covers rows floor(i*h/out_h) .. ceil((i+1)*h/out_h).
// The caller has checked that out_h*h and out_w*w do not overflow and h, w > 0.
inline void adaptive_max_pool_plane(const float* in, std::size_t row_stride, std::size_t col_stride,
                                    std::size_t h, std::size_t w, std::size_t out_h, std::size_t out_w,
                                    float* out) {
  for (std::size_t i = 0; i < out_h; ++i) {
    const std::size_t r0 = i * h / out_h;
    const std::size_t r1 = ((i + 1) * h + out_h - 1) / out_h;
    for (std::size_t j = 0; j < out_w; ++j) {
      const std::size_t c0 = j * w / out_w;
      const std::size_t c1 = ((j + 1) * w + out_w - 1) / out_w;
      float m = in[r0 * row_stride + c0 * col_stride];
      for (std::size_t r = r0; r < r1; ++r) {
        for (std::size_t c = c0; c < c1; ++c) m = max_step(m, in[r * row_stride + c * col_stride]);
      }
      out[i * out_w + j] = m;
    }
  }
}

}  // namespace tarvo::pool_loops
