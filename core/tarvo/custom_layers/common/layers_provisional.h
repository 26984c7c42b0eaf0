#pragma once
// Stand-ins for the engine layers until they land: naive forms with the interfaces the blocks
// use. Not for production.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "tarvo/tensor/ops/activations.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {

class Arenas;


enum class Conv2dAlgorithm : std::uint8_t { Plain = 0, Grouped = 1, Depthwise = 2 };

struct Conv2d {
  Tensor weight;
  std::size_t in_channels = 0, out_channels = 0, groups = 1;
  std::pair<std::size_t, std::size_t> padding{}, dilation{1, 1}, stride{1, 1}, kernel_size{1, 1};
  std::optional<Tensor> bias;
  Conv2dAlgorithm algorithm = Conv2dAlgorithm::Plain;
  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;
};

struct BatchNorm2d {
  Tensor weight, bias, running_mean, running_var;
  std::size_t num_features = 0;
  float eps = 1e-5f;
  [[nodiscard]] TensorMut forward(Arenas& arenas, TensorMut input) const;
};

}  // namespace tarvo
