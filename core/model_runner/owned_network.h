#pragma once
// The network a runner's storage owns, typed from the moment it is built: the tag and the box of
// the storage in one. A runner names the networks it accepts in its own variant of these, and
// reaches them with `match` (match.h), never by a lookup.
//
//   using Network = std::variant<NoNetwork, Owned<networks::DeepFilterNet>>;
//   match(network, [](NoNetwork) { ... }, [](networks::DeepFilterNet& dfn) { ... });

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "model_runner/match.h"
#include "zelmodel/network.h"

namespace model_runner {

// No network (Passthrough): the frame passes unchanged.
struct NoNetwork {};

// One network of the engine's, owned. Runners are built only around a network that was built, so
// an Owned a runner holds is never null.
template <typename Net>
using Owned = std::unique_ptr<Net>;

// The kind of network held: each network type names its own (`Net::kKind`).
constexpr zelmodel::NetworkKind kind_of(const NoNetwork&) noexcept {
  return zelmodel::NetworkKind::Passthrough;
}
template <typename Net>
constexpr zelmodel::NetworkKind kind_of(const Owned<Net>&) noexcept {
  return Net::kKind;
}
template <typename... Alternatives>
constexpr zelmodel::NetworkKind kind_of(const std::variant<Alternatives...>& network) noexcept {
  return std::visit([](const auto& held) { return kind_of(held); }, network);
}

}  // namespace model_runner
