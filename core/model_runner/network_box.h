#pragma once
// The network a runner's storage holds, boxed without the box knowing the network types.

#include <memory>
#include <utility>

namespace model_runner {

// Owns one network of any of the engine's network types (or nothing, for Passthrough). A runner
// takes its typed network out once, when it is built (ModelStorage::network_as), so the box needs
// no knowledge of the network types themselves and the audio path never asks it again.
class NetworkBox {
 public:
  NetworkBox() noexcept = default;

  template <typename Net>
  static NetworkBox hold(std::unique_ptr<Net> network) {
    NetworkBox box;
    if (network) box.holder_ = std::make_unique<Holder<Net>>(std::move(network));
    return box;
  }

  [[nodiscard]] bool empty() const noexcept { return holder_ == nullptr; }

  // The network when it is a Net, else null.
  template <typename Net>
  [[nodiscard]] Net* get() const noexcept {
    auto* typed = dynamic_cast<Holder<Net>*>(holder_.get());
    return typed != nullptr ? typed->network.get() : nullptr;
  }

 private:
  struct HolderBase {
    HolderBase() = default;
    HolderBase(const HolderBase&) = delete;
    HolderBase& operator=(const HolderBase&) = delete;
    virtual ~HolderBase() = default;
  };
  template <typename Net>
  struct Holder final : HolderBase {
    explicit Holder(std::unique_ptr<Net> n) noexcept : network(std::move(n)) {}
    std::unique_ptr<Net> network;
  };
  std::unique_ptr<HolderBase> holder_;
};

}  // namespace model_runner
