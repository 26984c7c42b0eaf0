#include "networks/attention_pool/attention_pool.h"

#include <cmath>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/simd/exp_kernels.h"

namespace networks {
using tarvo::apply_exp_function;
using tarvo::Arenas;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::ExpFunction;
using tarvo::LayerNorm;
using tarvo::Linear;
using tarvo::Tensor;
using tarvo::TensorMut;

AttentionPoolConfig AttentionPoolConfig::from_head(const SondrelCrnnHeadConfig& head, std::size_t in_dim,
                                                   std::size_t out_dim) {
  AttentionPoolConfig c;
  c.hidden_sizes = head.hidden_sizes;
  c.in_dim = in_dim;
  c.out_dim = out_dim;
  c.temperature = head.temperature;
  c.hidden_activation = head.hidden_activation;
  c.output_activation = head.output_activation;
  return c;
}

Built<AttentionPool> AttentionPool::create(const AttentionPoolConfig& config,
                                           const AttentionPoolParams& params) {
  const std::size_t d = config.in_dim;
  if (d == 0) {
    return BuildError{"attention pool: feature width 0"};
  }
  if (config.out_dim == 0) {
    return BuildError{"attention pool: output width 0"};
  }
  // Scores are divided by the temperature: 0 or NaN makes every weight NaN (or infinite scores),
  // whatever the input.
  if (std::isnan(config.temperature) || config.temperature == 0.0f) {
    return BuildError{"attention pool: temperature " + std::to_string(config.temperature) +
                      " divides the scores into NaN"};
  }
  // Layers are taken from the front: the count of present sizes, each of which must sit in the
  // slots below it.
  std::size_t n = 0;
  for (const auto& s : config.hidden_sizes) n += s.has_value() ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!config.hidden_sizes[i]) {
      return BuildError{"Expected layer config"};
    }
    if (!params.hidden[i]) {
      return BuildError{"Expected params"};
    }
  }
  auto attention = checked::linear(params.attention, d, 1, "attention pool score layer");
  if (!attention) return attention.error();
  auto norm = LayerNorm::create(d, params.norm.weight ? &*params.norm.weight : nullptr,
                                params.norm.bias ? &*params.norm.bias : nullptr, 1e-5f);
  if (!norm) {
    return BuildError{"attention pool: " + norm.error().message};
  }
  std::array<std::optional<Linear>, 3> hidden{};
  std::size_t width = d;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t out = *config.hidden_sizes[i];
    if (out == 0) {
      return BuildError{"attention pool: hidden layer of width 0"};
    }
    auto layer = checked::linear(*params.hidden[i], width, out, "attention pool hidden layer");
    if (!layer) return layer.error();
    hidden[i] = std::move(*layer);
    width = out;
  }
  auto output = checked::linear(params.output, width, config.out_dim, "attention pool output layer");
  if (!output) return output.error();

  AttentionPool pool(std::move(*attention), *norm, std::move(*output));
  pool.num_hidden_ = n;
  pool.hidden_ = std::move(hidden);
  pool.hidden_activation_ = config.hidden_activation;
  pool.temperature_ = config.temperature;
  pool.output_activation_ = config.output_activation;
  pool.in_dim_ = d;
  pool.out_dim_ = config.out_dim;
  return pool;
}

void softmax_rows(float* values, std::size_t rows, std::size_t width) {
  if (width == 0) return;
  for (std::size_t r = 0; r < rows; ++r) {
    float* a = values + r * width;
    float m = a[0];
    // NaN never wins; a NaN seed gives way to the next value.
    for (std::size_t t = 1; t < width; ++t)
      if (std::isnan(m) || a[t] > m) m = a[t];
    for (std::size_t t = 0; t < width; ++t) a[t] = a[t] - m;
    apply_exp_function(ExpFunction::Exp, {a, width}, {a, width});
    float sum = 0.0f;
    for (std::size_t t = 0; t < width; ++t) sum += a[t];
    for (std::size_t t = 0; t < width; ++t) a[t] = a[t] / sum;
  }
}

TensorMut AttentionPool::forward(Arenas& arenas, Tensor input) const {
  if (input.rank() < 3) common::stop("attention pool input must have 3 dimensions");
  const std::size_t b = input.dim(0);
  const std::size_t t = input.dim(1);
  const std::size_t d = input.dim(2);
  if (d == 0) common::stop("chunk size must be non-zero");

  // 1-2. Layer norm of a dense input (a strided one is copied first); the input goes afterwards.
  TensorMut y;
  if (input.is_standard_layout()) {
    y = norm_.forward(arenas, std::move(input));
  } else {
    TensorMut dense = TensorMut::temporary_uninit(arenas, input.dims());
    dense.copy_from_tensor(input);
    y = norm_.forward(arenas, std::move(dense));
    input = Tensor();
  }

  // 3-5. Scores [B, T], divided by the temperature, softmax over time.
  TensorMut scores = attention_.forward(arenas, y.as_view_mut());
  const std::size_t bt = b * t;  // fits: y holds b * t * d >= b * t elements
  if (scores.len() < bt) common::stop("attention scores shorter than the sequence");
  float* a = scores.data();
  for (std::size_t i = 0; i < bt; ++i) a[i] = a[i] / temperature_;
  softmax_rows(a, b, t);

  // 6. Weighted sum of the normalised steps, in time order from 0.
  TensorMut pooled = TensorMut::temporary_uninit(arenas, {b, d});
  float* p = pooled.data();
  const float* yv = y.data();
  for (std::size_t i = 0; i < b * d; ++i) p[i] = 0.0f;
  for (std::size_t bi = 0; bi < b; ++bi) {
    float* pr = p + bi * d;
    for (std::size_t ti = 0; ti < t; ++ti) {
      const float w = a[bi * t + ti];
      const float* yr = yv + (bi * t + ti) * d;
      for (std::size_t k = 0; k < d; ++k) pr[k] += w * yr[k];
    }
  }

  // 7. Scores and normalised steps are no longer needed.
  scores = TensorMut();
  y = TensorMut();

  // 8-9. Hidden stack and output layer.
  TensorMut x = std::move(pooled);
  for (std::size_t i = 0; i < num_hidden_; ++i) {
    if (!hidden_[i]) common::stop("Expected hidden layer");
    x = hidden_[i]->forward(arenas, std::move(x));
    x.apply_activation(hidden_activation_);
  }
  x = output_.forward(arenas, std::move(x));
  x.apply_activation(output_activation_);
  return x;
}

}  // namespace networks
