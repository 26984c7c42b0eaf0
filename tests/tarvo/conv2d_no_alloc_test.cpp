// The layers of the audio path take all their memory from the arenas: once a
// first call has warmed up the matrix product, a forward pass asks the system
// for nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "conv_fixture.h"
#include "support/alloc_counter.h"
#include "tarvo/layers/adaptive_max_pool_2d.h"
#include "tarvo/layers/batch_norm_1d.h"
#include "tarvo/layers/batch_norm_2d.h"
#include "tarvo/layers/conv1d/conv1d.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/layers/max_pool_2d.h"

namespace {

using conv_fixture::Param;
using tarvo::TensorMut;

// Allocations and releases made by `run` on its second call (the first may warm up the
// matrix product's per-thread packing memory).
template <typename Run>
std::size_t allocations_of_second_call(Run run) {
  // This call is not counted.
  run();
  alloc_counter::arm();
  run();
  // Disarming ends the counting and returns the total, so nothing the caller does afterwards is
  // included.
  return alloc_counter::disarm();
}

TEST(LayerAllocations, ForwardPassesAllocateNothing) {
  // The arenas are set up before any counting starts, and the tensors made inside a counted call
  // are carved out of them.
  tarvo::Arenas arenas(0, 1 << 20, 1 << 20);
  // 480 values, enough for the largest inputs used: 2 * 4 * 6 * 10 and 2 * 4 * 60 are both 480.
  std::vector<float> x(2 * 4 * 6 * 10, 0.5f);
  // Runs inside the counted call, so it copies from the existing x; building a std::vector for
  // each input would itself be counted.
  const auto input = [&](std::initializer_list<std::size_t> dims) {
    // The memory starts uninitialised, so the copy that follows must cover all numel() values.
    TensorMut t = TensorMut::heap_uninit(arenas, dims);
    std::copy_n(x.data(), t.numel(), t.data());
    return t;
  };
  const Param p4(std::vector<float>(4, 1.0f), {4});
  const tarvo::Tensor t4 = p4.tensor();
  const auto bn2 = tarvo::BatchNorm2d::create(t4, t4, t4, t4, 4);
  const auto bn1 = tarvo::BatchNorm1d::create(t4, t4, t4, t4, 4, 1e-3f);
  const auto pool = tarvo::MaxPool2d::create({2, 2}, {2, 2}, {0, 0}, {1, 1}, true);
  ASSERT_TRUE(bn2.ok() && bn1.ok() && pool.ok());

  // Columns are channels per group times 9 taps: 4 * 9 = 36 for the two plain layers and 1 * 9 for
  // the depthwise one.
  const Param w_dense(std::vector<float>(4 * 36, 0.1f), {4, 36}),
      w_wide(std::vector<float>(8 * 36, 0.1f), {8, 36}), w_dw(std::vector<float>(8 * 9, 0.1f), {8, 9});
  // Two groups of two channels with 3 taps give 6 columns.
  const Param w_1d(std::vector<float>(4 * 6, 0.1f), {4, 6});
  const tarvo::Tensor wd = w_dense.tensor(), ww = w_wide.tensor(), wdw = w_dw.tensor(), w1 = w_1d.tensor();
  tarvo::Conv2dConfig dense;
  dense.in_channels = 4;
  dense.out_channels = 4;
  dense.kernel_size = {3, 3};
  dense.padding = {1, 1};
  // Eight output channels: the product reads the volume in place instead of its unfolding.
  tarvo::Conv2dConfig wide = dense;
  wide.out_channels = 8;
  tarvo::Conv2dConfig depthwise = dense;
  // Eight outputs from four channels make a depth multiplier of 2.
  depthwise.out_channels = 8;
  depthwise.groups = 4;
  depthwise.algorithm = tarvo::Conv2dAlgorithm::Depthwise;
  tarvo::Conv1dConfig grouped;
  grouped.in_channels = 4;
  grouped.out_channels = 4;
  grouped.groups = 2;
  grouped.kernel_size = 3;
  grouped.padding = 1;
  grouped.algorithm = tarvo::Conv1dAlgorithm::Grouped;
  const auto conv = tarvo::Conv2d::create(dense, wd, nullptr);
  const auto conv_wide = tarvo::Conv2d::create(wide, ww, nullptr);
  const auto dw = tarvo::Conv2d::create(depthwise, wdw, nullptr);
  const auto conv1 = tarvo::Conv1d::create(grouped, w1, nullptr);
  ASSERT_TRUE(conv.ok() && conv_wide.ok() && dw.ok() && conv1.ok());

  // Input and output are both released when the closure returns, so the second call finds the
  // arenas as the first one did.
  EXPECT_EQ(allocations_of_second_call([&] { (void)bn2->forward(arenas, input({2, 4, 6, 10})); }), 0u);
  EXPECT_EQ(allocations_of_second_call([&] { (void)bn1->forward(arenas, input({2, 4, 60})); }), 0u);
  EXPECT_EQ(allocations_of_second_call([&] {
              // The pooling input is a named tensor that stays with the closure until the pass has
              // finished.
              const TensorMut in = input({2, 4, 6, 10});
              (void)pool->forward(arenas, in);
            }),
            0u);
  EXPECT_EQ(allocations_of_second_call([&] {
              (void)tarvo::AdaptiveMaxPool2d::forward(3, 4, arenas, input({2, 4, 6, 10}));
            }),
            0u);
  EXPECT_EQ(allocations_of_second_call([&] { (void)conv->forward(arenas, input({2, 4, 6, 10})); }), 0u);
  EXPECT_EQ(allocations_of_second_call([&] { (void)conv_wide->forward(arenas, input({2, 4, 6, 10})); }), 0u);
  EXPECT_EQ(allocations_of_second_call([&] { (void)dw->forward(arenas, input({2, 4, 6, 10})); }), 0u);
  // The 60 columns equal the 6 * 10 of the other inputs, so the same 480 values fill this shape.
  EXPECT_EQ(allocations_of_second_call([&] { (void)conv1->forward(arenas, input({2, 4, 60})); }), 0u);
}

}  // namespace
