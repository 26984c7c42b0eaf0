#pragma once
// The convolutional-recurrent analysis network.
//
// The spectrogram [1, 1, T, F] is cut into N overlapping segments of S frames, H frames apart
// (N = 1 when T <= S, else ceil((T - S) / H) + 1; the last segment is zero-padded). A stack of
// six convolutions with three adaptive max poolings turns each segment, seen as [1, 1, F, S]
// (frequency as height), into E = conv_channels * pool3 height values; a GRU runs over the N
// embeddings and two attention pooling heads reduce its outputs.
//
//   auto built = SondrelCrnn::create(record);  // a BuildError names what the record gets wrong
//   auto net = std::move(built).value();
//   auto [head1, head2] = net->forward(arenas, spectrogram);  // [1, head1_outputs], [1, head2_outputs]
//
// The GRU state lives in the StateArena from the first run on and is zeroed at the start of
// every run, so a result depends only on the spectrogram it was given.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "networks/attention_pool/attention_pool.h"
#include "networks/common/records.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/built.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/layers/gru.h"
#include "tarvo/tensor/tensor.h"
#include "zelmodel/network.h"

namespace networks {

// Segments of S frames every H frames over T frames: 1 when T <= S, else ceil((T - S) / H) + 1.
// H = 0 with T > S stops the process with "attempt to divide by zero".
[[nodiscard]] std::size_t segment_count(std::size_t frames, std::size_t segment_frames,
                                        std::size_t segment_hop);

class SondrelCrnn {
 public:
  // The network kind of the model file this network is built from.
  static constexpr zelmodel::NetworkKind kKind = zelmodel::NetworkKind::SondrelCrnn;

  // A BuildError with the reason when the record cannot be run: a weight that does not fit its
  // widths, an even kernel (it changes the widths the embedding is read from), a zero size or
  // count, GRU records the configuration lacks.
  [[nodiscard]] static tarvo::Built<std::unique_ptr<SondrelCrnn>> create(const SondrelCrnnParams& record);

  // The spectrogram [1, 1, T, F] (a borrowed view); F >= 1. Returns the two heads' results.
  [[nodiscard]] std::pair<tarvo::TensorMut, tarvo::TensorMut> forward(tarvo::Arenas& arenas,
                                                                      tarvo::Tensor spectrogram);

  // Writes 0 over the GRU state when it exists.
  void reset();

  [[nodiscard]] std::size_t segment_frames() const { return segment_frames_; }
  [[nodiscard]] std::size_t segment_hop() const { return segment_hop_; }
  [[nodiscard]] std::size_t embedding_size() const { return embedding_size_; }

 private:
  struct Encoder {
    std::array<std::optional<tarvo::Conv2d>, 6> conv;  // all present after create
    std::array<std::optional<tarvo::BatchNorm2d>, 6> norm;
  };
  SondrelCrnn(tarvo::Gru gru, Encoder encoder, AttentionPool head1, AttentionPool head2)
      : gru_(std::move(gru)),
        encoder_(std::move(encoder)),
        head1_(std::move(head1)),
        head2_(std::move(head2)) {}

  // One segment [1, 1, F, S] -> [1, conv_channels, pool3 height, 1].
  [[nodiscard]] tarvo::TensorMut encode(tarvo::Arenas& arenas, tarvo::TensorMut segment) const;

  std::optional<tarvo::TensorMut> gru_state_;
  tarvo::Gru gru_;
  tarvo::UsizePair pool1_size_{};
  tarvo::UsizePair pool2_size_{};
  tarvo::UsizePair pool3_size_{};
  Encoder encoder_;
  AttentionPool head1_;
  AttentionPool head2_;
  std::size_t segment_frames_ = 0;
  std::size_t segment_hop_ = 0;
  std::size_t embedding_size_ = 0;
};

}  // namespace networks
