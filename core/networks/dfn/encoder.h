#pragma once
// The DeepFilterNet-family encoder: band energies [1, 1, T, E] and the low-frequency spectrum
// [1, 2, T, D] become four band feature maps, one spectrum feature map and a recurrent embedding.

#include <cstddef>
#include <utility>

#include "networks/common/conv2d_norm_act.h"
#include "networks/dfn/grouped_linear.h"
#include "networks/dfn/squeezed_gru.h"
#include "tarvo/layers/built.h"

namespace networks::dfn {

struct EncoderConfig {
  std::size_t erb_bands = 0;
  std::size_t df_bins = 0;
  std::size_t conv_channels = 0;
  std::pair<std::size_t, std::size_t> input_kernel{};
  std::pair<std::size_t, std::size_t> conv_kernel{};
  std::size_t linear_groups = 1;
  std::size_t hidden_size = 0;
  std::size_t encoder_layers = 1;
  std::size_t feature_lookahead = 0;
  bool separable = false;
};

// Feature-map sizes of one pass, worked out at construction.
struct EncoderSizes {
  FeatureSize e0, e1, e2, e3, c0, c1;
};

struct EncoderOutputs {
  tarvo::TensorMut e0, e1, e2, e3, embedding, c0;
};

class Encoder {
 public:
  // Builds the encoder's blocks, once, after checking the weights and the geometry for a window
  // of `frames` frames.
  [[nodiscard]] static tarvo::Built<Encoder> build(const EncoderConfig& config, const EncoderParams& params,
                                                   std::size_t frames);

  // Both inputs are consumed; every output is a HeapArena block.
  [[nodiscard]] EncoderOutputs forward(tarvo::Arenas& arenas, tarvo::TensorMut band_features,
                                       tarvo::TensorMut spectrum_features);

  [[nodiscard]] SqueezedGru& embedding_gru() { return embedding_gru_; }
  // The feature-map sizes of one pass over the window it was built for.
  [[nodiscard]] const EncoderSizes& sizes() const { return sizes_; }

 private:
  static std::array<Conv2dNormActConfig, 6> conv_configs(const EncoderConfig& config);

  Conv2dNormAct band_conv0_, band_conv1_, band_conv2_, band_conv3_;
  Conv2dNormAct spectrum_conv0_, spectrum_conv1_;
  GroupedLinear spectrum_projection_;
  SqueezedGru embedding_gru_;
  EncoderSizes sizes_;
};

}  // namespace networks::dfn
