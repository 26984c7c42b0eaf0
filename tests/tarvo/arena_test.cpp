// Working-memory arenas: block layout, stack LIFO reclamation, heap best fit and merging, exact
// peaks, and a randomised invariant check of the heap arena's block list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {
namespace {

// Builds an Arenas from three capacities, takes memory from it through tensor factories or
// straight from one arena, and compares offsets, counters and peaks with values worked out by
// hand. Pointers become comparable through offset_in_block, which measures them from the start of
// the block that the state, stack and heap regions share in that order. Releases come from tensors
// going out of scope, except where heap tests hold raw allocations and hand their slots to
// drop_impl. Most heap tests then run expect_heap_invariants, which walks the block list from its
// head. The trial tests bracket their work with begin_trial and end_trial, so that running out
// throws and can be observed.
std::size_t offset_in_block(const Arenas& arenas, const void* p) {
  return static_cast<std::size_t>(static_cast<const std::byte*>(p) - arenas.block_data());
}

// The state and stack sizes are rounded up to multiples of 64 and the heap size is added as it is.
// With 100, 0 and 256 the stack and heap both start at 128 and the block is 128 + 256 = 384 bytes.
TEST(Arenas, BlockLayout) {
  struct Case {
    std::size_t state, stack, heap;
    std::size_t block, stack_at, heap_at;
  };
  // Three zero capacities still give a block of one byte, while each arena reports a capacity of
  // 0. In the last case the empty heap's base is 256, one past the end of the block, so it may be
  // compared but not read.
  const Case cases[] = {
      {100, 0, 256, 384, 128, 128},      {0, 0, 0, 1, 0, 0},       {64, 64, 64, 192, 64, 128},
      {1, 65, 3, 64 + 128 + 3, 64, 192}, {0, 200, 0, 256, 0, 256},
  };
  for (const Case& c : cases) {
    Arenas arenas(c.state, c.stack, c.heap);
    SCOPED_TRACE(testing::Message() << c.state << "/" << c.stack << "/" << c.heap);
    EXPECT_EQ(arenas.block_size(), c.block);
    EXPECT_TRUE(common::is_aligned(arenas.block_data()));
    EXPECT_EQ(offset_in_block(arenas, arenas.state().base()), 0u);
    EXPECT_EQ(offset_in_block(arenas, arenas.stack().base()), c.stack_at);
    EXPECT_EQ(offset_in_block(arenas, arenas.heap().base()), c.heap_at);
    EXPECT_EQ(arenas.state().capacity(), c.state);
    EXPECT_EQ(arenas.stack().capacity(), c.stack);
    EXPECT_EQ(arenas.heap().capacity(), c.heap);
    EXPECT_TRUE(std::all_of(arenas.block_data(), arenas.block_data() + arenas.block_size(),
                            [](std::byte b) { return b == std::byte{0}; }));
  }
}

TEST(StackArena, ReleasesLastInFirstOut) {
  Arenas arenas(0, 4096, 0);
  StackArena& stack = arenas.stack();
  auto a = std::make_optional(TensorMut::temporary_uninit(arenas, {3}));   // 12 bytes at 0
  auto b = std::make_optional(TensorMut::temporary_uninit(arenas, {5}));   // 52 padding + 20 at 64
  // The bytes used so far are 12 + 72 = 84, so 44 bytes of padding lead to the next multiple of 64
  // at 128, and the 64 data bytes bring the total to 192.
  auto c = std::make_optional(TensorMut::temporary_uninit(arenas, {16}));  // 44 padding + 64 at 128
  EXPECT_EQ(stack.slot_count(), 3u);
  EXPECT_EQ(stack.used(), 12u + 72u + 108u);
  // A slot's size includes the padding before its data, 52 + 20 here. That is what lets used() be
  // the plain sum of the slot sizes.
  EXPECT_EQ(stack.slot_size(1), 72u);
  for (const auto* t : {&a, &b, &c}) EXPECT_TRUE(common::is_aligned((*t)->data()));
  EXPECT_EQ(offset_in_block(arenas, c->data()), 128u);

  b.reset();  // below a live slot: keeps its memory
  EXPECT_EQ(stack.slot_count(), 3u);
  // Bits 0 and 2 stay set for A and C. The count remains 3 because it follows the highest live
  // slot, not the number of live tensors.
  EXPECT_EQ(stack.live_mask(), 0b101u);
  EXPECT_EQ(stack.used(), 192u);
  c.reset();  // reclaims C and B together
  // Releasing the top slot also drops the dead slot under it: 192 - 108 - 72 leaves the 12 bytes
  // of A.
  EXPECT_EQ(stack.slot_count(), 1u);
  EXPECT_EQ(stack.used(), 12u);
  a.reset();
  EXPECT_EQ(stack.slot_count(), 0u);
  EXPECT_EQ(stack.used(), 0u);
  EXPECT_EQ(stack.peak(), 192u);

  // A new push reuses the bottom of the region; the peak stays.
  auto d = TensorMut::temporary_uninit(arenas, {1});
  EXPECT_EQ(offset_in_block(arenas, d.data()), 0u);
  EXPECT_EQ(stack.peak(), 192u);
}

TEST(StackArena, AllSixtyFourSlotsInAnyReleaseOrder) {
  // Slot 63 exercises the top bit of the live mask on push and on release.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // Each tensor has 0 to 4 floats, at most 16 bytes, so one 64-byte step per slot is enough and
    // the slots run out before the bytes do. Tensors of no element are included and take a slot as
    // well.
    Arenas arenas(0, 64 * 64, 0);
    std::vector<TensorMut> live;
    for (std::size_t i = 0; i < StackArena::kMaxSlots; ++i)
      live.push_back(TensorMut::temporary_uninit(arenas, {i % 5}));
    EXPECT_EQ(arenas.stack().live_mask(), ~std::uint64_t{0});
    EXPECT_EQ(arenas.stack().slot_count(), 64u);
    // Shuffling moves the tensors between vector positions while their slots stay put, so popping
    // from the back releases the slots in a random order.
    std::shuffle(live.begin(), live.end(), rng);
    while (!live.empty()) {
      live.pop_back();
      // Invariant: slots at or above the count hold nothing; used is the sum of the rest.
      std::size_t sum = 0;
      for (std::size_t s = 0; s < StackArena::kMaxSlots; ++s) {
        // Reclaimed slots must read as size 0, otherwise the sum over all 64 slots below would
        // count memory that has already been given back.
        if (s >= arenas.stack().slot_count()) {
          EXPECT_EQ(arenas.stack().slot_size(s), 0u);
        }
        sum += arenas.stack().slot_size(s);
      }
      EXPECT_EQ(sum, arenas.stack().used());
      const std::uint64_t mask = arenas.stack().live_mask();
      // The count is the index of the highest live bit plus one: a mask of 0b101 has 61 leading
      // zeros and gives 64 - 61 = 3. An empty mask is handled apart because __builtin_clzll is
      // undefined for 0.
      const std::size_t expected_count = mask == 0 ? 0 : 64 - static_cast<std::size_t>(__builtin_clzll(mask));
      EXPECT_EQ(arenas.stack().slot_count(), expected_count);
    }
    EXPECT_EQ(arenas.stack().used(), 0u);
    EXPECT_EQ(arenas.stack().live_mask(), 0u);
  }
}

// A request that ends exactly at the capacity must be accepted. The second tensor needs no
// padding, since 64 is already aligned, and 64 + 64 fills the 128 bytes.
TEST(StackArena, FillsItsRegionExactly) {
  Arenas arenas(0, 128, 0);
  auto a = TensorMut::temporary_uninit(arenas, {16});  // 64 bytes
  auto b = TensorMut::temporary_uninit(arenas, {16});  // 64 bytes, ends exactly at capacity
  EXPECT_EQ(arenas.stack().used(), 128u);
  EXPECT_EQ(arenas.stack().peak(), 128u);
}

// Checks every structural invariant of the heap arena's block list.
void expect_heap_invariants(const HeapArena& heap) {
  // Running end of the blocks visited so far. Each block must start exactly there, which rules out
  // gaps and overlaps in one comparison.
  std::size_t offset = 0;
  std::size_t used = 0;
  std::size_t blocks = 0;
  std::optional<std::uint8_t> prev;
  bool prev_free = false;
  std::set<std::uint8_t> in_list;
  for (std::optional<std::uint8_t> at = heap.head(); at; at = heap.block(*at).next) {
    const HeapArena::Block& b = heap.block(*at);
    // Bounds the walk, so a list whose links form a cycle fails here instead of looping without
    // end. The failure leaves only this helper, not the test that called it.
    ASSERT_LT(blocks++, HeapArena::kMaxBlocks);
    in_list.insert(*at);
    EXPECT_EQ(b.offset, offset) << "gap or overlap at block " << int(*at);
    EXPECT_EQ(b.prev, prev);
    // Two free neighbours would mean that a release missed a merge, and a request fitting only
    // their joined size would then be refused.
    EXPECT_FALSE(prev && prev_free && b.free) << "two adjacent free blocks";
    if (!b.free) used += b.size;
    offset += b.size;
    prev = at;
    prev_free = b.free;
  }
  EXPECT_EQ(offset, heap.capacity());
  EXPECT_EQ(used, heap.used());
  // Each of the 64 slots is either in the list or in the free stack. Together with the two checks
  // below, this shows that no slot was lost or handed back twice.
  EXPECT_EQ(blocks + heap.free_slots().size(), HeapArena::kMaxBlocks);
  for (std::uint8_t s : heap.free_slots()) EXPECT_EQ(in_list.count(s), 0u) << "slot both free and in use";
  EXPECT_EQ(std::set<std::uint8_t>(heap.free_slots().begin(), heap.free_slots().end()).size(),
            heap.free_slots().size());
}

TEST(HeapArena, InitialState) {
  Arenas arenas(0, 0, 1000);
  const HeapArena& heap = arenas.heap();
  EXPECT_EQ(heap.head(), 0);
  EXPECT_TRUE(heap.block(0).free);
  EXPECT_EQ(heap.block(0).size, 1000u);
  // Slot 0 holds the single free block that spans the region, which leaves 63. The free slots act
  // as a stack taken from the back, so slot 1 is the next one used.
  ASSERT_EQ(heap.free_slots().size(), 63u);
  EXPECT_EQ(heap.free_slots().front(), 63);
  EXPECT_EQ(heap.free_slots().back(), 1);
  expect_heap_invariants(heap);
}

TEST(HeapArena, SplitsTakeSlotsInOrderAndPadToSixtyFour) {
  Arenas arenas(0, 0, 1024);
  HeapArena& heap = arenas.heap();
  auto a = heap.create_allocation(3);   // 12 bytes at 0
  auto b = heap.create_allocation(10);  // 52 padding + 40 at 64
  EXPECT_EQ(a.slot, 0);
  EXPECT_EQ(b.slot, 1);  // the remainder after a's split
  // The block itself begins at 12, right after a, and holds 52 bytes of padding and 40 of data.
  // Its data pointer is therefore at 64, and the remainder in slot 2 starts at 12 + 92 = 104.
  EXPECT_EQ(heap.block(1).size, 92u);
  EXPECT_EQ(heap.block(2).offset, 104u);
  EXPECT_EQ(reinterpret_cast<std::byte*>(b.data) - heap.base(), 64);
  EXPECT_EQ(heap.used(), 104u);
  EXPECT_EQ(heap.peak(), 104u);
  EXPECT_EQ(b.len, 10u);
  expect_heap_invariants(heap);
  // A raw allocation does not release itself, so its slot is passed to drop_impl explicitly.
  // Freeing a leaves a 12-byte hole, and freeing b then merges with both neighbours into the
  // original 1024 bytes.
  heap_arena::drop_impl(heap, a.slot);
  heap_arena::drop_impl(heap, b.slot);
  EXPECT_EQ(heap.used(), 0u);
  EXPECT_EQ(heap.peak(), 104u);
  expect_heap_invariants(heap);
  EXPECT_EQ(heap.block(0).size, 1024u);
  EXPECT_EQ(heap.block(0).next, std::nullopt);
}

TEST(HeapArena, BestFitPrefersTheSmallestBlock) {
  // Free 512 | used 64 | free 256 | used rest: a request of 64 elements (256 bytes) takes the 256.
  Arenas arenas(0, 0, 512 + 64 + 256 + 64);
  HeapArena& heap = arenas.heap();
  // The four requests lie at offsets 0, 512, 576 and 832 and fill all 896 bytes. The two 64-byte
  // blocks stay in use, which keeps the freed ones from merging.
  auto first = heap.create_allocation(128);
  auto sep = heap.create_allocation(16);
  auto second = heap.create_allocation(64);
  auto tail = heap.create_allocation(16);
  heap_arena::drop_impl(heap, first.slot);
  heap_arena::drop_impl(heap, second.slot);
  expect_heap_invariants(heap);
  // Both free blocks are large enough. Taking the first that fits would return offset 0, while
  // best fit returns the exact 256-byte block at 576.
  auto got = heap.create_allocation(64);
  EXPECT_EQ(reinterpret_cast<std::byte*>(got.data) - heap.base(), 512 + 64);
  // Among equal sizes the lowest offset wins: the 512 block is now the only candidate of its size.
  auto low = heap.create_allocation(1);
  EXPECT_EQ(reinterpret_cast<std::byte*>(low.data) - heap.base(), 0);
  (void)sep;
  (void)tail;
  expect_heap_invariants(heap);
}

TEST(HeapArena, EqualSizesTakeTheLowestOffset) {
  Arenas arenas(0, 0, 5 * 64);
  HeapArena& heap = arenas.heap();
  std::vector<HeapArena::Allocation> all;
  for (int i = 0; i < 5; ++i) all.push_back(heap.create_allocation(16));
  // The higher block is freed first, so the order of release differs from the order of offsets.
  // Block 2 stays in use between them, so they remain two separate free blocks of 64 bytes at
  // offsets 64 and 192.
  heap_arena::drop_impl(heap, all[3].slot);
  heap_arena::drop_impl(heap, all[1].slot);
  auto got = heap.create_allocation(16);
  EXPECT_EQ(got.data, all[1].data);
}

TEST(HeapArena, FreeingTheMiddleOfThreeMergesAll) {
  Arenas arenas(0, 0, 3 * 64 + 64);
  HeapArena& heap = arenas.heap();
  auto a = heap.create_allocation(16);  // slot 0
  auto b = heap.create_allocation(16);  // slot 1
  auto c = heap.create_allocation(16);  // slot 2
  auto d = heap.create_allocation(16);  // slot 3, fills the region (no split)
  ASSERT_EQ(b.slot, 1);
  ASSERT_EQ(c.slot, 2);
  heap_arena::drop_impl(heap, a.slot);
  heap_arena::drop_impl(heap, c.slot);
  // Taken after a and c are freed, so that the entries pushed by freeing b are exactly those from
  // this index on.
  const std::size_t before = heap.free_slots().size();
  heap_arena::drop_impl(heap, b.slot);
  expect_heap_invariants(heap);
  // The merged block keeps the slot of its lowest part, so slot 0 now covers 3 * 64 = 192 bytes
  // and the slots of b and c become spare.
  EXPECT_EQ(heap.block(0).size, 192u);
  EXPECT_TRUE(heap.block(0).free);
  ASSERT_EQ(heap.free_slots().size(), before + 2);
  EXPECT_EQ(heap.free_slots()[before], c.slot);      // the next block's slot first
  EXPECT_EQ(heap.free_slots()[before + 1], b.slot);  // the freed block's own slot on top
  (void)d;
}

TEST(HeapArena, RandomisedInvariants) {
  std::mt19937 rng(12345);
  // At most 31 live tensors of at most 999 floats hold 31 * 3996 = 123876 bytes of data, far below
  // 1 MiB, so the walk tests the bookkeeping and not exhaustion.
  constexpr std::size_t kCapacity = 1 << 20;
  Arenas arenas(0, 0, kCapacity);
  struct Live {
    TensorMut tensor;
    float tag;
  };
  std::vector<Live> live;
  std::size_t peak_end = 0;
  for (int step = 0; step < 4000; ++step) {
    // At most 31 live blocks: with no two free neighbours that is at most 63 block slots.
    const bool allocate = live.empty() || (live.size() < 31 && rng() % 2 == 0);
    if (allocate) {
      // The length may be 0, so blocks without data take part in splitting and merging too.
      const std::size_t n = rng() % 1000;
      TensorMut t = TensorMut::heap_uninit(arenas, {n});
      ASSERT_TRUE(common::is_aligned(t.data()));
      const std::size_t end =
          static_cast<std::size_t>(reinterpret_cast<std::byte*>(t.data() + n) - arenas.heap().base());
      peak_end = std::max(peak_end, end);
      // Step numbers below 4000 are exact in a float, so each tensor gets its own value and can
      // later be compared with ==.
      const float tag = static_cast<float>(step);
      std::fill(t.data(), t.data() + n, tag);
      live.push_back(Live{std::move(t), tag});
    } else {
      const std::size_t victim = rng() % live.size();
      // Every live block still holds its own tag: no two allocations overlapped.
      const Live& l = live[victim];
      ASSERT_TRUE(std::all_of(l.tensor.data(), l.tensor.data() + l.tensor.len(),
                              [&](float v) { return v == l.tag; }));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    expect_heap_invariants(arenas.heap());
    // A failed assertion in the helper returns only from the helper, so the loop stops here at the
    // first step that broke the list.
    if (testing::Test::HasFailure()) return;
  }
  // The peak is the highest end reached by a block (its data end, as every request here has data
  // ending its block exactly).
  EXPECT_EQ(arenas.heap().peak(), peak_end);
  // Releasing all tensors must merge the fragments back into one free block with no successor and
  // return the other 63 slots.
  live.clear();
  expect_heap_invariants(arenas.heap());
  EXPECT_EQ(arenas.heap().used(), 0u);
  EXPECT_TRUE(arenas.heap().block(arenas.heap().head()).free);
  EXPECT_EQ(arenas.heap().block(arenas.heap().head()).next, std::nullopt);
  EXPECT_EQ(arenas.heap().free_slots().size(), 63u);
}

TEST(StateArena, AlignedZeroedAndNeverReleased) {
  Arenas arenas(256, 64, 64);
  float* a = arenas.state().alloc_zeroed(3);
  EXPECT_EQ(arenas.state().used(), 12u);
  a[0] = 5.0f;
  float* b = arenas.state().alloc_zeroed(10);
  EXPECT_EQ(reinterpret_cast<std::byte*>(b) - arenas.state().base(), 64);
  // 52 bytes of padding follow the first 12, so the second allocation covers 64 to 104. The tensor
  // below starts at 128 and its 16 floats end at 192.
  EXPECT_EQ(arenas.state().used(), 104u);
  EXPECT_TRUE(std::all_of(b, b + 10, [](float v) { return v == 0.0f; }));
  TensorMut h = TensorMut::state_zeroed(arenas, {2, 8});
  EXPECT_EQ(h.storage().kind(), TensorStorage::Kind::Borrowed);
  EXPECT_EQ(reinterpret_cast<std::byte*>(h.data()) - arenas.state().base(), 128);
  EXPECT_EQ(arenas.state().used(), 192u);
  EXPECT_EQ(a[0], 5.0f);
}

// Trial mode: every way an arena runs out throws ArenaExhausted with the message it would stop
// with recorded, leaves the arena as it was (what unwinding releases comes back) and lets it go
// on serving what fits.
TEST(ArenaTrial, ExhaustionUnwindsAndIsRecorded) {
  struct Case {
    const char* what;
    std::size_t state, stack, heap;
    std::function<void(Arenas&)> run;
    const char* message;  // empty: nothing runs out
  };
  // The tensors are held together in a vector, so their slots add up and are released when the
  // exception unwinds it. With 65 tensors of one float, 64 slots need about 4 KiB of the 8192
  // bytes, so slots run out first.
  const auto temporaries = [](std::size_t count, std::size_t n) {
    return [count, n](Arenas& a) {
      std::vector<TensorMut> live;
      for (std::size_t i = 0; i < count; ++i) live.push_back(TensorMut::temporary_uninit(a, {n}));
    };
  };
  // With 64 blocks of one float the last request fails: 63 live blocks and the free remainder
  // already take all 64 slots, and splitting that remainder would need another.
  const auto blocks = [](std::size_t count, std::size_t n) {
    return [count, n](Arenas& a) {
      std::vector<TensorMut> live;
      for (std::size_t i = 0; i < count; ++i) live.push_back(TensorMut::heap_uninit(a, {n}));
    };
  };
  // The remaining bytes in a message do not count padding. In the first case 4 of 100 bytes are
  // used and 96 are requested with 96 remaining, yet the data would have to start at 64 and end at
  // 160.
  const Case cases[] = {
      {"state", 100, 0, 0,
       [](Arenas& a) {
         (void)a.state().alloc_zeroed(1);
         (void)a.state().alloc_zeroed(24);
       },
       "State arena exhausted: requested 96 bytes, 96 bytes remaining"},
      {"state of a 1-byte block", 0, 0, 0, [](Arenas& a) { (void)a.state().alloc_zeroed(1); },
       "State arena exhausted: requested 4 bytes, 0 bytes remaining"},
      {"stack", 0, 128, 0,
       [](Arenas& a) {
         TensorMut first = TensorMut::temporary_uninit(a, {1});
         // The 80 bytes would start at 64 and end at 144, beyond the 128 available, although 124
         // bytes are still unused.
         TensorMut second = TensorMut::temporary_uninit(a, {20});
       },
       "Stack arena exhausted: requested 80 bytes, 124 bytes remaining"},
      {"stack slots", 0, 8192, 0, temporaries(65, 1),
       "Stack arena has no free slot: all 64 slots are in use"},
      {"heap", 0, 0, 3 * 64,
       [](Arenas& a) {
         TensorMut x = TensorMut::heap_uninit(a, {16});
         TensorMut y = TensorMut::heap_uninit(a, {16});
         TensorMut z = TensorMut::heap_uninit(a, {16});
         x = TensorMut{};
         z = TensorMut{};
         // Releasing x and z leaves two holes of 64 bytes around y. The 17 floats need 68 bytes in
         // one piece, so the request fails with 128 bytes free.
         TensorMut w = TensorMut::heap_uninit(a, {17});
       },
       "Failed to allocate 68 bytes: memory is too fragmented (128 bytes free)"},
      {"heap block slots", 0, 0, 8192, blocks(64, 1),
       "Heap arena has no free block slot: all 64 block slots are in use"},
      {"a count that overflows", 0, 256, 256,
       [](Arenas& a) {
         TensorMut first = TensorMut::temporary_uninit(a, {4});
         // The element count is 2 to the power 80. In 64-bit arithmetic that wraps to 0 and would
         // pass for an empty tensor, so the multiplication itself has to be checked.
         TensorMut huge = TensorMut::heap_uninit(a, {std::size_t{1} << 40, std::size_t{1} << 40});
       },
       "capacity overflow"},
      {"nothing runs out", 64, 256, 256, temporaries(2, 8), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arenas arenas(c.state, c.stack, c.heap);
    arenas.begin_trial();
    const bool expect_exhausted = std::string(c.message).size() > 0;
    bool thrown = false;
    try {
      c.run(arenas);
    } catch (const ArenaExhausted&) {
      thrown = true;
    }
    EXPECT_EQ(thrown, expect_exhausted);
    // end_trial returns true only when nothing ran out. The record stays readable through trial()
    // afterwards, with an empty message after a clean run.
    EXPECT_EQ(arenas.end_trial(), !expect_exhausted);
    ASSERT_NE(arenas.trial(), nullptr);
    EXPECT_STREQ(arenas.trial()->message(), c.message);
    // Everything the run held came back, and the arenas serve what fits.
    EXPECT_EQ(arenas.stack().used(), 0u);
    EXPECT_EQ(arenas.heap().used(), 0u);
    EXPECT_EQ(arenas.stack().live_mask(), 0u);
    if (c.heap >= 64) {
      // Sixteen floats fill 64 bytes, the least this branch allows. Getting the base address back
      // shows that unwinding left nothing at the start of the region.
      TensorMut again = TensorMut::heap_uninit(arenas, {16});
      EXPECT_EQ(again.data(), reinterpret_cast<float*>(arenas.heap().base()));
    }
    if (c.stack >= 64) {
      TensorMut again = TensorMut::temporary_uninit(arenas, {16});
      EXPECT_EQ(again.data(), reinterpret_cast<float*>(arenas.stack().base()));
    }
  }
}

// A trial that ran out more than once keeps the message of the first time.
TEST(ArenaTrial, FirstMessageIsKept) {
  Arenas arenas(0, 64, 0);
  arenas.begin_trial();
  EXPECT_THROW(TensorMut::temporary_uninit(arenas, {100}), ArenaExhausted);
  // This request would report 800 bytes. The message checked below still names the 400 bytes of
  // the first one.
  EXPECT_THROW(TensorMut::temporary_uninit(arenas, {200}), ArenaExhausted);
  EXPECT_FALSE(arenas.end_trial());
  EXPECT_STREQ(arenas.trial()->message(), "Stack arena exhausted: requested 400 bytes, 64 bytes remaining");
}

}  // namespace
}  // namespace tarvo
