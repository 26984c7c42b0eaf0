/*
 * Builds the runner for a loaded model in steps, several of which can end in nullopt. build_runner
 * turns the network record into a network, checks that its architecture fits the metadata kind,
 * works out the history length and creates a ModelStorage from the sizes, that length and the
 * network. The metadata kind then picks the runner class, which takes over the storage.
 * stored_sizes reads the arena sizes recorded in the model, in the form build_runner accepts.
 */
#include "arena_peaks/runner_factory.h"

#include <utility>

#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/runners/enrollment_runner.h"
#include "model_runner/runners/tse_enhancement_runner.h"
#include "model_runner/runners/vad_runner.h"
#include "common/checked.h"
#include "model_runner/storage_sizes.h"

namespace arena_peaks {
namespace {

using model_runner::ArenaSizes;
using model_runner::ModelArch;
using model_runner::ModelStorage;
using model_runner::NetworkBox;
using zelmodel::MetadataKind;
using zelmodel::NetworkKind;

// The network of a model as its runner holds it, with the number of frames its history keeps.
struct Network {
  ModelArch arch;
  // build_runner moves this into the storage, so it must not be used after that.
  NetworkBox box;
  std::size_t frames = 0;
};

// Passthrough gives a default box and zero frames; any other kind gives nullopt, which
// build_runner returns as its own.
std::optional<Network> make_network(const zelmodel::ModelNetwork& network) {
  switch (network.kind()) {
    case NetworkKind::Passthrough:
      return Network{ModelArch::Passthrough, NetworkBox{}, 0};
    default:
      return std::nullopt;
  }
}

bool pairs(MetadataKind metadata, ModelArch arch) {
  switch (metadata) {
    case MetadataKind::Enhancement:
    case MetadataKind::DefaultEnhancement:
      return arch == ModelArch::Passthrough || arch == ModelArch::DeepFilterNet ||
             arch == ModelArch::FastEnhancer;
    case MetadataKind::TseEnhancement:
      return arch == ModelArch::DeepFilterNet;
    case MetadataKind::Vad:
      return arch == ModelArch::DfnVad;
    case MetadataKind::Analysis:
      return arch == ModelArch::SondrelCrnn || arch == ModelArch::ObservabilityUnet;
    case MetadataKind::Enrollment:
      return arch == ModelArch::TitaNet;
  }
  // The switch has no default, so compilers can warn about an unhandled kind. A value outside the
  // listed kinds ends here and is refused.
  return false;
}

}  // namespace

model_runner::ArenaSizes stored_sizes(const zelmodel::Model& model) noexcept {
  const auto& m = model.memory_requirements();
  // The order is state, stack, heap. All three are byte counts, so a swap would compile unnoticed.
  return {m.state_bytes, m.stack_bytes, m.heap_bytes};
}

std::optional<AnyRunner> build_runner(const zelmodel::Model& model, const ArenaSizes& sizes) {
  const zelmodel::ModelMetadata& metadata = model.metadata();
  std::optional<Network> network = make_network(model.network());
  // The presence test must come first, since the second operand dereferences network.
  if (!network || !pairs(metadata.kind(), network->arch)) return std::nullopt;
  const std::size_t bins = model_runner::bin_count(metadata.stft_config().fft_size);
  const ModelArch arch = network->arch;

  // History length of the kind's runner, in f32.
  std::optional<std::size_t> history;
  std::size_t frames = network->frames;
  const auto* analysis = metadata.get<zelmodel::ModelMetadata::Analysis>();
  const auto* enrollment = metadata.get<zelmodel::ModelMetadata::Enrollment>();
  if (analysis != nullptr) {
    // Sized for the longest analysis, so shorter ones fit too: 257 bins and 100 frames give 25700.
    history = common::checked_mul(bins, analysis->max_frames);
  } else if (enrollment != nullptr) {
    // The metadata's frame count replaces the network's, both for the history length and for the
    // runner built below.
    frames = enrollment->frames;
    history = model_runner::complex_history_length(frames, bins);
  } else if (arch == ModelArch::Passthrough) {
    // Zero is a valid length, not a failure: the check below asks whether history holds a value,
    // not whether it is nonzero.
    history = 0;
  } else {
    history = model_runner::complex_history_length(frames, bins);
  }
  if (!history) return std::nullopt;

  std::optional<ModelStorage> storage =
      ModelStorage::for_arch(sizes, *history, arch, std::move(network->box));
  if (!storage) return std::nullopt;

  namespace r = model_runner::runners;
  AnyRunner out;
  switch (metadata.kind()) {
    case MetadataKind::Enhancement:
    case MetadataKind::DefaultEnhancement: {
      auto runner = std::make_unique<r::EnhancementRunner>(model, std::move(*storage), bins, frames);
      // Read before the move below, which leaves runner null. The pointer stays valid when out is
      // returned, because moving a unique_ptr does not move the object it owns, but it dies with
      // the runner.
      out.storage = &runner->storage();
      out.enhancement = std::move(runner);
      break;
    }
    case MetadataKind::TseEnhancement: {
      auto runner = std::make_unique<r::TseEnhancementRunner>(model, std::move(*storage), bins, frames);
      out.storage = &runner->storage();
      out.tse = std::move(runner);
      break;
    }
    case MetadataKind::Vad: {
      auto runner = std::make_unique<r::VadRunner>(model, std::move(*storage), bins, frames);
      out.storage = &runner->storage();
      out.vad = std::move(runner);
      break;
    }
    case MetadataKind::Analysis: {
      // Dereferencing analysis relies on metadata.get returning non-null for the kind that
      // metadata.kind() reports; the enrollment case relies on the same. The maximum goes before
      // the minimum.
      auto runner = std::make_unique<r::AnalyzerRunner>(model, std::move(*storage), bins,
                                                        analysis->max_frames, analysis->min_frames);
      out.storage = &runner->storage();
      out.analysis = std::move(runner);
      break;
    }
    case MetadataKind::Enrollment: {
      auto runner = std::make_unique<r::EnrollmentRunner>(model, std::move(*storage), bins,
                                                          enrollment->enrollment_size_b, frames,
                                                          enrollment->enrollment_size_c);
      out.storage = &runner->storage();
      out.enrollment = std::move(runner);
      break;
    }
  }
  // pairs has refused kinds outside the cases, so one case has run and set its pointer.
  return out;
}

}  // namespace arena_peaks
