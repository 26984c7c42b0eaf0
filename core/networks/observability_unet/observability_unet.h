#pragma once
// The U-Net analysis network: the encoder half of a U-Net over a magnitude spectrogram
// [1, 1, T, F] (time as height, frequency as width), a projection of the remaining frequency
// axis to one value, and two attention pooling heads over the resulting [1, T', c_L] sequence.
//
//   auto built = ObservabilityUnet::create(record);  // a BuildError names what the record gets wrong
//   auto net = std::move(built).value();
//   auto [head1, head2] = net->forward(arenas, spectrogram);  // [1, head1_outputs], [1, head2_outputs]
//
// Stage i maps c_(i-1) channels to c_i (stage 0 from 1 channel), c_0 = K, c_(i+1) = min(8K, 2 c_i);
// each stage halves time and frequency. The network keeps no state between calls.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "networks/attention_pool/attention_pool.h"
#include "networks/common/records.h"
#include "networks/observability_unet/unet_block.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/linear.h"
#include "tarvo/tensor/tensor.h"
#include "zelmodel/network.h"

namespace networks {

class ObservabilityUnet {
 public:
  // The network kind of the model file this network is built from.
  static constexpr zelmodel::NetworkKind kKind = zelmodel::NetworkKind::ObservabilityUnet;

  static constexpr std::size_t kMaxStages = 3;

  // A BuildError with the reason when the record cannot be run: more than three stages, a
  // missing stage ("Expected encoder stage params"), a weight that does not fit its widths, a
  // kernel whose width changes the frequency width, fewer bins than the stages halve.
  [[nodiscard]] static tarvo::Built<std::unique_ptr<ObservabilityUnet>> create(
      const ObservabilityUnetParams& record);

  // The spectrogram [1, 1, T, F] (a borrowed view; T >= min_frames()). Returns the two heads'
  // results, [1, head1_outputs] and [1, head2_outputs], HeapArena blocks.
  [[nodiscard]] std::pair<tarvo::TensorMut, tarvo::TensorMut> forward(tarvo::Arenas& arenas,
                                                                      tarvo::TensorMut spectrogram) const;

  // The fewest frames the stages can halve without reaching zero (2^num_stages for an odd
  // kernel height; an even one adds a frame per convolution).
  [[nodiscard]] std::size_t min_frames() const { return min_frames_; }
  [[nodiscard]] std::size_t num_stages() const { return num_stages_; }
  [[nodiscard]] std::size_t bins() const { return bins_; }

 private:
  ObservabilityUnet(AttentionPool head1, AttentionPool head2, tarvo::Linear projection, UnetBlock bottleneck)
      : head1_(std::move(head1)),
        head2_(std::move(head2)),
        projection_(std::move(projection)),
        bottleneck_(std::move(bottleneck)) {}

  AttentionPool head1_;
  AttentionPool head2_;
  tarvo::Linear projection_;
  std::size_t num_stages_ = 0;
  std::array<std::optional<UnetEncoderStage>, kMaxStages> stages_{};
  UnetBlock bottleneck_;
  std::size_t bins_ = 0;
  std::size_t min_frames_ = 1;
};

}  // namespace networks
