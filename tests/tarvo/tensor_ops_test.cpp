// Data movement: copy, transpose, permute, zero padding and concatenation, against NumPy results
// (fixtures/tarvo_tensor_ops, written by gen_tensor_ops.py) and against each other (fast paths
// against the general walk, the tiled transpose against the recursive one).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "level_support.h"
#include "support/npy.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/simd/activation_fn.h"
#include "tarvo/simd/elementwise.h"
#include "tarvo/tensor/ops/concat.h"
#include "tarvo/tensor/ops/copy.h"
#include "tarvo/tensor/ops/pad.h"
#include "tarvo/tensor/ops/permute.h"
#include "tarvo/tensor/ops/strided_walk.h"
#include "tarvo/tensor/ops/transpose.h"
#include "tarvo/tensor/ops/transpose_block.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSignallingNaN = std::bit_cast<float>(0x7fa00001u);  // payload 0x200001

support::NpyArray fixture(const std::string& name) {
  return support::load_npy(support::fixture_path("tarvo_tensor_ops/" + name + ".npy"));
}

// An owned tensor holding a fixture's values.
TensorMut load(const std::string& name) {
  const support::NpyArray a = fixture(name);
  TensorMut t = TensorMut::boxed(a.shape);
  const std::vector<float> v = a.as_f32();
  std::copy(v.begin(), v.end(), t.data());
  return t;
}

std::vector<std::size_t> dims_of(const Tensor& t) { return {t.dims().begin(), t.dims().end()}; }

// Row-major elements of any tensor, read through its strides.
std::vector<float> elements(const Tensor& t) {
  std::vector<float> out;
  const auto d = dims_of(t);
  std::array<std::size_t, 4> dims{1, 1, 1, 1};
  std::array<std::size_t, 4> strides{0, 0, 0, 0};
  for (std::size_t i = 0; i < d.size(); ++i) {
    dims[4 - d.size() + i] = d[i];
    strides[4 - d.size() + i] = t.dim_strides()[i];
  }
  for (std::size_t a = 0; a < dims[0]; ++a)
    for (std::size_t b = 0; b < dims[1]; ++b)
      for (std::size_t c = 0; c < dims[2]; ++c)
        for (std::size_t e = 0; e < dims[3]; ++e)
          out.push_back(t.at(a * strides[0] + b * strides[1] + c * strides[2] + e * strides[3]));
  return out;
}

// The tensor equals the fixture bit for bit, in shape and values, and has standard layout.
void expect_matches(const Tensor& t, const std::string& name) {
  SCOPED_TRACE(name);
  const support::NpyArray want = fixture(name);
  ASSERT_EQ(dims_of(t), want.shape);
  EXPECT_TRUE(t.is_standard_layout());
  const std::vector<float> got = elements(t);
  const std::vector<float> expected = want.as_f32();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
}

// Leaves NaN in the stack region so that an operation that skips an element of its temporary
// shows it.
void dirty_stack(Arenas& arenas) {
  const std::size_t n = (arenas.stack().capacity() - arenas.stack().used()) / sizeof(float) - 16;
  TensorMut t = TensorMut::temporary_uninit(arenas, {n});
  std::fill(t.data(), t.data() + n, kNaN);
}

std::string order_name(const std::vector<std::size_t>& order) {
  std::string s;
  for (std::size_t o : order) s += std::to_string(o);
  return s;
}

// The same values as `t` (dense, rank 4 with a leading 1) but with a stride on the size-1 first
// dimension that is not the contiguous one: not standard layout, so the general walk runs.
Tensor non_standard_alias(const Tensor& t) {
  Shape strides = t.strides();
  strides[0] = 0;
  return Tensor::from_raw_parts(t.data(), t.len(), t.rank(), t.shape(), strides);
}

class TensorOps : public testing::Test {
 protected:
  Arenas arenas{0, 1 << 20, 1 << 20};
};

// ---------------------------------------------------------------- copy

TEST_F(TensorOps, CopyBetweenLayouts) {
  std::vector<float> base(6);
  std::iota(base.begin(), base.end(), 1.0f);  // [[1, 2, 3], [4, 5, 6]]
  const Tensor dense = Tensor::from_raw_parts(base.data(), 6, 2, Shape{{1, 1, 2, 3}}, Shape{{6, 6, 3, 1}});
  // The transpose of `dense` as a [3, 2] view with strides [1, 3].
  const Tensor strided = Tensor::from_raw_parts(base.data(), 6, 2, Shape{{1, 1, 3, 2}}, Shape{{1, 1, 1, 3}});
  const std::vector<float> transposed{1, 4, 2, 5, 3, 6};

  TensorMut dst = TensorMut::boxed({3, 2});
  dst.copy_from_tensor(strided);  // dense <- strided
  EXPECT_EQ(elements(dst), transposed);

  std::vector<float> back(6, kNaN);
  TensorMut strided_dst =
      TensorMut::from_raw_parts(back.data(), 6, 2, Shape{{1, 1, 3, 2}}, Shape{{1, 1, 1, 3}});
  strided_dst.copy_from_tensor(dst);  // strided <- dense: undoes the transpose
  EXPECT_EQ(back, base);

  std::vector<float> again(6, kNaN);
  TensorMut strided2 =
      TensorMut::from_raw_parts(again.data(), 6, 2, Shape{{1, 1, 3, 2}}, Shape{{1, 1, 1, 3}});
  strided2.copy_from_tensor(strided);  // strided <- strided, same shape: element-wise
  EXPECT_EQ(again, base);

  // Different shapes of one count copy in row-major order.
  TensorMut flat = TensorMut::boxed({6});
  flat.copy_from_tensor(strided);
  EXPECT_EQ(elements(flat), transposed);
  TensorMut dense_dst = TensorMut::boxed({2, 3});
  dense_dst.copy_from_tensor(dense);
  EXPECT_EQ(elements(dense_dst), base);

  // A view into the middle of a bigger buffer, copied into a boxed tensor.
  TensorMut big = load("perm_wide_src");
  const Tensor window = big.view({Range::all(), Range{1, 3}, Range::all(), Range{1, 6}});
  TensorMut owned = window.copy_into_boxed();
  EXPECT_EQ(owned.storage().kind(), TensorStorage::Kind::Owned);
  EXPECT_TRUE(owned.is_standard_layout());
  EXPECT_EQ(dims_of(owned), (std::vector<std::size_t>{2, 2, 4, 5}));
  EXPECT_EQ(elements(owned), elements(window));

  // An empty destination copies nothing.
  TensorMut none = TensorMut::boxed({0, 3});
  none.copy_from_tensor(strided);
}

// Sources whose two innermost dimensions are a transposed matrix (a view of a wider buffer, in
// batches) are copied through tiles; the result is the plain row-major reading of the view.
TEST_F(TensorOps, CopyOfTransposedSources) {
  struct Case {
    std::size_t n, c, rows, cols, pitch;  // the buffer holds [n, c, rows, pitch]
  };
  const Case cases[] = {{1, 1, 3, 2, 3}, {2, 3, 40, 70, 75}, {1, 2, 33, 5, 33}, {1, 1, 64, 481, 481}};
  for (const Case& k : cases) {
    std::vector<float> buffer(k.n * k.c * k.rows * k.pitch);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i) * 0.5f - 3.0f;
    const Tensor view =
        Tensor::from_raw_parts(buffer.data(), buffer.size(), 4, Shape{{k.n, k.c, k.cols, k.rows}},
                               Shape{{k.c * k.rows * k.pitch, k.rows * k.pitch, 1, k.pitch}});
    TensorMut out = TensorMut::boxed({k.n, k.c, k.cols, k.rows});
    out.copy_from_tensor(view);
    EXPECT_EQ(elements(out), elements(view)) << k.rows << "x" << k.cols;
    // Rank 2 as well.
    if (k.n == 1 && k.c == 1) {
      const Tensor v2 = Tensor::from_raw_parts(buffer.data(), buffer.size(), 2, Shape{{1, 1, k.cols, k.rows}},
                                               Shape{{1, 1, 1, k.pitch}});
      TensorMut out2 = TensorMut::boxed({k.cols, k.rows});
      out2.copy_from_tensor(v2);
      EXPECT_EQ(elements(out2), elements(v2));
    }
  }
}

// A layout over a buffer: the tensor's dimensions and strides, right-aligned like Shape.
struct Layout {
  std::size_t rank;
  Shape shape, strides;
  std::size_t len;  // elements addressable from the first one
};

// Dense layout of `dims` inside a buffer whose innermost dimension is `pad` wider (a view that
// drops the last columns of each row: not standard layout when pad > 0).
Layout padded_layout(std::initializer_list<std::size_t> dims, std::size_t pad) {
  Layout l{dims.size(), Shape::from_dims(std::span<const std::size_t>(dims.begin(), dims.size())), {}, 0};
  Shape wide = l.shape;
  wide[3] += pad;
  l.strides = contiguous_strides(wide);
  l.len = wide[0] * wide[1] * wide[2] * wide[3];
  return l;
}

Layout explicit_layout(std::size_t rank, Shape shape, Shape strides, std::size_t len) {
  return Layout{rank, shape, strides, len};
}

// Copies in every layout pairing the copy distinguishes (dense or strided on either side, same
// or different dimensions), with size-1 dimensions, dimensions that merge into longer runs and
// runs of one element, against the element-by-element reading of both tensors.
TEST_F(TensorOps, CopyMatchesTheElementWalkOverLayouts) {
  struct Case {
    const char* name;
    Layout dst, src;
  };
  const Case cases[] = {
      // dense <- strided: first time frame of a [1, 40, 2, 64] map, the lowest bins of a window
      {"frame of a map", padded_layout({1, 40, 1, 64}, 0),
       explicit_layout(4, Shape{{1, 40, 1, 64}}, Shape{{5120, 128, 64, 1}}, 5056)},
      {"bins of a window", padded_layout({1, 2, 256, 3}, 0),
       explicit_layout(4, Shape{{1, 2, 256, 3}}, Shape{{1542, 771, 3, 1}}, 1539)},
      {"frames of a window", padded_layout({1, 2, 2, 256}, 0),
       explicit_layout(4, Shape{{1, 2, 2, 256}}, Shape{{1536, 768, 256, 1}}, 1280)},
      {"one-element runs", padded_layout({1, 2, 385, 1}, 0),
       explicit_layout(4, Shape{{1, 2, 385, 1}}, Shape{{4810, 2405, 5, 1}}, 4326)},
      {"runs of three", padded_layout({1, 2, 481, 3}, 0),
       explicit_layout(4, Shape{{1, 2, 481, 3}}, Shape{{4810, 2405, 5, 1}}, 4808)},
      {"odd strided rows", padded_layout({3, 5, 7}, 0), padded_layout({3, 5, 7}, 2)},
      {"every other element", padded_layout({9}, 0),
       explicit_layout(1, Shape{{1, 1, 1, 9}}, Shape{{1, 1, 1, 2}}, 17)},
      {"size-1 dimensions with odd strides", padded_layout({1, 3, 1, 5}, 0),
       explicit_layout(4, Shape{{1, 3, 1, 5}}, Shape{{0, 5, 99, 1}}, 15)},
      // strided <- dense
      {"into every other row", padded_layout({2, 3, 5}, 3), padded_layout({2, 3, 5}, 0)},
      {"into a strided vector", explicit_layout(1, Shape{{1, 1, 1, 6}}, Shape{{1, 1, 1, 3}}, 16),
       padded_layout({6}, 0)},
      // strided <- strided, same dimensions
      {"both strided", padded_layout({2, 4, 6}, 1), padded_layout({2, 4, 6}, 3)},
      {"both strided, runs of one", explicit_layout(2, Shape{{1, 1, 4, 1}}, Shape{{1, 1, 2, 7}}, 7),
       explicit_layout(2, Shape{{1, 1, 4, 1}}, Shape{{1, 1, 3, 1}}, 10)},
      {"both strided, size-1 dimensions", explicit_layout(4, Shape{{1, 3, 1, 4}}, Shape{{7, 5, 3, 1}}, 14),
       explicit_layout(4, Shape{{1, 3, 1, 4}}, Shape{{0, 4, 0, 1}}, 12)},
      // different dimensions of one count: row-major order
      {"strided into another shape", padded_layout({4, 6}, 0), padded_layout({2, 3, 4}, 1)},
      {"strided into a strided other shape", padded_layout({4, 6}, 2), padded_layout({2, 3, 4}, 1)},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<float> src_buf(k.src.len), dst_buf(k.dst.len, kNaN);
    for (float& v : src_buf) v = value(rng);
    const Tensor src =
        Tensor::from_raw_parts(src_buf.data(), k.src.len, k.src.rank, k.src.shape, k.src.strides);
    TensorMut dst =
        TensorMut::from_raw_parts(dst_buf.data(), k.dst.len, k.dst.rank, k.dst.shape, k.dst.strides);
    dst.copy_from_tensor(src);
    const std::vector<float> want = elements(src);
    const std::vector<float> got = elements(dst);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
    // Elements outside the destination's walk stay untouched (NaN).
    std::size_t untouched = 0;
    for (float v : dst_buf) untouched += std::isnan(v) ? 1 : 0;
    EXPECT_EQ(untouched, dst_buf.size() - got.size());
  }
}

// A source that overlaps its destination reads the elements the walk has already written, in
// row-major order, exactly as one element copied at a time (no block copy reorders them).
TEST_F(TensorOps, CopyBetweenOverlappingRangesKeepsTheElementOrder) {
  struct Case {
    const char* name;
    std::size_t dst_at, src_at;
    Layout dst, src;
  };
  const Case cases[] = {
      {"dense behind a strided source", 1, 0, padded_layout({2, 4}, 0), padded_layout({2, 4}, 1)},
      {"dense ahead of a strided source", 0, 1, padded_layout({2, 4}, 0), padded_layout({2, 4}, 1)},
      {"strided behind a dense source", 2, 0, padded_layout({2, 4}, 1), padded_layout({2, 4}, 0)},
      {"strided behind a strided source", 1, 0, padded_layout({3, 3}, 1), padded_layout({3, 3}, 2)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<float> buf(32);
    std::iota(buf.begin(), buf.end(), 1.0f);
    std::vector<float> want = buf;
    // The oracle: one element at a time, in row-major order of the two walks.
    const Tensor src_ref =
        Tensor::from_raw_parts(want.data() + k.src_at, k.src.len, k.src.rank, k.src.shape, k.src.strides);
    const Tensor dst_ref =
        Tensor::from_raw_parts(want.data() + k.dst_at, k.dst.len, k.dst.rank, k.dst.shape, k.dst.strides);
    std::vector<std::size_t> from, to;
    detail::for_each_offset(src_ref, [&](std::size_t o) { from.push_back(o); });
    detail::for_each_offset(dst_ref, [&](std::size_t o) { to.push_back(o); });
    ASSERT_EQ(from.size(), to.size());
    for (std::size_t i = 0; i < from.size(); ++i) want[k.dst_at + to[i]] = want[k.src_at + from[i]];

    const Tensor src =
        Tensor::from_raw_parts(buf.data() + k.src_at, k.src.len, k.src.rank, k.src.shape, k.src.strides);
    TensorMut dst =
        TensorMut::from_raw_parts(buf.data() + k.dst_at, k.dst.len, k.dst.rank, k.dst.shape, k.dst.strides);
    dst.copy_from_tensor(src);
    EXPECT_EQ(buf, want);
  }
}

// ---------------------------------------------------------------- transpose

TEST_F(TensorOps, TransposeTwoDimensionalPaths) {
  for (const std::string shape : {"70x3", "64x64", "65x64", "64x481", "33x97", "1x200"}) {
    TensorMut src = load("t2_" + shape + "_src");
    dirty_stack(arenas);
    TensorMut tiled = TensorMut::transpose_copy(src, arenas, 0, 1);  // 2-D path
    expect_matches(tiled, "t2_" + shape);
    TensorMut walked = TensorMut::transpose_copy(src, arenas, 1, 0);  // general walk
    expect_matches(walked, "t2_" + shape);
    EXPECT_EQ(tiled.storage().kind(), TensorStorage::Kind::StackSlot);
  }
}

TEST_F(TensorOps, TransposeHigherRanksAndStridedSources) {
  TensorMut src = load("t4_src");
  for (std::size_t d1 = 0; d1 < 4; ++d1) {
    for (std::size_t d2 = 0; d2 < 4; ++d2) {
      if (d1 == d2) continue;
      TensorMut out = TensorMut::transpose_copy(src, arenas, d1, d2);
      expect_matches(out, "t4_" + std::to_string(d1) + std::to_string(d2));
    }
  }
  // A strided source (the transposed [481, 64] read back through strides) takes the recursive
  // walk and gives the original matrix again.
  TensorMut m = load("t2_64x481_src");
  const Tensor view_t =
      Tensor::from_raw_parts(m.data(), m.len(), 2, Shape{{1, 1, 481, 64}}, Shape{{1, 1, 1, 481}});
  TensorMut twice = TensorMut::transpose_copy(view_t, arenas, 0, 1);
  expect_matches(twice, "t2_64x481_src");

  // transpose_recursive writes through a strided destination.
  std::vector<float> out(8 * 3, kNaN);
  TensorMut dst =
      TensorMut::from_raw_parts(out.data(), out.size(), 2, Shape{{1, 1, 3, 5}}, Shape{{1, 1, 8, 1}});
  std::vector<float> in(15);
  std::iota(in.begin(), in.end(), 0.0f);
  const Tensor src5x3 = Tensor::from_raw_parts(in.data(), 15, 2, Shape{{1, 1, 5, 3}}, Shape{{15, 15, 3, 1}});
  transpose_recursive(src5x3, dst, {}, {}, 0, 0, 1);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(out[r * 8 + c], in[c * 3 + r]);
    for (std::size_t c = 5; c < 8; ++c) EXPECT_TRUE(std::isnan(out[r * 8 + c]));
  }
}

// A walk started below the top: the index arrays fix the leading dimension (batch 1 only).
TEST_F(TensorOps, TransposeRecursiveFromADepth) {
  std::vector<float> in(24);
  std::iota(in.begin(), in.end(), 0.0f);
  const Tensor src = Tensor::from_raw_parts(in.data(), 24, 3, Shape{{1, 2, 3, 4}}, Shape{{24, 12, 4, 1}});
  std::vector<float> out(24, kNaN);
  TensorMut dst = TensorMut::from_raw_parts(out.data(), 24, 3, Shape{{1, 2, 4, 3}}, Shape{{24, 12, 3, 1}});
  transpose_recursive(src, dst, {1, 0, 0, 0}, {1, 0, 0, 0}, 1, 1, 2);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_TRUE(std::isnan(out[i]));
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(out[12 + r * 3 + c], in[12 + c * 4 + r]);
  }
}

TEST_F(TensorOps, TransposeOfAnEmptyDimension) {
  TensorMut src = TensorMut::boxed({0, 7});
  TensorMut out = TensorMut::transpose_copy(src, arenas, 0, 1);
  EXPECT_EQ(dims_of(out), (std::vector<std::size_t>{7, 0}));
  EXPECT_EQ(out.len(), 0u);
  EXPECT_EQ(create_output_shape(std::vector<std::size_t>{2, 3, 4}, 2, 0), (Shape{{1, 4, 3, 2}}));
}

// The tiled transpose against its definition at sizes around its 4 x 4 blocks and 32 x 32
// tiles, between strided rows: every element lands once, the gaps between rows stay untouched.
TEST(TransposeTiled, MatchesTheDefinitionAroundItsBlocks) {
  const std::size_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 32, 33, 35, 67};
  for (const std::size_t rows : sizes) {
    for (const std::size_t cols : sizes) {
      SCOPED_TRACE(testing::Message() << rows << "x" << cols);
      const std::size_t src_stride = cols + 1, dst_stride = rows + 2;
      std::vector<float> src(rows * src_stride), dst(cols * dst_stride, kNaN);
      std::iota(src.begin(), src.end(), 1.0f);
      detail::transpose_tiled<32>(src.data(), src_stride, dst.data(), dst_stride, rows, cols);
      std::vector<float> want(dst.size(), kNaN);
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) want[j * dst_stride + i] = src[i * src_stride + j];
      for (std::size_t k = 0; k < dst.size(); ++k) {
        ASSERT_TRUE(std::isnan(want[k]) ? std::isnan(dst[k]) : dst[k] == want[k]) << "at " << k;
      }
    }
  }
}

// ---------------------------------------------------------------- permute

TEST_F(TensorOps, PermuteEveryOrderDenseAndStrided) {
  TensorMut dense = load("perm4_src");
  TensorMut wide = load("perm_wide_src");
  const Tensor strided = wide.view({Range::all(), Range::all(), Range::all(), Range{1, 6}});
  ASSERT_FALSE(strided.is_standard_layout());
  std::vector<std::size_t> order{0, 1, 2, 3};
  do {
    const std::array<std::size_t, 4> o{order[0], order[1], order[2], order[3]};
    dirty_stack(arenas);
    expect_matches(TensorMut::permute_copy(dense, arenas, o), "perm4_" + order_name(order));
    expect_matches(TensorMut::permute_copy(strided, arenas, o), "perm_view_" + order_name(order));
    TensorMut out = TensorMut::permute_copy_into_output(dense, arenas, o);
    EXPECT_EQ(out.storage().kind(), TensorStorage::Kind::HeapBlock);
    expect_matches(out, "perm4_" + order_name(order));
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(arenas.heap().used(), 0u);
}

TEST_F(TensorOps, PermuteNetworkShapes) {
  TensorMut big = load("perm_big_src");
  for (const std::array<std::size_t, 4> o :
       {std::array<std::size_t, 4>{0, 1, 3, 2}, {0, 2, 3, 1}, {0, 3, 1, 2}}) {
    const std::string name = "perm_big_" + order_name({o.begin(), o.end()});
    expect_matches(TensorMut::permute_copy(big, arenas, o), name);
    expect_matches(TensorMut::permute_copy(non_standard_alias(big), arenas, o), name);
  }
}

TEST_F(TensorOps, PermuteRankThreeThroughPermuteIntoTensor) {
  TensorMut src = load("perm3_src");
  std::vector<std::size_t> order{0, 1, 2};
  do {
    const std::size_t d[3] = {src.dim(order[0]), src.dim(order[1]), src.dim(order[2])};
    TensorMut dst = TensorMut::heap_uninit(arenas, {d[0], d[1], d[2]});
    permute_into_tensor(src, dst, order);
    expect_matches(dst, "perm3_" + order_name(order));
    // The same values through a non-contiguous stride (a view that drops one column of a wider
    // copy) take the general walk.
    TensorMut wider = TensorMut::boxed({5, 7, 10});
    TensorMut inner = wider.view_mut({Range::all(), Range::all(), Range{0, 9}});
    inner.copy_from_tensor(src);
    TensorMut dst2 = TensorMut::heap_uninit(arenas, {d[0], d[1], d[2]});
    permute_into_tensor(inner, dst2, order);
    expect_matches(dst2, "perm3_" + order_name(order));
  } while (std::next_permutation(order.begin(), order.end()));

  // Rank 1: a strided vector, gathered.
  std::vector<float> v{0, 10, 1, 11, 2, 12};
  const Tensor every_other = Tensor::from_raw_parts(v.data(), 5, 1, Shape{{1, 1, 1, 3}}, Shape{{1, 1, 1, 2}});
  TensorMut gathered = TensorMut::boxed({3});
  const std::size_t o1[1] = {0};
  permute_into_tensor(every_other, gathered, o1);
  EXPECT_EQ(elements(gathered), (std::vector<float>{0, 1, 2}));
}

// Each fast path against the general walk on the same values, at shapes around the kernels'
// blocking (1, small, 8, 9, 16, 17, ... and empty dimensions).
TEST_F(TensorOps, FastPathsMatchTheGeneralWalk) {
  std::mt19937 rng(99);
  const std::size_t sizes[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65};
  const std::array<std::size_t, 4> orders[] = {{0, 1, 3, 2}, {0, 2, 3, 1}, {0, 3, 1, 2}};
  std::normal_distribution<float> normal;
  for (int trial = 0; trial < 120; ++trial) {
    const std::size_t n = 1 + rng() % 2;
    const std::size_t c = sizes[rng() % std::size(sizes)];
    const std::size_t h = sizes[rng() % std::size(sizes)];
    const std::size_t w = sizes[rng() % std::size(sizes)];
    Arenas local(0, 0, 8 * n * (c + 1) * (h + 1) * (w + 1) * 4 + 4096);
    // The values live in a wider buffer; the view of its first w columns is not in standard
    // layout (general walk), its dense copy is (fast path).
    TensorMut wider = TensorMut::boxed({n, c, h, w + 1});
    for (std::size_t i = 0; i < wider.len(); ++i) wider.data()[i] = normal(rng);
    const Tensor strided =
        wider.view({Range::all(), Range::all(), Range::all(), Range{0, static_cast<std::int64_t>(w)}});
    TensorMut x = strided.copy_into_boxed();
    for (const auto& o : orders) {
      SCOPED_TRACE(testing::Message()
                   << n << "x" << c << "x" << h << "x" << w << " order " << o[0] << o[1] << o[2] << o[3]);
      ASSERT_FALSE(strided.is_standard_layout());
      TensorMut fast = TensorMut::permute_copy_into_output(x, local, o);
      TensorMut general = TensorMut::permute_copy_into_output(strided, local, o);
      ASSERT_EQ(dims_of(fast), dims_of(general));
      EXPECT_EQ(elements(fast), elements(general));
    }
    // Rank 3 [0, 2, 1].
    const std::size_t a = n;
    TensorMut wider3 = TensorMut::boxed({a, c, w + 1});
    for (std::size_t i = 0; i < wider3.len(); ++i) wider3.data()[i] = normal(rng);
    const Tensor y3 = wider3.view({Range::all(), Range::all(), Range{0, static_cast<std::int64_t>(w)}});
    TensorMut x3 = y3.copy_into_boxed();
    TensorMut fast3 = TensorMut::heap_uninit(local, {a, w, c});
    TensorMut general3 = TensorMut::heap_uninit(local, {a, w, c});
    const std::size_t o3[3] = {0, 2, 1};
    permute_into_tensor(x3, fast3, o3);
    permute_into_tensor(y3, general3, o3);
    EXPECT_EQ(elements(fast3), elements(general3));
  }
}

// The permutation read straight from its definition: destination index m walks source
// dimension order[m].
std::vector<float> permuted_elements(const Tensor& t, const std::array<std::size_t, 4>& order) {
  std::array<std::size_t, 4> d{}, st{};
  for (std::size_t m = 0; m < 4; ++m) {
    d[m] = t.dim(order[m]);
    st[m] = t.stride(order[m]);
  }
  std::vector<float> out;
  for (std::size_t a = 0; a < d[0]; ++a)
    for (std::size_t b = 0; b < d[1]; ++b)
      for (std::size_t c = 0; c < d[2]; ++c)
        for (std::size_t e = 0; e < d[3]; ++e)
          out.push_back(t.at(a * st[0] + b * st[1] + c * st[2] + e * st[3]));
  return out;
}

// Shapes with size-1 dimensions, whose orders reduce to a block copy, to a batch of transposes
// or to neither, from dense and strided sources, against the permutation's definition. The
// networks' shapes lead the table.
TEST_F(TensorOps, PermuteWithSizeOneDimensionsMatchesTheDefinition) {
  struct Case {
    std::array<std::size_t, 4> dims;
    std::array<std::size_t, 4> order;
  };
  const Case cases[] = {
      {{1, 40, 1, 64}, {0, 2, 1, 3}},  // a copy
      {{1, 1, 40, 16}, {0, 2, 1, 3}},  // a copy
      {{1, 44, 1, 16}, {2, 0, 3, 1}},  // a 44 x 16 transpose
      {{1, 1, 16, 44}, {1, 3, 0, 2}},  // a 16 x 44 transpose
      {{1, 96, 5, 2}, {0, 3, 1, 2}},  {{1, 2, 96, 3}, {0, 1, 3, 2}}, {{3, 1, 5, 7}, {1, 0, 3, 2}},
      {{2, 3, 1, 5}, {2, 0, 1, 3}},   {{1, 1, 1, 9}, {3, 2, 1, 0}},  {{5, 1, 1, 1}, {1, 2, 3, 0}},
      {{2, 3, 4, 5}, {1, 0, 2, 3}},   {{2, 3, 4, 5}, {0, 2, 1, 3}},  {{2, 3, 4, 5}, {3, 2, 1, 0}},
      {{1, 33, 1, 35}, {3, 1, 2, 0}}, {{1, 1, 1, 1}, {3, 1, 2, 0}},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const Case& k : cases) {
    for (std::size_t pad : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message()
                   << k.dims[0] << "x" << k.dims[1] << "x" << k.dims[2] << "x" << k.dims[3] << " order "
                   << k.order[0] << k.order[1] << k.order[2] << k.order[3] << " pad " << pad);
      TensorMut wide = TensorMut::boxed({k.dims[0], k.dims[1], k.dims[2], k.dims[3] + pad});
      for (std::size_t i = 0; i < wide.len(); ++i) wide.data()[i] = value(rng);
      const Tensor src = wide.view(
          {Range::all(), Range::all(), Range::all(), Range{0, static_cast<std::int64_t>(k.dims[3])}});
      // A dense source whose size-1 first dimension has an odd stride also takes the general walk.
      const Tensor odd = pad == 0 ? non_standard_alias(src) : src.as_view();
      for (const Tensor* s : {&src, &odd}) {
        dirty_stack(arenas);
        TensorMut out = TensorMut::permute_copy(*s, arenas, k.order);
        const std::vector<float> want = permuted_elements(*s, k.order);
        const std::vector<float> got = elements(out);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
      }
    }
  }
}

// ---------------------------------------------------------------- pad

TEST_F(TensorOps, PadEveryPath) {
  const std::array<std::size_t, 4> pads[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 0, 0},
                                             {2, 3, 0, 0}, {0, 3, 0, 0}, {0, 0, 2, 0},
                                             {0, 0, 0, 1}, {1, 2, 3, 4}, {1, 1, 1, 1}};
  for (const std::string rank : {"3", "4"}) {
    TensorMut src = load("pad" + rank + "_src");
    for (const auto& p : pads) {
      const std::string tag =
          std::to_string(p[0]) + std::to_string(p[1]) + std::to_string(p[2]) + std::to_string(p[3]);
      dirty_stack(arenas);
      TensorMut out = src.pad_copy(p, arenas);
      EXPECT_EQ(out.rank(), src.rank());
      expect_matches(out, "pad" + rank + "_" + tag);
      // Into a caller's destination full of NaN: every element is written.
      TensorMut dst = TensorMut::boxed(out.dims());
      std::fill(dst.data(), dst.data() + dst.len(), kNaN);
      pad_into_tensor_with(src, dst, p);
      expect_matches(dst, "pad" + rank + "_" + tag);
    }
  }
  // An empty source with top padding gives zeros.
  TensorMut empty = TensorMut::boxed({2, 0, 3});
  TensorMut padded = empty.pad_copy({1, 0, 1, 0}, arenas);
  EXPECT_EQ(dims_of(padded), (std::vector<std::size_t>{2, 1, 4}));
  EXPECT_EQ(elements(padded), std::vector<float>(8, 0.0f));
}

// Padding against its definition (zeros everywhere, each source row placed at its padded
// position) for the network's shapes, one-column and one-row planes, and destinations with more
// planes or rows than the padded source needs (those stay zero).
TEST_F(TensorOps, PadMatchesTheDefinitionOverShapes) {
  struct Case {
    std::array<std::size_t, 4> src, dst;
    PadAmounts pads;
  };
  const Case cases[] = {
      {{1, 2, 256, 1}, {1, 2, 257, 1}, {0, 0, 0, 1}}, {{1, 40, 2, 64}, {1, 40, 3, 64}, {0, 0, 0, 1}},
      {{1, 40, 1, 64}, {1, 40, 1, 66}, {1, 1, 0, 0}}, {{1, 2, 2, 256}, {1, 2, 2, 263}, {3, 4, 0, 0}},
      {{2, 3, 1, 1}, {2, 3, 4, 3}, {1, 1, 2, 1}},     {{1, 1, 5, 7}, {1, 1, 6, 7}, {0, 0, 1, 0}},
      {{2, 3, 4, 5}, {2, 3, 7, 8}, {2, 1, 1, 2}},     {{1, 2, 3, 4}, {1, 3, 4, 4}, {0, 0, 1, 0}},
      {{1, 2, 3, 4}, {2, 2, 5, 4}, {0, 0, 1, 0}},     {{1, 2, 3, 4}, {1, 2, 6, 4}, {0, 0, 1, 1}},
      {{1, 2, 0, 4}, {1, 2, 2, 4}, {0, 0, 1, 1}},     {{1, 2, 3, 0}, {1, 2, 4, 2}, {1, 1, 1, 0}},
  };
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.src[0] << "x" << k.src[1] << "x" << k.src[2] << "x" << k.src[3]
                                    << " into " << k.dst[0] << "x" << k.dst[1] << "x" << k.dst[2] << "x"
                                    << k.dst[3]);
    TensorMut src = TensorMut::boxed({k.src[0], k.src[1], k.src[2], k.src[3]});
    for (std::size_t i = 0; i < src.len(); ++i) src.data()[i] = value(rng);
    TensorMut dst = TensorMut::boxed({k.dst[0], k.dst[1], k.dst[2], k.dst[3]});
    std::fill(dst.data(), dst.data() + dst.len(), kNaN);
    std::vector<float> want(dst.len(), 0.0f);
    const std::size_t left = k.pads[0], top = k.pads[2];
    for (std::size_t n = 0; n < k.src[0]; ++n)
      for (std::size_t c = 0; c < k.src[1]; ++c)
        for (std::size_t y = 0; y < k.src[2]; ++y)
          for (std::size_t x = 0; x < k.src[3]; ++x)
            want[((n * k.dst[1] + c) * k.dst[2] + y + top) * k.dst[3] + left + x] =
                src.data()[((n * k.src[1] + c) * k.src[2] + y) * k.src[3] + x];
    pad_into_tensor_with(src, dst, k.pads);
    EXPECT_EQ(std::vector<float>(dst.data(), dst.data() + dst.len()), want);
  }
}

// ---------------------------------------------------------------- concat

TEST_F(TensorOps, ConcatAlongEveryDimension) {
  TensorMut a = load("cat_a");
  for (std::int64_t dim = 0; dim < 4; ++dim) {
    TensorMut b = load("cat_b" + std::to_string(dim));
    dirty_stack(arenas);
    expect_matches(concat_into_temporary(arenas, a, b, dim), "cat_" + std::to_string(dim));
  }
  TensorMut b3 = load("cat_b3");
  expect_matches(concat_into_temporary(arenas, a, b3, -1), "cat_3");
  expect_matches(concat_into_temporary(arenas, a, b3, -7), "cat_3");
}

TEST_F(TensorOps, ConcatSmallCases) {
  std::vector<float> av(10), bv(15);
  std::iota(av.begin(), av.end(), 0.0f);
  std::iota(bv.begin(), bv.end(), 100.0f);
  const Tensor a25 = Tensor::from_raw_parts(av.data(), 10, 2, Shape{{1, 1, 2, 5}}, Shape{{10, 10, 5, 1}});
  const Tensor b35 = Tensor::from_raw_parts(bv.data(), 15, 2, Shape{{1, 1, 3, 5}}, Shape{{15, 15, 5, 1}});
  TensorMut rows = concat_into_temporary(arenas, a25, b35, 0);
  EXPECT_EQ(dims_of(rows), (std::vector<std::size_t>{5, 5}));
  std::vector<float> stacked(av);
  stacked.insert(stacked.end(), bv.begin(), bv.end());
  EXPECT_EQ(elements(rows), stacked);

  const Tensor a42 = Tensor::from_raw_parts(av.data(), 8, 2, Shape{{1, 1, 4, 2}}, Shape{{8, 8, 2, 1}});
  const Tensor b43 = Tensor::from_raw_parts(bv.data(), 12, 2, Shape{{1, 1, 4, 3}}, Shape{{12, 12, 3, 1}});
  for (std::int64_t dim : {std::int64_t{-1}, std::int64_t{-3}}) {
    TensorMut cols = concat_into_temporary(arenas, a42, b43, dim);
    EXPECT_EQ(dims_of(cols), (std::vector<std::size_t>{4, 5}));
    const std::vector<float> got = elements(cols);
    for (std::size_t r = 0; r < 4; ++r) {
      EXPECT_EQ(got[r * 5 + 0], av[r * 2 + 0]);
      EXPECT_EQ(got[r * 5 + 1], av[r * 2 + 1]);
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(got[r * 5 + 2 + c], bv[r * 3 + c]);
    }
  }
  // An empty outer product returns the empty temporary.
  TensorMut e = TensorMut::boxed({0, 2});
  TensorMut f = TensorMut::boxed({0, 3});
  EXPECT_EQ(dims_of(concat_into_temporary(arenas, e, f, 1)), (std::vector<std::size_t>{0, 5}));
}

TEST_F(TensorOps, TemporariesGoBackToTheArena) {
  {
    TensorMut src = load("perm_big_src");
    TensorMut p = TensorMut::permute_copy(src, arenas, {0, 2, 3, 1});
    TensorMut t = TensorMut::transpose_copy(p, arenas, 1, 2);
    TensorMut q = p.pad_copy({1, 1, 0, 0}, arenas);
    TensorMut c = concat_into_temporary(arenas, p, p, 2);
    EXPECT_EQ(arenas.stack().slot_count(), 4u);
  }
  EXPECT_EQ(arenas.stack().slot_count(), 0u);
  EXPECT_EQ(arenas.stack().used(), 0u);
}

// ---------------------------------------------------------------- element-wise passes

// Each pass at every SIMD level against its plain loop, bit for bit: run lengths around the
// vector widths, operands off the vector alignment, in place, and an input that overlaps its
// output one element behind (the loop's element order decides). Special values ride along in
// one operand: infinities, NaN, signed zeros, subnormals. The rectifiers run in place over a
// run that also holds NaNs of either sign and a signalling one, against their scalar forms
// (activation_fn.h), and write nothing outside it.
TEST(ElementwisePasses, EveryLevelMatchesThePlainLoops) {
  tarvo_test::print_levels_once();
  const std::size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100};
  const float specials[] = {std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            kNaN,
                            -0.0f,
                            0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -1e-39f};
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  auto random = [&](std::size_t n, bool with_specials) {
    std::vector<float> v(n);
    for (float& e : v) e = normal(rng) * 10.0f;
    if (with_specials)
      for (std::size_t i = 0; i < n; i += 3) v[i] = specials[(i / 3) % std::size(specials)];
    return v;
  };
  auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
  };
  for (const SimdLevel level : tarvo_test::available_levels()) {
    const elementwise::Kernels& k = elementwise::kernels_at(level);
    for (const std::size_t n : lengths) {
      for (const std::size_t skew : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << simd::level_name(level) << " n " << n << " skew " << skew);
        const std::size_t rows = 3, pitch = n + 2;
        std::vector<float> src = random(skew + rows * pitch + 1, true);
        const std::vector<float> dst0 = random(skew + rows * pitch + 1, false);
        const float* a = src.data() + skew;

        std::vector<float> want = dst0, got = dst0;
        for (std::size_t i = 0; i < n; ++i) want[skew + i] = a[i] + want[skew + i];
        k.add(a, got.data() + skew, n);
        EXPECT_TRUE(same_bits(got, want)) << "add";

        want = dst0, got = dst0;  // in place
        for (std::size_t i = 0; i < n; ++i) want[skew + i] = want[skew + i] + want[skew + i];
        k.add(got.data() + skew, got.data() + skew, n);
        EXPECT_TRUE(same_bits(got, want)) << "add in place";

        want = dst0, got = dst0;  // the input one element behind the output
        for (std::size_t i = 0; i < n; ++i) want[skew + 1 + i] = want[skew + i] + want[skew + 1 + i];
        k.add(got.data() + skew, got.data() + skew + 1, n);
        EXPECT_TRUE(same_bits(got, want)) << "add overlapping";

        want = dst0, got = dst0;
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t i = 0; i < n; ++i) want[skew + r * pitch + i] = a[i] + want[skew + r * pitch + i];
        k.add_vector_to_rows(a, got.data() + skew, rows, n, pitch);
        EXPECT_TRUE(same_bits(got, want)) << "add_vector_to_rows";

        want = dst0, got = dst0;
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t i = 0; i < n; ++i) want[skew + r * n + i] = a[r] + want[skew + r * n + i];
        k.add_constants_to_rows(a, got.data() + skew, rows, n);
        EXPECT_TRUE(same_bits(got, want)) << "add_constants_to_rows";

        const std::vector<float> scale = random(rows, false), shift = random(rows, false);
        want = dst0, got = dst0;
        for (std::size_t r = 0; r < rows; ++r) {
          for (std::size_t i = 0; i < n; ++i) {
            const float product = a[r * n + i] * scale[r];
            want[skew + r * n + i] = product + shift[r];
          }
        }
        k.scale_shift_rows(a, scale.data(), shift.data(), got.data() + skew, rows, n);
        EXPECT_TRUE(same_bits(got, want)) << "scale_shift_rows";
        std::vector<float> in_place(src.begin() + skew, src.begin() + skew + rows * n);
        std::vector<float> expect_in_place(want.begin() + skew, want.begin() + skew + rows * n);
        k.scale_shift_rows(in_place.data(), scale.data(), shift.data(), in_place.data(), rows, n);
        EXPECT_TRUE(same_bits(in_place, expect_in_place)) << "scale_shift_rows in place";

        // Coefficients of n channels: special values in gamma, some variances negative (a NaN
        // scale) in other channels, so that no operation meets two NaNs (whose order would pick
        // the result's sign).
        std::vector<float> var = random(n, false);
        for (std::size_t c = 0; c < n; ++c) var[c] = c % 3 == 1 ? -std::fabs(var[c]) : std::fabs(var[c]);
        const std::vector<float> gamma = random(n, true), beta = random(n, false), mean = random(n, false);
        std::vector<float> want_scale(n), want_shift(n), got_scale(n + 1, kNaN), got_shift(n + 1, kNaN);
        for (std::size_t c = 0; c < n; ++c) {
          want_scale[c] = (1.0f / std::sqrt(var[c] + 1e-5f)) * gamma[c];
          const float product = mean[c] * want_scale[c];
          want_shift[c] = beta[c] - product;
        }
        k.batch_norm_coefficients(var.data(), gamma.data(), beta.data(), mean.data(), 1e-5f, got_scale.data(),
                                  got_shift.data(), n);
        EXPECT_TRUE(std::isnan(got_scale[n]) && std::isnan(got_shift[n])) << "written past n";
        got_scale.pop_back();
        got_shift.pop_back();
        EXPECT_TRUE(same_bits(got_scale, want_scale)) << "batch_norm_coefficients scale";
        EXPECT_TRUE(same_bits(got_shift, want_shift)) << "batch_norm_coefficients shift";

        const struct {
          const char* name;
          void (*pass)(float*, std::size_t) noexcept;
          float (*form)(float);
        } rectifiers[] = {{"relu", k.relu, activation_fn::relu},
                          {"leaky_relu", k.leaky_relu, activation_fn::leaky_relu}};
        std::vector<float> run = random(skew + n + 1, true);
        for (std::size_t i = 1; i < n; i += 5) run[skew + i] = i % 2 != 0 ? -kNaN : kSignallingNaN;
        for (const auto& r : rectifiers) {
          want = run, got = run;
          for (std::size_t i = 0; i < n; ++i) want[skew + i] = r.form(want[skew + i]);
          r.pass(got.data() + skew, n);
          EXPECT_TRUE(same_bits(got, want)) << r.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvo
