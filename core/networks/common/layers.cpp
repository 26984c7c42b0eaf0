#include "networks/common/layers.h"

#include "common/stop.h"

namespace tarvo {

namespace {

Conv2dConfig conv_config(std::size_t in_channels, std::size_t out_channels, std::size_t groups,
                         std::pair<std::size_t, std::size_t> kernel,
                         std::pair<std::size_t, std::size_t> padding,
                         std::pair<std::size_t, std::size_t> stride,
                         std::pair<std::size_t, std::size_t> dilation, Conv2dAlgorithm algorithm) {
  Conv2dConfig config;
  config.in_channels = in_channels;
  config.out_channels = out_channels;
  config.groups = groups;
  config.padding = padding;
  config.dilation = dilation;
  config.stride = stride;
  config.kernel_size = kernel;
  config.algorithm = algorithm;
  return config;
}

}  // namespace

std::optional<BuildError> check_conv2d(const Conv2dParams& params, std::size_t in_channels,
                                       std::size_t out_channels, std::size_t groups,
                                       std::pair<std::size_t, std::size_t> kernel,
                                       std::pair<std::size_t, std::size_t> padding,
                                       std::pair<std::size_t, std::size_t> stride,
                                       std::pair<std::size_t, std::size_t> dilation,
                                       Conv2dAlgorithm algorithm, const char* name) {
  const auto conv = Conv2d::create(
      conv_config(in_channels, out_channels, groups, kernel, padding, stride, dilation, algorithm),
      params.weight, params.bias ? &*params.bias : nullptr);
  if (!conv) return build_error("%s: %s", name, describe(conv.error()));
  return std::nullopt;
}

std::optional<BuildError> check_batch_norm2d(const BatchNorm2dParams& params, std::size_t channels,
                                             const char* name) {
  const auto norm =
      BatchNorm2d::create(params.weight, params.bias, params.running_mean, params.running_var, channels);
  if (!norm) return build_error("%s: %s", name, describe(norm.error()));
  return std::nullopt;
}

Conv2d make_conv2d(const Conv2dParams& params, std::size_t in_channels, std::size_t out_channels,
                   std::size_t groups, std::pair<std::size_t, std::size_t> kernel,
                   std::pair<std::size_t, std::size_t> padding, std::pair<std::size_t, std::size_t> stride,
                   std::pair<std::size_t, std::size_t> dilation, Conv2dAlgorithm algorithm) {
  auto conv = Conv2d::create(
      conv_config(in_channels, out_channels, groups, kernel, padding, stride, dilation, algorithm),
      params.weight, params.bias ? &*params.bias : nullptr);
  if (!conv) common::stop("Conv2d weights were not checked");
  return std::move(conv).value();
}

BatchNorm2d make_batch_norm2d(const BatchNorm2dParams& params, std::size_t channels) {
  auto norm =
      BatchNorm2d::create(params.weight, params.bias, params.running_mean, params.running_var, channels);
  if (!norm) common::stop("BatchNorm2d parameters were not checked");
  return std::move(norm).value();
}

namespace {

GruConfig gru_config(std::size_t input_size, std::size_t hidden_size, std::size_t num_layers,
                     bool batch_first) {
  GruConfig config;
  config.input_size = input_size;
  config.hidden_size = hidden_size;
  config.num_layers = num_layers;
  config.batch_first = batch_first;
  config.bias = true;
  return config;
}

std::optional<Tensor> bias_view(const LinearParams& params) {
  if (!params.bias) return std::nullopt;
  return params.bias->as_view();
}

// The GRU's view of a record: borrowed views of the same tensors.
GruParams gru_params(const zelmodel::GruParams& record) {
  GruParams params;
  params.num_layers = record.num_layers;
  for (std::size_t i = 0; i < params.layers.size(); ++i) {
    if (!record.layers[i]) continue;
    const auto& l = *record.layers[i];
    GruLayerParams layer{l.w_ih.as_view(), l.w_hh.as_view(), std::nullopt, std::nullopt};
    if (l.b_ih) layer.b_ih = l.b_ih->as_view();
    if (l.b_hh) layer.b_hh = l.b_hh->as_view();
    params.layers[i] = std::move(layer);
  }
  return params;
}

}  // namespace

std::optional<BuildError> check_linear(const LinearParams& params, std::size_t in_features,
                                       std::size_t out_features, const char* name) {
  if (in_features == 0 || out_features == 0) return build_error("%s: linear layer of zero width", name);
  if (params.weight.rank() != 2)
    return build_error("%s: linear weight of rank %zu", name, params.weight.rank());
  if (!Linear::create(params.weight.as_view(), in_features, out_features, bias_view(params))) {
    return build_error("%s: linear weights do not match %zu -> %zu", name, in_features, out_features);
  }
  return std::nullopt;
}

std::optional<BuildError> check_gru(const zelmodel::GruParams& params, std::size_t input_size,
                                    std::size_t hidden_size, std::size_t num_layers, const char* name) {
  const char* why = "GRU refused";
  if (input_size == 0) return build_error("%s: GRU input size must not be zero", name);
  if (!Gru::create(gru_config(input_size, hidden_size, num_layers, false), gru_params(params), &why)) {
    return build_error("%s: %s", name, why);
  }
  return std::nullopt;
}

Linear make_linear(const LinearParams& params, std::size_t in_features, std::size_t out_features) {
  auto linear = Linear::create(params.weight.as_view(), in_features, out_features, bias_view(params));
  if (!linear) common::stop("Linear weights were not checked");
  return std::move(*linear);
}

Gru make_gru(const zelmodel::GruParams& params, std::size_t input_size, std::size_t hidden_size,
             std::size_t num_layers, bool batch_first) {
  auto gru = Gru::create(gru_config(input_size, hidden_size, num_layers, batch_first), gru_params(params));
  if (!gru) common::stop("GRU weights were not checked");
  return std::move(*gru);
}

}  // namespace tarvo
