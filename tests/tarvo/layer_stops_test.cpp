// Every stop message of the matrix product, the linear layer, the GRU and the SIMD kernels, from
// one table, checked verbatim.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tarvo/arena/arenas.h"
#include "tarvo/layers/gru.h"
#include "tarvo/layers/linear.h"
#include "tarvo/simd/depthwise.h"
#include "tarvo/simd/gru_gates.h"
#include "tarvo/tensor/ops/matmul.h"

namespace {

using tarvo::Shape;
using tarvo::Tensor;
using tarvo::TensorMut;

// Shared backing store for the tensors the helpers below build. Each starts at the first element,
// so inputs, weights and destinations in one case overlap; the cases check how a call stops, not
// what it computes.
std::vector<float> g_buf(4096, 0.5f);

// The length is passed apart from the shape, so a case can declare too little data while the
// buffer itself stays large enough. A [4, 4] matrix reaches index 3 * 4 + 3 = 15 and so needs 16
// elements; declaring 15 leaves it one short.
Tensor matrix(std::size_t rows, std::size_t cols, std::size_t len) {
  return Tensor::from_raw_parts(g_buf.data(), len, 2, Shape{{1, 1, rows, cols}},
                                Shape{{rows * cols, rows * cols, cols, 1}});
}
TensorMut matrix_mut(std::size_t rows, std::size_t cols, std::size_t len) {
  return TensorMut::from_raw_parts(g_buf.data(), len, 2, Shape{{1, 1, rows, cols}},
                                   Shape{{rows * cols, rows * cols, cols, 1}});
}
TensorMut vector_mut(std::size_t n) {
  return TensorMut::from_raw_parts(g_buf.data(), n, 1, Shape{{1, 1, 1, n}}, Shape{{n, n, n, 1}});
}

// The result of create is dereferenced unchecked, so the sizes must be ones it accepts. The weight
// is [in, out], without bias.
tarvo::Linear linear(std::size_t in, std::size_t out) {
  return *tarvo::Linear::create(matrix(in, out, in * out), in, out, std::nullopt);
}

// Both weights have 3 * hidden columns: gru(4, 3) gets an input weight of [4, 9] and a recurrent
// one of [3, 9].
tarvo::Gru gru(std::size_t in, std::size_t hidden) {
  tarvo::GruParams params;
  params.layers[0] =
      tarvo::GruLayerParams{matrix(in, 3 * hidden, in * 3 * hidden),
                            matrix(hidden, 3 * hidden, hidden * 3 * hidden), std::nullopt, std::nullopt};
  return *tarvo::Gru::create({in, hidden, 1, false, false}, params);
}

// The call is stored, not made, so it first runs inside the death assertion.
struct StopCase {
  const char* name;
  const char* message;
  std::function<void()> run;
};

std::vector<StopCase> cases() {
  using tarvo::conv2d::DepthwiseKernel;
  // The depthwise cases capture these by value because the lambdas outlive this function. They are
  // mutable so that their copy of the output can be passed as writable.
  std::vector<float> in(64, 1.0f), wt(64, 1.0f), out(64);
  return {
      {"matmul lhs of rank 1", "matmul operand has fewer than two dimensions",
       [] {
         TensorMut d = matrix_mut(1, 4, 4);
         tarvo::matmul(vector_mut(4), matrix(4, 4, 16), d);
       }},
      {"matmul destination of rank 1", "matmul operand has fewer than two dimensions",
       [] {
         TensorMut d = vector_mut(4);
         tarvo::matmul(matrix(1, 4, 4), matrix(4, 4, 16), d);
       }},
      {"matmul weight shorter than its shape", "matmul operand reaches outside its data",
       [] {
         TensorMut d = matrix_mut(2, 4, 8);
         tarvo::matmul(matrix(2, 4, 8), matrix(4, 4, 15), d);
       }},
      {"matmul destination shorter than the product", "matmul operand reaches outside its data",
       [] {
         TensorMut d = matrix_mut(2, 4, 7);
         tarvo::matmul(matrix(2, 4, 8), matrix(4, 4, 16), d);
       }},
      {"matmul rhs rows beyond K of a wider lhs", "matmul operand reaches outside its data",
       [] {
         // K is 8 here, so the product would need rhs index 7 * 4 + 3 = 31 where only 16 elements
         // exist.
         TensorMut d = matrix_mut(1, 4, 4);
         tarvo::matmul(matrix(1, 8, 8), matrix(4, 4, 16), d);
       }},
      {"Linear::forward of a rank-1 input", "matmul operand has fewer than two dimensions",
       [] {
         // Four features match the layer, so the stop comes from the matrix product and carries
         // its message, unlike forward_into below.
         tarvo::Arenas arenas(0, 1024, 1024);
         (void)linear(4, 2).forward(arenas, vector_mut(4));
       }},
      {"Linear::forward with the wrong feature count", "Linear input features do not match the layer",
       [] {
         tarvo::Arenas arenas(0, 1024, 1024);
         (void)linear(4, 2).forward(arenas, matrix_mut(2, 3, 6));
       }},
      {"Linear::forward_into of a rank-1 input", "1-dimensional inputs are not supported",
       [] {
         TensorMut o = matrix_mut(1, 2, 2);
         linear(4, 2).forward_into(vector_mut(4), o);
       }},
      {"Linear::forward_into of a rank-3 input", "3-dimensional inputs are not supported",
       [] {
         TensorMut o = matrix_mut(1, 2, 2);
         linear(4, 2).forward_into(
             TensorMut::from_raw_parts(g_buf.data(), 8, 3, Shape{{1, 2, 1, 4}}, Shape{{8, 4, 4, 1}}), o);
       }},
      {"Gru::forward of a rank-1 input", "Input must have 2 or 3 dimensions",
       [] {
         tarvo::Arenas arenas(1024, 4096, 4096);
         (void)gru(4, 3).forward(arenas, vector_mut(4), std::nullopt);
       }},
      {"Gru::forward of a rank-4 input", "Input must have 2 or 3 dimensions",
       [] {
         tarvo::Arenas arenas(1024, 4096, 4096);
         (void)gru(4, 3).forward(
             arenas, TensorMut::from_raw_parts(g_buf.data(), 8, 4, Shape{{1, 1, 2, 4}}, Shape{{8, 8, 4, 1}}),
             std::nullopt);
       }},
      {"Gru::forward with the wrong feature count", "GRU input features do not match the layer",
       [] {
         tarvo::Arenas arenas(1024, 4096, 4096);
         (void)gru(4, 3).forward(arenas, matrix_mut(2, 5, 10), std::nullopt);
       }},
      {"Gru::forward with a state of another batch", "GRU state does not match the input",
       [] {
         tarvo::Arenas arenas(1024, 4096, 4096);
         const tarvo::Gru g = gru(4, 3);
         // This first call has to succeed: it supplies a genuine state. The second input keeps
         // four features, so the feature check cannot be what stops it.
         auto [o, s] = g.forward(arenas, matrix_mut(2, 4, 8), std::nullopt);
         (void)g.forward(
             arenas,
             TensorMut::from_raw_parts(g_buf.data(), 16, 3, Shape{{1, 1, 2, 4}}, Shape{{16, 8, 4, 1}}),
             std::move(s));
       }},
      {"GRU gates with H = 0", "attempt to divide by zero",
       [] {
         std::vector<float> v(6);
         tarvo::gru_gates(v, v, std::nullopt, v, 0);
       }},
      {"GRU gates with a short bias", "GRU bias shorter than three gates",
       [] {
         // Two hidden units need 3 * 2 = 6 bias values, and each bias has 5; the gate buffers do
         // have 6.
         std::vector<float> g(6), h(2), b(5);
         tarvo::gru_gates(g, g, tarvo::GruBiasPair{b, b}, h, 2);
       }},
      {"depthwise with C = 0", "attempt to divide by zero",
       [in, wt, out]() mutable {
         tarvo::conv2d::depthwise(DepthwiseKernel::K3x3, in, {0, 4, 4}, wt, out, {1, 4, 4}, {1, 1}, {1, 1});
       }},
      {"depthwise with an empty output plane", "chunk size must be non-zero",
       [in, wt, out]() mutable {
         tarvo::conv2d::depthwise(DepthwiseKernel::K1x1, in, {1, 4, 4}, wt, out, {1, 0, 4}, {1, 1}, {0, 0});
       }},
      {"depthwise with fewer outputs than inputs", "attempt to divide by zero",
       [in, wt, out]() mutable {
         // One output channel for two input channels: the integer quotient 1 / 2 is 0.
         tarvo::conv2d::depthwise(DepthwiseKernel::K1x3, in, {2, 2, 4}, wt, out, {1, 2, 4}, {1, 1}, {0, 1});
       }},
      {"depthwise input plane beyond the input", "depthwise input plane out of range",
       [in, wt, out]() mutable {
         // Each input plane holds 3 * 4 = 12 values, so the second spans 12 to 23 and runs past
         // the 20 supplied.
         tarvo::conv2d::depthwise(DepthwiseKernel::K3x3, std::span<const float>(in).first(20), {2, 3, 4}, wt,
                                  out, {2, 3, 4}, {1, 1}, {1, 1});
       }},
      {"depthwise stride overflowing the index arithmetic", "depthwise geometry out of range",
       [in, wt, out]() mutable {
         // The stride 2^62 fits a 64-bit size_t, but four times it is 2^64, which wraps to 0.
         tarvo::conv2d::depthwise(DepthwiseKernel::K1x1, in, {1, 4, 4}, wt, out, {1, 2, 2},
                                  {1, std::size_t{1} << 62}, {0, 0});
       }},
  };
}

TEST(LayerStopsDeathTest, EveryMessageVerbatim) {
  // This style re-executes the test binary for each death assertion, so the table must come out in
  // the same order on every run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const StopCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // The message is used as a regular expression, so one with special characters would need
    // escaping. The caret rejects anything printed to stderr before it, and the newline rejects
    // trailing text on its line. EXPECT lets the remaining cases run after a failure.
    EXPECT_DEATH(c.run(), std::string("^") + c.message + "\n");
  }
}

}  // namespace
