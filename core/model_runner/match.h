#pragma once
// Exhaustive visits over the variants that carry a kind from the file to the hop: a runner's
// networks (owned_network.h), the runner behind a runtime model (runtime_model.h), an engine's
// chain, and the pairing of a model's metadata kind with its network kind. Each alternative has a
// handler of its own, naming its type; none takes anything. A variant that gains an alternative
// nobody handles fails to compile where it is visited, with one short message, instead of falling
// into a catch-all branch that was written for the others.
//
//   match(network, [](NoNetwork) { ... }, [](networks::DeepFilterNet& dfn) { ... });
//   match_held(std::move(runner), [](std::unique_ptr<VadModelInterface> vad) { ... }, ...);
//   match_pairs(table, metadata, network);  // table callable with every pair of alternatives
//
// `Matches`, `MatchesHeld` and `PairsHandled` answer the same questions as values, for tests.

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

// What a handler of `match_held` takes: the alternative itself.
template <typename T>
struct AsHeld {
  using type = T;
};

// Handlers naming `Alternative` (after Reach).
template <template <typename> typename Reach, typename Alternative, typename... Handlers>
inline constexpr std::size_t kHandlersOf =
    (std::size_t{0} + ... + std::size_t{std::is_same_v<Named<Handlers>, typename Reach<Alternative>::type>});

// Whether `Handler` names an alternative (after Reach): a handler that names none is left over
// from an alternative the variant no longer has, or meant for a base of one.
template <template <typename> typename Reach, typename Handler, typename... Alternatives>
inline constexpr bool kNamesAlternative =
    (std::is_same_v<Named<Handler>, typename Reach<Alternatives>::type> || ...);

// What a visit that broke a rule gives its caller, so that the rule's message is the diagnostic's
// only error: the result of the first handler, called with what it names (void when it names
// nothing). Declared, never defined: such a program does not compile.
template <typename Handler, typename... Others>
struct FirstResult {
  using type = void;
};
template <NamedHandler Handler, typename... Others>
struct FirstResult<Handler, Others...> {
  using type = std::invoke_result_t<Handler&, typename CallParameter<decltype(&Handler::operator())>::type>;
};
template <typename Result>
Result refused() noexcept;

// The verdict on a set of handlers for a variant, one answer per rule. Until every handler names
// its parameter, the other rules are not asked (they would need the names) and hold vacuously, so
// that a visit fails with the one message that applies.
template <template <typename> typename Reach, typename Variant, typename... Handlers>
struct Verdict;
template <template <typename> typename Reach, typename... Alternatives, typename... Handlers>
struct Verdict<Reach, std::variant<Alternatives...>, Handlers...> {
  static constexpr bool named() { return (NamedHandler<Handlers> && ...); }
  static constexpr bool covered() {
    if constexpr (named()) {
      return ((kHandlersOf<Reach, Alternatives, Handlers...> > 0) && ...);
    } else {
      return true;
    }
  }
  static constexpr bool single() {
    if constexpr (named()) {
      return ((kHandlersOf<Reach, Alternatives, Handlers...> < 2) && ...);
    } else {
      return true;
    }
  }
  static constexpr bool no_stray() {
    if constexpr (named()) {
      return (kNamesAlternative<Reach, Handlers, Alternatives...> && ...);
    } else {
      return true;
    }
  }
  static constexpr bool ok() { return named() && covered() && single() && no_stray(); }
};

template <typename Table, typename First, typename Second>
struct PairResult {
  using type = void;
};
template <typename Table, typename First, typename Second>
requires std::is_invocable_v<const Table&, const First&, const Second&>
struct PairResult<Table, First, Second> {
  using type = std::invoke_result_t<const Table&, const First&, const Second&>;
};

// Whether `Table` can be called with every pair of alternatives of two variants.
template <typename Table, typename First, typename Second>
struct PairVerdict;
template <typename Table, typename... Firsts, typename... Seconds>
struct PairVerdict<Table, std::variant<Firsts...>, std::variant<Seconds...>> {
  template <typename First>
  static constexpr bool row() {
    return (std::is_invocable_v<const Table&, const First&, const Seconds&> && ...);
  }
  static constexpr bool ok() { return (row<Firsts>() && ...); }
  // What the table gives for the first pair, for a visit that breaks the rule (see FirstResult).
  using FirstResult = typename PairResult<Table, std::variant_alternative_t<0, std::variant<Firsts...>>,
                                          std::variant_alternative_t<0, std::variant<Seconds...>>>::type;
};

}  // namespace detail

// Whether `match(variant, handlers...)` compiles: every alternative has exactly one handler naming
// its type (the object a std::unique_ptr owns), and every handler names one alternative.
template <typename Variant, typename... Handlers>
concept Matches =
    detail::Verdict<detail::Reached, std::remove_cvref_t<Variant>, std::decay_t<Handlers>...>::ok();
// The same for `match_held`, whose handlers name the alternatives themselves.
template <typename Variant, typename... Handlers>
concept MatchesHeld =
    detail::Verdict<detail::AsHeld, std::remove_cvref_t<Variant>, std::decay_t<Handlers>...>::ok();
// Whether `match_pairs(table, first, second)` compiles.
template <typename Table, typename First, typename Second>
concept PairsHandled = detail::PairVerdict<std::remove_cvref_t<Table>, std::remove_cvref_t<First>,
                                           std::remove_cvref_t<Second>>::ok();

namespace detail {

// The visit of match (Reach = Reached) and match_held (Reach = AsHeld): each broken rule stops the
// compilation here with its own message; the visit is only instantiated for handlers that keep
// them all, so the message is the whole diagnostic.
template <template <typename> typename Reach, typename Variant, typename... Handlers>
decltype(auto) checked_visit(Variant&& variant, Handlers&&... handlers) {
  using V = Verdict<Reach, std::remove_cvref_t<Variant>, std::decay_t<Handlers>...>;
  static_assert(V::named(), "a handler takes any type: name the alternative it handles");
  static_assert(V::covered(), "every alternative needs a handler of its own");
  static_assert(V::single(), "an alternative has two handlers");
  static_assert(V::no_stray(), "a handler names no alternative of the variant");
  if constexpr (V::ok()) {
    Overloaded<std::decay_t<Handlers>...> set{std::forward<Handlers>(handlers)...};
    return std::visit(
        [&set](auto&& held) -> decltype(auto) {
          using Held = std::remove_cvref_t<decltype(held)>;
          if constexpr (std::is_same_v<typename Reach<Held>::type, Held>) {
            return set(std::forward<decltype(held)>(held));
          } else {
            return set(*held);
          }
        },
        std::forward<Variant>(variant));
  } else {
    return refused<typename FirstResult<std::decay_t<Handlers>...>::type>();
  }
}

}  // namespace detail

// Calls the handler of the alternative `variant` holds: with the object it owns when the
// alternative is a std::unique_ptr (never null where match is used: runners and networks are
// built before they are held), else with the alternative itself. Every alternative needs a
// handler whose parameter names its type (a handler for a base does not count) and no handler
// may take anything.
template <typename Variant, typename... Handlers>
decltype(auto) match(Variant&& variant, Handlers&&... handlers) {
  return detail::checked_visit<detail::Reached>(std::forward<Variant>(variant),
                                                std::forward<Handlers>(handlers)...);
}

// The same with the alternative itself, owner included: a handler that takes a std::unique_ptr
// by value takes the object over from a variant given as an rvalue.
template <typename Variant, typename... Handlers>
decltype(auto) match_held(Variant&& variant, Handlers&&... handlers) {
  return detail::checked_visit<detail::AsHeld>(std::forward<Variant>(variant),
                                               std::forward<Handlers>(handlers)...);
}

// Calls `table` with the alternatives the two variants hold, read only. The table decides every
// pair of alternatives (a catch-all overload for the pairs it refuses counts, if it is constrained
// to the alternatives it knows): a variant that gains an alternative the table was not told of
// fails to compile here.
template <typename Table, typename First, typename Second>
decltype(auto) match_pairs(const Table& table, const First& first, const Second& second) {
  using V = detail::PairVerdict<Table, std::remove_cvref_t<First>, std::remove_cvref_t<Second>>;
  static_assert(V::ok(), "every alternative needs a handler of its own");
  if constexpr (V::ok()) {
    return std::visit(table, first, second);
  } else {
    return detail::refused<typename V::FirstResult>();
  }
}

}  // namespace model_runner
