#pragma once
// Turns one spectrum frame into an enhanced frame in place, for models whose network is
// DeepFilterNet, FastEnhancer or none (Passthrough).

#include <cstddef>
#include <variant>

#include "model_runner/model_interface.h"
#include "model_runner/model_storage.h"

namespace networks {
class DeepFilterNet;
class FastEnhancer;
}  // namespace networks

namespace model_runner {

class EnhancementRunner final : public EnhancementModelInterface {
 public:
  // `model` must outlive the runner (the runner views its weights); `bins` is
  // fft_size / 2 + 1 and `frames` the network's window (0 for Passthrough). The network the
  // storage holds is resolved here, once; a storage holding none of the three kinds is kept and
  // stops the process at the first call.
  EnhancementRunner(const zelmodel::Model& model, ModelStorage storage, std::size_t bins,
                    std::size_t frames) noexcept;

  [[nodiscard]] std::string_view id() const noexcept override;
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept override;
  std::optional<float> process(std::span<Complex> spectrum) noexcept override { return run(spectrum); }
  // The same, except that an exhaustion of arenas in trial mode unwinds out of it.
  std::optional<float> run(std::span<Complex> spectrum);
  void reset() noexcept override;

  [[nodiscard]] std::size_t bins() const noexcept { return bins_; }
  [[nodiscard]] std::size_t frames() const noexcept { return frames_; }
  [[nodiscard]] const ModelStorage& storage() const noexcept { return storage_; }
  [[nodiscard]] ModelStorage& storage() noexcept { return storage_; }

 private:
  // The network the storage holds, resolved once when the runner is built.
  struct NoNetwork {};  // Passthrough: the frame passes unchanged
  struct Unusable {};   // a storage of none of the three kinds: every call stops
  using Network = std::variant<NoNetwork, networks::DeepFilterNet*, networks::FastEnhancer*, Unusable>;
  [[nodiscard]] static Network resolve(const ModelStorage& storage) noexcept;

  const zelmodel::Model& model_;
  ModelStorage storage_;
  std::size_t bins_;
  std::size_t frames_;
  Network network_;
};

}  // namespace model_runner
