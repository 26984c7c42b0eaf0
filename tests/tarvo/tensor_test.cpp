// Tensors, shapes and views: creation, storage release, view arithmetic, shape-only changes and
// the raw accessor API that weight tensors are built through.

#include "tarvo/tensor/tensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "common/aligned.h"
#include "tarvo/arena/arenas.h"

namespace tarvo {
namespace {

constexpr std::int64_t kEnd = kRangeEnd;

// A dense borrowed tensor over `values` with the given dimensions.
TensorMut dense(std::vector<float>& values, std::initializer_list<std::size_t> dims) {
  const Shape shape = Shape::from_dims(std::span<const std::size_t>(dims.begin(), dims.size()));
  return TensorMut::from_raw_parts(values.data(), values.size(), dims.size(), shape,
                                   contiguous_strides(shape));
}

std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

TEST(Tensor, TemporaryOfRankOne) {
  Arenas arenas(0, 256, 0);
  TensorMut t = TensorMut::temporary_uninit(arenas, {5});
  EXPECT_EQ(t.rank(), 1u);
  EXPECT_EQ(t.shape(), (Shape{{1, 1, 1, 5}}));
  EXPECT_EQ(t.strides(), (Shape{{5, 5, 5, 1}}));
  EXPECT_TRUE(t.is_standard_layout());
  EXPECT_EQ(t.len(), 5u);
  EXPECT_EQ(t.storage().kind(), TensorStorage::Kind::StackSlot);
  EXPECT_TRUE(common::is_aligned(t.data()));
}

TEST(Tensor, CreationKindsAndRelease) {
  Arenas arenas(64, 1024, 1024);
  {
    TensorMut s = TensorMut::temporary_uninit(arenas, {2, 3, 4});
    TensorMut h = TensorMut::heap_uninit(arenas, {1, 2, 3, 4});
    EXPECT_EQ(s.strides(), (Shape{{24, 12, 4, 1}}));
    EXPECT_EQ(h.storage().kind(), TensorStorage::Kind::HeapBlock);
    EXPECT_EQ(h.len(), 24u);
    EXPECT_EQ(arenas.stack().slot_count(), 1u);
    EXPECT_EQ(arenas.heap().used(), 96u);
    // Moving into a read-only Tensor keeps the slot; the moved-from tensor releases nothing.
    Tensor moved = std::move(s);
    EXPECT_EQ(moved.storage().kind(), TensorStorage::Kind::StackSlot);
    EXPECT_EQ(s.storage().kind(), TensorStorage::Kind::Borrowed);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(s.len(), 0u);                                        // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(arenas.stack().slot_count(), 1u);
    // Move assignment releases the overwritten block after the new one is taken (at 96, padded to 128).
    h = TensorMut::heap_uninit(arenas, {8});
    EXPECT_EQ(arenas.heap().used(), 64u);
  }
  EXPECT_EQ(arenas.stack().slot_count(), 0u);
  EXPECT_EQ(arenas.stack().used(), 0u);
  EXPECT_EQ(arenas.heap().used(), 0u);
}

TEST(Tensor, BoxedIsZeroFilledAndOwned) {
  TensorMut b = TensorMut::boxed({2, 3});
  EXPECT_EQ(b.storage().kind(), TensorStorage::Kind::Owned);
  EXPECT_EQ(b.storage().capacity(), 6u);
  EXPECT_EQ(b.len(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(b.at(i), 0.0f);
  TensorMut empty = TensorMut::boxed({0, 4});
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.storage().capacity(), 0u);
  EXPECT_EQ(empty.shape(), (Shape{{1, 1, 0, 4}}));
}

TEST(Tensor, RawPartsKeepEverySlotAndAllowFourByteAlignment) {
  // A weight 4 bytes past a 64-byte boundary, with leading slots the file happens to store.
  alignas(64) float storage[17] = {};
  for (int i = 0; i < 17; ++i) storage[i] = static_cast<float>(i);
  const float* data = storage + 1;
  Tensor w = Tensor::from_raw_parts(data, 16, 2, Shape{{7, 9, 4, 4}}, Shape{{3, 3, 4, 1}});
  EXPECT_EQ(w.storage().kind(), TensorStorage::Kind::Borrowed);
  EXPECT_EQ(w.data(), data);
  EXPECT_EQ(w.shape()[0], 7u);  // stored as given
  EXPECT_EQ(std::vector<std::size_t>(w.dims().begin(), w.dims().end()), (std::vector<std::size_t>{4, 4}));
  EXPECT_EQ(w.dim(0), 4u);
  EXPECT_EQ(w.stride(0), 4u);
  EXPECT_EQ(w.numel(), 16u);
  EXPECT_TRUE(w.is_standard_layout());  // only the last `rank` slots count
  EXPECT_EQ(w.at(15), 16.0f);
  Tensor row = w.view({Range::single(2), Range::all()});
  EXPECT_EQ(row.at(0), 9.0f);
}

TEST(View, CalculateViewInfo) {
  struct Case {
    std::vector<std::size_t> dims, strides;
    std::vector<Range> ranges;
    Shape shape;
    std::size_t start, end;
  };
  const Case cases[] = {
      {{3, 4}, {4, 1}, {{0, kEnd}, {0, kEnd}}, Shape{{1, 1, 3, 4}}, 0, 12},
      {{3, 4}, {4, 1}, {{0, kEnd}, {-2, kEnd}}, Shape{{1, 1, 3, 2}}, 2, 12},
      {{3, 4}, {4, 1}, {{1, 2}, {1, 3}}, Shape{{1, 1, 1, 2}}, 5, 7},
      {{3, 4}, {1, 3}, {{0, kEnd}, {1, 2}}, Shape{{1, 1, 3, 1}}, 3, 6},  // a transposed source
      {{2, 3, 4, 5}, {60, 20, 5, 1}, {{1, 2}, {0, kEnd}, {-1, kEnd}, {0, -1}}, Shape{{1, 3, 1, 4}}, 75, 119},
      {{5}, {1}, {{5, 5}}, Shape{{1, 1, 1, 0}}, 5, 5},                // empty at the end
      {{3, 4}, {4, 1}, {{2, 2}, {1, 3}}, Shape{{1, 1, 0, 2}}, 9, 9},  // empty at a non-zero start
      {{6}, {2}, {{-3, -1}}, Shape{{1, 1, 1, 2}}, 6, 9},
  };
  for (const Case& c : cases) {
    const view::ViewInfo info = view::calculate_view_info(c.dims, c.ranges, c.strides);
    EXPECT_EQ(info.shape, c.shape);
    EXPECT_EQ(info.start, c.start);
    EXPECT_EQ(info.end, c.end);
  }
}

TEST(View, SelectsElementsAndKeepsStrides) {
  std::vector<float> values = iota(12);
  TensorMut m = dense(values, {3, 4});
  Tensor all = m.view({Range::all(), Range::all()});
  EXPECT_EQ(all.len(), 12u);
  EXPECT_EQ(all.storage().kind(), TensorStorage::Kind::Borrowed);
  Tensor last_two = m.view({Range::all(), Range::from(-2)});
  EXPECT_EQ(last_two.dims()[1], 2u);
  EXPECT_EQ(last_two.at(0), 2.0f);
  EXPECT_EQ(last_two.at(1), 3.0f);
  EXPECT_FALSE(last_two.is_standard_layout());
  EXPECT_EQ(last_two.strides(), m.strides());

  // A view of a transposed tensor keeps the source strides and is not in standard layout.
  Tensor transposed = Tensor::from_raw_parts(values.data(), 12, 2, Shape{{1, 1, 4, 3}}, Shape{{1, 1, 1, 4}});
  Tensor column = transposed.view({Range{1, 3}, Range::all()});
  EXPECT_EQ(column.strides(), transposed.strides());
  EXPECT_FALSE(column.is_standard_layout());
  EXPECT_EQ(column.at(0), 1.0f);

  // A writable view writes through to the source.
  TensorMut row = m.view_mut({Range::single(1), Range::all()});
  row.at_mut(3) = -1.0f;
  EXPECT_EQ(values[7], -1.0f);
}

TEST(View, ViewAsOtherDimensions) {
  Arenas arenas(0, 0, 1024);
  TensorMut a = TensorMut::heap_uninit(arenas, {2, 3, 1});
  std::iota(a.data(), a.data() + 6, 0.0f);
  Tensor dropped = a.view_as({2, 3});  // the last dimension dropped, storage kept by `a`
  EXPECT_EQ(dropped.storage().kind(), TensorStorage::Kind::Borrowed);
  EXPECT_EQ(dropped.shape(), (Shape{{1, 1, 2, 3}}));
  EXPECT_EQ(dropped.strides(), (Shape{{6, 6, 3, 1}}));
  EXPECT_EQ(dropped.data(), a.data());
  TensorMut rows = a.view_as_mut({6});
  rows.at_mut(5) = 42.0f;
  EXPECT_EQ(a.at(5), 42.0f);
  EXPECT_EQ(a.view_as({1, 2}).len(), 6u);  // fewer elements than the span is allowed
}

TEST(View, EmptyViewsAreLegal) {
  std::vector<float> values = iota(12);
  TensorMut m = dense(values, {3, 4});
  Tensor at_end = m.view({Range{3, 3}, Range::all()});
  EXPECT_EQ(at_end.len(), 0u);
  EXPECT_EQ(at_end.numel(), 0u);
  Tensor inside = m.view({Range{1, 1}, Range{2, 4}});
  EXPECT_EQ(inside.len(), 0u);
  EXPECT_EQ(inside.data(), values.data() + 6);
  // Both ranges at their ends: the offset lies past the data; the view addresses nothing.
  Tensor past = m.view({Range{3, 3}, Range{4, 4}});
  EXPECT_EQ(past.len(), 0u);
  EXPECT_EQ(past.data(), values.data() + 12);
}

TEST(Tensor, UnsqueezeFlattenReshape) {
  Arenas arenas(0, 1024, 0);
  TensorMut a = TensorMut::temporary_uninit(arenas, {3, 4});
  a.unsqueeze(0);
  EXPECT_EQ(a.rank(), 3u);
  EXPECT_EQ(a.shape(), (Shape{{1, 1, 3, 4}}));
  EXPECT_EQ(a.strides(), (Shape{{12, 12, 4, 1}}));
  TensorMut b = TensorMut::temporary_uninit(arenas, {3, 4}).unsqueeze(1);
  EXPECT_EQ(std::vector<std::size_t>(b.dims().begin(), b.dims().end()), (std::vector<std::size_t>{3, 1, 4}));
  EXPECT_EQ(b.strides(), (Shape{{12, 4, 4, 1}}));

  TensorMut f = TensorMut::temporary_uninit(arenas, {2, 3, 4, 5}).flatten_range();
  EXPECT_EQ(f.rank(), 3u);
  EXPECT_EQ(f.shape(), (Shape{{1, 2, 3, 20}}));
  EXPECT_EQ(f.strides(), (Shape{{120, 60, 20, 1}}));
  TensorMut three = TensorMut::temporary_uninit(arenas, {2, 3, 4}).flatten_range();
  EXPECT_EQ(three.shape(), (Shape{{1, 2, 3, 4}}));

  struct Case {
    std::int64_t t[4];
    Shape expected;
  };
  const Case cases[] = {
      {{-1, 2, 3, 4}, Shape{{2, 2, 3, 4}}},   {{2, -1, 3, 4}, Shape{{2, 2, 3, 4}}},
      {{1, 1, 48, -1}, Shape{{1, 1, 48, 1}}}, {{2, 2, 3, 4}, Shape{{2, 2, 3, 4}}},
      {{-1, 5, 3, 4}, Shape{{0, 5, 3, 4}}},  // integer division: the caller guarantees the count
  };
  for (const Case& c : cases) {
    TensorMut r = TensorMut::temporary_uninit(arenas, {48}).reshape_infer(c.t[0], c.t[1], c.t[2], c.t[3]);
    EXPECT_EQ(r.rank(), 4u);
    EXPECT_EQ(r.shape(), c.expected);
    EXPECT_EQ(r.strides(), contiguous_strides(c.expected));
  }
}

}  // namespace
}  // namespace tarvo
