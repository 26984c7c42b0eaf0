#include "model_runner/runtime_model.h"

#include <concepts>
#include <memory>
#include <optional>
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

using NetworkKind = zelmodel::NetworkKind;

ArenaSizes arena_sizes(const zelmodel::Model& model) noexcept {
  const auto& m = model.memory_requirements();
  return {m.state_bytes, m.stack_bytes, m.heap_bytes};
}

// A runner, or why the model gets none.
using RunnerResult = common::Result<RuntimeModel, RuntimeModelError>;

// The runner boxed behind the interface of its kind.
template <typename Interface, typename Concrete>
RuntimeModel boxed(std::unique_ptr<Concrete> runner) {
  return RuntimeModel(Runner(std::in_place_type<std::unique_ptr<Interface>>, std::move(runner)));
}

// A network built from its record, as a storage holds it, with the frames its window spans.
struct BuiltNetwork {
  NetworkKind arch;
  NetworkBox box;
  std::size_t frames;
};
using NetworkResult = common::Result<BuiltNetwork, RuntimeModelError>;

// The network of the model's record when it builds and its bins agree with the metadata's: a
// window of another geometry would stop the process on the audio thread, so the model is
// refused here instead.
template <typename Net, typename Record>
NetworkResult build_network(tarvo::Built<std::unique_ptr<Net>> (*create)(const Record&), const Record& record,
                            std::size_t record_fft_size, std::size_t bins, NetworkKind arch) {
  if (bin_count(record_fft_size) != bins) return RuntimeModelError::InconsistentRecord;
  auto built = create(record);
  if (!built) return RuntimeModelError::InconsistentRecord;
  std::unique_ptr<Net> network = std::move(built).value();
  const std::size_t frames = network->frames();
  return BuiltNetwork{arch, NetworkBox::hold(std::move(network)), frames};
}

tarvo::Built<std::unique_ptr<networks::DeepFilterNet>> create_dfn(const zelmodel::DeepFilterNetRecord& r) {
  return networks::DeepFilterNet::create(r.config, r.params);
}

NetworkResult build_deep_filter_net(const zelmodel::DeepFilterNetRecord& record, std::size_t bins) {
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

// The runner of a built network over a storage with a complex history of its frames, behind
// `Interface`.
template <typename Runner, typename Interface>
RunnerResult streaming_runner(const zelmodel::Model& model, const ArenaSizes& sizes, NetworkResult network,
                              std::size_t bins) {
  if (!network) return network.error();
  BuiltNetwork& built = *network;
  const auto history = complex_history_length(built.frames, bins);
  if (!history) return RuntimeModelError::InconsistentRecord;
  auto storage = ModelStorage::for_arch(sizes, *history, built.arch, std::move(built.box));
  if (!storage) return storage.error();
  auto runner = std::make_unique<Runner>(model, std::move(*storage), bins, built.frames);
  if (!fits_working_memory(*runner, bins)) return RuntimeModelError::WorkingMemoryTooSmall;
  return boxed<Interface>(std::move(runner));
}

// No network and no history: the frame passes unchanged.
RunnerResult passthrough_runner(const zelmodel::Model& model, const ArenaSizes& sizes, std::size_t bins) {
  auto storage = ModelStorage::for_arch(sizes, 0, NetworkKind::Passthrough, {});
  if (!storage) return storage.error();
  return boxed<EnhancementModelInterface>(
      std::make_unique<EnhancementRunner>(model, std::move(*storage), bins, 0));
}

// A runner over a storage with a history of `history` values (nullopt: the size overflows) that
// is tried on `input_values` values, behind `Interface`.
template <typename Runner, typename Interface, typename... Sizes>
RunnerResult runner_with_history(const zelmodel::Model& model, const ArenaSizes& sizes, BuiltNetwork built,
                                 std::optional<std::size_t> history, std::size_t input_values,
                                 Sizes... runner_sizes) {
  if (!history) return RuntimeModelError::InconsistentRecord;
  auto storage = ModelStorage::for_arch(sizes, *history, built.arch, std::move(built.box));
  if (!storage) return storage.error();
  auto runner = std::make_unique<Runner>(model, std::move(*storage), runner_sizes...);
  if (!fits_working_memory(*runner, input_values)) return RuntimeModelError::WorkingMemoryTooSmall;
  return boxed<Interface>(std::move(runner));
}

NetworkResult build_sondrel_crnn(const zelmodel::SondrelCrnnParams& record,
                                 const zelmodel::ModelMetadata::Analysis& metadata) {
  auto network = networks::SondrelCrnn::create(record);
  if (!network) return RuntimeModelError::InconsistentRecord;
  // Without a segment hop only runs of at most one segment can be cut.
  if (network.value()->segment_hop() == 0 && metadata.max_frames > network.value()->segment_frames()) {
    return RuntimeModelError::InconsistentRecord;
  }
  return BuiltNetwork{NetworkKind::SondrelCrnn, NetworkBox::hold(std::move(network).value()), 0};
}

NetworkResult build_observability_unet(const zelmodel::ObservabilityUnetParams& record,
                                       const zelmodel::ModelMetadata::Analysis& metadata, std::size_t bins) {
  auto network = networks::ObservabilityUnet::create(record);
  if (!network) return RuntimeModelError::InconsistentRecord;
  // The analyzer hands over max_frames frames of the metadata's bins.
  if (network.value()->bins() != bins || network.value()->min_frames() > metadata.max_frames) {
    return RuntimeModelError::InconsistentRecord;
  }
  return BuiltNetwork{NetworkKind::ObservabilityUnet, NetworkBox::hold(std::move(network).value()), 0};
}

// Analysis: a SondrelCrnn or an ObservabilityUnet over a magnitude buffer of bins x max_frames.
RunnerResult analysis_runner(const zelmodel::Model& model, const ArenaSizes& sizes,
                             const zelmodel::ModelMetadata::Analysis& metadata, std::size_t bins,
                             NetworkResult network) {
  if (!network) return network.error();
  // The analyzer always hands over max_frames frames.
  const auto input = common::checked_mul(bins, metadata.max_frames);
  if (metadata.max_frames == 0 || !input) return RuntimeModelError::InconsistentRecord;
  return runner_with_history<runners::AnalyzerRunner, AnalysisModelInterface>(
      model, sizes, std::move(*network), input, *input, bins, metadata.max_frames, metadata.min_frames);
}

// Enrollment: TitaNet over a spectrum buffer of 2 x frames x bins.
RunnerResult enrollment_runner(const zelmodel::Model& model, const ArenaSizes& sizes,
                               const zelmodel::ModelMetadata::Enrollment& metadata,
                               const zelmodel::TitaNetParams& record, std::size_t bins) {
  auto network = networks::TitaNet::create(record);
  if (!network || network.value()->bins() != bins) return RuntimeModelError::InconsistentRecord;
  // An enrollment of all its frames, the most it embeds at once, is the trial.
  const auto input = common::checked_mul(bins, metadata.frames);
  if (metadata.frames == 0 || !input) return RuntimeModelError::InconsistentRecord;
  BuiltNetwork built{NetworkKind::TitaNet, NetworkBox::hold(std::move(network).value()), 0};
  return runner_with_history<runners::EnrollmentRunner, EnrollmentModelInterface>(
      model, sizes, std::move(built), complex_history_length(metadata.frames, bins), *input, bins,
      metadata.enrollment_size_b, metadata.frames, metadata.enrollment_size_c);
}

using M = zelmodel::ModelMetadata;
template <typename Record>
using Boxed = std::unique_ptr<Record>;

// Enhancement and DefaultEnhancement accept the same networks.
template <typename Metadata>
concept EnhancementMetadata =
    std::same_as<Metadata, M::Enhancement> || std::same_as<Metadata, M::DefaultEnhancement>;

// The pairing table, visited with the metadata kind's record and the network's: one call per
// accepted pair; every other pair is refused before anything is built. `bins` is the metadata's
// (481 for DefaultEnhancement).
struct Pairing {
  const zelmodel::Model& model;
  const ArenaSizes& sizes;
  std::size_t bins;

  template <EnhancementMetadata Metadata>
  RunnerResult operator()(const Metadata&, const zelmodel::ModelNetwork::Passthrough&) const {
    return passthrough_runner(model, sizes, bins);
  }
  template <EnhancementMetadata Metadata>
  RunnerResult operator()(const Metadata&, const Boxed<zelmodel::DeepFilterNetRecord>& record) const {
    return streaming_runner<EnhancementRunner, EnhancementModelInterface>(
        model, sizes, build_deep_filter_net(*record, bins), bins);
  }
  template <EnhancementMetadata Metadata>
  RunnerResult operator()(const Metadata&, const Boxed<zelmodel::FastEnhancerParams>& record) const {
    return streaming_runner<EnhancementRunner, EnhancementModelInterface>(
        model, sizes,
        build_network(&networks::FastEnhancer::create, *record, record->fft_size, bins,
                      NetworkKind::FastEnhancer),
        bins);
  }
  RunnerResult operator()(const M::TseEnhancement&,
                          const Boxed<zelmodel::DeepFilterNetRecord>& record) const {
    return streaming_runner<runners::TseEnhancementRunner, TseEnhancementModelInterface>(
        model, sizes, build_deep_filter_net(*record, bins), bins);
  }
  RunnerResult operator()(const M::Vad&, const Boxed<zelmodel::DfnVadParams>& record) const {
    return streaming_runner<runners::VadRunner, VadModelInterface>(
        model, sizes,
        build_network(&networks::DfnVad::create, *record, record->fft_size, bins, NetworkKind::DfnVad), bins);
  }
  RunnerResult operator()(const M::Analysis& metadata,
                          const Boxed<zelmodel::SondrelCrnnParams>& record) const {
    return analysis_runner(model, sizes, metadata, bins, build_sondrel_crnn(*record, metadata));
  }
  RunnerResult operator()(const M::Analysis& metadata,
                          const Boxed<zelmodel::ObservabilityUnetParams>& record) const {
    return analysis_runner(model, sizes, metadata, bins, build_observability_unet(*record, metadata, bins));
  }
  RunnerResult operator()(const M::Enrollment& metadata, const Boxed<zelmodel::TitaNetParams>& record) const {
    return enrollment_runner(model, sizes, metadata, *record, bins);
  }
  RunnerResult operator()(const auto&, const auto&) const { return RuntimeModelError::UnacceptedPair; }
};

}  // namespace

common::Result<RuntimeModel, RuntimeModelError> RuntimeModel::from_model(
    const zelmodel::Model& model) noexcept {
  return from_model(model, arena_sizes(model));
}

common::Result<RuntimeModel, RuntimeModelError> RuntimeModel::from_model(const zelmodel::Model& model,
                                                                         const ArenaSizes& sizes) noexcept {
  const std::size_t bins = bin_count(model.metadata().stft_config().fft_size);
  return std::visit(Pairing{model, sizes, bins}, model.metadata().value(), model.network().value());
}

}  // namespace model_runner
