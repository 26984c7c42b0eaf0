#pragma once
// The engine layers the custom blocks are assembled from, and the small factories that fill
// their records from model-file records.
#include <cstddef>
#include <optional>
#include <utility>

#include "networks/common/build_result.h"
#include "networks/common/records.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/layers/gru.h"
#include "tarvo/layers/linear.h"
#include "tarvo/tensor/ops/matmul.h"

namespace tarvo {

// Refusal when the convolution `params` cannot make with this geometry (the layer's own checks).
[[nodiscard]] std::optional<BuildError> check_conv2d(const Conv2dParams& params, std::size_t in_channels,
                                                     std::size_t out_channels, std::size_t groups,
                                                     std::pair<std::size_t, std::size_t> kernel,
                                                     std::pair<std::size_t, std::size_t> padding,
                                                     std::pair<std::size_t, std::size_t> stride,
                                                     std::pair<std::size_t, std::size_t> dilation,
                                                     Conv2dAlgorithm algorithm, const char* name);
// Refusal when the normalisation record cannot make a BatchNorm2d over `channels`.
[[nodiscard]] std::optional<BuildError> check_batch_norm2d(const BatchNorm2dParams& params,
                                                           std::size_t channels, const char* name);
// The layers keep pointers to the record's tensors: the record must stay in place while they live.
[[nodiscard]] Conv2d make_conv2d(const Conv2dParams& params, std::size_t in_channels,
                                 std::size_t out_channels, std::size_t groups,
                                 std::pair<std::size_t, std::size_t> kernel,
                                 std::pair<std::size_t, std::size_t> padding,
                                 std::pair<std::size_t, std::size_t> stride,
                                 std::pair<std::size_t, std::size_t> dilation, Conv2dAlgorithm algorithm);
[[nodiscard]] BatchNorm2d make_batch_norm2d(const BatchNorm2dParams& params, std::size_t channels);
[[nodiscard]] Linear make_linear(const LinearParams& params, std::size_t in_features,
                                 std::size_t out_features);
// Refusal when `params` cannot make a Linear in_features -> out_features.
[[nodiscard]] std::optional<BuildError> check_linear(const LinearParams& params, std::size_t in_features,
                                                     std::size_t out_features, const char* name);
// Refusal when `params` cannot make the GRU (bias on).
[[nodiscard]] std::optional<BuildError> check_gru(const zelmodel::GruParams& params, std::size_t input_size,
                                                  std::size_t hidden_size, std::size_t num_layers,
                                                  const char* name);
// A GRU whose parameters every caller has checked (`check_gru`): bias on.
[[nodiscard]] Gru make_gru(const zelmodel::GruParams& params, std::size_t input_size, std::size_t hidden_size,
                           std::size_t num_layers, bool batch_first);

}  // namespace tarvo
