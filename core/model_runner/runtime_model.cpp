#include "model_runner/runtime_model.h"

#include <utility>

#include "model_runner/enhancement_runner.h"
#include "model_runner/storage_sizes.h"

namespace model_runner {
namespace {

using MetadataKind = zelmodel::MetadataKind;
using NetworkKind = zelmodel::NetworkKind;

// DefaultEnhancement has no STFT record; its fixed FFT of 960 gives 481 bins.
constexpr std::size_t kDefaultEnhancementBins = 481;

std::size_t bins_of(const zelmodel::ModelMetadata& metadata) noexcept {
  if (metadata.kind() == zelmodel::MetadataKind::DefaultEnhancement) return kDefaultEnhancementBins;
  return bin_count(metadata.stft_config().fft_size);
}

ArenaSizes arena_sizes(const zelmodel::Model& model) noexcept {
  const auto& m = model.memory_requirements();
  return {m.state_bytes, m.stack_bytes, m.heap_bytes};
}

using Result = std::variant<RuntimeModel, RuntimeModelError>;

// Enhancement and DefaultEnhancement: Passthrough, DeepFilterNet or FastEnhancer.
Result build_enhancement(const zelmodel::Model& model, const ArenaSizes& sizes) {
  const std::size_t bins = bins_of(model.metadata());
  switch (model.network().kind()) {
    case NetworkKind::Passthrough: {
      // No network and no history: the frame passes unchanged.
      auto storage = ModelStorage::for_arch(sizes, 0, ModelArch::Passthrough, {});
      if (!storage) return RuntimeModelError::InconsistentRecord;
      return RuntimeModel(RuntimeKind::Enhancement,
                          std::make_unique<EnhancementRunner>(model, std::move(*storage), bins, 0));
    }
    case NetworkKind::DeepFilterNet:
    case NetworkKind::FastEnhancer:
      // Built here once the networks exist: the network from its record (frame count from the
      // record), then ModelStorage::for_arch with complex_history_length(frames, bins).
      return RuntimeModelError::NetworkNotBuilt;
    default:
      return RuntimeModelError::UnacceptedPair;
  }
}

// The other kinds accept exactly the listed networks, none of which is built yet.
Result single_network(const zelmodel::Model& model, std::initializer_list<NetworkKind> accepted) {
  for (const NetworkKind kind : accepted) {
    if (model.network().kind() == kind) return RuntimeModelError::NetworkNotBuilt;
  }
  return RuntimeModelError::UnacceptedPair;
}

}  // namespace

std::variant<RuntimeModel, RuntimeModelError> RuntimeModel::from_model(
    const zelmodel::Model& model) noexcept {
  return from_model(model, arena_sizes(model));
}

std::variant<RuntimeModel, RuntimeModelError> RuntimeModel::from_model(
    const zelmodel::Model& model, const ArenaSizes& sizes) noexcept {
  switch (model.metadata().kind()) {
    case MetadataKind::Enhancement:
    case MetadataKind::DefaultEnhancement:
      return build_enhancement(model, sizes);
    case MetadataKind::TseEnhancement:
      return single_network(model, {NetworkKind::DeepFilterNet});
    case MetadataKind::Vad:
      return single_network(model, {NetworkKind::DfnVad});
    case MetadataKind::Analysis:
      return single_network(model, {NetworkKind::SondrelCrnn, NetworkKind::ObservabilityUnet});
    case MetadataKind::Enrollment:
      return single_network(model, {NetworkKind::TitaNet});
  }
  return RuntimeModelError::UnacceptedPair;
}

EnhancementModelInterface* RuntimeModel::enhancement() const noexcept {
  return dynamic_cast<EnhancementModelInterface*>(runner_.get());
}

TseEnhancementModelInterface* RuntimeModel::tse_enhancement() const noexcept {
  return dynamic_cast<TseEnhancementModelInterface*>(runner_.get());
}

VadModelInterface* RuntimeModel::vad() const noexcept {
  return dynamic_cast<VadModelInterface*>(runner_.get());
}

AnalysisModelInterface* RuntimeModel::analysis() const noexcept {
  return dynamic_cast<AnalysisModelInterface*>(runner_.get());
}

EnrollmentModelInterface* RuntimeModel::enrollment() const noexcept {
  return dynamic_cast<EnrollmentModelInterface*>(runner_.get());
}

}  // namespace model_runner
