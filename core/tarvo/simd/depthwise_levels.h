#pragma once
// The per-level members of the depthwise kernels (one translation unit each, see
// depthwise_kernels.inc). The arguments are checked by the dispatcher.

#include <cstddef>

namespace tarvo::conv2d {

struct DepthwiseArgs {
  const float* input;
  std::ptrdiff_t height, width;  // of an input plane
  const float* weight;
  float* output;
  std::ptrdiff_t out_height, out_width;
  std::ptrdiff_t stride_h, stride_w;
  std::ptrdiff_t pad_h, pad_w;
  std::ptrdiff_t planes;      // output planes to write
  std::ptrdiff_t multiplier;  // output channels per input channel
  int kh, kw;                 // (1, 1), (1, 3) or (3, 3)
};

namespace scalar {
void depthwise(const DepthwiseArgs& args) noexcept;
}
namespace sse42 {
void depthwise(const DepthwiseArgs& args) noexcept;
}
namespace avx2 {
void depthwise(const DepthwiseArgs& args) noexcept;
}
namespace avx512 {
void depthwise(const DepthwiseArgs& args) noexcept;
}

}  // namespace tarvo::conv2d
