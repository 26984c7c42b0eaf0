#pragma once
// Maximum over windows chosen so that the output has a fixed height and width:
// output row i covers input rows floor(i*H/out_h) .. ceil((i+1)*H/out_h), the
// columns likewise; windows overlap when H is not a multiple of out_h.
// The input, a volume [C, H, W] or a batch [N, C, H, W], is taken by value and
// released after the output is written.

#include <cstddef>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/conv_config.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

struct AdaptiveMaxPool2d {
  UsizePair output_size{1, 1};  // (out_h, out_w)

  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const {
    return forward(output_size.first, output_size.second, arenas, std::move(input));
  }
  [[nodiscard]] static TensorMut forward(std::size_t out_h, std::size_t out_w, Arenas& arenas,
                                         TensorMut input);
};

}  // namespace tarvo
