#pragma once
// A runner's own memory: its network, spectrum history and working-memory arenas. Not the
// C layer's loaded model (zel::DecodedModel).

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "common/aligned.h"
#include "common/result.h"
#include "model_runner/owned_network.h"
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

// The arenas and the history of a storage: what every storage holds whatever its network.
class WorkingMemory {
 public:
  // Builds the zeroed arenas (one 64-byte-aligned block of align64(state) + align64(stack) +
  // heap bytes, at least one) and a zeroed 64-byte-aligned history of max(history_length, 1)
  // floats. Refuses with InconsistentRecord when a size overflows, when both together exceed
  // kMaxWorkingMemoryBytes or when they cannot be allocated: the sizes come from the model file,
  // so the model is then refused, never under-allocated and never the reason the process stops.
  [[nodiscard]] static common::Result<WorkingMemory, RuntimeModelError> allocate(const ArenaSizes& sizes,
                                                                                 std::size_t history_length);

  WorkingMemory(WorkingMemory&&) noexcept;
  WorkingMemory& operator=(WorkingMemory&&) = delete;
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;
  ~WorkingMemory();

  [[nodiscard]] std::span<float> history() noexcept { return history_span_; }
  [[nodiscard]] std::span<const float> history() const noexcept { return history_span_; }
  [[nodiscard]] tarvo::Arenas& arenas() noexcept { return *arenas_; }
  [[nodiscard]] const tarvo::Arenas& arenas() const noexcept { return *arenas_; }

 private:
  WorkingMemory(common::AlignedBlock history, std::size_t history_length,
                std::unique_ptr<tarvo::Arenas> arenas) noexcept;

  // Released in reverse order of declaration: the arenas with their block, then the history.
  common::AlignedBlock history_;
  std::span<float> history_span_;
  std::unique_ptr<tarvo::Arenas> arenas_;
};

// `Network` is what the runner accepts, typed: Owned<Net>, or a std::variant of NoNetwork and
// Owned networks (owned_network.h). Its alternative is the storage's tag.
template <typename Held>
class ModelStorage {
 public:
  using Network = Held;

  // The working memory (WorkingMemory::allocate) with the network, which the storage owns from
  // here on; a refused storage releases the network it was given.
  [[nodiscard]] static common::Result<ModelStorage, RuntimeModelError> for_arch(const ArenaSizes& sizes,
                                                                                std::size_t history_length,
                                                                                Network network) {
    auto memory = WorkingMemory::allocate(sizes, history_length);
    if (!memory) return std::move(memory).error();
    return ModelStorage(std::move(memory).value(), std::move(network));
  }

  ModelStorage(ModelStorage&&) noexcept = default;
  ModelStorage& operator=(ModelStorage&&) = delete;
  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;
  ~ModelStorage() = default;

  // The kind of the network held (Passthrough: none).
  [[nodiscard]] zelmodel::NetworkKind kind() const noexcept { return kind_of(network_); }
  [[nodiscard]] Network& network() noexcept { return network_; }
  [[nodiscard]] const Network& network() const noexcept { return network_; }
  [[nodiscard]] std::span<float> history() noexcept { return memory_.history(); }
  [[nodiscard]] std::span<const float> history() const noexcept { return memory_.history(); }
  [[nodiscard]] tarvo::Arenas& arenas() noexcept { return memory_.arenas(); }
  [[nodiscard]] const tarvo::Arenas& arenas() const noexcept { return memory_.arenas(); }
  [[nodiscard]] const WorkingMemory& memory() const noexcept { return memory_; }

 private:
  ModelStorage(WorkingMemory memory, Network network) noexcept
      : memory_(std::move(memory)), network_(std::move(network)) {}

  // Released in reverse order of declaration: the network first (its tensors may still give
  // memory back to the arenas), then the arenas with their block, then the history.
  WorkingMemory memory_;
  Network network_;
};

}  // namespace model_runner
