// Sizes of a runner's working memory: exact where they fit, refused where they overflow.

#include "model_runner/storage_sizes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>

namespace {

// The largest size_t. Unsigned sums wrap silently, so sizes near it show whether a helper checks
// before it adds or multiplies.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// An empty `bytes` means the sizes must be refused; `what` labels the row in a failure message.
struct BlockCase {
  const char* what;
  std::size_t state, stack, heap;
  std::optional<std::size_t> bytes;
};

TEST(StorageSizes, ArenaBlock) {
  // State and stack are each rounded up to 64 before the sum, so 100 counts as 128. In "sum
  // overflows" both halves round up to 2^63 and their sum wraps to 0: unchecked, the block would
  // come out as just 1000 bytes.
  const BlockCase cases[] = {
      {"all zero gives one byte", 0, 0, 0, 1},
      {"regions padded to 64", 100, 0, 256, 128 + 0 + 256},
      {"heap is not padded", 64, 1, 1, 64 + 64 + 1},
      {"state padding overflows", kMax - 10, 0, 0, std::nullopt},
      {"stack padding overflows", 0, kMax, 0, std::nullopt},
      {"sum overflows", kMax / 2, kMax / 2, 1000, std::nullopt},
      {"heap alone wraps the sum", 64, 0, kMax - 10, std::nullopt},
      {"too large to allocate", 0, 0, model_runner::kMaxAllocationBytes + 1, std::nullopt},
      {"largest allocation", 0, 0, model_runner::kMaxAllocationBytes, model_runner::kMaxAllocationBytes},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_runner::arena_block_bytes(c.state, c.stack, c.heap), c.bytes) << c.what;
  }
}

TEST(StorageSizes, History) {
  // At 4 bytes an element this is 2^63 - 64 bytes, the allocation limit expected below.
  EXPECT_EQ(model_runner::kMaxHistoryElements, (std::size_t{1} << 61) - 16);
  EXPECT_EQ(model_runner::history_bytes(0), 4u);  // one element even without a history
  EXPECT_EQ(model_runner::history_bytes(1), 4u);
  EXPECT_EQ(model_runner::history_bytes(2 * 481 * 5), 2u * 481 * 5 * 4);
  EXPECT_EQ(model_runner::history_bytes(model_runner::kMaxHistoryElements),
            model_runner::kMaxAllocationBytes);
  EXPECT_EQ(model_runner::history_bytes(model_runner::kMaxHistoryElements + 1), std::nullopt);
  EXPECT_EQ(model_runner::history_bytes(kMax), std::nullopt);

  EXPECT_EQ(model_runner::complex_history_length(5, 481), 4810u);
  EXPECT_EQ(model_runner::complex_history_length(0, 481), 0u);
  // Doubling 2^63 for the real and imaginary parts would wrap to 0 and pass for an empty history.
  EXPECT_EQ(model_runner::complex_history_length(kMax / 2 + 1, 1), std::nullopt);
  EXPECT_EQ(model_runner::complex_history_length(std::size_t{1} << 32, std::size_t{1} << 32), std::nullopt);

  EXPECT_EQ(model_runner::bin_count(960), 481u);
  EXPECT_EQ(model_runner::bin_count(511), 256u);
  // Halving before adding one keeps even the largest size in range; 511 gives 255 + 1.
  EXPECT_EQ(model_runner::bin_count(kMax), kMax / 2 + 1);
}

}  // namespace
