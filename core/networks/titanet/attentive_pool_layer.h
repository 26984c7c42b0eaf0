#pragma once
// Attentive statistics pooling: [N, C, T] -> [N, 2C, 1], per channel an attention-weighted mean
// and standard deviation over time (the C means first, then the C deviations).
//
// The attention input joins the sequence with its plain mean and population deviation repeated
// over time ([N, 3C, T]); conv1 (k 1) -> ReLU -> batch norm -> tanh -> conv2 (k 1) gives one
// score per channel and step, turned into weights by a softmax over time:
//   mu = sum_t x a,  sigma = sqrt(max(sum_t (a (x - mu)) (x - mu), eps))
// with every sum in time order from 0 and a variance that is not a number floored to eps.

#include <cstddef>

#include "networks/common/records.h"
#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/tensor/tensor.h"

namespace networks {

class AttentivePoolLayer {
 public:
  static constexpr float kVarianceFloor = 1e-10f;

  // `channels` C and `attention_channels` A: conv1 [A, 3C], norm A channels (eps 1e-5),
  // conv2 [C, A]. refused when a weight does not fit.
  [[nodiscard]] static tarvo::Built<AttentivePoolLayer> create(std::size_t channels,
                                                               std::size_t attention_channels,
                                                               const Conv1dParams& conv1,
                                                               const BatchNorm1dParams& norm,
                                                               const Conv1dParams& conv2);

  // x [N, C, T] taken by value (standard layout) -> [N, 2C, 1] in a HeapArena block.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::Tensor x) const;

  [[nodiscard]] std::size_t channels() const { return channels_; }

 private:
  AttentivePoolLayer(tarvo::Conv1d conv1, tarvo::BatchNorm1d norm, tarvo::Conv1d conv2)
      : attention_conv1_(std::move(conv1)),
        attention_norm_(std::move(norm)),
        attention_conv2_(std::move(conv2)) {}

  std::size_t channels_ = 0;
  tarvo::Conv1d attention_conv1_;
  tarvo::BatchNorm1d attention_norm_;
  tarvo::Conv1d attention_conv2_;
  float eps_ = kVarianceFloor;
};

}  // namespace networks
