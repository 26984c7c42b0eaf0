#pragma once
// Two-dimensional convolution over channels-first feature maps: one volume
// [C, H, W] or a batch [N, C, H, W].
//
// Three algorithms, fixed when the layer is built:
//   Plain      unfold the volume into a [C*kh*kw, Hout*Wout] column matrix and
//              compute every output channel with one matrix product;
//   Grouped    the same per group of channels;
//   Depthwise  each output channel o reads input channel o / m (m = O / C):
//              1x1, 1x3 and 3x3 kernels run the SIMD depthwise kernels straight
//              from the unpadded input, every other kernel a per-channel
//              unfolding and dot products.
// The result is a HeapArena block, temporaries are StackArena slots released
// before return; the input is taken by value and released by the layer.
//
// Conv2d::create checks the configuration (strides, kernel, groups, weight and
// bias shapes) and refuses a broken one with a reason; output_size then tells a
// network, when it is built, whether an input extent fits the kernel, so that no
// output size is ever computed from a kernel larger than its padded input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "tarvo/arena/arenas.h"
#include "tarvo/gemm/sgemm.h"
#include "tarvo/layers/conv_config.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

enum class Conv2dAlgorithm : std::uint8_t { Plain = 0, Grouped = 1, Depthwise = 2 };

struct Conv2dConfig {
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t groups = 1;
  UsizePair padding{0, 0};
  UsizePair dilation{1, 1};
  UsizePair stride{1, 1};
  UsizePair kernel_size{1, 1};
  Conv2dAlgorithm algorithm = Conv2dAlgorithm::Plain;
  // The (H, W) the network will feed, when it is known: a dilated kernel that
  // does not fit into it, padded, is refused (KernelLargerThanInput).
  std::optional<UsizePair> input_hw;
};

struct Conv2d {
  const Tensor* weight = nullptr;  // [O, (C/groups)*kh*kw], borrowed from the model
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t groups = 1;
  UsizePair padding{0, 0};
  UsizePair dilation{1, 1};
  UsizePair stride{1, 1};
  UsizePair kernel_size{1, 1};
  const Tensor* bias = nullptr;  // O values or absent
  Conv2dAlgorithm algorithm = Conv2dAlgorithm::Plain;
  // Plain: the weight packed for the GEMM routine when the layer is built, so that no forward
  // pass repacks it (shared by the layer's copies; absent: the weight is read in place).
  std::shared_ptr<const gemm::PackedRhs> packed_weight;

  // Checks the configuration against the weight and bias and returns the layer.
  // The tensors must outlive it.
  [[nodiscard]] static Built<Conv2d> create(const Conv2dConfig& config, const Tensor& weight,
                                            const Tensor* bias);

  // (Hout, Wout) for an input of H x W, or nullopt when the dilated kernel does
  // not fit into the padded input (or a size overflows).
  [[nodiscard]] std::optional<UsizePair> output_size(std::size_t h, std::size_t w) const noexcept;

  // [C, H, W] -> [O, Hout, Wout]; [N, C, H, W] -> [N, O, Hout, Wout].
  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;

  // One volume [C, H, W] -> [O, hout, wout], with the output extent given.
  [[nodiscard]] TensorMut forward_single_volume(Arenas& arenas, TensorMut input, std::size_t hout,
                                                std::size_t wout) const;
};

namespace conv2d {

// Column matrix [C*kh*kw, hout*wout] of one volume in a StackArena slot; consumes
// the volume. 1x1 kernels without stride, padding and dilation copy the volume,
// 1x3 kernels without dilation use a dedicated loop, all else im2col_general.
[[nodiscard]] TensorMut im2col(Arenas& arenas, TensorMut volume, std::size_t kh, std::size_t kw,
                               std::size_t stride_h, std::size_t stride_w, std::size_t pad_h,
                               std::size_t pad_w, std::size_t dil_h, std::size_t dil_w, std::size_t hout,
                               std::size_t wout);

[[nodiscard]] TensorMut im2col_general(Arenas& arenas, TensorMut volume, std::size_t kh, std::size_t kw,
                                       std::size_t stride_h, std::size_t stride_w, std::size_t pad_h,
                                       std::size_t pad_w, std::size_t dil_h, std::size_t dil_w,
                                       std::size_t hout, std::size_t wout);

}  // namespace conv2d
}  // namespace tarvo
