#pragma once
// Convolution and normalisation layers of the analysis and speaker networks, built from their
// weight records with every shape checked against the widths the network fixes: a refusal names
// the layer and the reason. The layers keep pointers to the record's tensors, so the record (the
// loaded model) must outlive them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo::checked {

// Conv2d, stride 1, dilation 1, groups 1, plain algorithm: weight [out, in*kh*kw], optional bias
// of out values.
[[nodiscard]] std::optional<Conv2d> conv2d(const Tensor& weight, const std::optional<Tensor>& bias,
                                           std::size_t in, std::size_t out, std::size_t kh, std::size_t kw,
                                           std::size_t pad_h, std::size_t pad_w, const char* what,
                                           std::string& error);
template <typename Params>
[[nodiscard]] std::optional<Conv2d> conv2d(const Params& p, std::size_t in, std::size_t out, std::size_t kh,
                                           std::size_t kw, std::size_t pad_h, std::size_t pad_w,
                                           const char* what, std::string& error) {
  return conv2d(p.weight, p.bias, in, out, kh, kw, pad_h, pad_w, what, error);
}

// Conv1d, stride 1, dilation 1: weight [out, (in/groups)*k], optional bias of out values.
[[nodiscard]] std::optional<Conv1d> conv1d(const Tensor& weight, const std::optional<Tensor>& bias,
                                           std::size_t in, std::size_t out, std::size_t groups, std::size_t k,
                                           std::size_t padding, Conv1dAlgorithm algorithm, const char* what,
                                           std::string& error);
template <typename Params>
[[nodiscard]] std::optional<Conv1d> conv1d(const Params& p, std::size_t in, std::size_t out,
                                           std::size_t groups, std::size_t k, std::size_t padding,
                                           Conv1dAlgorithm algorithm, const char* what, std::string& error) {
  return conv1d(p.weight, p.bias, in, out, groups, k, padding, algorithm, what, error);
}

// Batch normalisations of `channels` channels (the four vectors hold at least that many values).
[[nodiscard]] std::optional<BatchNorm2d> batch_norm_2d(const Tensor& weight, const Tensor& bias,
                                                       const Tensor& mean, const Tensor& var,
                                                       std::size_t channels, float eps, const char* what,
                                                       std::string& error);
[[nodiscard]] std::optional<BatchNorm1d> batch_norm_1d(const Tensor& weight, const Tensor& bias,
                                                       const Tensor& mean, const Tensor& var,
                                                       std::size_t channels, float eps, const char* what,
                                                       std::string& error);
template <typename Params>
[[nodiscard]] std::optional<BatchNorm2d> batch_norm_2d(const Params& p, std::size_t channels, float eps,
                                                       const char* what, std::string& error) {
  return batch_norm_2d(p.weight, p.bias, p.running_mean, p.running_var, channels, eps, what, error);
}
template <typename Params>
[[nodiscard]] std::optional<BatchNorm1d> batch_norm_1d(const Params& p, std::size_t channels, float eps,
                                                       const char* what, std::string& error) {
  return batch_norm_1d(p.weight, p.bias, p.running_mean, p.running_var, channels, eps, what, error);
}

// Output length of a stride-1, dilation-1 convolution: n + 2 pad - k + 1; nullopt when the
// kernel does not fit or on overflow.
[[nodiscard]] std::optional<std::size_t> conv_length(std::size_t n, std::size_t k, std::size_t pad);

}  // namespace tarvo::checked
