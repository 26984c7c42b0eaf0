#pragma once
// A runner's own memory: its network, spectrum history and working-memory arenas. Not the
// C layer's loaded model (zel::DecodedModel).

#include <cstddef>
#include <memory>
#include <span>

#include "common/aligned.h"
#include "common/result.h"
#include "model_runner/network_box.h"
#include "model_runner/runtime_model_error.h"
#include "zelmodel/network.h"

namespace tarvo {
class Arenas;
}

namespace model_runner {

// The three byte counts of a network's working memory, as the model file stores them.
struct ArenaSizes {
  std::size_t state_bytes = 0;
  std::size_t stack_bytes = 0;
  std::size_t heap_bytes = 0;
};

class ModelStorage {
 public:
  // Builds the zeroed arenas (one 64-byte-aligned block of align64(state) + align64(stack) +
  // heap bytes, at least one) and a zeroed 64-byte-aligned history of max(history_length, 1)
  // floats, and takes ownership of the network. Refuses with InconsistentRecord when a size
  // overflows, when both together exceed kMaxWorkingMemoryBytes or when they cannot be allocated:
  // the sizes come from the model file, so the model is then refused, never under-allocated and
  // never the reason the process stops.
  [[nodiscard]] static common::Result<ModelStorage, RuntimeModelError> for_arch(const ArenaSizes& sizes,
                                                                                std::size_t history_length,
                                                                                zelmodel::NetworkKind arch,
                                                                                NetworkBox network);

  ModelStorage(ModelStorage&&) noexcept;
  ModelStorage& operator=(ModelStorage&&) = delete;
  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;
  ~ModelStorage();

  // The kind of the network held (Passthrough: none).
  [[nodiscard]] zelmodel::NetworkKind arch() const noexcept { return arch_; }
  [[nodiscard]] const NetworkBox& network() const noexcept { return network_; }
  // The held network when the storage holds `kind` as a Net, else null. Runners resolve their
  // network with it once, when they are built.
  template <typename Net>
  [[nodiscard]] Net* network_as(zelmodel::NetworkKind kind) const noexcept {
    return arch_ == kind ? network_.get<Net>() : nullptr;
  }
  [[nodiscard]] std::span<float> history() noexcept { return history_span_; }
  [[nodiscard]] std::span<const float> history() const noexcept { return history_span_; }
  [[nodiscard]] tarvo::Arenas& arenas() noexcept { return *arenas_; }
  [[nodiscard]] const tarvo::Arenas& arenas() const noexcept { return *arenas_; }

 private:
  ModelStorage(zelmodel::NetworkKind arch, NetworkBox network, common::AlignedBlock history,
               std::size_t history_length, std::unique_ptr<tarvo::Arenas> arenas) noexcept;

  // Released in reverse order of declaration: the network first (its tensors may still give
  // memory back to the arenas), then the arenas with their block, then the history.
  common::AlignedBlock history_;
  std::span<float> history_span_;
  std::unique_ptr<tarvo::Arenas> arenas_;
  zelmodel::NetworkKind arch_;
  NetworkBox network_;
};

}  // namespace model_runner
