#pragma once
// One convolution block of the analysis U-Net: conv1 -> norm1 -> LeakyReLU -> conv2 -> norm2 ->
// LeakyReLU, every convolution "same"-padded (kh/2, kw/2), stride 1.

#include <cstddef>

#include "networks/common/records.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/layers/max_pool_2d.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

class Arenas;

class UnetBlock {
 public:
  // A block of `in` -> `out` channels with kernel (kh, kw); refused when a weight does not fit.
  [[nodiscard]] static Built<UnetBlock> create(const UnetBlockParams& p, std::size_t in, std::size_t out,
                                               std::size_t kh, std::size_t kw);
  // [N, C, H, W] taken by value -> [N, out, H', W'] in a HeapArena block.
  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;

 private:
  UnetBlock(BatchNorm2d norm1, BatchNorm2d norm2, Conv2d conv1, Conv2d conv2)
      : norm1_(std::move(norm1)),
        norm2_(std::move(norm2)),
        conv1_(std::move(conv1)),
        conv2_(std::move(conv2)) {}

  BatchNorm2d norm1_;
  BatchNorm2d norm2_;
  Conv2d conv1_;
  Conv2d conv2_;
};

// A block followed by a 2x2 max pooling of stride 2 (floor).
class UnetEncoderStage {
 public:
  explicit UnetEncoderStage(UnetBlock block);

  struct Output {
    TensorMut block;   // the block's output
    TensorMut pooled;  // its pooling
  };
  [[nodiscard]] Output forward(Arenas& arenas, TensorMut input) const;

 private:
  UnetBlock block_;
  MaxPool2d pool_;
};

}  // namespace tarvo
