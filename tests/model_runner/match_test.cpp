// The rules of match, match_held and match_pairs, decided on small variants at compile time, and
// what each visit calls at run time. The diagnostics of visits that break a rule are checked by
// the match_fails tests (match_fails/).

#include "model_runner/match.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <variant>

namespace {

using model_runner::match;
using model_runner::match_held;
using model_runner::match_pairs;
using model_runner::Matches;
using model_runner::MatchesHeld;
using model_runner::PairsHandled;

struct A {
  int value = 1;
};
struct B {
  int value = 2;
};
struct Base {
  virtual ~Base() = default;
  [[nodiscard]] virtual int value() const { return 3; }
};
struct Derived : Base {
  [[nodiscard]] int value() const override { return 4; }
};

using AB = std::variant<A, B>;
using ABOwned = std::variant<A, std::unique_ptr<B>>;
using Bases = std::variant<std::unique_ptr<Base>, std::unique_ptr<Derived>>;

// Handler types, each naming one parameter, or none (generic).
using OnA = decltype([](A&) { return 0; });
using OnConstA = decltype([](const A&) { return 0; });
using OnAValue = decltype([](A) { return 0; });
using OnB = decltype([](B&) { return 0; });
using OnBase = decltype([](Base&) { return 0; });
using OnDerived = decltype([](Derived&) { return 0; });
using OnInt = decltype([](int) { return 0; });
using OnAnything = decltype([](auto&) { return 0; });
using OnOwnedB = decltype([](std::unique_ptr<B>) { return 0; });
using OnOwnedBase = decltype([](std::unique_ptr<Base>) { return 0; });
using OnOwnedDerived = decltype([](std::unique_ptr<Derived>) { return 0; });

// match: one handler per alternative, naming its type (qualifiers aside), in any order.
static_assert(Matches<AB, OnA, OnB>);
static_assert(Matches<AB, OnB, OnA>);
static_assert(Matches<const AB&, OnConstA, OnB>);
static_assert(Matches<AB, OnAValue, OnB>);
static_assert(Matches<std::variant<A>, OnA>);
// ... an alternative nobody handles, handled twice, a stray handler, a generic one.
static_assert(!Matches<AB, OnA>);
static_assert(!Matches<AB, OnA, OnConstA, OnB>);
static_assert(!Matches<AB, OnA, OnB, OnInt>);
static_assert(!Matches<AB, OnA, OnAnything>);
static_assert(!Matches<AB, OnAnything>);
// A held alternative is reached through its owner: the handler names what it owns.
static_assert(Matches<ABOwned, OnA, OnB>);
static_assert(!Matches<ABOwned, OnA, OnOwnedB>);
// A handler for a base does not handle the derived alternative, though it could take it.
static_assert(Matches<Bases, OnBase, OnDerived>);
static_assert(!Matches<Bases, OnBase>);
static_assert(!Matches<std::variant<std::unique_ptr<Derived>>, OnBase>);

// match_held: the handlers name the alternatives themselves, owners included.
static_assert(MatchesHeld<ABOwned, OnA, OnOwnedB>);
static_assert(!MatchesHeld<ABOwned, OnA, OnB>);
static_assert(MatchesHeld<Bases, OnOwnedBase, OnOwnedDerived>);
static_assert(!MatchesHeld<Bases, OnOwnedBase>);
static_assert(!MatchesHeld<Bases, OnOwnedBase, OnOwnedDerived, OnAnything>);

// match_pairs: the table takes every pair, a constrained catch-all included.
template <typename T>
concept Known = std::same_as<T, A> || std::same_as<T, B>;
struct Table {
  int operator()(const A&, const A&) const { return 11; }
  template <Known X, Known Y>
  int operator()(const X&, const Y&) const {
    return 0;
  }
};
struct PartialTable {
  int operator()(const A&, const A&) const { return 11; }
  int operator()(const B&, const A&) const { return 21; }
};
struct C {};
static_assert(PairsHandled<Table, AB, AB>);
static_assert(PairsHandled<PartialTable, AB, std::variant<A>>);
static_assert(!PairsHandled<PartialTable, AB, AB>);
// A third alternative the catch-all was not told of.
static_assert(!PairsHandled<Table, std::variant<A, B, C>, AB>);
static_assert(!PairsHandled<Table, AB, std::variant<A, B, C>>);

TEST(Match, CallsTheHandlerOfTheHeldAlternative) {
  AB a = A{};
  AB b = B{};
  const auto which = [](AB& v) {
    return match(
        v, [](A& x) { return 10 + x.value; }, [](B& x) { return 20 + x.value; });
  };
  EXPECT_EQ(which(a), 11);
  EXPECT_EQ(which(b), 22);
}

TEST(Match, ReachesTheObjectAnOwnerHolds) {
  Bases base = std::make_unique<Base>();
  Bases derived = std::make_unique<Derived>();
  const auto which = [](Bases& v) {
    return match(
        v, [](Base& x) { return 10 + x.value(); }, [](Derived& x) { return 20 + x.value(); });
  };
  EXPECT_EQ(which(base), 13);
  // The derived alternative goes to its own handler, not to its base's.
  EXPECT_EQ(which(derived), 24);
}

TEST(Match, HandsBackWhatTheHandlerReturnsByReference) {
  AB v = B{};
  int& value = match(
      v, [](A& x) -> int& { return x.value; }, [](B& x) -> int& { return x.value; });
  value = 7;
  EXPECT_EQ(std::get<B>(v).value, 7);
}

TEST(MatchHeld, TakesTheOwnerOverFromAnRvalue) {
  ABOwned v = std::make_unique<B>();
  std::unique_ptr<B> taken;
  match_held(
      std::move(v), [](A) {}, [&](std::unique_ptr<B> owner) { taken = std::move(owner); });
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->value, 2);
  EXPECT_EQ(std::get<std::unique_ptr<B>>(v), nullptr);
}

TEST(MatchPairs, CallsTheTableWithBothHeldAlternatives) {
  const AB a = A{};
  const AB b = B{};
  const std::variant<A> only_a = A{};
  EXPECT_EQ(match_pairs(Table{}, a, a), 11);
  EXPECT_EQ(match_pairs(Table{}, a, b), 0);
  EXPECT_EQ(match_pairs(Table{}, b, a), 0);
  EXPECT_EQ(match_pairs(PartialTable{}, b, only_a), 21);
}

}  // namespace
