#pragma once
// DeepFilterNet: given a window of recent spectrum frames, the enhanced spectrum of one target
// frame. Band gains from an ERB-domain mask apply to every bin; the lowest bins are in addition
// rebuilt by a multi-frame complex filter whose coefficients the network predicts. Optional: a
// speech head (probability per frame) and FiLM conditioning on a speaker embedding.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "networks/common/conv2d_norm_act.h"
#include "networks/common/conv2d_norm_act_pixelshuffle.h"
#include "networks/dfn/encoder.h"
#include "networks/dfn/erb_features.h"
#include "networks/dfn/grouped_linear.h"
#include "networks/dfn/squeezed_gru.h"
#include "networks/dfn/vad_decoder.h"
#include "tarvo/layers/built.h"
#include "zelmodel/network.h"

namespace networks {

struct ErbDecoder {
  SqueezedGru gru;
  Conv2dNormAct pathway_conv0, pathway_conv1, pathway_conv2, pathway_conv3;
  Conv2dNormAct middle_conv;
  Conv2dNormAct mask_conv;
};

struct DfDecoder {
  Conv2dNormAct pathway_conv;
  SqueezedGru gru;
  GroupedLinear output_layer;
  std::size_t df_bins = 0;
  std::size_t channels = 0;  // 2 * df_order
  tarvo::Activation activation = tarvo::Activation::Tanh;
};

struct FilmFusion {
  std::optional<tarvo::Linear> first;
  std::optional<tarvo::Linear> second;
  std::size_t feature_size = 0;
};

struct DeepFilterNetOutput {
  tarvo::TensorMut frame;                         // [1, 2, F, 1], HeapArena
  std::optional<tarvo::TensorMut> probabilities;  // speech probability of each encoder frame
};

class DeepFilterNet {
 public:
  // The network kind of the model file this network is built from.
  static constexpr zelmodel::NetworkKind kKind = zelmodel::NetworkKind::DeepFilterNet;

  // Validates the record completely and refuses an inconsistent one with the first defect.
  [[nodiscard]] static tarvo::Built<std::unique_ptr<DeepFilterNet>> create(const DeepFilterNetConfig& config,
                                                                           const DeepFilterNetParams& params);
  // The same from the model file's record (its settings and its weights).
  [[nodiscard]] static tarvo::Built<std::unique_ptr<DeepFilterNet>> create(
      const zelmodel::DeepFilterNetConfigAndParams& record) {
    return create(record.config, record.params);
  }

  // Window [1, 2, F, df_order], oldest frame first. A given voiceprint [1, embedding_size] is
  // consumed (and read only when the network has speaker conditioning).
  [[nodiscard]] DeepFilterNetOutput forward(tarvo::Arenas& arenas, tarvo::TensorMut window,
                                            std::optional<tarvo::TensorMut> voiceprint = std::nullopt);

  // Zeroes the three GRU states in place (those that exist).
  void reset();

  [[nodiscard]] std::size_t frames() const { return frames_; }
  [[nodiscard]] std::size_t target_frame() const { return target_frame_; }
  [[nodiscard]] bool has_speech_head() const { return vad_decoder_.has_value(); }
  [[nodiscard]] bool has_film() const { return film_.has_value(); }

 private:
  DeepFilterNet() = default;
  [[nodiscard]] tarvo::TensorMut film(tarvo::Arenas& arenas, tarvo::TensorMut embedding,
                                      tarvo::TensorMut voiceprint) const;

  dfn::Encoder encoder_;
  ErbDecoder erb_decoder_;
  std::array<Conv2dNormActPixelShuffle, 2> upsample_blocks_;
  DfDecoder df_decoder_;
  std::optional<VadDecoder> vad_decoder_;
  ErbFeatures erb_features_;
  tarvo::Tensor erb_inverse_;
  std::optional<FilmFusion> film_;
  std::size_t df_bins_ = 0;
  std::size_t window_start_ = 0;
  std::size_t window_end_ = 0;
  std::size_t target_frame_ = 0;
  std::size_t frames_ = 0;
  std::size_t bins_ = 0;
  std::size_t erb_bands_ = 0;
  float input_scale_ = 1.0f;
};

}  // namespace networks
