#pragma once
// Exhaustive visits over the variants that carry a kind from the file to the hop: a runner's
// networks (owned_network.h), the runner behind a runtime model (runtime_model.h), an engine's
// chain. Each alternative has a handler of its own, naming its type; none takes anything. A
// variant that gains an alternative nobody handles fails to compile where it is visited, instead
// of falling into a catch-all branch that was written for the others.
//
//   match(network, [](NoNetwork) { ... }, [](networks::DeepFilterNet& dfn) { ... });
//   match_held(std::move(runner), [](std::unique_ptr<VadModelInterface> vad) { ... }, ...);

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace model_runner {

namespace detail {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// The one parameter of a handler's call operator; no `type` for a call operator that is a
// template (a generic lambda) or takes another number of parameters.
template <typename Call>
struct CallParameter {};
template <typename C, typename R, typename P>
struct CallParameter<R (C::*)(P)> {
  using type = P;
};
template <typename C, typename R, typename P>
struct CallParameter<R (C::*)(P) const> {
  using type = P;
};
template <typename C, typename R, typename P>
struct CallParameter<R (C::*)(P) noexcept> {
  using type = P;
};
template <typename C, typename R, typename P>
struct CallParameter<R (C::*)(P) const noexcept> {
  using type = P;
};

template <typename Handler>
concept NamedHandler = requires {
  typename CallParameter<decltype(&Handler::operator())>::type;
};

template <typename Handler>
using Named = std::remove_cvref_t<typename CallParameter<decltype(&Handler::operator())>::type>;

// What a handler of `match` takes for a held alternative: the object a std::unique_ptr owns, any
// other alternative itself.
template <typename Held>
struct Reached {
  using type = Held;
};
template <typename T>
struct Reached<std::unique_ptr<T>> {
  using type = T;
};

// Handlers naming `Alternative` (after Reach); exactly one is its own.
template <template <typename> typename Reach, typename Alternative, typename... Handlers>
inline constexpr std::size_t kHandlersOf =
    (std::size_t{0} + ... + std::size_t{std::is_same_v<Named<Handlers>, typename Reach<Alternative>::type>});

// Alternatives `Handler` names (after Reach): a handler that names none is left over from an
// alternative the variant no longer has, or meant for a base of one.
template <template <typename> typename Reach, typename Handler, typename... Alternatives>
inline constexpr bool kNamesAlternative =
    (std::is_same_v<Named<Handler>, typename Reach<Alternatives>::type> || ...);

template <typename T>
struct AsHeld {
  using type = T;
};

template <template <typename> typename Reach, typename Variant, typename... Handlers>
struct Exhaustive;
template <template <typename> typename Reach, typename... Alternatives, typename... Handlers>
struct Exhaustive<Reach, std::variant<Alternatives...>, Handlers...> {
  static constexpr bool kNamed = (NamedHandler<Handlers> && ...);
  static constexpr bool check() {
    static_assert(kNamed, "a handler takes any type: name the alternative it handles");
    if constexpr (kNamed) {
      static_assert(((kHandlersOf<Reach, Alternatives, Handlers...> > 0) && ...),
                    "every alternative needs a handler of its own");
      static_assert(((kHandlersOf<Reach, Alternatives, Handlers...> < 2) && ...),
                    "an alternative has two handlers");
      static_assert((kNamesAlternative<Reach, Handlers, Alternatives...> && ...),
                    "a handler names no alternative of the variant");
    }
    return true;
  }
};

template <template <typename> typename Reach, typename Variant, typename... Handlers>
void check_exhaustive() {
  (void)Exhaustive<Reach, std::remove_cvref_t<Variant>, Handlers...>::check();
}

}  // namespace detail

// Calls the handler of the alternative `variant` holds: with the object it owns when the
// alternative is a std::unique_ptr (never null where match is used: runners and networks are
// built before they are held), else with the alternative itself. Every alternative needs a
// handler whose parameter names its type (a handler for a base does not count) and no handler
// may take anything.
template <typename Variant, typename... Handlers>
decltype(auto) match(Variant&& variant, Handlers&&... handlers) {
  detail::check_exhaustive<detail::Reached, Variant, std::decay_t<Handlers>...>();
  detail::Overloaded<std::decay_t<Handlers>...> set{std::forward<Handlers>(handlers)...};
  return std::visit(
      [&set](auto&& held) -> decltype(auto) {
        using Held = std::remove_cvref_t<decltype(held)>;
        if constexpr (std::is_same_v<typename detail::Reached<Held>::type, Held>) {
          return set(std::forward<decltype(held)>(held));
        } else {
          return set(*held);
        }
      },
      std::forward<Variant>(variant));
}

// The same with the alternative itself, owner included: a handler that takes a std::unique_ptr
// by value takes the object over from a variant given as an rvalue.
template <typename Variant, typename... Handlers>
decltype(auto) match_held(Variant&& variant, Handlers&&... handlers) {
  detail::check_exhaustive<detail::AsHeld, Variant, std::decay_t<Handlers>...>();
  detail::Overloaded<std::decay_t<Handlers>...> set{std::forward<Handlers>(handlers)...};
  return std::visit([&set](auto&& held) -> decltype(auto) { return set(std::forward<decltype(held)>(held)); },
                    std::forward<Variant>(variant));
}

}  // namespace model_runner
