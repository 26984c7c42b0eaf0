// Every stop message of the tensor engine (tensors, arenas, data movement, activations, matrix
// product, linear layer, GRU, SIMD kernels, convolutions, normalisation and pooling layers), one
// table, each message checked verbatim.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "conv_fixture.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/arena/borrow_flag.h"
#include "tarvo/layers/adaptive_max_pool_2d.h"
#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/layers/gru.h"
#include "tarvo/layers/linear.h"
#include "tarvo/layers/max_pool_2d.h"
#include "tarvo/simd/depthwise.h"
#include "tarvo/simd/gru_gates.h"
#include "tarvo/tensor/ops/concat.h"
#include "tarvo/tensor/ops/matmul.h"
#include "tarvo/tensor/ops/pad.h"
#include "tarvo/tensor/ops/permute.h"
#include "tarvo/tensor/ops/transpose.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {
namespace {

// The message as a POSIX extended regex matching the whole of stderr: the message and a newline.
std::string exactly(const std::string& message) {
  // EXPECT_DEATH searches for its pattern anywhere in stderr, so the anchors are what reject extra
  // output before or after the message.
  std::string out = "^";
  for (char c : message) {
    // Escapes what a regex would read as an operator: "(128 bytes free)" becomes "\(128 bytes
    // free\)". Unescaped, the parentheses would form a group and the pattern would not match the
    // literal text.
    if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out + "\n$";
}

// One row of the table. run has to end the process, since returning normally fails the row; name
// also becomes part of the test's name through row_name.
struct DeathCase {
  const char* name;
  std::function<void()> run;
  const char* message;
};

// Rows print as their names in test listings and failures.
void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

// Accepts a tensor built in an expression, so a row can use the result without naming it. The rows
// expect the stop before this call is reached.
void keep(const Tensor&) {}

// Matrices and vectors over one shared buffer, with a len the rows choose.
std::vector<float> g_buf(4096, 0.5f);

// Shapes and strides are right-aligned in four entries, so a matrix has two leading ones. len is
// separate from the shape so that a row can claim more than it holds: matrix(4, 4, 15) describes
// 16 elements over 15.
Tensor matrix(std::size_t rows, std::size_t cols, std::size_t len) {
  return Tensor::from_raw_parts(g_buf.data(), len, 2, Shape{{1, 1, rows, cols}},
                                Shape{{rows * cols, rows * cols, cols, 1}});
}
// Shares g_buf with matrix, so operands and destination overlap. That is acceptable here because
// no row looks at computed values.
TensorMut matrix_mut(std::size_t rows, std::size_t cols, std::size_t len) {
  return TensorMut::from_raw_parts(g_buf.data(), len, 2, Shape{{1, 1, rows, cols}},
                                   Shape{{rows * cols, rows * cols, cols, 1}});
}
TensorMut vector_mut(std::size_t n) {
  return TensorMut::from_raw_parts(g_buf.data(), n, 1, Shape{{1, 1, 1, n}}, Shape{{n, n, n, 1}});
}

// The result of create is dereferenced unchecked, so in and out must describe a weight it accepts,
// and in * out must stay within the 4096 floats of g_buf. linear(4, 2) uses 8 of them.
Linear linear(std::size_t in, std::size_t out) {
  return *Linear::create(matrix(in, out, in * out), in, out, std::nullopt);
}

// Each weight has 3 * hidden columns, one group per gate. gru(4, 3) therefore needs a 4 x 9 input
// weight and a 3 x 9 hidden weight, 36 and 27 floats, and both start at the beginning of g_buf.
Gru gru(std::size_t in, std::size_t hidden) {
  GruParams params;
  params.layers[0] =
      GruLayerParams{matrix(in, 3 * hidden, in * 3 * hidden), matrix(hidden, 3 * hidden, hidden * 3 * hidden),
                     std::nullopt, std::nullopt};
  return *Gru::create({in, hidden, 1, false, false}, params);
}

// The tensor takes its memory from the heap arena, so that arena must have room for it before the
// layer under test runs. A zero among the dims makes the product 0 and gives an empty tensor,
// which some rows rely on.
TensorMut ones(Arenas& arenas, std::vector<std::size_t> dims) {
  std::size_t n = 1;
  for (std::size_t d : dims) n *= d;
  return conv_fixture::heap_tensor(arenas, std::vector<float>(n, 1.0f), dims);
}

// Convolution and normalisation layers built by hand, as a record the forward pass must still guard.
struct Layers {
  // 2 x 9 values are two output channels of one 3 x 3 kernel each, and 2 x 3 below are two kernels
  // of three taps. The rows choose their channel counts against these sizes.
  conv_fixture::Param w2{std::vector<float>(2 * 9, 1.0f), {2, 9}};
  conv_fixture::Param w1{std::vector<float>(2 * 3, 1.0f), {2, 3}};
  conv_fixture::Param p3{std::vector<float>(3, 1.0f), {3}};
  // These are initialised from the parameters above, so they must stay declared after them. The
  // layers point at these members.
  Tensor w2t = w2.tensor(), w1t = w1.tensor(), p3t = p3.tensor();

  // The returned layer holds a pointer to w2t, so the Layers object must outlive it. Padding 1
  // with a 3 x 3 kernel keeps a 4 x 4 plane at 4 x 4, which the rows that count bytes depend on.
  [[nodiscard]] Conv2d conv2d(Conv2dAlgorithm alg, std::size_t groups = 1) const {
    Conv2d c;
    c.weight = &w2t;
    c.in_channels = 1;
    c.out_channels = 2;
    c.groups = groups;
    c.kernel_size = {3, 3};
    c.padding = {1, 1};
    c.algorithm = alg;
    return c;
  }
  // Like conv2d, this points into the Layers object. Padding 1 with three taps keeps the length,
  // so a row must clear the padding to make the kernel too large.
  [[nodiscard]] Conv1d conv1d(Conv1dAlgorithm alg, std::size_t groups = 1) const {
    Conv1d c;
    c.weight = &w1t;
    c.in_channels = 1;
    c.out_channels = 2;
    c.groups = groups;
    c.kernel_size = 3;
    c.padding = 1;
    c.algorithm = alg;
    return c;
  }
  // All four parameter pointers share one tensor of three values. An input with four or more
  // channels therefore runs past every one of them.
  [[nodiscard]] BatchNorm2d bn2d() const { return {&p3t, &p3t, &p3t, &p3t, 3, 1e-5f}; }
  [[nodiscard]] BatchNorm1d bn1d() const { return {&p3t, &p3t, &p3t, &p3t, 3, 1e-3f}; }
};

std::vector<DeathCase> cases() {
  using A2 = Conv2dAlgorithm;
  using A1 = Conv1dAlgorithm;
  using conv2d::DepthwiseKernel;
  // The depthwise rows capture these by value, so each row owns copies that live on after this
  // function returns. Those lambdas are mutable because the kernel takes out as writable memory.
  std::vector<float> in(64, 1.0f), wt(64, 1.0f), out(64);
  std::vector<DeathCase> all = {
      // Shapes and views
      {"rank above 4",
       [] {
         // The three sizes are bytes for the state, stack and heap arenas, in that order. Rows
         // give room to the arena they use, so that the check under test is what stops them.
         Arenas a(0, 1024, 0);
         keep(TensorMut::temporary_uninit(a, {1, 1, 1, 1, 1}));
       },
       "tensor rank must be 1 to 4"},
      {"rank 0", [] { keep(TensorMut::boxed(std::span<const std::size_t>{})); },
       "tensor rank must be 1 to 4"},
      {"with_dim above 4", [] { (void)Shape{}.with_dim(5); }, "tensor rank must be 1 to 4"},
      {"raw parts of rank 5",
       [] {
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
         // The end is exclusive, so 4 is the largest valid end here and 5 is the first one
         // refused.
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
         float x[4] = {};
         // Claims 2 x 4 elements over a span of 4.
         keep(Tensor::from_raw_parts(x, 4, 2, Shape{{1, 1, 2, 4}}, Shape{{8, 8, 4, 1}})
                  .view({Range::all(), Range::all()}));
       },
       "view outside its source tensor"},
      {"view_as with more elements",
       [] {
         // Six elements cannot be seen as seven; the source is dense, so the layout check is not
         // what stops this row.
         keep(TensorMut::boxed({2, 3}).view_as({7}));
       },
       "view outside its source tensor"},
      {"view_as of a strided tensor",
       [] {
         // The elements lie at 0, 3, 1, 4, 2, 5, all inside the six floats, and the element count
         // is right too. Only the layout can stop this row.
         float x[6] = {};
         keep(Tensor::from_raw_parts(x, 6, 2, Shape{{1, 1, 3, 2}}, Shape{{1, 1, 1, 3}}).view_as({6}));
       },
       "view_as needs a tensor in standard layout"},
      {"unsqueeze of rank 4",
       [] {
         // Four is the highest rank a shape can store, so there is no room for another dimension.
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
         // 2^31 * 2^30 is 2^61 elements, one above the limit. At four bytes each that is 2^63
         // bytes, more than a signed 64-bit size can hold.
         keep(TensorMut::boxed({std::size_t{1} << 31, std::size_t{1} << 30}));
       },
       "capacity overflow"},
      {"boxed product overflow",
       [] {
         // The true product is 2^80, which wraps to 0 in 64 bits. Without a check on the
         // multiplication itself this would look like a small, valid request.
         keep(TensorMut::boxed({std::size_t{1} << 40, std::size_t{1} << 40}));
       },
       "capacity overflow"},
      // Arenas
      {"arenas too large", [] { Arenas a(SIZE_MAX - 10, 0, 0); }, "capacity overflow"},
      {"state arena of a 1-byte block",
       [] {
         // alloc_zeroed counts floats, not bytes, which is why a request for 1 is reported as 4
         // bytes.
         Arenas a(0, 0, 0);
         (void)a.state().alloc_zeroed(1);
       },
       "State arena exhausted: requested 4 bytes, 0 bytes remaining"},
      {"state arena overflow",
       [] {
         // After the first float 96 bytes remain and the second request is exactly 96, yet it must
         // fail: the second block cannot start right behind byte 4, because alignment padding
         // comes first. The message reports the remainder before that padding.
         Arenas a(100, 0, 0);
         (void)a.state().alloc_zeroed(1);
         (void)a.state().alloc_zeroed(24);
       },
       "State arena exhausted: requested 96 bytes, 96 bytes remaining"},
      {"stack arena overflow",
       [] {
         Arenas a(0, 128, 0);
         // Has to stay alive under a name, so that its 4 bytes still count when the second request
         // arrives: 128 - 4 = 124.
         TensorMut first = TensorMut::temporary_uninit(a, {1});
         TensorMut second = TensorMut::temporary_uninit(a, {20});  // 4 + 60 + 80 > 128
       },
       "Stack arena exhausted: requested 80 bytes, 124 bytes remaining"},
      {"stack arena 65th slot",
       [] {
         Arenas a(0, 4096, 0);
         // Keeps the tensors alive so their slots stay taken. At 64-byte starts the 65th would
         // begin at 64 * 64 = 4096, the end of the region, so the expected message also fixes that
         // slots are tested before space.
         std::vector<TensorMut> live;
         for (int i = 0; i < 65; ++i) live.push_back(TensorMut::temporary_uninit(a, {1}));
       },
       "Stack arena has no free slot: all 64 slots are in use"},
      {"arenas over a block smaller than their regions",
       [] { Arenas a(common::AlignedBlock::zeroed(64), 64, 64, 0); }, "arena block smaller than its regions"},
      {"stack arena exhausted after a trial ended",
       [] {
         Arenas a(0, 64, 0);
         // Once the trial is over the real limit of 64 bytes must apply again: 17 floats need 68.
         a.begin_trial();
         (void)a.end_trial();
         keep(TensorMut::temporary_uninit(a, {17}));
       },
       "Stack arena exhausted: requested 68 bytes, 64 bytes remaining"},
      {"stack arena slot index",
       [] {
         // Slots are numbered 0 to 63, so 64 is the first index that must be refused. Calling
         // drop_impl directly is the way to pass such an index.
         Arenas a(0, 64, 0);
         stack_arena::drop_impl(a.stack(), 64);
       },
       "Stack arena slot index out of range"},
      {"heap arena fragmented",
       [] {
         Arenas a(0, 0, 3 * 64);
         TensorMut x = TensorMut::heap_uninit(a, {16});
         TensorMut y = TensorMut::heap_uninit(a, {16});
         TensorMut z = TensorMut::heap_uninit(a, {16});
         // Releasing the outer two of three 64-byte blocks leaves 128 bytes free, but y still lies
         // between them. The 68 bytes asked for next fit neither gap, although the total would be
         // enough.
         x = TensorMut{};
         z = TensorMut{};
         keep(TensorMut::heap_uninit(a, {17}));
       },
       "Failed to allocate 68 bytes: memory is too fragmented (128 bytes free)"},
      {"heap arena 65th block",
       [] {
         Arenas a(0, 0, 4096);
         std::vector<TensorMut> live;
         // The stop comes within 64 requests, when at most 63 tensors are alive. A slot therefore
         // also goes to something other than a live tensor: the free rest of the arena.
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
         // The destination holds two of the six elements. Dense data is checked as a whole range,
         // hence "element range" here and "element index" in the strided rows.
         TensorMut d = TensorMut::boxed({2});
         transpose_standard_layout(TensorMut::boxed({2, 3}), d, 0, 1);
       },
       "element range out of range"},
      {"permute_copy of rank 3",
       [] {
         // The order has four entries while the source has dimensions 0 to 2, so the entry 3 names
         // a dimension that does not exist.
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
         const std::size_t order[3] = {0, 3, 1};
         permute_into_tensor(TensorMut::boxed({2, 3, 4}), d, order);
       },
       "dimension index out of range"},
      {"permute fast path of another rank",
       [] {
         // The destination has all 24 elements, so the rank alone can stop this row.
         std::vector<float> d(24);
         permute_3d_021_std_layout(TensorMut::boxed({1, 2, 3, 4}), d);
       },
       "internal error: entered unreachable code"},
      {"copy from a shorter dense source",
       [] { TensorMut::boxed({4}).copy_from_tensor(TensorMut::boxed({3})); }, "element range out of range"},
      {"copy from a strided source beyond its len",
       [] {
         // Three elements with stride 2 lie at 0, 2 and 4, and the span of four floats ends at 3.
         // The third access is the one that must stop; several rows below reuse this layout.
         float x[4] = {};
         const Tensor bad = Tensor::from_raw_parts(x, 4, 1, Shape{{1, 1, 1, 3}}, Shape{{1, 1, 1, 2}});
         TensorMut::boxed({3}).copy_from_tensor(bad);
       },
       "element index out of range"},
      {"copy into a strided destination beyond its len",
       [] {
         float x[4] = {};
         TensorMut::from_raw_parts(x, 4, 1, Shape{{1, 1, 1, 3}}, Shape{{1, 1, 1, 2}})
             .copy_from_tensor(TensorMut::boxed({3}));
       },
       "element index out of range"},
      {"copy between strided tensors, the source beyond its len",
       [] {
         // The destination has six floats, so its index 4 is valid. The source with four is the
         // only side out of bounds.
         float x[6] = {}, y[4] = {};
         TensorMut::from_raw_parts(x, 6, 1, Shape{{1, 1, 1, 3}}, Shape{{1, 1, 1, 2}})
             .copy_from_tensor(Tensor::from_raw_parts(y, 4, 1, Shape{{1, 1, 1, 3}}, Shape{{1, 1, 1, 2}}));
       },
       "element index out of range"},
      {"permute of a strided source beyond its len",
       [] {
         Arenas a(0, 1024, 0);
         // The last element lies at 12 + 8 + 3 = 23, while the len is 23, so the walk fails only
         // at its very end.
         float x[24] = {};
         // A stride on the size-1 first dimension that is not the dense one: the general walk.
         const Tensor bad = Tensor::from_raw_parts(x, 23, 4, Shape{{1, 2, 3, 4}}, Shape{{0, 12, 4, 1}});
         keep(TensorMut::permute_copy(bad, a, {0, 2, 1, 3}));
       },
       "element index out of range"},
      {"pad into a destination too small",
       [] {
         // The first two pads widen the last dimension: 3 + 1 + 1 = 5 columns in two rows need 10
         // elements, and the destination has 8.
         TensorMut d = TensorMut::boxed({2, 4});
         pad_into_tensor_with(TensorMut::boxed({2, 3}), d, {1, 1, 0, 0});
       },
       "element range out of range"},
      {"pad with rows into a destination too small",
       [] {
         // The third pad adds a row above: three rows of three need 9 elements, and the
         // destination has 6.
         TensorMut d = TensorMut::boxed({2, 3});
         pad_into_tensor_with(TensorMut::boxed({2, 3}), d, {0, 0, 1, 0});
       },
       "element range out of range"},
      {"concat dimension beyond b",
       [] {
         Arenas a(0, 1024, 0);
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
         // The shape of b promises six elements but only two are behind it, so copying it must
         // stop before the third is read.
         Arenas a(0, 1024, 0);
         float x[2] = {};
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
         // outer lives until the end of the lambda, so the flag is still set when inner tries to
         // take it.
         arena::BorrowGuard outer(flag);
         arena::BorrowGuard inner(flag);
       },
       "already borrowed"},
      // Matrix product, linear layer, GRU, SIMD kernels
      {"matmul lhs of rank 1",
       [] {
         TensorMut d = matrix_mut(1, 4, 4);
         tarvo::matmul(vector_mut(4), matrix(4, 4, 16), d);
       },
       "matmul operand has fewer than two dimensions"},
      {"matmul destination of rank 1",
       [] {
         TensorMut d = vector_mut(4);
         tarvo::matmul(matrix(1, 4, 4), matrix(4, 4, 16), d);
       },
       "matmul operand has fewer than two dimensions"},
      {"matmul weight shorter than its shape",
       [] {
         // A 4 x 4 weight needs index 15, and a len of 15 ends at 14. One missing element must be
         // enough to stop.
         TensorMut d = matrix_mut(2, 4, 8);
         tarvo::matmul(matrix(2, 4, 8), matrix(4, 4, 15), d);
       },
       "matmul operand reaches outside its data"},
      {"matmul destination shorter than the product",
       [] {
         TensorMut d = matrix_mut(2, 4, 7);
         tarvo::matmul(matrix(2, 4, 8), matrix(4, 4, 16), d);
       },
       "matmul operand reaches outside its data"},
      {"matmul rhs rows beyond K of a wider lhs",
       [] {
         // The lhs gives K = 8 while the rhs has four rows. Eight rows of four would need 32
         // elements, twice what the rhs holds.
         TensorMut d = matrix_mut(1, 4, 4);
         tarvo::matmul(matrix(1, 8, 8), matrix(4, 4, 16), d);
       },
       "matmul operand reaches outside its data"},
      {"Linear::forward of a rank-1 input",
       [] {
         tarvo::Arenas arenas(0, 1024, 1024);
         (void)linear(4, 2).forward(arenas, vector_mut(4));
       },
       "matmul operand has fewer than two dimensions"},
      {"Linear::forward with the wrong feature count",
       [] {
         tarvo::Arenas arenas(0, 1024, 1024);
         (void)linear(4, 2).forward(arenas, matrix_mut(2, 3, 6));
       },
       "Linear input features do not match the layer"},
      {"Linear::forward_into of a rank-1 input",
       [] {
         TensorMut o = matrix_mut(1, 2, 2);
         linear(4, 2).forward_into(vector_mut(4), o);
       },
       "1-dimensional inputs are not supported"},
      {"Linear::forward_into of a rank-3 input",
       [] {
         TensorMut o = matrix_mut(1, 2, 2);
         linear(4, 2).forward_into(
             TensorMut::from_raw_parts(g_buf.data(), 8, 3, Shape{{1, 2, 1, 4}}, Shape{{8, 4, 4, 1}}), o);
       },
       "3-dimensional inputs are not supported"},
      {"Gru::forward of a rank-1 input",
       [] {
         tarvo::Arenas arenas(1024, 4096, 4096);
         (void)gru(4, 3).forward(arenas, vector_mut(4), std::nullopt);
       },
       "Input must have 2 or 3 dimensions"},
      {"Gru::forward of a rank-4 input",
       [] {
         tarvo::Arenas arenas(1024, 4096, 4096);
         (void)gru(4, 3).forward(
             arenas, TensorMut::from_raw_parts(g_buf.data(), 8, 4, Shape{{1, 1, 2, 4}}, Shape{{8, 8, 4, 1}}),
             std::nullopt);
       },
       "Input must have 2 or 3 dimensions"},
      {"Gru::forward with the wrong feature count",
       [] {
         tarvo::Arenas arenas(1024, 4096, 4096);
         (void)gru(4, 3).forward(arenas, matrix_mut(2, 5, 10), std::nullopt);
       },
       "GRU input features do not match the layer"},
      {"Gru::forward with a state of another batch",
       [] {
         tarvo::Arenas arenas(1024, 4096, 4096);
         const tarvo::Gru g = gru(4, 3);
         // This first call has to succeed. Its state comes from a rank-2 input and is then moved
         // into a call with a [1, 2, 4] input, which it does not fit.
         auto [o, s] = g.forward(arenas, matrix_mut(2, 4, 8), std::nullopt);
         (void)g.forward(
             arenas,
             TensorMut::from_raw_parts(g_buf.data(), 16, 3, Shape{{1, 1, 2, 4}}, Shape{{16, 8, 4, 1}}),
             std::move(s));
       },
       "GRU state does not match the input"},
      {"GRU gates with H = 0",
       [] {
         std::vector<float> v(6);
         tarvo::gru_gates(v, v, std::nullopt, v, 0);
       },
       "attempt to divide by zero"},
      {"GRU gates with a short bias",
       [] {
         // Three gates of H = 2 need six bias values, and each bias has five.
         std::vector<float> g(6), h(2), b(5);
         tarvo::gru_gates(g, g, tarvo::GruBiasPair{b, b}, h, 2);
       },
       "GRU bias shorter than three gates"},
      {"depthwise with C = 0",
       [in, wt, out]() mutable {
         tarvo::conv2d::depthwise(DepthwiseKernel::K3x3, in, {0, 4, 4}, wt, out, {1, 4, 4}, {1, 1}, {1, 1});
       },
       "attempt to divide by zero"},
      {"depthwise with an empty output plane",
       [in, wt, out]() mutable {
         tarvo::conv2d::depthwise(DepthwiseKernel::K1x1, in, {1, 4, 4}, wt, out, {1, 0, 4}, {1, 1}, {0, 0});
       },
       "chunk size must be non-zero"},
      {"depthwise with fewer outputs than inputs",
       [in, wt, out]() mutable {
         // One output channel over two input channels gives the integer quotient 0, and dividing
         // by that quotient is what stops.
         tarvo::conv2d::depthwise(DepthwiseKernel::K1x3, in, {2, 2, 4}, wt, out, {1, 2, 4}, {1, 1}, {0, 1});
       },
       "attempt to divide by zero"},
      {"depthwise input plane beyond the input",
       [in, wt, out]() mutable {
         // Two planes of 3 x 4 need 24 values. The first fits in the 20 given; the second would
         // run from 12 to 24.
         tarvo::conv2d::depthwise(DepthwiseKernel::K3x3, std::span<const float>(in).first(20), {2, 3, 4}, wt,
                                  out, {2, 3, 4}, {1, 1}, {1, 1});
       },
       "depthwise input plane out of range"},
      {"depthwise stride overflowing the index arithmetic",
       [in, wt, out]() mutable {
         // The second output column would start at input column 2^62, far beyond any real plane,
         // so the geometry must be refused before an address is formed from it.
         tarvo::conv2d::depthwise(DepthwiseKernel::K1x1, in, {1, 4, 4}, wt, out, {1, 2, 2},
                                  {1, std::size_t{1} << 62}, {0, 0});
       },
       "depthwise geometry out of range"},
      // Convolutions, normalisation, pooling
      {"conv2d rank 2",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Plain).forward(a, ones(a, {4, 4}));
       },
       "Conv2D only works for 3D and 4D inputs"},
      {"conv2d zero stride",
       [] {
         Layers l;
         auto c = l.conv2d(A2::Plain);
         c.stride = {1, 0};
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)c.forward(a, ones(a, {1, 4, 4}));
       },
       "attempt to divide by zero"},
      {"conv2d zero groups",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Grouped, 0).forward(a, ones(a, {1, 4, 4}));
       },
       "attempt to divide by zero"},
      {"conv2d depthwise without channels",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Depthwise).forward(a, ones(a, {0, 4, 4}));
       },
       "attempt to divide by zero"},
      {"conv2d input channels other than the weight's",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Plain).forward(a, ones(a, {2, 4, 4}));
       },
       "Conv2D input channels do not match the weight"},
      {"conv2d grouped input channels not divisible",
       [] {
         // Three channels do not split into two groups, as 3 % 2 = 1.
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Grouped, 2).forward(a, ones(a, {3, 4, 4}));
       },
       "Conv2D input channels do not match the weight"},
      {"conv2d depthwise with more input than output channels",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Depthwise).forward(a, ones(a, {3, 4, 4}));
       },
       "attempt to divide by zero"},
      {"conv2d depthwise outputs not a multiple of the inputs",
       [] {
         // Six outputs over four inputs give the quotient 1 with a remainder of 2. The quotient is
         // not zero, so unlike the row above this one reaches the channel check.
         Layers l;
         auto c = l.conv2d(A2::Depthwise);
         c.kernel_size = {1, 3};  // the weight's 18 values hold 6 rows of 3 taps
         c.out_channels = 6;
         c.padding = {0, 1};
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)c.forward(a, ones(a, {4, 4, 4}));
       },
       "Conv2D input channels do not match the weight"},
      {"conv2d sample beyond the input",
       [] {
         Layers l;
         std::vector<float> data(30, 1.0f);  // a second [1, 4, 4] sample would need 32 values
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Plain).forward(
             a, TensorMut::from_raw_parts(data.data(), 30, 4, tarvo::Shape{{2, 1, 4, 4}},
                                          tarvo::Shape{{16, 16, 4, 1}}));
       },
       "range end index out of range for slice: Conv2D sample"},
      {"conv2d kernel beyond the padded input",
       [] {
         Layers l;
         auto c = l.conv2d(A2::Plain);
         // Without padding a plane of two rows is shorter than the three kernel rows, while its
         // eight columns would be enough.
         c.padding = {0, 0};
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)c.forward(a, ones(a, {1, 2, 8}));
       },
       "Conv2D kernel larger than the padded input"},
      {"conv2d output does not fit the heap",
       [] {
         Layers l;
         // The 16-float input fills the 64-byte heap completely. The output then needs 2 * 4 * 4
         // floats, 128 bytes, with 0 bytes free.
         tarvo::Arenas a(0, 1 << 16, 64);
         (void)l.conv2d(A2::Plain).forward(a, ones(a, {1, 4, 4}));
       },
       "Failed to allocate 128 bytes: memory is too fragmented (0 bytes free)"},
      {"im2col of an empty plane",
       [] {
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)tarvo::conv2d::im2col_general(a, ones(a, {1, 4, 4}), 3, 3, 1, 1, 1, 1, 1, 1, 0, 4);
       },
       "chunk size must be non-zero"},
      {"conv1d rank 1",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv1d(A1::Plain).forward(a, ones(a, {8}));
       },
       "Conv1D only works for 2D and 3D inputs"},
      {"conv1d rank 4",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv1d(A1::Plain).forward(a, ones(a, {1, 1, 1, 8}));
       },
       "Conv1D only works for 2D and 3D inputs"},
      {"conv1d zero stride",
       [] {
         Layers l;
         auto c = l.conv1d(A1::Plain);
         c.stride = 0;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)c.forward(a, ones(a, {1, 8}));
       },
       "attempt to divide by zero"},
      {"conv1d zero groups",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv1d(A1::Grouped, 0).forward(a, ones(a, {1, 8}));
       },
       "attempt to divide by zero"},
      {"conv1d input channels other than the weight's",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv1d(A1::Plain).forward(a, ones(a, {3, 8}));
       },
       "Conv1D input channels do not match the weight"},
      {"conv1d grouped input channels not divisible",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv1d(A1::Grouped, 2).forward(a, ones(a, {3, 8}));
       },
       "Conv1D input channels do not match the weight"},
      {"conv1d sample beyond the input",
       [] {
         Layers l;
         // The shape [2, 1, 8] needs 16 values. The first sample of 8 fits in the 10 given, the
         // second does not.
         std::vector<float> data(10, 1.0f);
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv1d(A1::Plain).forward(
             a, TensorMut::from_raw_parts(data.data(), 10, 3, tarvo::Shape{{1, 2, 1, 8}},
                                          tarvo::Shape{{16, 8, 8, 1}}));
       },
       "range end index out of range for slice: Conv1D sample"},
      {"conv1d kernel beyond the padded input",
       [] {
         Layers l;
         auto c = l.conv1d(A1::Plain);
         c.padding = 0;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)c.forward(a, ones(a, {1, 2}));
       },
       "Conv1D kernel larger than the padded input"},
      {"batch_norm_2d rank 3",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.bn2d().forward(a, ones(a, {3, 2, 2}));
       },
       "index out of bounds: BatchNorm2d needs a rank-4 input"},
      {"batch_norm_2d more channels than parameters",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.bn2d().forward(a, ones(a, {1, 4, 2, 2}));
       },
       "index out of bounds: BatchNorm2d parameter"},
      {"batch_norm_1d rank 4",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.bn1d().forward(a, ones(a, {1, 3, 2, 2}));
       },
       "internal error: entered unreachable code: input rank is checked above"},
      {"batch_norm_1d rank 1",
       [] {
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.bn1d().forward(a, ones(a, {3}));
       },
       "internal error: entered unreachable code: input rank is checked above"},
      {"batch_norm_1d more channels than parameters",
       [] {
         // The channels of a rank-2 input are its second dimension, so five channels meet three
         // parameters.
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.bn1d().forward(a, ones(a, {2, 5}));
       },
       "index out of bounds: BatchNorm1d parameter"},
      {"max_pool rank 2",
       [] {
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         const TensorMut x = ones(a, {4, 4});
         (void)tarvo::MaxPool2d{}.forward(a, x);
       },
       "internal error: entered unreachable code: input dimensionality was checked above"},
      {"max_pool size with zero stride",
       [] { (void)tarvo::MaxPool2d::output_size_for_dim(false, 4, 2, 0, 0, 1); },
       "attempt to divide by zero"},
      {"max_pool zero stride",
       [] {
         tarvo::MaxPool2d p;
         // Setting the field directly goes around the refusal in create, so forward has to stop on
         // the zero by itself.
         p.stride = {0, 1};
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         const TensorMut x = ones(a, {1, 4, 4});
         (void)p.forward(a, x);
       },
       "attempt to divide by zero"},
      {"max_pool kernel far beyond the input",
       [] {
         tarvo::MaxPool2d p;
         p.kernel_size = {5, 1};
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         const TensorMut x = ones(a, {1, 1, 4});
         (void)p.forward(a, x);
       },
       "MaxPool2d kernel larger than the padded input"},
      {"adaptive_max_pool rank 2",
       [] {
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)tarvo::AdaptiveMaxPool2d::forward(1, 1, a, ones(a, {4, 4}));
       },
       "internal error: entered unreachable code: input dimensionality was checked above"},
      {"adaptive_max_pool of an input without rows",
       [] {
         // The requested output is not empty, so its windows need input rows, and there are none
         // to read.
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)tarvo::AdaptiveMaxPool2d::forward(2, 2, a, ones(a, {1, 0, 4}));
       },
       "index out of bounds: AdaptiveMaxPool2d window outside the input"},
  };
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator reports the size itself
  // SIZE_MAX / 2 is within the limit that "capacity overflow" guards, so it is the allocator that
  // fails, with its own message.
  all.push_back({"arenas unallocatable", [] { Arenas a(0, 0, SIZE_MAX / 2); }, "memory allocation failed"});
#endif
  return all;
}

class TarvoDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(TarvoDeathTest, StopMessage) {
  // In this style the child process runs the test binary again from the start for this one test,
  // which does not depend on the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // run executes in the child alone, so what it does to g_buf or to an arena cannot reach the next
  // row.
  EXPECT_DEATH(GetParam().run(), exactly(GetParam().message));
}

std::string row_name(const ::testing::TestParamInfo<DeathCase>& info) {
  std::string out;
  // Test names may hold letters, digits and underscores, so "view_as with more elements" becomes
  // view_as_with_more_elements. Names must also be unique, so two rows may not differ in
  // punctuation alone. The cast is needed because isalnum is undefined for a negative char.
  for (char c : std::string(info.param.name)) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// ValuesIn copies the rows out of the temporary vector, so a new entry in cases() becomes a test
// without further registration.
INSTANTIATE_TEST_SUITE_P(Rows, TarvoDeathTest, ::testing::ValuesIn(cases()), row_name);

}  // namespace
}  // namespace tarvo
