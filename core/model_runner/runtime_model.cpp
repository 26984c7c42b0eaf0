#include "model_runner/runtime_model.h"

#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "model_runner/match.h"
#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/runners/enrollment_runner.h"
#include "model_runner/runners/tse_enhancement_runner.h"
#include "model_runner/runners/vad_runner.h"
#include "model_runner/storage_sizes.h"
#include "networks/common/streaming_network.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/dfn_vad/dfn_vad.h"
#include "networks/fast_enhancer/fast_enhancer.h"
#include "networks/observability_unet/observability_unet.h"
#include "networks/sondrel_crnn/sondrel_crnn.h"
#include "networks/titanet/titanet.h"
#include "tarvo/arena/arenas.h"

namespace model_runner {
namespace {

ArenaSizes arena_sizes(const zelmodel::Model& model) noexcept {
  const auto& m = model.memory_requirements();
  return {m.state_bytes, m.stack_bytes, m.heap_bytes};
}

// A runner, or why the model gets none.
using RunnerResult = common::Result<RuntimeModel, RuntimeModelError>;

RuntimeModelError inconsistent(std::string reason) {
  return RuntimeModelError(RuntimeModelError::InconsistentRecord, std::move(reason));
}

// The network's own refusal, unchanged.
RuntimeModelError refused(tarvo::BuildError error) { return inconsistent(std::move(error.message)); }

// The runner boxed behind the interface of its kind.
template <typename Interface, typename Concrete>
RuntimeModel boxed(std::unique_ptr<Concrete> runner) {
  return RuntimeModel(Runner(std::in_place_type<std::unique_ptr<Interface>>, std::move(runner)));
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

// The runner over a storage of `network` with a history of `history` values (nullopt: the size
// overflows), tried on `input_values` values, behind `Interface`.
template <typename Interface, typename Runner, typename... Sizes>
RunnerResult runner_over(const zelmodel::Model& model, const ArenaSizes& sizes,
                         typename Runner::Storage::Network network, std::optional<std::size_t> history,
                         std::size_t input_values, Sizes... runner_sizes) {
  if (!history) return inconsistent("history length overflows");
  auto storage = Runner::Storage::for_arch(sizes, *history, std::move(network));
  if (!storage) return std::move(storage).error();
  auto runner = std::make_unique<Runner>(model, std::move(storage).value(), runner_sizes...);
  if (!fits_working_memory(*runner, input_values)) {
    return RuntimeModelError(RuntimeModelError::WorkingMemoryTooSmall,
                             "the network does not run within the stored working-memory sizes");
  }
  return boxed<Interface>(std::move(runner));
}

// A streaming network built from its record, when it builds and its bins agree with the
// metadata's: a window of another geometry would stop the process on the audio thread, so the
// model is refused here instead.
template <typename Net, typename Record>
requires networks::StreamingNetwork<Net, Record> common::Result<Owned<Net>, RuntimeModelError>
build_streaming(const Record& record, std::size_t bins) {
  if (bin_count(networks::fft_size_of(record)) != bins) {
    return inconsistent("the network's FFT size gives other bins than the metadata's");
  }
  auto built = Net::create(record);
  if (!built) return refused(std::move(built).error());
  return std::move(built).value();
}

// The runner of a streaming network over a complex history of its window, behind `Interface`.
template <typename Interface, typename Runner, typename Net, typename Record>
RunnerResult streaming_runner(const zelmodel::Model& model, const ArenaSizes& sizes, const Record& record,
                              std::size_t bins) {
  auto network = build_streaming<Net>(record, bins);
  if (!network) return std::move(network).error();
  const std::size_t frames = (*network)->frames();
  return runner_over<Interface, Runner>(model, sizes, std::move(network).value(),
                                        complex_history_length(frames, bins), bins, bins, frames);
}

using AnalysisBuilt = common::Result<runners::AnalysisNetwork, RuntimeModelError>;

AnalysisBuilt build_sondrel_crnn(const zelmodel::SondrelCrnnParams& record,
                                 const zelmodel::ModelMetadata::Analysis& metadata) {
  auto network = networks::SondrelCrnn::create(record);
  if (!network) return refused(std::move(network).error());
  // Without a segment hop only runs of at most one segment can be cut.
  if (network.value()->segment_hop() == 0 && metadata.max_frames > network.value()->segment_frames()) {
    return inconsistent("a CRNN without a segment hop cannot cut max_frames frames");
  }
  return runners::AnalysisNetwork(std::move(network).value());
}

AnalysisBuilt build_observability_unet(const zelmodel::ObservabilityUnetParams& record,
                                       const zelmodel::ModelMetadata::Analysis& metadata, std::size_t bins) {
  auto network = networks::ObservabilityUnet::create(record);
  if (!network) return refused(std::move(network).error());
  // The analyzer hands over max_frames frames of the metadata's bins.
  if (network.value()->bins() != bins) return inconsistent("the U-Net's bins are not the metadata's");
  if (network.value()->min_frames() > metadata.max_frames) {
    return inconsistent("the U-Net needs more frames than max_frames");
  }
  return runners::AnalysisNetwork(std::move(network).value());
}

// Analysis: a SondrelCrnn or an ObservabilityUnet over a magnitude buffer of bins x max_frames.
RunnerResult analysis_runner(const zelmodel::Model& model, const ArenaSizes& sizes,
                             const zelmodel::ModelMetadata::Analysis& metadata, std::size_t bins,
                             AnalysisBuilt network) {
  if (!network) return std::move(network).error();
  // The analyzer always hands over max_frames frames.
  const auto input = common::checked_mul(bins, metadata.max_frames);
  if (metadata.max_frames == 0 || !input) return inconsistent("max_frames is 0 or its magnitudes overflow");
  return runner_over<AnalysisModelInterface, runners::AnalyzerRunner>(
      model, sizes, std::move(network).value(), input, *input, bins, metadata.max_frames,
      metadata.min_frames);
}

// Enrollment: TitaNet over a spectrum buffer of 2 x frames x bins.
RunnerResult enrollment_runner(const zelmodel::Model& model, const ArenaSizes& sizes,
                               const zelmodel::ModelMetadata::Enrollment& metadata,
                               const zelmodel::TitaNetParams& record, std::size_t bins) {
  auto network = networks::TitaNet::create(record);
  if (!network) return refused(std::move(network).error());
  if (network.value()->bins() != bins) return inconsistent("TitaNet's bins are not the metadata's");
  // An enrollment of all its frames, the most it embeds at once, is the trial.
  const auto input = common::checked_mul(bins, metadata.frames);
  if (metadata.frames == 0 || !input) return inconsistent("the enrollment frames are 0 or overflow");
  return runner_over<EnrollmentModelInterface, runners::EnrollmentRunner>(
      model, sizes, std::move(network).value(), complex_history_length(metadata.frames, bins), *input, bins,
      metadata.enrollment_size_b, metadata.frames, metadata.enrollment_size_c);
}

using M = zelmodel::ModelMetadata;
using N = zelmodel::ModelNetwork;
template <typename Record>
using Boxed = std::unique_ptr<Record>;

// Enhancement and DefaultEnhancement accept the same networks.
template <typename Metadata>
concept EnhancementMetadata =
    std::same_as<Metadata, M::Enhancement> || std::same_as<Metadata, M::DefaultEnhancement>;

// Every metadata kind and every network record this table decides on. A kind or a record the
// container gains is in neither list until its pairs are decided, so the visit below does not
// compile without it.
template <typename Metadata>
concept PairedMetadata = EnhancementMetadata<Metadata> || std::same_as<Metadata, M::TseEnhancement> ||
    std::same_as<Metadata, M::Vad> || std::same_as<Metadata, M::Analysis> ||
    std::same_as<Metadata, M::Enrollment>;
template <typename Network>
concept PairedNetwork = std::same_as<Network, N::Passthrough> ||
    std::same_as<Network, Boxed<zelmodel::DeepFilterNetConfigAndParams>> ||
    std::same_as<Network, Boxed<zelmodel::FastEnhancerParams>> ||
    std::same_as<Network, Boxed<zelmodel::DfnVadParams>> ||
    std::same_as<Network, Boxed<zelmodel::SondrelCrnnParams>> ||
    std::same_as<Network, Boxed<zelmodel::ObservabilityUnetParams>> ||
    std::same_as<Network, Boxed<zelmodel::TitaNetParams>>;

std::string unaccepted(zelmodel::MetadataKind metadata, zelmodel::NetworkKind network) {
  return std::string("metadata kind ") + zelmodel::to_string(metadata) + " does not take network kind " +
         zelmodel::to_string(network);
}

// The pairing table, visited with the metadata kind's record and the network's: one call per
// accepted pair; every other pair is refused before anything is built. `bins` is the metadata's
// (481 for DefaultEnhancement).
struct Pairing {
  const zelmodel::Model& model;
  const ArenaSizes& sizes;
  std::size_t bins;

  template <EnhancementMetadata Metadata>
  RunnerResult operator()(const Metadata&, const N::Passthrough&) const {
    // No network and no history: the frame passes unchanged, nothing to try.
    auto storage = runners::EnhancementRunner::Storage::for_arch(sizes, 0, NoNetwork{});
    if (!storage) return std::move(storage).error();
    return boxed<EnhancementModelInterface>(
        std::make_unique<runners::EnhancementRunner>(model, std::move(storage).value(), bins, 0));
  }
  template <EnhancementMetadata Metadata>
  RunnerResult operator()(const Metadata&,
                          const Boxed<zelmodel::DeepFilterNetConfigAndParams>& record) const {
    return streaming_runner<EnhancementModelInterface, runners::EnhancementRunner, networks::DeepFilterNet>(
        model, sizes, *record, bins);
  }
  template <EnhancementMetadata Metadata>
  RunnerResult operator()(const Metadata&, const Boxed<zelmodel::FastEnhancerParams>& record) const {
    return streaming_runner<EnhancementModelInterface, runners::EnhancementRunner, networks::FastEnhancer>(
        model, sizes, *record, bins);
  }
  RunnerResult operator()(const M::TseEnhancement&,
                          const Boxed<zelmodel::DeepFilterNetConfigAndParams>& record) const {
    return streaming_runner<TseEnhancementModelInterface, runners::TseEnhancementRunner,
                            networks::DeepFilterNet>(model, sizes, *record, bins);
  }
  RunnerResult operator()(const M::Vad&, const Boxed<zelmodel::DfnVadParams>& record) const {
    return streaming_runner<VadModelInterface, runners::VadRunner, networks::DfnVad>(model, sizes, *record,
                                                                                     bins);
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
  // Every other pair of the kinds above.
  template <PairedMetadata Metadata, PairedNetwork Network>
  RunnerResult operator()(const Metadata&, const Network&) const {
    return RuntimeModelError(RuntimeModelError::UnacceptedPair,
                             unaccepted(model.metadata().kind(), model.network().kind()));
  }
};

}  // namespace

common::Result<RuntimeModel, RuntimeModelError> RuntimeModel::from_model(
    const zelmodel::Model& model) noexcept {
  return from_model(model, arena_sizes(model));
}

common::Result<RuntimeModel, RuntimeModelError> RuntimeModel::from_model(const zelmodel::Model& model,
                                                                         const ArenaSizes& sizes) noexcept {
  const std::size_t bins = bin_count(model.metadata().stft_config().fft_size);
  return match_pairs(Pairing{model, sizes, bins}, model.metadata().value(), model.network().value());
}

std::size_t held_back_hops(const zelmodel::ModelNetwork& network) noexcept {
  // Every record answers, so that a network kind the container gains is decided here too.
  return match(
      network.value(), [](const N::Passthrough&) -> std::size_t { return 0; },
      [](const zelmodel::DeepFilterNetConfigAndParams& r) { return networks::held_back_hops(r); },
      [](const zelmodel::FastEnhancerParams& r) { return networks::held_back_hops(r); },
      [](const zelmodel::DfnVadParams& r) { return networks::held_back_hops(r); },
      // The analysis and enrollment networks give no audio.
      [](const zelmodel::SondrelCrnnParams&) -> std::size_t { return 0; },
      [](const zelmodel::ObservabilityUnetParams&) -> std::size_t { return 0; },
      [](const zelmodel::TitaNetParams&) -> std::size_t { return 0; });
}

}  // namespace model_runner
