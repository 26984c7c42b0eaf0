#pragma once
// TitaNet: a speaker embedding of 192 values from the spectrum frames of a span of speech.
//
//   power [B, T] -> mel filterbank [80, T] -> ln -> per-band normalisation over time
//   -> five Jasper blocks [1, 80, T] -> [1, 1024, T] x4 -> [1, 3072, T]
//   -> attentive statistics pooling [1, 6144, 1] -> batch norm -> conv 6144 -> 192: [1, 192, 1]
//
//   auto built = TitaNet::create(record);  // a BuildError names what the record gets wrong
//   auto net = std::move(built).value();
//   TensorMut f = net->compute_features(arenas, spectrum, bins, frames);  // [1, 80, T]
//   TensorMut e = net->forward(arenas, std::move(f));                  // [1, 192, 1]
//
// The architecture is fixed here; the model file supplies the weights and the filterbank
// [1, 80, bins]. The network keeps no state: two runs on one input give one result.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "networks/common/records.h"
#include "networks/titanet/attentive_pool_layer.h"
#include "networks/titanet/jasper_block.h"
#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/tensor/tensor.h"
#include "zelmodel/network.h"

namespace networks {

// The five blocks, run in order.
class ConvAsrEncoder {
 public:
  static constexpr std::size_t kBlocks = 5;
  ConvAsrEncoder() = default;
  // x [N, 80, T] taken by value -> [N, 3072, T].
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut x) const;

 private:
  friend class TitaNet;
  std::array<std::optional<JasperBlock>, kBlocks> blocks_{};
  std::size_t in_features_ = 80;
  std::size_t num_blocks_ = kBlocks;
  std::size_t out_channels_ = 3072;
};

class TitaNet {
 public:
  // The network kind of the model file this network is built from.
  static constexpr zelmodel::NetworkKind kKind = zelmodel::NetworkKind::TitaNet;

  static constexpr std::size_t kMelBands = 80;
  static constexpr std::size_t kChannels = 1024;
  static constexpr std::size_t kOutChannels = 3072;
  static constexpr std::size_t kAttentionChannels = 128;
  static constexpr std::size_t kPooledChannels = 2 * kOutChannels;
  static constexpr std::size_t kEmbeddingSize = 192;
  static constexpr std::array<JasperBlockConfig, ConvAsrEncoder::kBlocks> kBlockConfigs = {{
      {kMelBands, kChannels, 1, 3, 1, 8, false},
      {kChannels, kChannels, 3, 7, 1, 8, true},
      {kChannels, kChannels, 3, 11, 1, 8, true},
      {kChannels, kChannels, 3, 15, 1, 8, true},
      {kChannels, kOutChannels, 1, 1, 1, 8, false},
  }};

  // A BuildError with the reason: a block or repeat absent ("Params should exist"), a
  // residual branch absent on blocks 1 to 3 ("JasperBlock residual params should exist"), a
  // filterbank that is not [1, 80, bins], any weight that does not fit the fixed widths.
  [[nodiscard]] static tarvo::Built<std::unique_ptr<TitaNet>> create(const TitaNetParams& params);

  // The spectrum buffer (bins*T real parts, then bins*T imaginary parts, row b holding the T
  // frames of bin b) -> features [1, 80, T] in a HeapArena block. `bins` must be bins().
  [[nodiscard]] tarvo::TensorMut compute_features(tarvo::Arenas& arenas, std::span<const float> spectrum,
                                                  std::size_t bins, std::size_t frames) const;

  // Features [1, 80, T] (T >= 1) taken by value -> the embedding [1, 192, 1].
  [[nodiscard]] tarvo::TensorMut forward(tarvo::Arenas& arenas, tarvo::TensorMut features) const;

  // The spectrum bins the filterbank reads.
  [[nodiscard]] std::size_t bins() const { return bins_; }

 private:
  TitaNet(AttentivePoolLayer pool, tarvo::BatchNorm1d pooled_norm, tarvo::Conv1d output_conv)
      : pool_(std::move(pool)), pooled_norm_(std::move(pooled_norm)), output_conv_(std::move(output_conv)) {}

  tarvo::Tensor mel_filterbank_;  // borrowed [M, B] slice of the model's [1, M, B]
  ConvAsrEncoder encoder_;
  AttentivePoolLayer pool_;
  tarvo::BatchNorm1d pooled_norm_;
  tarvo::Conv1d output_conv_;
  std::size_t bins_ = 0;
};

}  // namespace networks
