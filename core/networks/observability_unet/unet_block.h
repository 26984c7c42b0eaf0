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

namespace networks {

class UnetBlock {
 public:
  // A block of `in` -> `out` channels with kernel (kh, kw); refused when a weight does not fit.
  [[nodiscard]] static tarvo::Built<UnetBlock> create(const UnetBlockParams& p, std::size_t in,
                                                      std::size_t out, std::size_t kh, std::size_t kw);
  // [N, C, H, W] taken by value -> [N, out, H', W'] in a HeapArena block.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut input) const;

 private:
  UnetBlock(tarvo::BatchNorm2d norm1, tarvo::BatchNorm2d norm2, tarvo::Conv2d conv1, tarvo::Conv2d conv2)
      : norm1_(std::move(norm1)),
        norm2_(std::move(norm2)),
        conv1_(std::move(conv1)),
        conv2_(std::move(conv2)) {}

  tarvo::BatchNorm2d norm1_;
  tarvo::BatchNorm2d norm2_;
  tarvo::Conv2d conv1_;
  tarvo::Conv2d conv2_;
};

// A block followed by a 2x2 max pooling of stride 2 (floor).
class UnetEncoderStage {
 public:
  explicit UnetEncoderStage(UnetBlock block);

  struct Output {
    tarvo::TensorMut block;   // the block's output
    tarvo::TensorMut pooled;  // its pooling
  };
  [[nodiscard]] Output forward(tarvo::Arenas& arenas, tarvo::TensorMut input) const;

 private:
  UnetBlock block_;
  tarvo::MaxPool2d pool_;
};

}  // namespace networks
