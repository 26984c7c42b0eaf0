#pragma once
// Turns one spectrum frame into an enhanced frame in place, for models whose network is
// DeepFilterNet, FastEnhancer or none (Passthrough).

#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "model_runner/model_interface.h"
#include "model_runner/owned_network.h"
#include "model_runner/runners/runner_base.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/fast_enhancer/fast_enhancer.h"

namespace model_runner::runners {

// The networks an enhancement runner drives. An alternative added here needs its branch in
// `run` and `reset` (enhancement_runner.cpp), or the build fails.
using EnhancementNetwork =
    std::variant<NoNetwork, Owned<networks::DeepFilterNet>, Owned<networks::FastEnhancer>>;

class EnhancementRunner final : public RunnerBase<EnhancementModelInterface, EnhancementNetwork> {
 public:
  // `bins` is fft_size / 2 + 1 and `frames` the network's window (0 for Passthrough).
  EnhancementRunner(const zelmodel::Model& model, Storage storage, std::size_t bins,
                    std::size_t frames) noexcept
      : RunnerBase(model, std::move(storage), bins), frames_(frames) {}

  std::optional<float> process(std::span<Complex> spectrum) noexcept override { return run(spectrum); }
  // The same, except that an exhaustion of arenas in trial mode unwinds out of it.
  std::optional<float> run(std::span<Complex> spectrum);
  void reset() noexcept override;

  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }

 private:
  std::size_t frames_;
};

}  // namespace model_runner::runners
