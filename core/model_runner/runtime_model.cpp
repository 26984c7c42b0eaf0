#include "model_runner/runtime_model.h"

#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "model_runner/enhancement_runner.h"
#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runners/enrollment_runner.h"
#include "model_runner/runners/tse_enhancement_runner.h"
#include "model_runner/runners/vad_runner.h"
#include "model_runner/storage_sizes.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/dfn_vad/dfn_vad.h"
#include "networks/fast_enhancer/fast_enhancer.h"
#include "networks/observability_unet/observability_unet.h"
#include "networks/sondrel_crnn/sondrel_crnn.h"
#include "networks/titanet/titanet.h"
#include "tarvo/arena/arenas.h"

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

// A network built from its record, as a storage holds it, with the frames its window spans.
struct Built {
  NetworkKind arch;
  NetworkBox box;
  std::size_t frames;
};

// The network of the model's record when it builds and its bins agree with the metadata's: a
// window of another geometry would stop the process on the audio thread, so the model is
// refused here instead.
template <typename Net, typename Record>
std::variant<Built, RuntimeModelError> build_network(
    tarvo::Built<std::unique_ptr<Net>> (*create)(const Record&), const Record& record,
    std::size_t record_fft_size, std::size_t bins, NetworkKind arch) {
  if (bin_count(record_fft_size) != bins) return RuntimeModelError::InconsistentRecord;
  auto built = create(record);
  if (!built) return RuntimeModelError::InconsistentRecord;
  std::unique_ptr<Net> network = std::move(built).value();
  const std::size_t frames = network->frames();
  return Built{arch, NetworkBox::hold(std::move(network)), frames};
}

tarvo::Built<std::unique_ptr<networks::DeepFilterNet>> create_dfn(const zelmodel::DeepFilterNetRecord& r) {
  return networks::DeepFilterNet::create(r.config, r.params);
}

std::variant<Built, RuntimeModelError> build_deep_filter_net(const zelmodel::Model& model, std::size_t bins) {
  const zelmodel::DeepFilterNetRecord& record = *model.network().get<zelmodel::DeepFilterNetRecord>();
  return build_network(&create_dfn, record, record.config.fft_size, bins, NetworkKind::DeepFilterNet);
}

// Whether a new runner's network runs within the working memory its model file stores. Memory use
// depends on the shapes alone, never on the values, so one run on silence decides it; meanwhile
// an exhausted arena unwinds out of the run instead of stopping the process
// (tarvo/arena/arena_trial.h). The run happens here, when a handle is made of the model, never on
// the audio path, and its state is cleared afterwards. The runner is given `input_values` zeros:
// one frame, or one whole analysis or enrollment span.
template <typename Runner>
bool fits_working_memory(Runner& runner, std::size_t input_values) {
  tarvo::Arenas& arenas = runner.storage().arenas();
  std::vector<Complex> input(input_values);
  arenas.begin_trial();
  bool fits = true;
  try {
    if constexpr (std::is_base_of_v<EnrollmentModelInterface, Runner>) {
      (void)runner.process(input);  // not noexcept: the enrollment allocates its result
    } else {
      (void)runner.run(std::span<Complex>(input));
    }
  } catch (const tarvo::ArenaExhausted&) {
    fits = false;
  }
  fits = arenas.end_trial() && fits;
  runner.reset();
  return fits;
}

// The runner of a built network over a storage with a complex history of its frames.
template <typename Runner>
Result streaming_runner(const zelmodel::Model& model, const ArenaSizes& sizes, RuntimeKind kind,
                        std::variant<Built, RuntimeModelError> network, std::size_t bins) {
  if (auto* error = std::get_if<RuntimeModelError>(&network)) return *error;
  Built& built = std::get<Built>(network);
  const auto history = complex_history_length(built.frames, bins);
  if (!history) return RuntimeModelError::InconsistentRecord;
  auto storage = ModelStorage::for_arch(sizes, *history, built.arch, std::move(built.box));
  if (!storage) return RuntimeModelError::InconsistentRecord;
  auto runner = std::make_unique<Runner>(model, std::move(*storage), bins, built.frames);
  if (!fits_working_memory(*runner, bins)) return RuntimeModelError::WorkingMemoryTooSmall;
  return RuntimeModel(kind, std::move(runner));
}

// Enhancement and DefaultEnhancement: Passthrough, DeepFilterNet or FastEnhancer.
Result build_enhancement(const zelmodel::Model& model, const ArenaSizes& sizes) {
  const std::size_t bins = bins_of(model.metadata());
  switch (model.network().kind()) {
    case NetworkKind::Passthrough: {
      // No network and no history: the frame passes unchanged.
      auto storage = ModelStorage::for_arch(sizes, 0, NetworkKind::Passthrough, {});
      if (!storage) return RuntimeModelError::InconsistentRecord;
      return RuntimeModel(RuntimeKind::Enhancement,
                          std::make_unique<EnhancementRunner>(model, std::move(*storage), bins, 0));
    }
    case NetworkKind::DeepFilterNet:
      return streaming_runner<EnhancementRunner>(model, sizes, RuntimeKind::Enhancement,
                                                 build_deep_filter_net(model, bins), bins);
    case NetworkKind::FastEnhancer: {
      const zelmodel::FastEnhancerParams& record = *model.network().get<zelmodel::FastEnhancerParams>();
      return streaming_runner<EnhancementRunner>(
          model, sizes, RuntimeKind::Enhancement,
          build_network(&networks::FastEnhancer::create, record, record.fft_size, bins,
                        NetworkKind::FastEnhancer),
          bins);
    }
    default:
      return RuntimeModelError::UnacceptedPair;
  }
}

Result build_tse_enhancement(const zelmodel::Model& model, const ArenaSizes& sizes) {
  if (model.network().kind() != NetworkKind::DeepFilterNet) return RuntimeModelError::UnacceptedPair;
  const std::size_t bins = bins_of(model.metadata());
  return streaming_runner<runners::TseEnhancementRunner>(model, sizes, RuntimeKind::TseEnhancement,
                                                         build_deep_filter_net(model, bins), bins);
}

Result build_vad(const zelmodel::Model& model, const ArenaSizes& sizes) {
  if (model.network().kind() != NetworkKind::DfnVad) return RuntimeModelError::UnacceptedPair;
  const std::size_t bins = bins_of(model.metadata());
  const zelmodel::DfnVadParams& record = *model.network().get<zelmodel::DfnVadParams>();
  return streaming_runner<runners::VadRunner>(
      model, sizes, RuntimeKind::Vad,
      build_network(&networks::DfnVad::create, record, record.fft_size, bins, NetworkKind::DfnVad), bins);
}

// A runner over a storage with a history of `history` values (nullopt: the size overflows) that
// is tried on `input_values` values.
template <typename Runner, typename... Sizes>
Result runner_with_history(const zelmodel::Model& model, const ArenaSizes& sizes, RuntimeKind kind,
                           Built built, std::optional<std::size_t> history, std::size_t input_values,
                           Sizes... runner_sizes) {
  if (!history) return RuntimeModelError::InconsistentRecord;
  auto storage = ModelStorage::for_arch(sizes, *history, built.arch, std::move(built.box));
  if (!storage) return RuntimeModelError::InconsistentRecord;
  auto runner = std::make_unique<Runner>(model, std::move(*storage), runner_sizes...);
  if (!fits_working_memory(*runner, input_values)) return RuntimeModelError::WorkingMemoryTooSmall;
  return RuntimeModel(kind, std::move(runner));
}

// Analysis: SondrelCrnn or ObservabilityUnet over a magnitude buffer of bins x max_frames.
Result build_analysis(const zelmodel::Model& model, const ArenaSizes& sizes) {
  const auto& metadata = *model.metadata().get<zelmodel::ModelMetadata::Analysis>();
  const std::size_t bins = bins_of(model.metadata());
  Built built{NetworkKind::SondrelCrnn, {}, 0};
  switch (model.network().kind()) {
    case NetworkKind::SondrelCrnn: {
      auto network = networks::SondrelCrnn::create(*model.network().get<zelmodel::SondrelCrnnParams>());
      if (!network) return RuntimeModelError::InconsistentRecord;
      // Without a segment hop only runs of at most one segment can be cut.
      if (network.value()->segment_hop() == 0 && metadata.max_frames > network.value()->segment_frames()) {
        return RuntimeModelError::InconsistentRecord;
      }
      built = Built{NetworkKind::SondrelCrnn, NetworkBox::hold(std::move(network).value()), 0};
      break;
    }
    case NetworkKind::ObservabilityUnet: {
      auto network =
          networks::ObservabilityUnet::create(*model.network().get<zelmodel::ObservabilityUnetParams>());
      if (!network) return RuntimeModelError::InconsistentRecord;
      // The analyzer hands over max_frames frames of the metadata's bins.
      if (network.value()->bins() != bins || network.value()->min_frames() > metadata.max_frames) {
        return RuntimeModelError::InconsistentRecord;
      }
      built = Built{NetworkKind::ObservabilityUnet, NetworkBox::hold(std::move(network).value()), 0};
      break;
    }
    default:
      return RuntimeModelError::UnacceptedPair;
  }
  // The analyzer always hands over max_frames frames.
  const auto input = common::checked_mul(bins, metadata.max_frames);
  if (metadata.max_frames == 0 || !input) return RuntimeModelError::InconsistentRecord;
  return runner_with_history<runners::AnalyzerRunner>(model, sizes, RuntimeKind::Analysis, std::move(built),
                                                      input, *input, bins, metadata.max_frames,
                                                      metadata.min_frames);
}

// Enrollment: TitaNet over a spectrum buffer of 2 x frames x bins.
Result build_enrollment(const zelmodel::Model& model, const ArenaSizes& sizes) {
  if (model.network().kind() != NetworkKind::TitaNet) return RuntimeModelError::UnacceptedPair;
  const auto& metadata = *model.metadata().get<zelmodel::ModelMetadata::Enrollment>();
  const std::size_t bins = bins_of(model.metadata());
  auto network = networks::TitaNet::create(*model.network().get<zelmodel::TitaNetParams>());
  if (!network || network.value()->bins() != bins) return RuntimeModelError::InconsistentRecord;
  // An enrollment of all its frames, the most it embeds at once, is the trial.
  const auto input = common::checked_mul(bins, metadata.frames);
  if (metadata.frames == 0 || !input) return RuntimeModelError::InconsistentRecord;
  Built built{NetworkKind::TitaNet, NetworkBox::hold(std::move(network).value()), 0};
  return runner_with_history<runners::EnrollmentRunner>(
      model, sizes, RuntimeKind::Enrollment, std::move(built), complex_history_length(metadata.frames, bins),
      *input, bins, metadata.enrollment_size_b, metadata.frames, metadata.enrollment_size_c);
}

}  // namespace

std::variant<RuntimeModel, RuntimeModelError> RuntimeModel::from_model(
    const zelmodel::Model& model) noexcept {
  return from_model(model, arena_sizes(model));
}

std::variant<RuntimeModel, RuntimeModelError> RuntimeModel::from_model(const zelmodel::Model& model,
                                                                       const ArenaSizes& sizes) noexcept {
  switch (model.metadata().kind()) {
    case MetadataKind::Enhancement:
    case MetadataKind::DefaultEnhancement:
      return build_enhancement(model, sizes);
    case MetadataKind::TseEnhancement:
      return build_tse_enhancement(model, sizes);
    case MetadataKind::Vad:
      return build_vad(model, sizes);
    case MetadataKind::Analysis:
      return build_analysis(model, sizes);
    case MetadataKind::Enrollment:
      return build_enrollment(model, sizes);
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
