/*
 * Reduces a sequence to fixed-size statistics in two passes over the same rows. create checks the
 * layers against the two widths and returns the first error it meets. forward takes plain
 * statistics per row, feeds them with the sequence through the attention layers, and uses the
 * resulting weights for a second mean and deviation. A row is one channel of one sample, numbered
 * s * C + ch, and the intermediate buffers share that numbering.
 */
#include "networks/titanet/attentive_pool_layer.h"

#include <cmath>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/attention_pool/attention_pool.h"
#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::Conv1dAlgorithm;
using tarvo::Tensor;
using tarvo::TensorMut;

namespace {

// max(v, floor) where a value that is not a number counts as below the floor.
float floored(float v, float floor) { return v > floor ? v : floor; }

}  // namespace

Built<AttentivePoolLayer> AttentivePoolLayer::create(std::size_t channels, std::size_t attention_channels,
                                                     const Conv1dParams& conv1, const BatchNorm1dParams& norm,
                                                     const Conv1dParams& conv2) {
  const auto in = common::checked_mul<std::size_t>(3, channels);
  // An overflow of 3 * channels leaves in empty, so *in may be read only after this test.
  if (channels == 0 || attention_channels == 0 || !in) {
    return BuildError{"attentive pooling: zero or oversized channel count"};
  }
  auto c1 = checked::conv1d(conv1, *in, attention_channels, 1, 1, 0, Conv1dAlgorithm::Plain,
                            "attentive pooling attention_conv1");
  if (!c1) return c1.error();
  auto bn = checked::batch_norm_1d(norm, attention_channels, 1e-5f, "attentive pooling attention_norm");
  if (!bn) return bn.error();
  auto c2 = checked::conv1d(conv2, attention_channels, channels, 1, 1, 0, Conv1dAlgorithm::Plain,
                            "attentive pooling attention_conv2");
  if (!c2) return c2.error();
  AttentivePoolLayer layer(std::move(*c1), std::move(*bn), std::move(*c2));
  layer.channels_ = channels;
  return layer;
}

TensorMut AttentivePoolLayer::forward(Arenas& arenas, Tensor x) const {
  if (x.rank() != 3) common::stop("attentive pooling input must be [N, C, T]");
  // The loops below find row r at offset r * T, which holds only for contiguous elements in [N, C,
  // T] order.
  if (!x.is_standard_layout()) common::stop("attentive pooling input must be in standard layout");
  const std::size_t n = x.dim(0);
  const std::size_t c = x.dim(1);
  const std::size_t t = x.dim(2);
  const std::size_t rows = n * c;  // x holds n * c * t elements
  if (x.len() < rows * t) common::stop("attentive pooling input shorter than its shape");
  const float tf = static_cast<float>(t);
  const float* xv = x.data();

  // Returns before the divisions by tf, where 0 / 0 would give a mean that is not a number.
  if (t == 0) {
    TensorMut result = TensorMut::heap_uninit(arenas, {n, 2 * c, 1});
    float* out = result.data();
    // No step: empty sums give mu = 0 and sigma = sqrt(eps).
    for (std::size_t s = 0; s < n; ++s) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        out[s * 2 * c + ch] = 0.0f;
        out[s * 2 * c + c + ch] = std::sqrt(eps_);
      }
    }
    return result;
  }

  // 1. Plain mean and population deviation per row.
  TensorMut mean = TensorMut::temporary_uninit(arenas, {rows});
  TensorMut sd = TensorMut::temporary_uninit(arenas, {rows});
  float* mv = mean.data();
  float* sv = sd.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = xv + r * t;
    float sum = 0.0f;
    for (std::size_t i = 0; i < t; ++i) sum += row[i];
    const float m = sum / tf;
    float sq = 0.0f;
    for (std::size_t i = 0; i < t; ++i) {
      const float d = row[i] - m;
      sq += d * d;
    }
    mv[r] = m;
    // Dividing by T, not T - 1, keeps a single frame defined: its deviation is the floor's root.
    // Row {1, 3}: mean 2, squares 1 + 1, 2 / 2 = 1, deviation 1.
    sv[r] = std::sqrt(floored(sq / tf, eps_));
  }

  // 2. Attention input [N, 3C, T]: the sequence, its means, its deviations.
  TensorMut a = TensorMut::temporary_uninit(arenas, {n, 3 * c, t});
  float* av = a.data();
  for (std::size_t s = 0; s < n; ++s) {
    float* dst = av + s * 3 * c * t;
    const float* src = xv + s * c * t;
    for (std::size_t i = 0; i < c * t; ++i) dst[i] = src[i];
    for (std::size_t ch = 0; ch < c; ++ch) {
      // With C = 2 and T = 3 the copied sequence fills elements 0 to 5 of a sample, the means 6 to
      // 11 and the deviations 12 to 17.
      float* mrow = dst + (c + ch) * t;
      float* srow = dst + (2 * c + ch) * t;
      const float m = mv[s * c + ch];
      const float d = sv[s * c + ch];
      for (std::size_t i = 0; i < t; ++i) {
        mrow[i] = m;
        srow[i] = d;
      }
    }
  }

  // 3. Scores [N, C, T].
  TensorMut h = attention_conv1_.forward(arenas, std::move(a));
  h.relu();
  h = attention_norm_.forward(arenas, std::move(h));
  h.tanh();
  TensorMut scores = attention_conv2_.forward(arenas, std::move(h));
  // The weights are read through a raw pointer below, so both the shape and the memory behind it
  // must cover rows * T.
  if (scores.numel() != rows * t || scores.len() < rows * t)
    common::stop("attention scores do not match the input");

  // 4. Softmax over time, row by row.
  float* alpha = scores.data();
  // Overwrites the scores in place. The weights of a row sum to 1, so the sums below need no
  // division.
  softmax_rows(alpha, rows, t);

  // 5. Weighted statistics.
  TensorMut mu = TensorMut::temporary_uninit(arenas, {rows});
  TensorMut sigma = TensorMut::temporary_uninit(arenas, {rows});
  float* muv = mu.data();
  float* sgv = sigma.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = xv + r * t;
    const float* w = alpha + r * t;
    float m = 0.0f;
    for (std::size_t i = 0; i < t; ++i) m += row[i] * w[i];
    float v = 0.0f;
    // Needs the finished weighted mean. Row {1, 3} with weights {0.25, 0.75}: m = 2.5, v = 0.25 *
    // 2.25 + 0.75 * 0.25 = 0.75, sigma about 0.866.
    for (std::size_t i = 0; i < t; ++i) {
      const float d = row[i] - m;
      v += (w[i] * d) * d;
    }
    muv[r] = m;
    sgv[r] = std::sqrt(floored(v, eps_));
  }

  // 6. Means first, then deviations, per sample.
  TensorMut result = TensorMut::heap_uninit(arenas, {n, 2 * c, 1});
  float* out = result.data();
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t ch = 0; ch < c; ++ch) {
      // With C = 2, sample 1 starts at element 4: means in 4 and 5, deviations in 6 and 7.
      out[s * 2 * c + ch] = muv[s * c + ch];
      out[s * 2 * c + c + ch] = sgv[s * c + ch];
    }
  }
  return result;
}

}  // namespace networks
