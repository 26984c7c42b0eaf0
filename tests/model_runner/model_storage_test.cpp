// A runner's storage: sizes of its arenas and history, zeroing, ownership of the network and
// refusal of sizes that overflow.

#include "model_runner/model_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include "common/aligned.h"
#include "model_runner/storage_sizes.h"
#include "tarvo/arena/arenas.h"

namespace {

using model_runner::ArenaSizes;
using model_runner::NoNetwork;
using model_runner::Owned;
using zelmodel::NetworkKind;
using Passthrough = model_runner::ModelStorage<NoNetwork>;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(ModelStorage, EmptySizesGiveOneByteBlockAndOneElementHistory) {
  auto storage = Passthrough::for_arch({}, 0, NoNetwork{});
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->arenas().block_size(), 1u);
  ASSERT_EQ(storage->history().size(), 1u);
  EXPECT_EQ(storage->history()[0], 0.0f);
  EXPECT_EQ(storage->kind(), NetworkKind::Passthrough);
}

TEST(ModelStorage, BlockAndHistoryAreSizedAlignedAndZeroed) {
  auto storage = Passthrough::for_arch({100, 0, 256}, 2 * 481 * 5, NoNetwork{});
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->arenas().block_size(), 384u);
  EXPECT_TRUE(common::is_aligned(storage->arenas().block_data()));
  const auto history = storage->history();
  ASSERT_EQ(history.size(), 2u * 481 * 5);
  EXPECT_TRUE(common::is_aligned(history.data()));
  EXPECT_TRUE(std::all_of(history.begin(), history.end(), [](float v) { return v == 0.0f; }));
  const auto* block = storage->arenas().block_data();
  EXPECT_TRUE(std::all_of(block, block + 384, [](std::byte b) { return b == std::byte{0}; }));
}

// Sizes come from the model file: one that overflows, that a model may not ask for or that
// cannot be allocated refuses the model; it never stops the process.
TEST(ModelStorage, RefusesSizesThatOverflowOrCannotBeHadBeforeAllocating) {
  constexpr std::size_t kLimit = model_runner::kMaxWorkingMemoryBytes;
  struct Case {
    const char* what;
    ArenaSizes sizes;
    std::size_t history;
  };
  const Case cases[] = {
      {"state padding", {kMax, 0, 0}, 0},
      {"sum of regions", {kMax / 2, kMax / 2, 64}, 0},
      {"heap beyond any allocation", {0, 0, model_runner::kMaxAllocationBytes + 1}, 0},
      {"history beyond any allocation", {}, model_runner::kMaxHistoryElements + 1},
      {"history of kMax elements", {}, kMax},
      {"history that can be sized but not allocated", {}, model_runner::kMaxHistoryElements},
      {"state of 2^40 bytes", {std::size_t{1} << 40, 0, 0}, 0},
      {"stack of 2^48 bytes", {0, std::size_t{1} << 48, 0}, 0},
      {"heap of 2^63 bytes", {0, 0, std::size_t{1} << 63}, 0},
      {"arenas one byte above the limit", {0, 0, kLimit + 1}, 0},
      {"history above the limit", {}, kLimit / sizeof(float) + 1},
      {"arenas and history together above the limit", {64, 0, kLimit / 2}, kLimit / 2 / sizeof(float)},
  };
  for (const auto& c : cases) {
    const auto storage = Passthrough::for_arch(c.sizes, c.history, NoNetwork{});
    EXPECT_FALSE(storage) << c.what;
    if (!storage) {
      EXPECT_EQ(storage.error(), model_runner::RuntimeModelError::InconsistentRecord) << c.what;
    }
  }
}

// Records its own release so the test can see that the storage owns and releases the network.
struct FakeNetwork {
  static constexpr NetworkKind kKind = NetworkKind::SondrelCrnn;
  explicit FakeNetwork(int* released) : released_(released) {}
  FakeNetwork(const FakeNetwork&) = delete;
  FakeNetwork& operator=(const FakeNetwork&) = delete;
  ~FakeNetwork() { ++*released_; }
  int* released_;
};

using FakeStorage = model_runner::ModelStorage<Owned<FakeNetwork>>;

TEST(ModelStorage, OwnsAndReleasesItsNetwork) {
  int released = 0;
  {
    std::optional<FakeStorage> moved;
    {
      auto storage = FakeStorage::for_arch({64, 64, 64}, 8, std::make_unique<FakeNetwork>(&released));
      ASSERT_TRUE(storage);
      EXPECT_EQ(storage->kind(), NetworkKind::SondrelCrnn);
      moved.emplace(std::move(*storage));
    }  // the moved-from storage goes here
    EXPECT_EQ(released, 0);
    ASSERT_NE(moved->network(), nullptr);
  }
  EXPECT_EQ(released, 1);
  // A refused storage releases the network it was given.
  EXPECT_FALSE(FakeStorage::for_arch({kMax, 0, 0}, 0, std::make_unique<FakeNetwork>(&released)));
  EXPECT_EQ(released, 2);
}

// Reads the arenas from its destructor: released after them, it would read freed memory (the
// sanitizer build stops there) and not see the block size.
struct ArenaReader {
  static constexpr NetworkKind kKind = NetworkKind::TitaNet;
  ~ArenaReader() {
    if (arenas != nullptr && seen != nullptr) *seen = arenas->block_size();
  }
  const tarvo::Arenas* arenas = nullptr;
  std::size_t* seen = nullptr;
};

TEST(ModelStorage, ReleasesTheNetworkBeforeItsArenas) {
  std::size_t seen = 0;
  {
    auto storage = model_runner::ModelStorage<Owned<ArenaReader>>::for_arch({64, 64, 64}, 8,
                                                                            std::make_unique<ArenaReader>());
    ASSERT_TRUE(storage);
    storage->network()->arenas = &storage->arenas();
    storage->network()->seen = &seen;
  }
  EXPECT_EQ(seen, 192u);
}

// The tag of a storage is the alternative its network variant holds.
TEST(ModelStorage, KindIsTheKindOfTheHeldAlternative) {
  int released = 0;
  using Either = std::variant<NoNetwork, Owned<FakeNetwork>, Owned<ArenaReader>>;
  struct Case {
    const char* what;
    std::function<Either()> network;
    NetworkKind kind;
  };
  const Case cases[] = {
      {"none", [] { return Either(NoNetwork{}); }, NetworkKind::Passthrough},
      {"first network", [&] { return Either(std::make_unique<FakeNetwork>(&released)); },
       NetworkKind::SondrelCrnn},
      {"second network", [] { return Either(std::make_unique<ArenaReader>()); }, NetworkKind::TitaNet},
  };
  for (const auto& c : cases) {
    auto storage = model_runner::ModelStorage<Either>::for_arch({}, 0, c.network());
    ASSERT_TRUE(storage) << c.what;
    EXPECT_EQ(storage->kind(), c.kind) << c.what;
  }
}

}  // namespace
