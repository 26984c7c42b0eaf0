/*
 * These tests pin down the edge behaviour of four small helpers: overflow-checked arithmetic and
 * float-to-integer conversion, zeroed aligned memory, ASCII case folding, and the fatal stop. Most
 * cases sit on a boundary, such as the largest size_t, a tie at one half or a byte next to the
 * alphabet. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/aligned.h"
#include "common/ascii.h"
#include "common/checked.h"
#include "common/stop.h"

namespace {

TEST(Checked, AdditionAndProductReportOverflow) {
  constexpr auto max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(common::checked_add<std::size_t>(2, 3), 5u);
  EXPECT_FALSE(common::checked_add<std::size_t>(max, 1));
  EXPECT_FALSE(common::checked_sub<std::size_t>(1, 2));
  EXPECT_EQ(common::checked_product<std::size_t>(2, 3, 4), 24u);
  // max / 2 * 2 is max - 1 and still fits, so the overflow comes from the third factor. Checking
  // only the first multiplication would miss it.
  EXPECT_FALSE(common::checked_product<std::size_t>(max / 2, 2, 2));
  // The running product stays 0 from the first factor on, so max * max is never formed and no
  // overflow is reported.
  EXPECT_EQ(common::checked_product<std::size_t>(0, max, max), 0u);
}

struct SaturationCase {
  float in;
  std::int32_t i32;
  std::uint32_t u32;
};

// Out-of-range input clamps to the nearest limit, NaN becomes 0 and fractions drop toward zero.
// 3e9 separates the two targets: it exceeds the int32 maximum of 2147483647 but fits a uint32
// exactly.
TEST(Checked, SaturatingCastTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const SaturationCase cases[] = {
      {std::nanf(""), 0, 0},
      {-inf, std::numeric_limits<std::int32_t>::min(), 0},
      {inf, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
      {-1.5f, -1, 0},
      {2.9f, 2, 2},
      {3e9f, std::numeric_limits<std::int32_t>::max(), 3000000000u},
      {5e9f, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
      {-0.0f, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::saturating_cast<std::int32_t>(c.in), c.i32) << c.in;
    EXPECT_EQ(common::saturating_cast<std::uint32_t>(c.in), c.u32) << c.in;
  }
}

TEST(Checked, RoundToCountIsHalfAwayFromZero) {
  EXPECT_EQ(common::round_to_count<std::int64_t>(2.5f), 3);
  EXPECT_EQ(common::round_to_count<std::int64_t>(-2.5f), -3);
  EXPECT_EQ(common::round_to_count<std::uint32_t>(-2.5f), 0u);
  // This is the largest float below one half. Adding 0.5 to it in float arithmetic rounds to 1.0,
  // so a plain add-and-truncate would give 1.
  EXPECT_EQ(common::round_to_count<std::uint32_t>(0.49999997f), 0u);
}

TEST(Aligned, ZeroedAndAligned) {
  for (std::size_t bytes : {1u, 63u, 64u, 65u, 4097u}) {
    auto block = common::AlignedBlock::zeroed(bytes);
    ASSERT_TRUE(block.allocated());
    EXPECT_TRUE(common::is_aligned(block.data()));
    EXPECT_EQ(block.size(), bytes);
    for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(block.data()[i], std::byte{0});
  }
  EXPECT_FALSE(common::AlignedBlock::zeroed(0).allocated());
  // Rounding this size up to a multiple of 8 or more would wrap to 0, so it has to be refused.
  EXPECT_FALSE(common::AlignedBlock::zeroed(std::numeric_limits<std::size_t>::max() - 3).allocated());
}

TEST(Aligned, MoveTransfersOwnership) {
  auto a = common::AlignedBlock::zeroed(128);
  auto* p = a.data();
  common::AlignedBlock b = std::move(a);
  EXPECT_EQ(b.data(), p);
  EXPECT_FALSE(a.allocated());  // NOLINT(bugprone-use-after-move)
}

TEST(Ascii, EqualsIgnoringCaseFoldsAsciiLettersOnly) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"cache-control", "Cache-Control", true},
      {"ETAG", "etag", true},
      {"https://", "HTTPS://", true},
      {"Infinity", "iNFINITY", true},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {"age", "ages", false},
      {"age", "", false},
      {"max-age", "max_age", false},
      // The bytes next to A-Z and a-z are 0x20 apart as well, and must not fold.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // Neither does UTF-8: U+00C9 and U+00E9 differ by 0x20 in their last byte.
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(common::equals_ignoring_case(c.a, c.b), c.equal);
    // The swapped call catches a comparison that folds only one of its arguments.
    EXPECT_EQ(common::equals_ignoring_case(c.b, c.a), c.equal);
  }
}

TEST(StopDeathTest, WritesMessageAndAborts) {
  // The pattern is searched for in the child's stderr, so the anchors are what rule out extra text
  // around the message.
  EXPECT_DEATH(common::stop("Ringbuf should be large enough!"), "^Ringbuf should be large enough!\n$");
}

}  // namespace
