#pragma once
// Squeeze-and-excitation channel gate of a Jasper block: per channel the mean over time goes
// through C -> C/8 (ReLU) -> C (sigmoid), and the channel is scaled by the result.

#include <cstddef>

#include "networks/common/records.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/linear.h"
#include "tarvo/tensor/tensor.h"

namespace networks {

class SqueezeExcite {
 public:
  // se_conv1 as a linear layer [C, hidden], se_conv2 [hidden, C]; refused when they do not fit.
  [[nodiscard]] static tarvo::Built<SqueezeExcite> create(const Conv1dParams& se_conv1,
                                                          const Conv1dParams& se_conv2, std::size_t channels,
                                                          std::size_t hidden);
  // x [N, C, T] taken by value -> [N, C, T] in a HeapArena block.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut x) const;

 private:
  SqueezeExcite(tarvo::Linear a, tarvo::Linear b, std::size_t channels)
      : se_conv1_(std::move(a)), se_conv2_(std::move(b)), channels_(channels) {}

  tarvo::Linear se_conv1_;
  tarvo::Linear se_conv2_;
  std::size_t channels_;
};

}  // namespace networks
