/*
 * Runs a spectrum frame through the network held in storage and writes the result back over the
 * caller's frame. The constructor settles which network that is, as a typed pointer in a variant,
 * and run and reset both dispatch on that variant. The network's input comes from the history in
 * storage, which run advances before each forward pass, so results depend on the frames seen since
 * the last reset.
 */
#include "model_runner/enhancement_runner.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/stop.h"
#include "model_runner/runners/frame_io.h"
#include "model_runner/spectrum_history.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/fast_enhancer/fast_enhancer.h"

namespace model_runner {

// The pointers returned are borrowed from the storage, which keeps ownership. When both typed
// lookups give null, the result is Unusable rather than a null pointer in the variant, so run and
// reset can dereference without a check.
EnhancementRunner::Network EnhancementRunner::resolve(const ModelStorage& storage) noexcept {
  using zelmodel::NetworkKind;
  if (storage.arch() == NetworkKind::Passthrough) return NoNetwork{};
  if (auto* n = storage.network_as<networks::DeepFilterNet>(NetworkKind::DeepFilterNet)) return n;
  if (auto* n = storage.network_as<networks::FastEnhancer>(NetworkKind::FastEnhancer)) return n;
  return Unusable{};
}

// Members initialise in declaration order, so storage_ is already filled when resolve reads it.
// Moving network_ above storage_ in the class would resolve from an unconstructed object.
EnhancementRunner::EnhancementRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                                     std::size_t frames) noexcept
    : model_(model),
      storage_(std::move(storage)),
      bins_(bins),
      frames_(frames),
      network_(resolve(storage_)) {}

std::string_view EnhancementRunner::id() const noexcept { return model_.id(); }

const zelmodel::ModelMetadata& EnhancementRunner::metadata() const noexcept { return model_.metadata(); }

std::optional<float> EnhancementRunner::run(std::span<Complex> spectrum) {
  // The one decision of a hop: the network resolved when the runner was built.
  return std::visit(
      [&](auto network) -> std::optional<float> {
        using N = decltype(network);
        if constexpr (std::is_same_v<N, NoNetwork>) {
          // No network: the frame and the history stay untouched.
          return std::nullopt;
        } else if constexpr (std::is_same_v<N, networks::DeepFilterNet*>) {
          // The shift has to come before forward, which is given only the history view and never
          // sees spectrum itself.
          shift_history(storage_.history(), bins_, frames_, spectrum);
          const networks::DeepFilterNetOutput out =
              network->forward(storage_.arenas(), runners::history_view(storage_.history(), bins_, frames_));
          runners::write_enhanced_frame(spectrum, out.frame);
          // A network without probabilities still enhances the frame, so nullopt here does not
          // mean that the frame was left alone.
          if (!out.probabilities) return std::nullopt;
          return runners::first_probability(*out.probabilities);
        } else if constexpr (std::is_same_v<N, networks::FastEnhancer*>) {
          shift_history(storage_.history(), bins_, frames_, spectrum);
          const tarvo::TensorMut out =
              network->forward(storage_.arenas(), runners::history_view(storage_.history(), bins_, frames_));
          runners::write_enhanced_frame(spectrum, out);
          return std::nullopt;
        } else {
          shift_history(storage_.history(), bins_, frames_, spectrum);
          common::stop(
              "internal error: entered unreachable code: EnhancementRunner new was created with "
              "either a Dfn or FastEnhancer model");
        }
      },
      network_);
}

void EnhancementRunner::reset() noexcept {
  // Network state and history are cleared together, since either one left over would carry old
  // frames into the next run.
  std::fill(storage_.history().begin(), storage_.history().end(), 0.0f);
  std::visit(
      [](auto network) {
        using N = decltype(network);
        if constexpr (std::is_same_v<N, networks::DeepFilterNet*> ||
                      std::is_same_v<N, networks::FastEnhancer*>) {
          network->reset();
        } else if constexpr (std::is_same_v<N, Unusable>) {
          common::stop(
              "internal error: entered unreachable code: EnhancementRunner new was created with "
              "valid enhancement model");
        }
      },
      network_);
}

}  // namespace model_runner
