#pragma once
// One-dimensional convolution over sequences of feature vectors laid out
// channels first: one sequence [C, T] or a batch [N, C, T].
//
//   Plain    unfold the sequence into a [C*K, Lout] column matrix and compute
//            every output channel with one matrix product;
//   Grouped  the same per group of channels (a depthwise layer is groups = C = O).
//
// Lout = (T + 2p - d(K - 1) - 1) / s + 1. The result is a HeapArena block,
// temporaries are StackArena slots released before return; the input is taken
// by value and released by the layer. Conv1d::create refuses a configuration
// that the layer cannot run (zero stride or kernel, groups that do not divide
// the channels, a weight or bias of the wrong size); output_size tells the
// network, when it is built, whether a sequence length fits the kernel.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/conv_config.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

// Any stored value other than 0 means Grouped; constructors write 2.
enum class Conv1dAlgorithm : std::uint8_t { Plain = 0, Grouped = 2 };

struct Conv1dConfig {
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t groups = 1;
  std::size_t padding = 0;
  std::size_t dilation = 1;
  std::size_t stride = 1;
  std::size_t kernel_size = 1;
  Conv1dAlgorithm algorithm = Conv1dAlgorithm::Plain;
  // The sequence length T the network will feed, when it is known: a dilated
  // kernel that does not fit into it, padded, is refused (KernelLargerThanInput).
  std::optional<std::size_t> input_length;
};

struct Conv1d {
  const Tensor* weight = nullptr;  // [O, (C/groups)*K], any strides, borrowed from the model
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t groups = 1;
  std::size_t padding = 0;
  std::size_t dilation = 1;
  std::size_t stride = 1;
  std::size_t kernel_size = 1;
  const Tensor* bias = nullptr;  // O values or absent
  Conv1dAlgorithm algorithm = Conv1dAlgorithm::Plain;

  // Checks the configuration against the weight and bias. The tensors must outlive the layer.
  [[nodiscard]] static Built<Conv1d> create(const Conv1dConfig& config, const Tensor& weight,
                                            const Tensor* bias);

  // Lout for a sequence of length t, or nullopt when the dilated kernel does
  // not fit into the padded sequence (or a size overflows).
  [[nodiscard]] std::optional<std::size_t> output_size(std::size_t t) const noexcept;

  // [C, T] -> [O, Lout]; [N, C, T] -> [N, O, Lout].
  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;

  // One sequence [C, T] -> [O, lout], with the output length given.
  [[nodiscard]] TensorMut forward_single_sequence(Arenas& arenas, TensorMut sequence, std::size_t lout) const;
};

namespace conv1d {

// Column matrix [C*K, lout] of one sequence [C, T] (read at c*T + t) in a
// StackArena slot: row c*K + k, column j holds input (c, j*s + k*d - p), or 0
// where that position falls into the padding. Consumes the sequence.
[[nodiscard]] TensorMut im2col(Arenas& arenas, TensorMut sequence, std::size_t kernel, std::size_t stride,
                               std::size_t padding, std::size_t dilation, std::size_t lout);

}  // namespace conv1d
}  // namespace tarvo
