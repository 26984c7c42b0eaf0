#pragma once
// Convolution and normalisation layers of the analysis and speaker networks, built from their
// weight records with every shape checked against the widths the network fixes.

#include <cstddef>
#include <optional>
#include <string>

#include "tarvo/custom_layers/attention_pool/analysis_records.h"

#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/conv1d.h"
#include "tarvo/layers/conv2d.h"

namespace tarvo::checked {

// Conv2d, stride 1, dilation 1, groups 1, standard algorithm: weight [out, in*kh*kw], optional
// bias of out values.
[[nodiscard]] std::optional<Conv2d> conv2d(const Conv2dParams& p, std::size_t in, std::size_t out, std::size_t kh,
                                           std::size_t kw, std::size_t pad_h, std::size_t pad_w, const char* what,
                                           std::string& error);
// BatchNorm2d / BatchNorm1d of `channels` channels: four vectors of `channels` values.
[[nodiscard]] std::optional<BatchNorm2d> batch_norm_2d(const BatchNorm2dParams& p, std::size_t channels, float eps,
                                                       const char* what, std::string& error);
[[nodiscard]] std::optional<BatchNorm1d> batch_norm_1d(const BatchNorm1dParams& p, std::size_t channels, float eps,
                                                       const char* what, std::string& error);
// Conv1d, stride 1, dilation 1: weight [out, (in/groups)*k], optional bias of out values.
[[nodiscard]] std::optional<Conv1d> conv1d(const Conv1dParams& p, std::size_t in, std::size_t out, std::size_t groups,
                                           std::size_t k, std::size_t padding, Conv1dAlgorithm algorithm,
                                           const char* what, std::string& error);

// Output length of a stride-1, dilation-1 convolution: n + 2 pad - k + 1, nullopt when negative
// or on overflow.
[[nodiscard]] std::optional<std::size_t> conv_length(std::size_t n, std::size_t k, std::size_t pad);

}  // namespace tarvo::checked
