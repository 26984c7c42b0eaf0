/*
 * Enhances one frame in place with a DeepFilterNet that also receives the stored speaker
 * embedding, when there is one. `set_voiceprint` validates and copies the embedding, and later
 * `run` calls read it. Nothing here synchronises the two, so they must not overlap.
 */
#include "model_runner/runners/tse_enhancement_runner.h"

#include <algorithm>
#include <utility>

#include "model_runner/runners/frame_io.h"

namespace model_runner::runners {

std::optional<float> TseEnhancementRunner::run(std::span<Complex> spectrum) {
  tarvo::TensorMut window = push_frame(storage_.history(), bins_, frames_, spectrum);
  // Without a stored voiceprint the network runs without speaker conditioning.
  std::optional<tarvo::TensorMut> voiceprint;
  // The network is handed a fresh view each hop, so the stored tensor stays with the runner for
  // the next one.
  if (voiceprint_) voiceprint = voiceprint_->as_view_mut();
  const networks::DeepFilterNetOutput out =
      storage_.network()->forward(storage_.arenas(), std::move(window), std::move(voiceprint));
  write_enhanced_frame(spectrum, out.frame);
  if (!out.probabilities) return std::nullopt;
  return first_probability(*out.probabilities);
}

void TseEnhancementRunner::reset() noexcept {
  const auto history = storage_.history();
  std::fill(history.begin(), history.end(), 0.0f);
  storage_.network()->reset();
}

VoiceprintUpdate TseEnhancementRunner::set_voiceprint(Voiceprint voiceprint) {
  const auto* tse = model_.metadata().get<zelmodel::ModelMetadata::TseEnhancement>();
  // A null pointer means that the metadata is of another kind, so there is no voiceprint id to
  // compare with.
  if (tse == nullptr) return {VoiceprintUpdate::Kind::Rejected};
  // The id is checked before anything about the network or the tensor.
  if (tse->voiceprint_id != voiceprint.id) {
    return {VoiceprintUpdate::Kind::IdMismatch, tse->voiceprint_id, voiceprint.id};
  }
  const zelmodel::DeepFilterNetConfigAndParams* record =
      model_.network().get<zelmodel::DeepFilterNetConfigAndParams>();
  // Without a DeepFilterNet record that has speaker fusion there is no embedding size to check the
  // tensor against.
  if (record == nullptr || !record->config.speaker_fusion) {
    return {VoiceprintUpdate::Kind::Rejected};
  }
  const std::size_t embedding = record->config.speaker_fusion->embedding_size;
  const tarvo::Tensor& tensor = voiceprint.tensor;
  if (tensor.rank() != 2 || tensor.dim(0) != 1 || tensor.dim(1) != embedding) {
    return {VoiceprintUpdate::Kind::Rejected};
  }
  // The copy is filled before it replaces the old voiceprint, and the runner does not depend on
  // the caller's tensor after this call.
  tarvo::TensorMut copy = tarvo::TensorMut::boxed({1, embedding});
  copy.copy_from_tensor(tensor);
  voiceprint_ = std::move(copy);
  return {VoiceprintUpdate::Kind::Stored};
}

std::optional<std::span<const float>> TseEnhancementRunner::voiceprint() const noexcept {
  if (!voiceprint_) return std::nullopt;
  // The span points into the stored tensor, so it must not be used after another voiceprint has
  // been stored.
  return std::span<const float>(voiceprint_->data(), voiceprint_->numel());
}

}  // namespace model_runner::runners
