// FastEnhancer built from in-memory records: streaming over a table of tiny configurations,
// reset, the zero top bin, and the refusal of inconsistent records.
#include "networks/fast_enhancer/fast_enhancer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dfn_test_support.h"
#include "tarvo/arena/arenas.h"

namespace {

using namespace tarvo;
using namespace networks;
using dfn_test::FeShape;

// Each entry targets one edge of the geometry; s is set back to FeShape{} between entries so that
// changes do not add up.
std::vector<std::pair<const char*, FeShape>> shapes() {
  std::vector<std::pair<const char*, FeShape>> v;
  v.emplace_back("default", FeShape{});
  FeShape s;
  s.lookahead = 0;
  s.lookahead_layers = 0;
  v.emplace_back("no_lookahead", s);
  s = FeShape{};
  // lookahead stays at 1 but no block uses it, so all encoder kernels span one frame.
  s.lookahead_layers = 0;
  v.emplace_back("lookahead_unused", s);
  s = FeShape{};
  // With an order of 3 this is the largest lookahead that fits: kernels of 2 + 1 frames cover the
  // whole history.
  s.lookahead = 2;
  s.lookahead_layers = 5;  // acts as N
  v.emplace_back("whole_history", s);
  s = FeShape{};
  // One decoder layer against two encoder layers; fewer is allowed, whereas more than the encoder
  // has is refused below.
  s.decoder_layers = 1;
  s.blocks = 0;
  s.activation = Activation::GELU;
  v.emplace_back("shallow_decoder_no_blocks", s);
  s = FeShape{};
  // Without striding, an fft size of 18 leaves an odd count of 9 frequency positions, and 10 bins
  // with the top one.
  s.stride = 1;
  s.fft = 18;
  s.activation = Activation::Tanh;
  v.emplace_back("stride_one_odd_sizes", s);
  return v;
}

std::vector<float> window_values(std::size_t bins, std::size_t frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(2 * bins * frames);
  for (float& x : v) x = u(rng);
  return v;
}

// Wraps values as a {1, 2, bins, k} window without copying and returns the single output frame as
// 2 * bins numbers, the second channel starting at index bins.
std::vector<float> run(FastEnhancer& net, Arenas& arenas, std::vector<float>& values, std::size_t bins) {
  const std::size_t k = net.frames();
  TensorMut window = TensorMut::from_raw_parts(values.data(), values.size(), 4, {1, 2, bins, k},
                                               {2 * bins * k, bins * k, k, 1});
  TensorMut out = net.forward(arenas, std::move(window));
  EXPECT_EQ(out.dim(2), bins);
  EXPECT_EQ(out.dim(3), 1u);
  return {out.data(), out.data() + out.numel()};
}

// Records 32 hops, then resets and replays the first three, then feeds silence. Replay and silence
// are compared exactly, so the order of the phases matters: the replay needs the recording, and
// the silent window follows it without a reset.
TEST(FastEnhancer, StreamsResetsAndKeepsTheTopBinZero) {
  for (const auto& [name, shape] : shapes()) {
    SCOPED_TRACE(name);
    auto record = dfn_test::fast_enhancer(shape);
    auto built = FastEnhancer::create(record.params);
    ASSERT_TRUE(built) << built.error().message;
    FastEnhancer& net = *built.value();
    const std::size_t bins = shape.fft / 2 + 1;
    Arenas arenas(1 << 14, 1 << 18, 1 << 18);
    std::vector<std::vector<float>> first;
    for (std::uint32_t hop = 0; hop < 32; ++hop) {
      auto w = window_values(bins, shape.order, hop);
      first.push_back(run(net, arenas, w, bins));
      for (float v : first.back()) ASSERT_TRUE(std::isfinite(v));
      // The two channels lie one after the other, so their top bins are at bins - 1 and 2 * bins -
      // 1, which is 16 and 33 for 17 bins.
      EXPECT_EQ(first.back()[bins - 1], 0.0f);
      EXPECT_EQ(first.back()[2 * bins - 1], 0.0f);
      EXPECT_EQ(arenas.stack().used(), 0u);
    }
    // Without a full reset the recurrent state left by 32 hops would alter the replayed frames.
    net.reset();
    for (std::uint32_t hop = 0; hop < 3; ++hop) {
      auto w = window_values(bins, shape.order, hop);
      EXPECT_EQ(run(net, arenas, w, bins), first[hop]);
    }
    std::vector<float> zeros(2 * bins * shape.order, 0.0f);
    for (float v : run(net, arenas, zeros, bins)) EXPECT_EQ(v, 0.0f);
  }
}

// Both networks come from the same weights, but a has already seen w0 when w1 arrives and b has
// not. Equal outputs would mean that the state was lost between calls.
TEST(FastEnhancer, RecurrentStateCarriesAcrossCalls) {
  auto record = dfn_test::fast_enhancer(FeShape{});
  auto a = FastEnhancer::create(record.params);
  auto b = FastEnhancer::create(record.params);
  ASSERT_TRUE(a && b);
  Arenas a1(1 << 14, 1 << 18, 1 << 18), a2(1 << 14, 1 << 18, 1 << 18);
  const std::size_t bins = 17;
  // 3 is the default filter order, which is the number of frames in a window. w1b is a separate
  // copy because run hands the network a mutable view.
  auto w0 = window_values(bins, 3, 0), w1 = window_values(bins, 3, 1), w1b = w1;
  (void)run(*a.value(), a1, w0, bins);
  EXPECT_NE(run(*a.value(), a1, w1, bins), run(*b.value(), a2, w1b, bins));
}

TEST(FastEnhancer, RefusesInconsistentRecords) {
  using Mutation = std::function<void(dfn_test::FeRecord&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    const char* message;
  };
  // Size fields are changed while the weights keep their old shapes, so the mismatch must be
  // noticed at creation. Filter order 4 would need 2 * 4 * 2 = 16 upsampling rows instead of 12,
  // and lookahead_layers = 2 would need 24 columns in the second encoder block instead of 12. A
  // lookahead of 3 is one past what a history of 3 frames allows, and 16 bins cannot be split by a
  // stride of 3.
  const Case cases[] = {
      {"stride_zero", [](auto& r) { r.params.freq_stride = 0; }, "attempt to divide by zero"},
      {"stride_not_dividing", [](auto& r) { r.params.freq_stride = 3; }, "do not divide"},
      {"odd_fft", [](auto& r) { r.params.fft_size = 33; }, "fft size"},
      {"lookahead_past_history", [](auto& r) { r.params.lookahead = 3; }, "frames of the history"},
      {"encoder_nine", [](auto& r) { r.params.encoder_layers = 9; }, "at most 8"},
      {"decoder_past_encoder", [](auto& r) { r.params.decoder_layers = 3; },
       "Iterator should have enough items in it"},
      {"leaky", [](auto& r) { r.params.activation = Activation::LeakyReLU; },
       "LeakyReLU activation is not supported in Conv2dNormAct"},
      {"encoder_slot", [](auto& r) { r.params.encoder.blocks[1].reset(); }, "Params should exist"},
      {"rnn_block_slot", [](auto& r) { r.params.rnn_former.blocks[1].reset(); }, "Item should exist"},
      {"decoder_slot", [](auto& r) { r.params.decoder.layers[0].reset(); }, "Item should exist"},
      {"gru_bias", [](auto& r) { r.params.rnn_former.blocks[0]->gru.layers[0]->b_ih.reset(); },
       "no input-hidden bias"},
      {"gru_width", [](auto& r) { r.params.rnn_width = 7; }, "rnn-former"},
      {"subbands", [](auto& r) { r.params.subbands = 3; }, "rnn-former"},
      {"freq_hidden", [](auto& r) { r.params.freq_hidden = 4; }, "mlp_in"},
      {"filter_order", [](auto& r) { r.params.filter_order = 4; }, "decoder upsample"},
      {"upsample_bias", [](auto& r) { r.params.decoder.upsample_conv.conv.bias = r.store->make({5}); },
       "decoder upsample"},
      {"encoder_kernel", [](auto& r) { r.params.encoder_kernel = 5; }, "encoder block"},
      {"lookahead_layers_kernel", [](auto& r) { r.params.lookahead_layers = 2; }, "encoder block"},
      {"merge_norm", [](auto& r) { r.params.decoder.merge_conv.norm.reset(); },
       "Conv2dNormAct is configured with a norm layer but no weights were provided"},
      {"zero_width", [](auto& r) { r.params.rnn_width = 0; }, "zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = dfn_test::fast_enhancer(FeShape{});
    // Proves that the record is valid before the mutation, so the refusal can be put down to the
    // one changed field.
    ASSERT_TRUE(FastEnhancer::create(record.params));
    c.mutate(record);
    auto built = FastEnhancer::create(record.params);
    ASSERT_FALSE(built);
    // Only a part of the text is compared, and the full message is printed when that part is not
    // found.
    EXPECT_NE(built.error().message.find(c.message), std::string::npos) << built.error().message;
  }
}

TEST(FastEnhancer, MoreBlocksThanSlotsActAsEight) {
  FeShape s;
  // All eight slots are filled here, so the network has weights for every block it can keep.
  s.blocks = 8;
  auto record = dfn_test::fast_enhancer(s);
  // This raises the configured count alone; rnn_former.num_blocks stays at 8. Creation must
  // succeed and limit the count to the slots instead of refusing 12.
  record.params.rnn_former_blocks = 12;
  auto built = FastEnhancer::create(record.params);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built.value()->rnn_former().block_count(), 8u);
}

}  // namespace
