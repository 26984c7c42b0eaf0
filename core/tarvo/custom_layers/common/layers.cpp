/*
 * Turns weight records into runnable layers by combining views of their tensors with sizes chosen
 * by the caller. The layers take views rather than the tensors themselves, so the record's weights
 * must stay alive as long as the layers are used. Sizes are copied without being compared with the
 * tensor shapes, so callers must pass matching ones.
 */
#include "tarvo/custom_layers/common/layers.h"

namespace tarvo {

Conv2d make_conv2d(const Conv2dParams& params, std::size_t in_channels, std::size_t out_channels, std::size_t groups,
                   std::pair<std::size_t, std::size_t> kernel, std::pair<std::size_t, std::size_t> padding,
                   std::pair<std::size_t, std::size_t> stride, std::pair<std::size_t, std::size_t> dilation,
                   Conv2dAlgorithm algorithm) {
  Conv2d conv;
  conv.weight = params.weight.as_view();
  conv.in_channels = in_channels;
  conv.out_channels = out_channels;
  conv.groups = groups;
  conv.padding = padding;
  conv.dilation = dilation;
  conv.stride = stride;
  conv.kernel_size = kernel;
  // Without a bias record the layer's own bias stays unset, which Conv2d::forward tests before
  // adding it.
  if (params.bias) conv.bias = params.bias->as_view();
  conv.algorithm = algorithm;
  return conv;
}

BatchNorm2d make_batch_norm2d(const BatchNorm2dParams& params, std::size_t channels) {
  BatchNorm2d norm;
  norm.weight = params.weight.as_view();
  norm.bias = params.bias.as_view();
  norm.running_mean = params.running_mean.as_view();
  norm.running_var = params.running_var.as_view();
  norm.num_features = channels;
  // Fixed here because the record carries no epsilon.
  norm.eps = 1e-5f;
  return norm;
}

Linear make_linear(const LinearParams& params, std::size_t in_features, std::size_t out_features) {
  Linear linear;
  linear.weight = params.weight.as_view();
  linear.in_features = in_features;
  linear.out_features = out_features;
  if (params.bias) linear.bias = params.bias->as_view();
  return linear;
}

Gru make_gru(const GruParams& params, std::size_t input_size, std::size_t hidden_size, std::size_t num_layers,
             bool batch_first) {
  Gru gru;
  gru.num_layers = num_layers;
  gru.input_size = input_size;
  gru.hidden_size = hidden_size;
  gru.batch_first = batch_first;
  for (std::size_t i = 0; i < 4; ++i) {
    // Empty entries are skipped without closing the gap: records at 0 and 2 fill layers 0 and 2.
    // num_layers is taken from the caller, not counted here.
    if (!params.layers[i]) continue;
    const auto& l = *params.layers[i];
    // Both weight matrices are required, while each bias is filled in separately if present.
    GruLayerRef ref{l.w_ih.as_view(), l.w_hh.as_view(), std::nullopt, std::nullopt};
    if (l.b_ih) ref.b_ih = l.b_ih->as_view();
    if (l.b_hh) ref.b_hh = l.b_hh->as_view();
    gru.layers[i] = std::move(ref);
  }
  return gru;
}

}  // namespace tarvo
