#pragma once
// Depthwise convolution kernels for 1x1, 1x3 and 3x3 kernels (the `Depthwise` algorithm of
// Conv2d): each output channel o convolves input plane o / m (m = O / C, the depth multiplier)
// with its own KH x KW taps, straight from the unpadded input (taps that fall into the padding
// contribute nothing). One member per kernel shape and SIMD level, plus a scalar form that gives
// exactly the values of the SSE4.2 member; AVX2 and AVX-512 fuse the multiply-adds of their
// multi-column steps and may differ from it in the last bits. The bias is the caller's business.
//
// Layouts: input [C, H, W], weight [O, KH * KW], output [O, Hout, Wout], all standard layout.
// The first n = min(output.size() / (Hout * Wout), weight.size() / (KH * KW)) output planes are
// written (all O when the weight holds O * KH * KW values).
//
// Stops: C = 0 or (n > 0 and O < C): "attempt to divide by zero"; Hout * Wout = 0: "chunk size
// must be non-zero"; an input plane beyond the input's values: "depthwise input plane out of
// range"; sizes whose index arithmetic would overflow: "depthwise geometry out of range".

#include <cstddef>
#include <span>

#include "tarvo/simd/level.h"

namespace tarvo::conv2d {

enum class DepthwiseKernel { K1x1, K1x3, K3x3 };

struct Chw {
  std::size_t c;
  std::size_t h;
  std::size_t w;
};

struct Hw {
  std::size_t h;
  std::size_t w;
};

// Runs the member of the process-wide SIMD level. `stride` both at least 1; the 1x1 kernel
// takes padding (0, 0).
void depthwise(DepthwiseKernel kernel, std::span<const float> input, Chw input_shape,
               std::span<const float> weight, std::span<float> output, Chw output_shape, Hw stride,
               Hw padding) noexcept;

// The same with the member of a given level (tests and benchmarks; a level the machine has).
void depthwise_at(SimdLevel level, DepthwiseKernel kernel, std::span<const float> input, Chw input_shape,
                  std::span<const float> weight, std::span<float> output, Chw output_shape, Hw stride,
                  Hw padding) noexcept;

}  // namespace tarvo::conv2d
