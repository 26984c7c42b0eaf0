#pragma once
// The engine layers the blocks and networks are assembled from, built from their model-file
// records with every shape checked against the widths the network fixes: a refusal names the
// layer and the reason. The layers keep pointers to the record's tensors, so the record (the
// loaded model) must outlive them.
#include <cstddef>
#include <optional>
#include <utility>

#include "networks/common/records.h"
#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/layers/gru.h"
#include "tarvo/layers/linear.h"
#include "tarvo/tensor/ops/matmul.h"

namespace networks {

// Each layer built from its record with the geometry the block fixes, or the refusal prefixed
// with `name`. The layers keep pointers to the record's tensors: the record must stay in place
// while they live.
[[nodiscard]] tarvo::Built<tarvo::Conv2d> build_conv2d(const Conv2dParams& params, std::size_t in_channels,
                                                       std::size_t out_channels, std::size_t groups,
                                                       std::pair<std::size_t, std::size_t> kernel,
                                                       std::pair<std::size_t, std::size_t> padding,
                                                       std::pair<std::size_t, std::size_t> stride,
                                                       std::pair<std::size_t, std::size_t> dilation,
                                                       tarvo::Conv2dAlgorithm algorithm, const char* name);
// A BatchNorm2d over `channels`.
[[nodiscard]] tarvo::Built<tarvo::BatchNorm2d> build_batch_norm2d(const BatchNorm2dParams& params,
                                                                  std::size_t channels, const char* name);
// A Linear in_features -> out_features: a rank-2 weight, no zero width.
[[nodiscard]] tarvo::Built<tarvo::Linear> build_linear(const LinearParams& params, std::size_t in_features,
                                                       std::size_t out_features, const char* name);
// A GRU with bias.
[[nodiscard]] tarvo::Built<tarvo::Gru> build_gru(const tarvo::GruParams& params, std::size_t input_size,
                                                 std::size_t hidden_size, std::size_t num_layers,
                                                 bool batch_first, const char* name);

}  // namespace networks

namespace networks::checked {

// Linear in -> out: weight [in, out], optional bias of out values.
[[nodiscard]] tarvo::Built<tarvo::Linear> linear(const tarvo::Tensor& weight,
                                                 const std::optional<tarvo::Tensor>& bias, std::size_t in,
                                                 std::size_t out, const char* what);
// The same from a weight-and-bias record (linear, or a convolution read as a linear layer).
template <typename Params>
[[nodiscard]] tarvo::Built<tarvo::Linear> linear(const Params& p, std::size_t in, std::size_t out,
                                                 const char* what) {
  return linear(p.weight, p.bias, in, out, what);
}

// Conv2d, stride 1, dilation 1, groups 1, plain algorithm: weight [out, in*kh*kw], optional bias
// of out values.
[[nodiscard]] tarvo::Built<tarvo::Conv2d> conv2d(const tarvo::Tensor& weight,
                                                 const std::optional<tarvo::Tensor>& bias, std::size_t in,
                                                 std::size_t out, std::size_t kh, std::size_t kw,
                                                 std::size_t pad_h, std::size_t pad_w, const char* what);
template <typename Params>
[[nodiscard]] tarvo::Built<tarvo::Conv2d> conv2d(const Params& p, std::size_t in, std::size_t out,
                                                 std::size_t kh, std::size_t kw, std::size_t pad_h,
                                                 std::size_t pad_w, const char* what) {
  return conv2d(p.weight, p.bias, in, out, kh, kw, pad_h, pad_w, what);
}

// Conv1d, stride 1, dilation 1: weight [out, (in/groups)*k], optional bias of out values.
[[nodiscard]] tarvo::Built<tarvo::Conv1d> conv1d(const tarvo::Tensor& weight,
                                                 const std::optional<tarvo::Tensor>& bias, std::size_t in,
                                                 std::size_t out, std::size_t groups, std::size_t k,
                                                 std::size_t padding, tarvo::Conv1dAlgorithm algorithm,
                                                 const char* what);
template <typename Params>
[[nodiscard]] tarvo::Built<tarvo::Conv1d> conv1d(const Params& p, std::size_t in, std::size_t out,
                                                 std::size_t groups, std::size_t k, std::size_t padding,
                                                 tarvo::Conv1dAlgorithm algorithm, const char* what) {
  return conv1d(p.weight, p.bias, in, out, groups, k, padding, algorithm, what);
}

// Batch normalisations of `channels` channels (the four vectors hold at least that many values).
[[nodiscard]] tarvo::Built<tarvo::BatchNorm2d> batch_norm_2d(const tarvo::Tensor& weight,
                                                             const tarvo::Tensor& bias,
                                                             const tarvo::Tensor& mean,
                                                             const tarvo::Tensor& var, std::size_t channels,
                                                             float eps, const char* what);
[[nodiscard]] tarvo::Built<tarvo::BatchNorm1d> batch_norm_1d(const tarvo::Tensor& weight,
                                                             const tarvo::Tensor& bias,
                                                             const tarvo::Tensor& mean,
                                                             const tarvo::Tensor& var, std::size_t channels,
                                                             float eps, const char* what);
template <typename Params>
[[nodiscard]] tarvo::Built<tarvo::BatchNorm2d> batch_norm_2d(const Params& p, std::size_t channels, float eps,
                                                             const char* what) {
  return batch_norm_2d(p.weight, p.bias, p.running_mean, p.running_var, channels, eps, what);
}
template <typename Params>
[[nodiscard]] tarvo::Built<tarvo::BatchNorm1d> batch_norm_1d(const Params& p, std::size_t channels, float eps,
                                                             const char* what) {
  return batch_norm_1d(p.weight, p.bias, p.running_mean, p.running_var, channels, eps, what);
}

// Output length of a stride-1, dilation-1 convolution: n + 2 pad - k + 1; nullopt when the
// kernel does not fit or on overflow.
[[nodiscard]] std::optional<std::size_t> conv_length(std::size_t n, std::size_t k, std::size_t pad);

}  // namespace networks::checked
