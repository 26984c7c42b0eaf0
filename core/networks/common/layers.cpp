/*
 * Turns weight records or bare tensors into engine layers, refusing bad shapes with an error that
 * starts with the layer's name. The build functions take records and leave the geometry to the
 * caller, while those in the checked namespace take tensors, fix part of the geometry themselves
 * and add shape tests of their own. Both hand the final decision to the engine's create functions
 * and pass the built layer back through the same result type, so a caller tests one value. No
 * weights are changed here.
 */
#include "networks/common/layers.h"

#include "common/checked.h"
#include "tarvo/layers/layer_support.h"

namespace networks {
using tarvo::BatchNorm1d;
using tarvo::BatchNorm2d;
using tarvo::build_error;
using tarvo::Built;
using tarvo::Conv1d;
using tarvo::Conv1dAlgorithm;
using tarvo::Conv1dConfig;
using tarvo::Conv2d;
using tarvo::Conv2dAlgorithm;
using tarvo::Conv2dConfig;
using tarvo::Gru;
using tarvo::GruConfig;
using tarvo::GruParams;
using tarvo::Linear;
using tarvo::Tensor;

namespace {

// The four pairs share one type, so the compiler accepts them in any order: callers must keep
// kernel, padding, stride, dilation. Each pair has the time or height extent first.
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

// Bias is fixed to true here, so a caller has no way to ask for a GRU without it.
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

// A record without a bias gives nullopt, which Linear::create takes as its bias argument.
std::optional<Tensor> bias_view(const LinearParams& params) {
  if (!params.bias) return std::nullopt;
  return params.bias->as_view();
}

}  // namespace

Built<Conv2d> build_conv2d(const Conv2dParams& params, std::size_t in_channels, std::size_t out_channels,
                           std::size_t groups, std::pair<std::size_t, std::size_t> kernel,
                           std::pair<std::size_t, std::size_t> padding,
                           std::pair<std::size_t, std::size_t> stride,
                           std::pair<std::size_t, std::size_t> dilation, Conv2dAlgorithm algorithm,
                           const char* name) {
  // The bias goes in as a pointer into the record itself, null when there is none. Pointing at a
  // local copy instead would leave the layer with a dangling address once this function returns.
  auto conv = Conv2d::create(
      conv_config(in_channels, out_channels, groups, kernel, padding, stride, dilation, algorithm),
      params.weight, params.bias ? &*params.bias : nullptr);
  if (!conv) return build_error("%s: %s", name, conv.error().message.c_str());
  return conv;
}

// Takes no epsilon, so the layer keeps the one BatchNorm2d::create gives it; batch_norm_2d in the
// checked namespace is the variant that sets it.
Built<BatchNorm2d> build_batch_norm2d(const BatchNorm2dParams& params, std::size_t channels,
                                      const char* name) {
  auto norm =
      BatchNorm2d::create(params.weight, params.bias, params.running_mean, params.running_var, channels);
  if (!norm) return build_error("%s: %s", name, norm.error().message.c_str());
  return norm;
}

Built<Linear> build_linear(const LinearParams& params, std::size_t in_features, std::size_t out_features,
                           const char* name) {
  // Zero widths and a wrong rank are refused before the engine is called, so that each gets its
  // own message. The last refusal below can only name the expected widths.
  if (in_features == 0 || out_features == 0) return build_error("%s: linear layer of zero width", name);
  if (params.weight.rank() != 2)
    return build_error("%s: linear weight of rank %zu", name, params.weight.rank());
  auto linear = Linear::create(params.weight.as_view(), in_features, out_features, bias_view(params));
  if (!linear)
    return build_error("%s: linear weights do not match %zu -> %zu", name, in_features, out_features);
  return linear;
}

Built<Gru> build_gru(const GruParams& params, std::size_t input_size, std::size_t hidden_size,
                     std::size_t num_layers, bool batch_first, const char* name) {
  if (input_size == 0) return build_error("%s: GRU input size must not be zero", name);
  auto gru = Gru::create(gru_config(input_size, hidden_size, num_layers, batch_first), params);
  if (!gru) return build_error("%s: %s", name, gru.error().message.c_str());
  return gru;
}

}  // namespace networks

namespace networks::checked {

namespace {

// A weight of `rows` x `cols` values seen as a matrix: rank 2 or more, leading dimensions 1,
// the last two (rows, cols), and every addressed element inside the tensor's data.
bool is_matrix(const Tensor& t, std::size_t rows, std::size_t cols) {
  // Must come first: the shape test below computes rank - 2 in unsigned arithmetic, which would
  // wrap for a rank of 0 or 1.
  if (t.rank() < 2) return false;
  const auto dims = t.dims();
  // Written as d + 2 < size to avoid an unsigned subtraction. For 64 x 128, dimensions [1, 1, 64,
  // 128] pass and [2, 64, 128] fail; with rank 2 the loop does not run.
  for (std::size_t d = 0; d + 2 < dims.size(); ++d)
    if (dims[d] != 1) return false;
  if (t.dim(t.rank() - 2) != rows || t.dim(t.rank() - 1) != cols) return false;
  return tarvo::layer_support::within_data(t);
}

// The layer's own refusal, prefixed with the name of the layer in the network.
template <typename T>
Built<T> named(Built<T> built, const char* what) {
  // Success passes through untouched; only a failure is rebuilt, with the layer's name in front of
  // the engine's text.
  if (!built) return build_error("%s: %s", what, built.error().message.c_str());
  return built;
}

}  // namespace

Built<Linear> linear(const Tensor& weight, const std::optional<Tensor>& bias, std::size_t in, std::size_t out,
                     const char* what) {
  // Rows are inputs and columns are outputs: a 64 -> 128 layer needs [64, 128], and [128, 64] is
  // refused even though it holds as many values.
  if (!is_matrix(weight, in, out)) return build_error("%s: weight is not a [%zu, %zu] matrix", what, in, out);
  if (bias && !tarvo::layer_support::is_vector(*bias, out))
    return build_error("%s: bias does not hold %zu values", what, out);
  auto layer =
      Linear::create(weight.as_view(), in, out, bias ? std::optional<Tensor>(bias->as_view()) : std::nullopt);
  if (!layer) return build_error("%s: weight or bias outside its data", what);
  return layer;
}

Built<Conv2d> conv2d(const Tensor& weight, const std::optional<Tensor>& bias, std::size_t in, std::size_t out,
                     std::size_t kh, std::size_t kw, std::size_t pad_h, std::size_t pad_w, const char* what) {
  // Stride and dilation are not set, so they stay at the defaults of Conv2dConfig; changing those
  // defaults would change the layers built here.
  Conv2dConfig config;
  config.in_channels = in;
  config.out_channels = out;
  config.groups = 1;
  config.padding = {pad_h, pad_w};
  config.kernel_size = {kh, kw};
  config.algorithm = Conv2dAlgorithm::Plain;
  return named(Conv2d::create(config, weight, bias ? &*bias : nullptr), what);
}

Built<Conv1d> conv1d(const Tensor& weight, const std::optional<Tensor>& bias, std::size_t in, std::size_t out,
                     std::size_t groups, std::size_t k, std::size_t padding, Conv1dAlgorithm algorithm,
                     const char* what) {
  // As in conv2d, stride and dilation keep their defaults, but the groups and the algorithm are
  // the caller's choice.
  Conv1dConfig config;
  config.in_channels = in;
  config.out_channels = out;
  config.groups = groups;
  config.padding = padding;
  config.kernel_size = k;
  config.algorithm = algorithm;
  return named(Conv1d::create(config, weight, bias ? &*bias : nullptr), what);
}

Built<BatchNorm2d> batch_norm_2d(const Tensor& weight, const Tensor& bias, const Tensor& mean,
                                 const Tensor& var, std::size_t channels, float eps, const char* what) {
  if (channels == 0) return build_error("%s: no channel", what);
  auto bn = named(BatchNorm2d::create(weight, bias, mean, var, channels), what);
  // Epsilon is not an argument of this create call, so it is written into the finished layer, and
  // only after success because a refusal holds no layer to write to.
  if (bn) bn->eps = eps;
  return bn;
}

Built<BatchNorm1d> batch_norm_1d(const Tensor& weight, const Tensor& bias, const Tensor& mean,
                                 const Tensor& var, std::size_t channels, float eps, const char* what) {
  if (channels == 0) return build_error("%s: no channel", what);
  // Here epsilon is passed to create directly, so nothing needs adjusting afterwards.
  return named(BatchNorm1d::create(weight, bias, mean, var, channels, eps), what);
}

std::optional<std::size_t> conv_length(std::size_t n, std::size_t k, std::size_t pad) {
  // If 2 * pad overflows, SIZE_MAX stands in for it, so adding a nonzero n overflows too and leads
  // to nullopt. With n = 0 the sum is SIZE_MAX, and the + 1 below wraps to 0, which is less than
  // any nonzero k.
  const auto padded = common::checked_add(n, common::checked_mul<std::size_t>(2, pad).value_or(SIZE_MAX));
  // Comparing before subtracting keeps the unsigned result from wrapping. For n = 10, k = 3, pad =
  // 1 the padded length is 12 and the result 10; for n = 2, k = 5, pad = 0 the test sees 3 < 5 and
  // gives nullopt.
  if (!padded || *padded + 1 < k) return std::nullopt;
  return *padded + 1 - k;
}

}  // namespace networks::checked
