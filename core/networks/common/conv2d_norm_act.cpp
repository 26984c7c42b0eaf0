/*
 * A convolution block runs optional padding, a convolution, an optional pointwise convolution, an
 * optional batch norm and an activation, in that order. The function plan turns a configuration
 * into padding, groups and algorithm, and both output_size and build use it, so the predicted size
 * and the built layer agree on the layout. build checks the record's shapes before it creates a
 * layer, and build_for adds the output size for a given input. Errors carry the caller's block
 * name.
 */
#include "networks/common/conv2d_norm_act.h"

#include <numeric>

#include "common/checked.h"
#include "common/stop.h"
#include "networks/common/weight_checks.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Activation;
using tarvo::Arenas;
using tarvo::build_error;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::Conv2dAlgorithm;
using tarvo::PadAmounts;
using tarvo::Tensor;
using tarvo::TensorMut;

namespace {

// The layout the configuration asks for, shared by `output_size` and `build`.
struct Plan {
  // Padding that needs a padded copy of the input before the convolution runs.
  std::size_t freq_left = 0, freq_right = 0, time_before = 0, time_after = 0;
  std::size_t conv_freq_padding = 0;  // the convolution's own symmetric frequency padding
  std::size_t groups = 1;
  Conv2dAlgorithm algorithm = Conv2dAlgorithm::Plain;
  // Whether a 1 x 1 convolution mixes the channels after the grouped one.
  bool pointwise = false;
};

// Euclid's algorithm; gcd(a, 0) is a, so the result is 0 only when both arguments are 0.
std::size_t gcd(std::size_t a, std::size_t b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

// nullopt when the lookahead exceeds the causal padding (kernel time - 1).
std::optional<Plan> plan(const Conv2dNormActConfig& c) {
  Plan p;
  const auto [kt, kf] = c.kernel;
  if (c.freq_padding) {
    const auto total = common::checked_mul<std::size_t>(kf == 0 ? 0 : kf - 1, c.freq_dilation);
    if (!total) return std::nullopt;
    // An odd total puts the extra bin on the right: a kernel of 4 with dilation 1 needs 3 bins, 1
    // left and 2 right.
    p.freq_left = *total / 2;
    p.freq_right = *total - p.freq_left;
  }
  if (c.time_padding) {
    // The kt == 0 test must come first, since kt - 1 would wrap and let any lookahead through.
    if (kt == 0 || c.lookahead > kt - 1) return std::nullopt;
    // The two sides add up to kt - 1, which keeps the frame count: kernel time 3 with lookahead 1
    // pads 1 frame before and 1 after. Without time padding the lookahead has no effect.
    p.time_before = kt - 1 - c.lookahead;
    p.time_after = c.lookahead;
  }
  // Equal sides can be handled by the convolution itself, so they move there and the explicit
  // amounts become 0; keeping both would pad twice.
  if (c.freq_padding && p.freq_left == p.freq_right) {
    p.conv_freq_padding = p.freq_left;
    p.freq_left = p.freq_right = 0;
  }
  if (c.separable) {
    // The group count is the largest that divides both widths. 16 in and 32 out give 16 groups,
    // run as depthwise; 8 in and 12 out give 4 groups, run as grouped. Coprime widths leave an
    // ordinary convolution without a pointwise step.
    const std::size_t g = gcd(c.in_channels, c.out_channels);
    if (g != 1) {
      p.groups = g;
      p.algorithm = (g == c.in_channels && c.out_channels % c.in_channels == 0) ? Conv2dAlgorithm::Depthwise
                                                                                : Conv2dAlgorithm::Grouped;
      // A 1 x 1 kernel stays grouped but gets no second convolution, so its record needs no
      // pointwise weights.
      p.pointwise = !(kt == 1 && kf == 1);
    }
  }
  return p;
}

}  // namespace

Built<FeatureSize> Conv2dNormAct::output_size(const Conv2dNormActConfig& c, FeatureSize input,
                                              const char* name) {
  const auto [kt, kf] = c.kernel;
  if (kt == 0 || kf == 0) return build_error("%s: kernel (%zu, %zu) has a zero extent", name, kt, kf);
  if (c.in_channels == 0 || c.out_channels == 0) return build_error("%s: zero channels", name);
  if (c.freq_stride == 0 || c.freq_dilation == 0)
    return build_error("%s: zero frequency stride or dilation", name);
  if (c.activation == Activation::LeakyReLU) {
    return build_error("%s: LeakyReLU activation is not supported in Conv2dNormAct", name);
  }
  // Needs nonzero channels, tested above: with both at 0 the gcd is 0 and the depthwise test would
  // take a remainder by zero.
  const auto p = plan(c);
  if (!p) return build_error("%s: lookahead %zu does not fit kernel time %zu", name, c.lookahead, kt);

  // Output geometry, in checked arithmetic: padded sizes, then the dilated kernel must fit.
  const auto padded_time = common::checked_add(input.time, p->time_before + p->time_after);
  // Frequency padding sits either in the convolution or in the explicit amounts, never in both, so
  // one of these two terms is 0 and their sum below cannot overflow.
  const auto conv_pad = common::checked_mul<std::size_t>(p->conv_freq_padding, 2);
  const auto explicit_pad = common::checked_add(p->freq_left, p->freq_right);
  const auto padded_freq =
      conv_pad && explicit_pad ? common::checked_add(input.freq, *conv_pad + *explicit_pad) : std::nullopt;
  const auto dilated = common::checked_mul<std::size_t>(kf - 1, c.freq_dilation);
  if (!padded_time || !padded_freq || !dilated) return build_error("%s: sizes overflow", name);
  if (*padded_time < kt) {
    return build_error("%s: %zu frames are too few for kernel time %zu", name, input.time, kt);
  }
  if (*padded_freq < *dilated + 1) {
    return build_error("%s: %zu bins are too few for kernel frequency %zu", name, input.freq, kf);
  }
  // Time has stride 1 and frequency uses the configured stride. For 64 bins, kernel 3, dilation 1,
  // stride 2 and frequency padding, 66 padded bins give (66 - 2 - 1) / 2 + 1 = 32.
  return FeatureSize{*padded_time - kt + 1, (*padded_freq - *dilated - 1) / c.freq_stride + 1};
}

Built<Conv2dNormAct> Conv2dNormAct::build(const Conv2dNormActConfig& c, const Conv2dNormActParams& params,
                                          const char* name) {
  namespace wc = weight_checks;
  const auto [kt, kf] = c.kernel;
  if (c.in_channels == 0 || c.out_channels == 0) return build_error("%s: zero channels", name);
  // Runs before the zero-extent test below, which plan allows for by guarding its own subtractions
  // from kt and kf.
  const auto p = plan(c);
  if (!p) {
    return build_error("%s: lookahead %zu does not fit kernel time %zu", name, c.lookahead, kt);
  }
  if (kt == 0 || kf == 0) return build_error("%s: kernel (%zu, %zu) has a zero extent", name, kt, kf);
  if (c.freq_stride == 0 || c.freq_dilation == 0)
    return build_error("%s: zero frequency stride or dilation", name);

  const auto taps = common::checked_mul(kt, kf);
  // Each output channel sees only its group's inputs, and the group count divides in_channels
  // exactly. With 16 channels in 16 groups and a 3 x 3 kernel a row holds 1 * 9 weights.
  const auto cols = taps ? common::checked_mul(c.in_channels / p->groups, *taps) : std::nullopt;
  if (!cols) return build_error("%s: kernel size overflows", name);
  if (auto check = wc::dense_matrix(params.conv.weight, c.out_channels, *cols, name); !check) {
    return check.error();
  }
  if (params.conv.bias) {
    if (auto check = wc::vector(*params.conv.bias, c.out_channels, name); !check) return check.error();
  }
  // Pointwise weights are required only when the plan calls for them, so a separable configuration
  // with coprime widths or a 1 x 1 kernel is accepted without them.
  if (p->pointwise) {
    if (!params.pointwise) {
      return build_error(
          "%s: Conv2dNormAct is configured with a separable layer but no weights were provided", name);
    }
    // Square, because this step maps the first convolution's output channels onto the same number
    // of channels.
    if (auto check = wc::dense_matrix(params.pointwise->weight, c.out_channels, c.out_channels, name);
        !check) {
      return check.error();
    }
    if (params.pointwise->bias) {
      if (auto check = wc::vector(*params.pointwise->bias, c.out_channels, name); !check) {
        return check.error();
      }
    }
  }
  if (c.norm) {
    if (!params.norm) {
      return build_error("%s: Conv2dNormAct is configured with a norm layer but no weights were provided",
                         name);
    }
    // All four vectors are per output channel, since the norm runs after the convolutions.
    for (const Tensor* t :
         {&params.norm->weight, &params.norm->bias, &params.norm->running_mean, &params.norm->running_var}) {
      if (auto check = wc::vector(*t, c.out_channels, name); !check) return check.error();
    }
  }

  Conv2dNormAct block;
  // pad_ stays empty when nothing is padded explicitly, which lets forward skip the padded copy.
  if (p->freq_left != 0 || p->freq_right != 0 || p->time_before != 0 || p->time_after != 0) {
    block.pad_ = PadAmounts{p->freq_left, p->freq_right, p->time_before, p->time_after};
  }
  // The time entry of the padding is 0 because time padding, which may be uneven, is done through
  // pad_.
  auto conv =
      build_conv2d(params.conv, c.in_channels, c.out_channels, p->groups, c.kernel, {0, p->conv_freq_padding},
                   {1, c.freq_stride}, {1, c.freq_dilation}, p->algorithm, name);
  if (!conv) return conv.error();
  block.conv_ = std::move(conv).value();
  if (p->pointwise) {
    auto pointwise = build_conv2d(*params.pointwise, c.out_channels, c.out_channels, 1, {1, 1}, {0, 0},
                                  {1, 1}, {1, 1}, Conv2dAlgorithm::Plain, name);
    if (!pointwise) return pointwise.error();
    block.pointwise_ = std::move(pointwise).value();
  }
  if (c.norm) {
    auto norm = build_batch_norm2d(*params.norm, c.out_channels, name);
    if (!norm) return norm.error();
    block.norm_ = std::move(norm).value();
  }
  if (c.activation == Activation::LeakyReLU) {
    return build_error("%s: LeakyReLU activation is not supported in Conv2dNormAct", name);
  }
  block.activation_ = c.activation;
  return block;
}

Built<SizedConv2dNormAct> Conv2dNormAct::build_for(const Conv2dNormActConfig& c,
                                                   const Conv2dNormActParams& params, FeatureSize input,
                                                   const char* name) {
  // The size is worked out first, so an input too small for the kernel is refused before any layer
  // is built.
  auto size = output_size(c, input, name);
  if (!size) return size.error();
  auto block = build(c, params, name);
  if (!block) return block.error();
  return SizedConv2dNormAct{std::move(block).value(), size.value()};
}

TensorMut Conv2dNormAct::forward(Arenas& arenas, TensorMut input) const {
  TensorMut y;
  if (pad_) {
    {
      // The inner scope ends the padded copy's life before the later layers allocate; the
      // convolution gets only a view of it.
      TensorMut padded = input.pad_copy(*pad_, arenas);
      y = conv_.forward(arenas, padded.as_view_mut());
    }  // the padded temporary goes back here; the input itself is released at the end
  } else {
    // Without padding the input is handed over to the convolution.
    y = conv_.forward(arenas, std::move(input));
  }
  if (pointwise_) y = pointwise_->forward(arenas, std::move(y));
  if (norm_) y = norm_->forward(arenas, std::move(y));
  if (activation_) {
    if (*activation_ == Activation::LeakyReLU)
      common::stop("LeakyReLU activation is not supported in Conv2dNormAct");
    y.apply_activation(*activation_);
  }
  // Matters on the padded path, where the input was only copied from and is still held here.
  input = TensorMut();
  return y;
}

}  // namespace networks
