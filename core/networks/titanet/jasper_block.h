#pragma once
// One Jasper block of TitaNet's encoder:
//   ReLU(SE(repeats) + BN(conv1x1(input)))   with a residual branch,
//   ReLU(SE(repeats))                         without,
// where a repeat is depthwise conv (kernel K, "same" padding) -> pointwise conv -> batch norm,
// with a ReLU before every repeat but the first. Every block keeps the time length.

#include <array>
#include <cstddef>
#include <optional>

#include "networks/common/records.h"
#include "networks/titanet/squeeze_excite.h"
#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/tensor/tensor.h"

namespace networks {

// The fixed configuration of one block.
struct JasperBlockConfig {
  std::size_t in_channels;
  std::size_t out_channels;
  std::size_t num_repeats;
  std::size_t kernel_size;
  std::size_t dilation;
  std::size_t se_reduction;
  bool residual;
};

struct JasperConvBlock {
  tarvo::BatchNorm1d norm;
  tarvo::Conv1d depthwise;
  tarvo::Conv1d pointwise;
};

struct JasperResidual {
  tarvo::BatchNorm1d norm;
  tarvo::Conv1d conv;
};

class JasperBlock {
 public:
  static constexpr std::size_t kMaxRepeats = 3;

  // Refused with the reason: a repeat below num_repeats absent ("Params should exist"), the
  // residual branch absent where the configuration needs it ("JasperBlock residual params should
  // exist"), a weight that does not fit the configuration.
  [[nodiscard]] static tarvo::Built<JasperBlock> create(const JasperBlockConfig& config,
                                                        const JasperBlockParams& p);

  // x [N, C_in, T] taken by value -> [N, C_out, T] in a HeapArena block.
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut x) const;

 private:
  JasperBlock(std::size_t num_repeats, SqueezeExcite se) : num_repeats_(num_repeats), se_(std::move(se)) {}

  std::size_t num_repeats_;
  SqueezeExcite se_;
  std::array<std::optional<JasperConvBlock>, kMaxRepeats> repeats_{};
  std::optional<JasperResidual> residual_;
};

}  // namespace networks
