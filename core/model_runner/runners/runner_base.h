#pragma once
// What every runner is made of: the model it was built from, its storage with the network it
// drives, and the model's bin count. The runners derive from it and add their own sizes and their
// pass.

#include <cstddef>
#include <string_view>
#include <utility>

#include "model_runner/model_storage.h"
#include "zelmodel/model.h"

namespace model_runner::runners {

template <typename Interface, typename Network>
class RunnerBase : public Interface {
 public:
  using Storage = ModelStorage<Network>;

  [[nodiscard]] std::string_view id() const noexcept final { return model_.id(); }
  [[nodiscard]] const zelmodel::ModelMetadata& metadata() const noexcept final { return model_.metadata(); }

  [[nodiscard]] std::size_t bins() const noexcept { return bins_; }
  [[nodiscard]] const Storage& storage() const noexcept { return storage_; }
  [[nodiscard]] Storage& storage() noexcept { return storage_; }

 protected:
  // `model` must outlive the runner: the runner views its weights and reads its metadata.
  RunnerBase(const zelmodel::Model& model, Storage storage, std::size_t bins) noexcept
      : model_(model), storage_(std::move(storage)), bins_(bins) {}

  const zelmodel::Model& model_;
  Storage storage_;
  std::size_t bins_;
};

}  // namespace model_runner::runners
