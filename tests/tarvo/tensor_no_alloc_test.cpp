// The tensor operations of the audio path take their memory from the arenas only: counted
// around one frame's worth of work, the global allocator is never called.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "support/alloc_counter.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/activations.h"
#include "tarvo/tensor/ops/concat.h"
#include "tarvo/tensor/ops/permute.h"
#include "tarvo/tensor/ops/transpose.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {
namespace {

// A copy would leave two owners for one arena slot, which would then be released twice.
static_assert(!std::is_copy_constructible_v<Tensor> && std::is_nothrow_move_constructible_v<Tensor>);
static_assert(!std::is_copy_constructible_v<TensorMut> && std::is_nothrow_move_constructible_v<TensorMut>);
// Live tensors give their memory back to the arenas they came from, so the arenas must stay at one
// address.
static_assert(!std::is_copy_constructible_v<Arenas> && !std::is_move_constructible_v<Arenas>);
static_assert(!std::is_copy_assignable_v<Arenas> && !std::is_move_assignable_v<Arenas>);

TEST(TensorNoAlloc, OneFrameOfWork) {
  Arenas arenas(4096, 1 << 20, 1 << 20);
  TensorMut state = TensorMut::state_zeroed(arenas, {1, 64});  // before the window: taken once
  // Armed only now because building the arenas may itself allocate.
  alloc_counter::arm();
  // Three rounds also prove reuse: one round's temporaries take about 717,000 bytes of the
  // 1,048,576 in the stack arena, so a second would not fit unless the first were released.
  for (int frame = 0; frame < 3; ++frame) {
    TensorMut x = TensorMut::heap_uninit(arenas, {1, 64, 4, 96});
    std::fill(x.data(), x.data() + x.len(), 0.5f);
    TensorMut p = TensorMut::permute_copy(x, arenas, {0, 2, 3, 1});
    // This order undoes the previous one: {1, 4, 96, 64} becomes {1, 64, 4, 96} again, as
    // `out.add(x)` and the concatenation need.
    TensorMut out = TensorMut::permute_copy_into_output(p, arenas, {0, 3, 1, 2});
    TensorMut padded = out.pad_copy({1, 1, 2, 0}, arenas);
    TensorMut t = TensorMut::transpose_copy(
        padded.view({Range::all(), Range::all(), Range::all(), Range{0, 64}}), arenas, 2, 3);
    TensorMut c = concat_into_temporary(arenas, x, out, 1);
    c.relu();
    c.apply_activation(Activation::GELU);
    c.tanh();
    c.sigmoid();
    c.silu();
    out.add(x);
    // 64 * 384 equals 64 * 4 * 96, so the copy goes between different shapes of one count.
    TensorMut flat = TensorMut::temporary_uninit(arenas, {64, 384});
    flat.copy_from_tensor(x);
    state.add(flat.view({Range{0, 1}, Range{0, 64}}));
    // Strided copies and permutations that reduce to block copies and tiled transposes.
    TensorMut first = TensorMut::temporary_uninit(arenas, {1, 64, 1, 96});
    first.copy_from_tensor(x.view({Range::all(), Range::all(), Range::single(1), Range::all()}));
    TensorMut moved = TensorMut::permute_copy(first, arenas, {0, 2, 1, 3});
    TensorMut turned = TensorMut::permute_copy(first, arenas, {2, 0, 3, 1});
    // The wildcard resolves to 24576 / (1 * 6 * 64) = 64. `flat` is moved from, so this must stay
    // its last use.
    TensorMut reshaped = std::move(flat).reshape_infer(1, -1, 6, 64).flatten_range();
    TensorMut unsqueezed = TensorMut::temporary_uninit(arenas, {4, 96}).unsqueeze(0);
  }
  // Counting ends before the checks below, whose own allocations must not be included.
  EXPECT_EQ(alloc_counter::disarm(), 0u);
  EXPECT_EQ(arenas.stack().slot_count(), 0u);
  EXPECT_EQ(arenas.heap().used(), 0u);
}

}  // namespace
}  // namespace tarvo
