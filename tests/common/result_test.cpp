// The one build-or-refuse shape: a value or the component's own error, and nothing else.

#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace {

struct Refusal {
  std::string text;
};

enum class Reason { TooLarge, Empty };

// An error type that takes a reason of its own, as a component's error type may.
struct Described {
  std::string text;
  Described(Reason r) : text(r == Reason::TooLarge ? "too large" : "empty") {}  // NOLINT: implicit
};

common::Result<std::unique_ptr<int>, Refusal> build(int v) {
  if (v < 0) return Refusal{"negative"};
  return std::make_unique<int>(v);
}

// A builder's `return nullptr;` does not compile: it would be success holding null.
static_assert(!std::is_convertible_v<std::nullptr_t, common::Result<std::unique_ptr<int>, Refusal>>);
static_assert(!std::is_constructible_v<common::Result<int*, Refusal>, std::nullptr_t>);
static_assert(std::is_convertible_v<std::unique_ptr<int>, common::Result<std::unique_ptr<int>, Refusal>>);

TEST(Result, HoldsTheValueOrTheError) {
  auto made = build(7);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(static_cast<bool>(made));
  EXPECT_EQ(**made, 7);
  std::unique_ptr<int> moved = std::move(made).value();  // move-only values move out
  EXPECT_EQ(*moved, 7);

  const auto refused = build(-1);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "negative");
}

TEST(Result, ConvertsFromAReasonTheErrorTakes) {
  const common::Result<int, Described> r = Reason::TooLarge;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "too large");
  // A value that also builds the error stays a value.
  const common::Result<int, Refusal> v = 3;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 3);
  EXPECT_EQ(*v, 3);
}

TEST(Result, VoidIsSuccessOrTheError) {
  const common::Result<void, Refusal> done;
  EXPECT_TRUE(done.ok());
  const common::Result<void, Refusal> refused = Refusal{"busy"};
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "busy");
  const common::Result<void, Described> reason = Reason::Empty;
  ASSERT_FALSE(reason.ok());
  EXPECT_EQ(reason.error().text, "empty");
}

TEST(ResultDeathTest, ReadingTheOtherAlternativeStops) {
  struct Case {
    void (*read)();
    const char* message;
  };
  const Case cases[] = {
      {[] { (void)build(-1).value(); }, "^Result holds an error, not a value\n$"},
      {[] { (void)build(1).error(); }, "^Result holds a value, not an error\n$"},
      {[] { (void)common::Result<void, Refusal>{}.error(); }, "^Result holds a value, not an error\n$"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.read(), c.message);
}

}  // namespace
