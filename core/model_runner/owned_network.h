#pragma once
// The network a runner's storage owns, typed from the moment it is built: the tag and the box of
// the storage in one. A runner names the networks it accepts in its own variant of these, and
// reaches them with `match`, never by a lookup.
//
//   using Network = std::variant<NoNetwork, Owned<networks::DeepFilterNet>>;
//   match(network, [](NoNetwork) { ... }, [](networks::DeepFilterNet& dfn) { ... });

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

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

namespace detail {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// A type no handler names: a handler that takes it takes anything.
struct Unnamed {};

// The handler's argument for a held alternative: the network itself, or NoNetwork.
template <typename Held>
struct Reached {
  using type = Held&;
};
template <typename Net>
struct Reached<Owned<Net>> {
  using type = Net&;
};

template <typename Handlers, typename Variant>
struct HandlesEach;
template <typename Handlers, typename... Alternatives>
struct HandlesEach<Handlers, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_invocable_v<Handlers&, typename Reached<Alternatives>::type> && ...)> {};

}  // namespace detail

// Calls the handler of the network `network` holds, with the network itself (or NoNetwork).
// Every alternative needs a handler of its own and none may take anything: a network that a
// runner's variant gains but nobody handles fails to compile here instead of reaching the audio
// thread.
template <typename... Alternatives, typename... Handlers>
decltype(auto) match(std::variant<Alternatives...>& network, Handlers&&... handlers) {
  using Set = detail::Overloaded<std::decay_t<Handlers>...>;
  static_assert(detail::HandlesEach<Set, std::variant<Alternatives...>>::value,
                "every network alternative needs a handler of its own");
  static_assert(!std::is_invocable_v<Set&, detail::Unnamed&>,
                "a network handler takes any type: name the network it handles");
  Set set{std::forward<Handlers>(handlers)...};
  return std::visit(
      [&set](auto& held) -> decltype(auto) {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, NoNetwork>) {
          return set(held);
        } else {
          return set(*held);
        }
      },
      network);
}

}  // namespace model_runner
