#pragma once
// What the convolution and pooling layers check when they are built, and the
// output-size arithmetic they share.
//
// A layer's configuration comes from a model file, so every size is computed
// in checked arithmetic: a configuration whose output size would wrap, or whose
// channels the groups do not divide, is refused by the layer's constructor with
// one of these reasons (its `describe` text is the refusal's message) instead of stopping or
// writing half an output later.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/checked.h"
#include "tarvo/layers/built.h"

namespace tarvo {

// (height, width) or (rows, columns) of a two-dimensional layer parameter.
using UsizePair = std::pair<std::size_t, std::size_t>;

enum class ConvConfigError : std::uint8_t {
  ZeroStride,             // a stride of 0
  ZeroKernel,             // a kernel extent of 0
  ZeroGroups,             // grouped layer with groups = 0
  GroupsDoNotDivide,      // in or out channels not a multiple of groups
  DepthMultiplier,        // depthwise layer whose out channels are not m * in channels, m >= 1
  WeightShape,            // weight not the [O, (C/groups) * taps] matrix the layer reads
  BiasShape,              // bias present but not O values
  ParameterShape,         // a normalisation parameter with fewer than num_features values
  KernelLargerThanInput,  // the dilated kernel does not fit into the padded input
  SizeOverflow,           // a size does not fit in the platform's integers
};

[[nodiscard]] constexpr const char* describe(ConvConfigError error) noexcept {
  switch (error) {
    case ConvConfigError::ZeroStride:
      return "stride must be at least 1";
    case ConvConfigError::ZeroKernel:
      return "kernel size must be at least 1";
    case ConvConfigError::ZeroGroups:
      return "groups must be at least 1";
    case ConvConfigError::GroupsDoNotDivide:
      return "channel counts must be multiples of groups";
    case ConvConfigError::DepthMultiplier:
      return "depthwise out channels must be a positive multiple of in channels";
    case ConvConfigError::WeightShape:
      return "weight shape does not match the layer";
    case ConvConfigError::BiasShape:
      return "bias must hold one value per output channel";
    case ConvConfigError::ParameterShape:
      return "parameter holds fewer values than channels";
    case ConvConfigError::KernelLargerThanInput:
      return "kernel larger than the padded input";
    case ConvConfigError::SizeOverflow:
      return "size overflow";
  }
  return "unknown";
}

// Output extent of a convolution along one axis:
//   (size + 2*padding - dilation*(kernel - 1) - 1) / stride + 1
// nullopt when stride or kernel is 0, the dilated kernel does not fit into the
// padded input, or a term overflows.
[[nodiscard]] constexpr std::optional<std::size_t> conv_output_size(std::size_t size, std::size_t kernel,
                                                                    std::size_t stride, std::size_t padding,
                                                                    std::size_t dilation) noexcept {
  if (stride == 0 || kernel == 0) return std::nullopt;
  const auto two_pad = common::checked_mul<std::size_t>(2, padding);
  if (!two_pad) return std::nullopt;
  const auto padded = common::checked_add(size, *two_pad);
  const auto reach = common::checked_mul<std::size_t>(dilation, kernel - 1);  // dilated extent - 1
  if (!padded || !reach || *padded <= *reach) return std::nullopt;
  return (*padded - *reach - 1) / stride + 1;
}

}  // namespace tarvo
