#pragma once
// The Depthwise algorithm's call into the SIMD depthwise kernels (1x1, 1x3 and
// 3x3), from a [C, H, W] volume into the [O, Hout, Wout] output.

#include "tarvo/layers/conv2d/config.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo::conv2d {

void run_depthwise_kernel(std::size_t kh, std::size_t kw, const Tensor& input, const Tensor& weight,
                          TensorMut& output, UsizePair stride, UsizePair padding);

}  // namespace tarvo::conv2d
