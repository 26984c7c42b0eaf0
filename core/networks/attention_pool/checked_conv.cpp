/*
 * Every builder here fills a layer configuration, or passes its values straight on, hands it with
 * the record's tensors to the layer's own create, and turns a refusal into an empty optional plus
 * a text in error that starts with the caller's layer name. The shared helper take does that
 * conversion. On success error is left untouched, so the returned optional tells whether a layer
 * was built, not the text.
 */
#include "networks/attention_pool/checked_conv.h"

#include "common/checked.h"

namespace tarvo::checked {
namespace {

// Takes the result by value so that the built layer can be moved out instead of copied.
template <typename T>
std::optional<T> take(Built<T> built, const char* what, std::string& error) {
  if (!built) {
    error = std::string(what) + ": " + describe(built.error());
    return std::nullopt;
  }
  return std::move(built).value();
}

}  // namespace

std::optional<Conv2d> conv2d(const Tensor& weight, const std::optional<Tensor>& bias, std::size_t in,
                             std::size_t out, std::size_t kh, std::size_t kw, std::size_t pad_h,
                             std::size_t pad_w, const char* what, std::string& error) {
  Conv2dConfig config;
  config.in_channels = in;
  config.out_channels = out;
  config.groups = 1;
  config.padding = {pad_h, pad_w};
  config.kernel_size = {kh, kw};
  config.algorithm = Conv2dAlgorithm::Plain;
  // Absence of a bias is passed as a null pointer; a present one is passed by address, so it must
  // be the record's own tensor and not a temporary.
  return take(Conv2d::create(config, weight, bias ? &*bias : nullptr), what, error);
}

std::optional<Conv1d> conv1d(const Tensor& weight, const std::optional<Tensor>& bias, std::size_t in,
                             std::size_t out, std::size_t groups, std::size_t k, std::size_t padding,
                             Conv1dAlgorithm algorithm, const char* what, std::string& error) {
  Conv1dConfig config;
  config.in_channels = in;
  config.out_channels = out;
  config.groups = groups;
  config.padding = padding;
  config.kernel_size = k;
  config.algorithm = algorithm;
  return take(Conv1d::create(config, weight, bias ? &*bias : nullptr), what, error);
}

std::optional<BatchNorm2d> batch_norm_2d(const Tensor& weight, const Tensor& bias, const Tensor& mean,
                                         const Tensor& var, std::size_t channels, float eps, const char* what,
                                         std::string& error) {
  // Refused before create is called, so a width of zero gets its own reason.
  if (channels == 0) {
    error = std::string(what) + ": no channel";
    return std::nullopt;
  }
  auto bn = take(BatchNorm2d::create(weight, bias, mean, var, channels), what, error);
  // This create takes no epsilon, unlike the 1d one, so it is set afterwards, and only on a layer
  // that was really built.
  if (bn) bn->eps = eps;
  return bn;
}

std::optional<BatchNorm1d> batch_norm_1d(const Tensor& weight, const Tensor& bias, const Tensor& mean,
                                         const Tensor& var, std::size_t channels, float eps, const char* what,
                                         std::string& error) {
  if (channels == 0) {
    error = std::string(what) + ": no channel";
    return std::nullopt;
  }
  return take(BatchNorm1d::create(weight, bias, mean, var, channels, eps), what, error);
}

std::optional<std::size_t> conv_length(std::size_t n, std::size_t k, std::size_t pad) {
  // An overflowing 2 * pad becomes SIZE_MAX, which makes the addition fail for n > 0; for n = 0
  // the + 1 below wraps to 0, which is less than a kernel of 1 or more.
  const auto padded = common::checked_add(n, common::checked_mul<std::size_t>(2, pad).value_or(SIZE_MAX));
  if (!padded || *padded + 1 < k) return std::nullopt;
  // Adding 1 before subtracting k keeps the unsigned result from wrapping: n = 10, k = 3, pad = 1
  // gives 12 + 1 - 3 = 10.
  return *padded + 1 - k;
}

}  // namespace tarvo::checked
