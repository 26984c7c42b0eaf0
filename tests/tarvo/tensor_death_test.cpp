// Every stop message of the tensor engine's core, checked verbatim from one table.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tarvo/arena/arenas.h"
#include "tarvo/arena/borrow_flag.h"
#include "tarvo/tensor/ops/concat.h"
#include "tarvo/tensor/ops/pad.h"
#include "tarvo/tensor/ops/permute.h"
#include "tarvo/tensor/ops/transpose.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {
namespace {

// The message as a POSIX extended regex matching the whole of stderr: the message and a newline.
std::string exactly(const std::string& message) {
  // The death-test matcher searches stderr for the pattern, so without the two anchors a message
  // with extra text before or after it would still pass.
  std::string out = "^";
  for (char c : message) {
    // Escaping keeps each character literal. Left as it is, "(128 bytes free)" would be a group
    // and would match the same text without its parentheses.
    if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out + "\n$";
}

// One row of the table. `run` is a std::function because every lambda has its own type, yet all of
// them must fit in one vector.
struct DeathCase {
  const char* name;
  std::function<void()> run;
  const char* message;
};

// Gives an expression's result a use. The temporary bound here lives until the end of the calling
// statement.
void keep(const Tensor&) {}

// Building the table stops nothing: each lambda creates its own arenas and tensors, and only when
// called. The contents and order must be the same on every call, because a threadsafe child
// process builds the table again and finds its case by counting.
std::vector<DeathCase> cases() {
  std::vector<DeathCase> all = {
      // Shapes and views
      {"rank above 4",
       [] {
         // The three sizes are in bytes, in the order state, stack, heap. Cases give room only to
         // the arena they use.
         Arenas a(0, 1024, 0);
         keep(TensorMut::temporary_uninit(a, {1, 1, 1, 1, 1}));
       },
       "tensor rank must be 1 to 4"},
      {"rank 0", [] { keep(TensorMut::boxed(std::span<const std::size_t>{})); },
       "tensor rank must be 1 to 4"},
      {"with_dim above 4", [] { (void)Shape{}.with_dim(5); }, "tensor rank must be 1 to 4"},
      {"raw parts of rank 5",
       [] {
         // The arguments are the data, the element count, the rank, the shape and the strides.
         // Shape holds four entries, aligned to the right, so a rank-2 tensor starts with two
         // unused ones.
         float x = 0;
         keep(Tensor::from_raw_parts(&x, 1, 5, Shape{}, Shape{}));
       },
       "tensor rank must be 1 to 4"},
      {"dimension index",
       [] {
         (void)TensorMut::boxed({2, 3}).dim(2);
       },
       "dimension index out of range"},
      {"element index",
       [] {
         (void)TensorMut::boxed({2, 3}).at(6);
       },
       "element index out of range"},
      {"view range past the end",
       [] {
         keep(TensorMut::boxed({4}).view({Range{2, 5}}));
       },
       "view range outside the dimension"},
      {"view range reversed",
       [] {
         keep(TensorMut::boxed({4}).view({Range{3, 2}}));
       },
       "view range outside the dimension"},
      {"view range before the start",
       [] {
         keep(TensorMut::boxed({4}).view({Range{-5, kRangeEnd}}));
       },
       "view range outside the dimension"},
      {"view with too few ranges",
       [] {
         keep(TensorMut::boxed({4, 4}).view({Range::all()}));
       },
       "view needs one range per dimension"},
      {"view outside its source",
       [] {
         // The last claimed element sits at 1 * 4 + 3 * 1 = 7, while only offsets 0 to 3 exist.
         // Both ranges are valid, so only the check of the whole extent can stop this.
         float x[4] = {};
         // Claims 2 x 4 elements over a span of 4.
         keep(Tensor::from_raw_parts(x, 4, 2, Shape{{1, 1, 2, 4}}, Shape{{8, 8, 4, 1}})
                  .view({Range::all(), Range::all()}));
       },
       "view outside its source tensor"},
      {"view_as with more elements",
       [] {
         keep(TensorMut::boxed({2, 3}).view_as({7}));
       },
       "view outside its source tensor"},
      {"view_as of a strided tensor",
       [] {
         // The last offset is 2 * 1 + 1 * 3 = 5 and the count is 6 on both sides, so size and
         // bounds are fine and only the stride order is refused.
         float x[6] = {};
         keep(Tensor::from_raw_parts(x, 6, 2, Shape{{1, 1, 3, 2}}, Shape{{1, 1, 1, 3}}).view_as({6}));
       },
       "view_as needs a tensor in standard layout"},
      {"unsqueeze of rank 4",
       [] {
         keep(TensorMut::boxed({1, 2, 3, 4}).unsqueeze(0));
       },
       "cannot unsqueeze a tensor of rank 4"},
      {"unsqueeze at 2",
       [] {
         keep(TensorMut::boxed({2, 3}).unsqueeze(2));
       },
       "unsqueeze position must be 0 or 1"},
      {"flatten of rank 2",
       [] {
         keep(TensorMut::boxed({2, 3}).flatten_range());
       },
       "flatten_range needs a tensor of rank 3 or more"},
      {"reshape negative", [] { keep(TensorMut::boxed({48}).reshape_infer(-2, 2, 3, 4)); },
       "Invalid reshape input"},
      {"reshape two wildcards", [] { keep(TensorMut::boxed({48}).reshape_infer(-1, -1, 3, 4)); },
       "Cannot have multiple wildcards in reshape"},
      {"reshape by zero", [] { keep(TensorMut::boxed({48}).reshape_infer(-1, 0, 3, 4)); },
       "attempt to divide by zero"},
      {"boxed above 2^61 - 1",
       [] {
         // 2^61 elements of 4 bytes are 2^63 bytes. The element count itself still fits in 64
         // bits, so the limit has to be tested as well as the multiplication.
         keep(TensorMut::boxed({std::size_t{1} << 31, std::size_t{1} << 30}));
       },
       "capacity overflow"},
      {"boxed product overflow",
       [] {
         // The product 2^80 wraps to 0 in 64 bits, so an unchecked multiplication would pass for
         // an empty tensor.
         keep(TensorMut::boxed({std::size_t{1} << 40, std::size_t{1} << 40}));
       },
       "capacity overflow"},
      // Arenas
      {"arenas too large", [] { Arenas a(SIZE_MAX - 10, 0, 0); }, "capacity overflow"},
      {"state arena of a 1-byte block",
       [] {
         Arenas a(0, 0, 0);
         (void)a.state().alloc_zeroed(1);
       },
       "State arena exhausted: requested 4 bytes, 0 bytes remaining"},
      {"state arena overflow",
       [] {
         // The first element takes 4 of the 100 bytes. The second request equals the 96 bytes
         // reported as remaining and still fails: that figure is plain unused space and leaves out
         // what placing the block costs.
         Arenas a(100, 0, 0);
         (void)a.state().alloc_zeroed(1);
         (void)a.state().alloc_zeroed(24);
       },
       "State arena exhausted: requested 96 bytes, 96 bytes remaining"},
      {"stack arena overflow",
       [] {
         Arenas a(0, 128, 0);
         // Both tensors are named so that their slots stay taken. The 124 bytes in the message are
         // 128 - 4, without the padding.
         TensorMut first = TensorMut::temporary_uninit(a, {1});
         TensorMut second = TensorMut::temporary_uninit(a, {20});  // 4 + 60 + 80 > 128
       },
       "Stack arena exhausted: requested 80 bytes, 124 bytes remaining"},
      {"stack arena 65th slot",
       [] {
         Arenas a(0, 4096, 0);
         // The vector keeps every tensor alive; when it grows it moves them, which releases no
         // slot.
         std::vector<TensorMut> live;
         for (int i = 0; i < 65; ++i) live.push_back(TensorMut::temporary_uninit(a, {1}));
       },
       "Stack arena has no free slot: all 64 slots are in use"},
      {"stack arena slot index",
       [] {
         Arenas a(0, 64, 0);
         stack_arena::drop_impl(a.stack(), 64);
       },
       "Stack arena slot index out of range"},
      {"heap arena fragmented",
       [] {
         // Room for exactly three blocks of 16 floats, 64 bytes each.
         Arenas a(0, 0, 3 * 64);
         TensorMut x = TensorMut::heap_uninit(a, {16});
         TensorMut y = TensorMut::heap_uninit(a, {16});
         TensorMut z = TensorMut::heap_uninit(a, {16});
         // Assigning an empty tensor gives the block back. With `y` still between them, the two
         // free blocks cannot join: 68 bytes fit in the 128 free in total, but in neither gap of
         // 64.
         x = TensorMut{};
         z = TensorMut{};
         keep(TensorMut::heap_uninit(a, {17}));
       },
       "Failed to allocate 68 bytes: memory is too fragmented (128 bytes free)"},
      {"heap arena 65th block",
       [] {
         Arenas a(0, 0, 4096);
         std::vector<TensorMut> live;
         // 64 allocations are enough here, where the stack arena needs 65: live tensors cannot
         // occupy all 64 block slots.
         for (int i = 0; i < 64; ++i) live.push_back(TensorMut::heap_uninit(a, {1}));
       },
       "Heap arena has no free block slot: all 64 block slots are in use"},
      {"heap arena slot index",
       [] {
         Arenas a(0, 0, 64);
         heap_arena::drop_impl(a.heap(), 64);
       },
       "Heap arena block slot index out of range"},
      // Data movement
      {"transpose of one dimension with itself",
       [] {
         Arenas a(0, 1024, 0);
         // Dimension 1 exists in the source, so only the comparison of the two arguments can fail;
         // the message prints both.
         keep(TensorMut::transpose_copy(TensorMut::boxed({2, 3}), a, 1, 1));
       },
       "assertion `left != right` failed: dim1 and dim2 must be different\n  left: 1\n right: 1"},
      {"transpose dimension beyond the rank",
       [] {
         Arenas a(0, 1024, 0);
         keep(TensorMut::transpose_copy(TensorMut::boxed({2, 3}), a, 0, 2));
       },
       "dimension index out of range"},
      {"transpose into a short destination",
       [] {
         TensorMut d = TensorMut::boxed({2});
         transpose_standard_layout(TensorMut::boxed({2, 3}), d, 0, 1);
       },
       "element range out of range"},
      {"permute_copy of rank 3",
       [] {
         Arenas a(0, 1024, 0);
         keep(TensorMut::permute_copy(TensorMut::boxed({2, 3, 4}), a, {0, 2, 1, 3}));
       },
       "dimension index out of range"},
      {"permute order entry 4",
       [] {
         Arenas a(0, 1024, 0);
         keep(TensorMut::permute_copy(TensorMut::boxed({1, 2, 3, 4}), a, {0, 1, 2, 4}));
       },
       "dimension index out of range"},
      {"permute order entry beyond a rank-3 source",
       [] {
         TensorMut d = TensorMut::boxed({2, 3, 4});
         // Entry 3 would still fall inside the four entries of a Shape, so the bound has to be the
         // source's rank.
         const std::size_t order[3] = {0, 3, 1};
         permute_into_tensor(TensorMut::boxed({2, 3, 4}), d, order);
       },
       "dimension index out of range"},
      {"permute fast path of another rank",
       [] {
         // 24 elements are exactly what the source holds, which leaves the rank as the only
         // mismatch.
         std::vector<float> d(24);
         permute_3d_021_std_layout(TensorMut::boxed({1, 2, 3, 4}), d);
       },
       "internal error: entered unreachable code"},
      {"copy from a shorter dense source",
       [] { TensorMut::boxed({4}).copy_from_tensor(TensorMut::boxed({3})); }, "element range out of range"},
      {"copy from a strided source beyond its len",
       [] {
         float x[4] = {};
         // Three elements at stride 2 sit at offsets 0, 2 and 4, and 4 is past the len of 4.
         // Construction accepts this; the stop comes when the walk reaches the element.
         const Tensor bad = Tensor::from_raw_parts(x, 4, 1, Shape{{1, 1, 1, 3}}, Shape{{1, 1, 1, 2}});
         TensorMut::boxed({3}).copy_from_tensor(bad);
       },
       "element index out of range"},
      {"pad into a destination too small",
       [] {
         TensorMut d = TensorMut::boxed({2, 4});
         // The amounts are left, right, top, bottom. Rows grow to 1 + 3 + 1 = 5, so 10 elements
         // are needed and 8 exist.
         pad_into_tensor_with(TensorMut::boxed({2, 3}), d, {1, 1, 0, 0});
       },
       "element range out of range"},
      {"pad with rows into a destination too small",
       [] {
         TensorMut d = TensorMut::boxed({2, 3});
         pad_into_tensor_with(TensorMut::boxed({2, 3}), d, {0, 0, 1, 0});
       },
       "element range out of range"},
      {"concat dimension beyond b",
       [] {
         Arenas a(0, 1024, 0);
         // Dimension 1 is valid for the first tensor and missing in the second, so both ranks need
         // checking.
         keep(concat_into_temporary(a, TensorMut::boxed({2, 3}), TensorMut::boxed({3}), 1));
       },
       "dimension index out of range"},
      {"concat dimension beyond a",
       [] {
         Arenas a(0, 1024, 0);
         keep(concat_into_temporary(a, TensorMut::boxed({2, 3}), TensorMut::boxed({2, 3}), 2));
       },
       "dimension index out of range"},
      {"concat of a b shorter than its shape",
       [] {
         Arenas a(0, 1024, 0);
         float x[2] = {};
         // The shape and strides describe 6 dense elements over a len of 2.
         const Tensor b = Tensor::from_raw_parts(x, 2, 2, Shape{{1, 1, 2, 3}}, Shape{{6, 6, 3, 1}});
         keep(concat_into_temporary(a, TensorMut::boxed({2, 3}), b, 0));
       },
       "element range out of range"},
      // Element-wise
      {"add of a strided tensor beyond its len",
       [] {
         float x[4] = {};
         const Tensor bad = Tensor::from_raw_parts(x, 4, 1, Shape{{1, 1, 1, 3}}, Shape{{1, 1, 1, 2}});
         TensorMut::boxed({3}).add(bad);
       },
       "element index out of range"},
      {"activation of a strided tensor beyond its len",
       [] {
         float x[4] = {};
         TensorMut::from_raw_parts(x, 4, 1, Shape{{1, 1, 1, 3}}, Shape{{1, 1, 1, 2}}).sigmoid();
       },
       "element index out of range"},
      {"nested borrow",
       [] {
         std::intptr_t flag = 0;
         arena::BorrowGuard outer(flag);
         // The second guard on the same flag stops even though the first belongs to the same
         // scope.
         arena::BorrowGuard inner(flag);
       },
       "already borrowed"},
  };
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator reports the size itself
  // Half of SIZE_MAX passes the overflow check that SIZE_MAX - 10 fails, so the request reaches
  // the allocator and is refused there.
  all.push_back({"arenas unallocatable", [] { Arenas a(0, 0, SIZE_MAX / 2); }, "memory allocation failed"});
#endif
  return all;
}

TEST(TensorDeathTest, StopMessages) {
  // Each child starts the test binary afresh instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const DeathCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // Only the child executes `run`; the parent compares its stderr and goes on to the next case
    // after a mismatch.
    EXPECT_DEATH(c.run(), exactly(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace tarvo
