#pragma once
// Maximum over a kernel window with stride, padding and dilation, on a volume
// [C, H, W] or a batch [N, C, H, W]. Padded positions never win; a NaN in a
// window wins and stays; a window without any real position gives -inf.
// The output size per axis follows output_size_for_dim, with an optional
// ceiling rule. The input is a borrowed view that its owner keeps.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/conv_config.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct MaxPool2d {
  UsizePair kernel_size{1, 1};
  UsizePair stride{1, 1};
  UsizePair padding{0, 0};
  UsizePair dilation{1, 1};
  bool ceil_mode = false;

  // Refuses a zero stride and parameters whose size arithmetic cannot be done
  // in signed 64-bit integers; given the (H, W) the network will feed, also a
  // kernel so far beyond the padded input that the output size is negative.
  [[nodiscard]] static Built<MaxPool2d> create(UsizePair kernel_size, UsizePair stride, UsizePair padding,
                                               UsizePair dilation, bool ceil_mode,
                                               std::optional<UsizePair> input_hw = std::nullopt);

  // e = input + 2*padding - dilation*(kernel - 1) - 1 with Euclidean division:
  // floor: e / stride + 1; ceiling: q = (e + stride - 1) / stride, plus 1 when
  // q*stride < input + padding. A zero stride stops the process.
  [[nodiscard]] static std::int64_t output_size_for_dim(bool ceil_mode, std::int64_t input,
                                                        std::int64_t kernel, std::int64_t stride,
                                                        std::int64_t padding, std::int64_t dilation);

  // (Hout, Wout) for an H x W input, or nullopt when a size is negative (the
  // kernel does not fit the padded input) or does not fit the arithmetic.
  [[nodiscard]] std::optional<UsizePair> output_size(std::size_t h, std::size_t w) const;

  [[nodiscard]] TensorMut forward(Arenas& arenas, const Tensor& input) const;
};

}  // namespace tarvo
