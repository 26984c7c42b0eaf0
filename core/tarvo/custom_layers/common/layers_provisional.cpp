#include "tarvo/custom_layers/common/layers_provisional.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/stop.h"
#include "tarvo/arena/arenas.h"

namespace tarvo {
namespace {

float at2(const Tensor& t, std::size_t i, std::size_t j) {
  const std::size_t r = t.rank();
  return t.at(i * t.stride(r - 2) + j * t.stride(r - 1));
}

TensorMut dense(Arenas& arenas, TensorMut input) {
  if (input.is_standard_layout()) return input;
  TensorMut copy = TensorMut::temporary_uninit(arenas, input.dims());
  copy.copy_from_tensor(input);
  return copy;
}

float approx_exp(float x) {
  x = std::fmin(std::fmax(x, -87.0f), 88.0f);
  if (std::isnan(x)) x = -87.0f;
  const float t = std::nearbyint(x * 1.442695f);
  float u = x + t * -0.693359375f;
  u = u + t * 0.00021219444f;
  const float p = ((((0.00019875691f * u + 0.0013981999f) * u + 0.008333452f) * u + 0.041665796f) * u + 0.16666666f) * u + 0.5f;
  const float y = u * u * p + u + 1.0f;
  const auto ti = static_cast<std::int32_t>(t);
  const std::int32_t bits = (ti << 23) + 0x3F800000;
  float scale;
  std::memcpy(&scale, &bits, 4);
  return scale * y;
}

}  // namespace

void matmul(const Tensor& lhs, const Tensor& rhs, TensorMut& destination) {
  const auto ld = lhs.dims(), rd = rhs.dims();
  const auto ls = lhs.dim_strides(), rs = rhs.dim_strides(), ds = destination.dim_strides();
  const std::size_t m = ld[0], k = ld[1], n = rd[1];
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (std::size_t p = 0; p < k; ++p) acc += lhs.at(i * ls[0] + p * ls[1]) * rhs.at(p * rs[0] + j * rs[1]);
      destination.at_mut(i * ds[0] + j * ds[1]) = acc;
    }
  }
}

TensorMut Conv2d::forward(Arenas& arenas, TensorMut input) const {
  if (input.rank() != 3 && input.rank() != 4) common::stop("Conv2D only works for 3D and 4D inputs");
  const std::size_t r = input.rank();
  const std::size_t n = r == 4 ? input.dim(0) : 1, c = input.dim(r - 3), h = input.dim(r - 2), w = input.dim(r - 1);
  const auto [kh, kw] = kernel_size;
  const std::size_t ho = (h + 2 * padding.first - dilation.first * (kh - 1) - 1) / stride.first + 1;
  const std::size_t wo = (w + 2 * padding.second - dilation.second * (kw - 1) - 1) / stride.second + 1;
  const std::size_t o = out_channels;
  TensorMut out = r == 4 ? TensorMut::heap_uninit(arenas, {n, o, ho, wo}) : TensorMut::heap_uninit(arenas, {o, ho, wo});
  const std::size_t g = algorithm == Conv2dAlgorithm::Plain ? 1 : algorithm == Conv2dAlgorithm::Grouped ? groups : c;
  const std::size_t cg = c / g, og = o / g;
  const float* x = input.data();
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t oc = 0; oc < o; ++oc) {
      const std::size_t grp = oc / og;
      for (std::size_t oy = 0; oy < ho; ++oy)
        for (std::size_t ox = 0; ox < wo; ++ox) {
          float acc = 0.0f;
          for (std::size_t ci = 0; ci < cg; ++ci)
            for (std::size_t ky = 0; ky < kh; ++ky)
              for (std::size_t kx = 0; kx < kw; ++kx) {
                const auto iy = static_cast<std::int64_t>(oy * stride.first + ky * dilation.first) -
                                static_cast<std::int64_t>(padding.first);
                const auto ix = static_cast<std::int64_t>(ox * stride.second + kx * dilation.second) -
                                static_cast<std::int64_t>(padding.second);
                if (iy < 0 || ix < 0 || iy >= static_cast<std::int64_t>(h) || ix >= static_cast<std::int64_t>(w)) continue;
                const std::size_t chan = grp * cg + ci;
                const float v = x[((b * c + chan) * h + static_cast<std::size_t>(iy)) * w + static_cast<std::size_t>(ix)];
                acc += weight.at(oc * weight.stride(0) + (ci * kh + ky) * kw + kx) * v;
              }
          if (bias) acc = bias->at(oc) + acc;
          out.at_mut(((b * o + oc) * ho + oy) * wo + ox) = acc;
        }
    }
  input = TensorMut();
  return out;
}

TensorMut BatchNorm2d::forward(Arenas& arenas, TensorMut input) const {
  const std::size_t n = input.dim(0), c = input.dim(1), plane = input.dim(2) * input.dim(3);
  TensorMut out = TensorMut::heap_uninit(arenas, input.dims());
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t ch = 0; ch < c; ++ch) {
      const float scale = (1.0f / std::sqrt(running_var.at(ch) + eps)) * weight.at(ch);
      const float shift = bias.at(ch) - running_mean.at(ch) * scale;
      for (std::size_t i = 0; i < plane; ++i) {
        const std::size_t off = (b * c + ch) * plane + i;
        out.at_mut(off) = input.at(off) * scale + shift;
      }
    }
  input = TensorMut();
  return out;
}

TensorMut Linear::forward(Arenas& arenas, TensorMut input) const {
  const std::size_t r = input.rank();
  if (r < 2) common::stop("index out of bounds: the len is 1 but the index is 1");
  TensorMut x = r == 2 ? std::move(input) : dense(arenas, std::move(input));
  std::size_t rows = 1;
  for (std::size_t d = 0; d + 1 < r; ++d) rows *= x.dim(d);
  std::size_t dims[4];
  for (std::size_t d = 0; d < r; ++d) dims[d] = x.dim(d);
  dims[r - 1] = out_features;
  TensorMut out = TensorMut::heap_uninit(arenas, std::span<const std::size_t>(dims, r));
  {
    const Tensor xm = r == 2 ? x.as_view() : x.view_as({rows, in_features});
    TensorMut om = out.view_as_mut({rows, out_features});
    matmul(xm, weight, om);
    if (bias)
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < out_features; ++j) om.at_mut(i * out_features + j) += bias->at(j);
  }
  x = TensorMut();
  return out;
}

void Linear::forward_into(TensorMut input, TensorMut& output) const {
  if (input.rank() != 2) common::stop("input rank");
  matmul(input, weight, output);
  if (bias)
    for (std::size_t i = 0; i < output.dim(0); ++i)
      for (std::size_t j = 0; j < output.dim(1); ++j)
        output.at_mut(i * output.stride(0) + j * output.stride(1)) += bias->at(j * bias->stride(bias->rank() - 1));
}

std::pair<TensorMut, TensorMut> Gru::forward(Arenas& arenas, TensorMut input, std::optional<TensorMut> state) const {
  const std::size_t H = hidden_size;
  std::size_t T, B, F;
  TensorMut seq;
  if (input.rank() == 2) {
    T = input.dim(0); B = 1; F = input.dim(1);
    seq = std::move(input);
  } else if (batch_first) {
    B = input.dim(0); T = input.dim(1); F = input.dim(2);
    seq = TensorMut::transpose_copy(input, arenas, 0, 1);
    input = TensorMut();
  } else {
    T = input.dim(0); B = input.dim(1); F = input.dim(2);
    seq = std::move(input);
  }
  if (!state) state = TensorMut::state_zeroed(arenas, {num_layers, B, H});
  std::vector<float> cur(seq.data(), seq.data() + T * B * F), next(T * B * H);
  std::size_t width = F;
  std::vector<float> gx(3 * H), gh(3 * H);
  for (std::size_t l = 0; l < num_layers; ++l) {
    const GruLayerRef& L = *layers[l];
    float* h0 = state->data() + l * B * H;
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t b = 0; b < B; ++b) {
        float* h = h0 + b * H;
        const float* xr = cur.data() + (t * B + b) * width;
        for (std::size_t j = 0; j < 3 * H; ++j) {
          float ax = 0.0f, ah = 0.0f;
          for (std::size_t p = 0; p < width; ++p) ax += xr[p] * at2(L.w_ih, p, j);
          for (std::size_t p = 0; p < H; ++p) ah += h[p] * at2(L.w_hh, p, j);
          gx[j] = ax; gh[j] = ah;
        }
        const bool has_bias = L.b_ih && L.b_hh;
        for (std::size_t j = 0; j < H; ++j) {
          const float bir = has_bias ? L.b_ih->at(j) : 0.0f, bhr = has_bias ? L.b_hh->at(j) : 0.0f;
          const float biz = has_bias ? L.b_ih->at(H + j) : 0.0f, bhz = has_bias ? L.b_hh->at(H + j) : 0.0f;
          const float bin = has_bias ? L.b_ih->at(2 * H + j) : 0.0f, bhn = has_bias ? L.b_hh->at(2 * H + j) : 0.0f;
          const float ar = (gx[j] + bir) + (gh[j] + bhr);
          const float az = (gx[H + j] + biz) + (gh[H + j] + bhz);
          const float r = 1.0f / (1.0f + approx_exp(-ar));
          const float an = r * (gh[2 * H + j] + bhn) + (gx[2 * H + j] + bin);
          const float n = 2.0f / (1.0f + approx_exp(-2.0f * an)) - 1.0f;
          const float z = 1.0f / (1.0f + approx_exp(-az));
          h[j] = (h[j] - n) * z + n;
        }
        std::copy_n(h, H, next.data() + (t * B + b) * H);
      }
    cur = next;
    width = H;
  }
  seq = TensorMut();
  TensorMut out = batch_first && B > 0 && true ? TensorMut::heap_uninit(arenas, {B, T, H}) : TensorMut();
  if (batch_first) {
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t b = 0; b < B; ++b)
        std::copy_n(cur.data() + (t * B + b) * H, H, out.data() + (b * T + t) * H);
  } else {
    out = TensorMut::heap_uninit(arenas, {T, B, H});
    std::copy_n(cur.data(), T * B * H, out.data());
  }
  return {std::move(out), std::move(*state)};
}

}  // namespace tarvo
