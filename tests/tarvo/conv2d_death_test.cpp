// Every stop of the convolution, normalisation and pooling layers, one table,
// messages checked verbatim.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conv_fixture.h"
#include "tarvo/layers/adaptive_max_pool_2d.h"
#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/layers/max_pool_2d.h"

namespace {

using conv_fixture::Param;
using tarvo::TensorMut;

// Runs a table of closures, each of which drives one layer into a condition it stops on, and
// checks the text the dying process prints. Layers holds the parameters and hands out layer
// records filled field by field, so that the checks made by create are bypassed and those in
// forward are reached. ones supplies inputs of a given shape from the closure's own arenas. exact
// turns a message into a regular expression: it escapes the special characters, anchors the start
// and demands a newline after the text, so a message with anything before or after it on the line
// does not match.
std::string exact(const std::string& message) {
  std::string out = "^";
  for (char ch : message) {
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out + "\n";
}

// A zero among the dimensions gives a tensor without values, which the cases on missing channels
// and missing rows rely on.
TensorMut ones(tarvo::Arenas& arenas, std::vector<std::size_t> dims) {
  std::size_t n = 1;
  for (std::size_t d : dims) n *= d;
  return conv_fixture::heap_tensor(arenas, std::vector<float>(n, 1.0f), dims);
}

// Layers built by hand, as a record the forward pass must still guard.
struct Layers {
  // The weights fit one input and two output channels: 9 columns for a 3x3 kernel, 3 columns for a
  // kernel of 3. p3 serves three channels.
  Param w2{std::vector<float>(2 * 9, 1.0f), {2, 9}};
  Param w1{std::vector<float>(2 * 3, 1.0f), {2, 3}};
  Param p3{std::vector<float>(3, 1.0f), {3}};
  // Declared after the Params because members are initialised in declaration order and these views
  // are taken from them. The layers point at these tensors, so a Layers object must outlive the
  // layers it hands out.
  tarvo::Tensor w2t = w2.tensor(), w1t = w1.tensor(), p3t = p3.tensor();

  // Leaves `groups` unchecked, so a case can pass 0 or a number that does not divide the channels.
  [[nodiscard]] tarvo::Conv2d conv2d(tarvo::Conv2dAlgorithm alg, std::size_t groups = 1) const {
    tarvo::Conv2d c;
    c.weight = &w2t;
    c.in_channels = 1;
    c.out_channels = 2;
    c.groups = groups;
    c.kernel_size = {3, 3};
    c.padding = {1, 1};
    c.algorithm = alg;
    return c;
  }
  [[nodiscard]] tarvo::Conv1d conv1d(tarvo::Conv1dAlgorithm alg, std::size_t groups = 1) const {
    tarvo::Conv1d c;
    c.weight = &w1t;
    c.in_channels = 1;
    c.out_channels = 2;
    c.groups = groups;
    c.kernel_size = 3;
    c.padding = 1;
    c.algorithm = alg;
    return c;
  }
  // All four parameter pointers share one tensor of three values; these cases are about shapes, so
  // the values do not matter.
  [[nodiscard]] tarvo::BatchNorm2d bn2d() const { return {&p3t, &p3t, &p3t, &p3t, 3, 1e-5f}; }
  [[nodiscard]] tarvo::BatchNorm1d bn1d() const { return {&p3t, &p3t, &p3t, &p3t, 3, 1e-3f}; }
};

// `run` is called inside the death test's child process, and `message` is the plain text before
// escaping.
struct DeathCase {
  const char* what;
  std::function<void()> run;
  std::string message;
};

TEST(ConvLayersDeathTest, StopMessages) {
  // The threadsafe style starts the test binary anew for each death test instead of continuing
  // from a fork, so the child does not inherit a half-copied set of threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using A2 = tarvo::Conv2dAlgorithm;
  using A1 = tarvo::Conv1dAlgorithm;
  const std::vector<DeathCase> cases = {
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
         // One zero is enough: the height stride stays valid and the width stride alone must stop
         // the call.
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
         // The input has zero channels, so the two outputs cannot be shared out among them.
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Depthwise).forward(a, ones(a, {0, 4, 4}));
       },
       "attempt to divide by zero"},
      {"conv2d input channels other than the weight's",
       [] {
         // Two input channels would need 2 * 9 = 18 weight columns, and the weight has 9.
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Plain).forward(a, ones(a, {2, 4, 4}));
       },
       "Conv2D input channels do not match the weight"},
      {"conv2d grouped input channels not divisible",
       [] {
         // 3 / 2 is 1 in integer division, and one channel per group matches the 9 weight columns,
         // so the remainder has to be tested on its own.
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Grouped, 2).forward(a, ones(a, {3, 4, 4}));
       },
       "Conv2D input channels do not match the weight"},
      {"conv2d depthwise with more input than output channels",
       [] {
         // Two outputs over three inputs give a multiplier of 0 in integer division, which then
         // turns up as a divisor.
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv2d(A2::Depthwise).forward(a, ones(a, {3, 4, 4}));
       },
       "attempt to divide by zero"},
      {"conv2d depthwise outputs not a multiple of the inputs",
       [] {
         Layers l;
         auto c = l.conv2d(A2::Depthwise);
         c.kernel_size = {1, 3};  // the weight's 18 values hold 6 rows of 3 taps
         // Six outputs over four inputs give a multiplier of 1 with 2 left over, so this case
         // passes the zero check of the case before and must be caught by the remainder.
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
         // The padding is removed so that a kernel height of 3 meets just 2 rows; the width of 8
         // would fit.
         c.padding = {0, 0};
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)c.forward(a, ones(a, {1, 2, 8}));
       },
       "Conv2D kernel larger than the padded input"},
      {"conv2d output does not fit the heap",
       [] {
         Layers l;
         // The heap arena holds exactly the 16 input floats, 64 bytes. The output needs 2 * 16 * 4
         // = 128 bytes, which explains both numbers in the message.
         tarvo::Arenas a(0, 1 << 16, 64);
         (void)l.conv2d(A2::Plain).forward(a, ones(a, {1, 4, 4}));
       },
       "Failed to allocate 128 bytes: memory is too fragmented (0 bytes free)"},
      {"im2col of an empty plane",
       [] {
         // The last two arguments are the output height and width. A height of 0 makes the plane
         // empty, which callers that compute the size from a fitting kernel do not produce.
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
         // As in two dimensions, 3 / 2 rounds to one channel per group, which fits the 3 weight
         // columns and leaves the remainder as the only sign.
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.conv1d(A1::Grouped, 2).forward(a, ones(a, {3, 8}));
       },
       "Conv1D input channels do not match the weight"},
      {"conv1d sample beyond the input",
       [] {
         Layers l;
         // The shape [2, 1, 8] with a batch stride of 8 ends at 16 values, but the tensor declares
         // 10: the first sample fits and the second does not.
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
         // Without padding a length of 2 is shorter than the kernel of 3.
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
         // Four channels against parameters of three values: the index of the last channel lies
         // one past their end.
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
         // Together with the rank-4 case this brackets the ranks accepted, and both share one
         // message.
         Layers l;
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)l.bn1d().forward(a, ones(a, {3}));
       },
       "internal error: entered unreachable code: input rank is checked above"},
      {"batch_norm_1d more channels than parameters",
       [] {
         // A rank-2 input carries its channels in the second dimension, so it is the 5 that
         // exceeds the three parameters, not the 2.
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
         // Set by hand rather than through MaxPool2d::create, so that the zero stride gets as far
         // as forward.
         tarvo::MaxPool2d p;
         p.stride = {0, 1};
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         const TensorMut x = ones(a, {1, 4, 4});
         (void)p.forward(a, x);
       },
       "attempt to divide by zero"},
      {"max_pool kernel far beyond the input",
       [] {
         tarvo::MaxPool2d p;
         // A kernel height of 5 is set against a single row, while the width of 1 fits.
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
         // The input has channels and columns but zero rows, so a window has no first element to
         // read.
         tarvo::Arenas a(0, 1 << 16, 1 << 16);
         (void)tarvo::AdaptiveMaxPool2d::forward(2, 2, a, ones(a, {1, 0, 4}));
       },
       "index out of bounds: AdaptiveMaxPool2d window outside the input"},
  };
  for (const DeathCase& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. A stop ends just
    // the child, so the next case starts in an unharmed parent.
    EXPECT_DEATH(c.run(), exact(c.message)) << c.what;
  }
}

}  // namespace
