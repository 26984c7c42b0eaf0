// Every stop message of the enhancement-network blocks, reached through the blocks' own
// construction and forward passes (the network constructors refuse these cases before).
#include <gtest/gtest.h>

#include <functional>

#include "dfn_test_support.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/custom_layers/common/complex_spectrogram_filter.h"
#include "tarvo/custom_layers/common/conv2d_norm_act.h"
#include "tarvo/custom_layers/common/conv2d_norm_act_pixelshuffle.h"
#include "tarvo/custom_layers/dfn/erb_features.h"
#include "tarvo/custom_layers/dfn/grouped_linear.h"
#include "tarvo/custom_layers/dfn/squeezed_gru.h"
#include "tarvo/custom_layers/dfn/vad_decoder.h"
#include "tarvo/custom_layers/fast_enhancer/fast_enhancer.h"
#include "tarvo/custom_layers/fast_enhancer/rnn_former.h"

namespace {

using namespace tarvo;

// Baseline for the Conv2dNormAct cases: 4 channels in and out with a 3 by 3 kernel, the same
// numbers they pass to dfn_test::block. Each case then spoils one thing, so its stop can be traced
// to that change. Fields not set here, normalisation among them, keep the struct's defaults.
Conv2dNormActConfig separable_config() {
  Conv2dNormActConfig c;
  c.kernel = {3, 3};
  c.in_channels = 4;
  c.out_channels = 4;
  c.separable = true;
  return c;
}

// heap_uninit leaves the elements unset, so they are filled before a forward pass can read them.
TensorMut zeros(Arenas& arenas, std::initializer_list<std::size_t> dims) {
  TensorMut t = TensorMut::heap_uninit(arenas, dims);
  std::fill_n(t.data(), t.numel(), 0.0f);
  return t;
}

// The work is held as a callable so that building the table stops nothing; a case runs only inside
// its own death test. The pattern is a regular expression matched against the child's stderr: the
// leading ^ allows no output ahead of the message, and the closing newline rejects a longer first
// line.
struct DeathCase {
  const char* name;
  std::function<void()> run;
  const char* pattern;
};

TEST(EnhancementBlocksDeathTest, StopMessages) {
  // In this style the child process starts the test binary afresh and runs this body again up to
  // the death test in question, so the table must come out the same in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DeathCase cases[] = {
      {"pointwise_weights",
       [] {
         dfn_test::WeightStore w(1);
         auto p = dfn_test::block(w, 4, 4, 3, 3, true);
         // The configuration still asks for a separable layer, so create meets a request without
         // its weights.
         p.pointwise.reset();
         (void)Conv2dNormAct::create(separable_config(), p);
       },
       "^Conv2dNormAct is configured with a separable layer but no weights were provided\n"},
      {"norm_weights",
       [] {
         dfn_test::WeightStore w(1);
         auto p = dfn_test::block(w, 4, 4, 3, 3, true);
         p.norm.reset();
         (void)Conv2dNormAct::create(separable_config(), p);
       },
       "^Conv2dNormAct is configured with a norm layer but no weights were provided\n"},
      {"lookahead_past_kernel",
       [] {
         dfn_test::WeightStore w(1);
         auto c = separable_config();
         // The lookahead equals the kernel size. As 3 - 3 would be just zero, the expected
         // overflow means that 3 is taken from something smaller than the kernel size.
         c.lookahead = 3;
         (void)Conv2dNormAct::create(c, dfn_test::block(w, 4, 4, 3, 3, true));
       },
       "^attempt to subtract with overflow\n"},
      {"leaky_relu",
       [] {
         dfn_test::WeightStore w(1);
         auto c = separable_config();
         // Weights and the 4-channel input fit the configuration, leaving the activation as the
         // reason to stop.
         c.activation = Activation::LeakyReLU;
         const auto params = dfn_test::block(w, 4, 4, 3, 3, true);
         const auto block = Conv2dNormAct::create(c, params);
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)block.forward(arenas, zeros(arenas, {1, 4, 2, 5}));
       },
       "^LeakyReLU activation is not supported in Conv2dNormAct\n"},
      {"pixelshuffle_activation",
       [] {
         TensorMut eye = TensorMut::boxed({2, 2});
         // The fields are filled by hand instead of through a factory, so the activation reaches
         // forward unchecked.
         Conv2dNormActPixelShuffle block;
         const Conv2dParams conv_params{eye.as_view(), std::nullopt};
         block.conv =
             make_conv2d(conv_params, 2, 2, 1, {1, 1}, {0, 0}, {1, 1}, {1, 1}, Conv2dAlgorithm::Plain);
         // The convolution yields 2 channels, which is 1 output channel times an upscale of 2.
         block.upscale = 2;
         block.out_channels = 1;
         block.activation = Activation::Tanh;
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)block.forward(arenas, zeros(arenas, {1, 2, 1, 3}));
       },
       "^Unsupported activation\n"},
      {"pixelshuffle_rank",
       [] {
         TensorMut eye = TensorMut::boxed({2, 2});
         Conv2dNormActPixelShuffle block;
         const Conv2dParams conv_params{eye.as_view(), std::nullopt};
         block.conv =
             make_conv2d(conv_params, 2, 2, 1, {1, 1}, {0, 0}, {1, 1}, {1, 1}, Conv2dAlgorithm::Plain);
         // Shapes sit in four slots, aligned to the end, so {2, 1, 3} is stored as 1, 2, 1, 3.
         // Asking for the fourth dimension (index 3) skips the one unused slot and lands on 1 + 3
         // = 4, the index in the message.
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)block.forward(arenas, zeros(arenas, {2, 1, 3}));
       },
       "^index out of bounds: the len is 4 but the index is 4\n"},
      {"group_slot",
       [] {
         dfn_test::WeightStore w(1);
         auto p = dfn_test::grouped(w, 8, 4, 2);
         // Only the second of two groups is emptied, so finding the first one present is not
         // enough.
         p.group_layers[1].reset();
         (void)GroupedLinear::create({8, 4, 2}, p);
       },
       "^Params should exist\n"},
      {"groups_zero",
       [] {
         // The weights are made for 2 groups, so the zero comes in through the configuration
         // alone.
         dfn_test::WeightStore w(1);
         (void)GroupedLinear::create({8, 4, 0}, dfn_test::grouped(w, 8, 4, 2));
       },
       "^attempt to divide by zero\n"},
      {"groups_nine",
       [] {
         dfn_test::WeightStore w(1);
         auto p = dfn_test::grouped(w, 8, 8, 8);
         // Nine groups of one channel each match the 1 by 1 weights made for eight groups. The
         // ninth group has index 8, one past the last slot.
         const auto layer = GroupedLinear::create({9, 9, 9}, p);
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)layer.forward(arenas, zeros(arenas, {1, 9}));
       },
       "^index out of bounds: the len is 8 but the index is 8\n"},
      {"grouped_rank",
       [] {
         dfn_test::WeightStore w(1);
         const auto layer = GroupedLinear::create({8, 4, 2}, dfn_test::grouped(w, 8, 4, 2));
         // The last dimension is the expected 8, so only the rank is unsupported.
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)layer.forward(arenas, zeros(arenas, {1, 1, 1, 8}));
       },
       "^4-dimensional inputs are not supported\n"},
      {"squeezed_output",
       [] {
         dfn_test::WeightStore w(1);
         auto p = dfn_test::squeezed(w, 4, 4, 1, 1, std::nullopt);
         (void)SqueezedGru::create({std::size_t{4}, 1, 1, true, true, 4, 4}, p);
       },
       "^SqueezedGru is configured with an output layer but no weights were provided\n"},
      {"speech_head_block",
       [] {
         dfn_test::WeightStore w(1);
         // Nothing is reset here, unlike in group_slot: the empty slot comes from the
         // configuration and the helper's weights disagreeing.
         auto p = dfn_test::vad_decoder(w, 3, 1, 8);
         (void)VadDecoder::create({{1, 3}, 8, 1, 3, 2, 0}, p);
       },
       "^Params should exist\n"},
      {"erb_rank",
       [] {
         dfn_test::WeightStore w(1);
         ErbFeatures erb{w.make({4, 2}), true};
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)erb.forward(arenas, zeros(arenas, {2, 4, 1}));
       },
       "^index out of bounds: the len is 4 but the index is 4\n"},
      {"filter_rank",
       [] {
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)ComplexSpectrogramFilter::forward(arenas, zeros(arenas, {2, 4, 1}), zeros(arenas, {2, 4, 1}));
       },
       "^index out of bounds: the len is 4 but the index is 4\n"},
      {"filter_few_taps",
       [] {
         // Both tensors have rank 4, which gets past the failure of filter_rank; they differ only
         // in the last dimension, 3 against 2.
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)ComplexSpectrogramFilter::forward(arenas, zeros(arenas, {1, 2, 4, 3}),
                                                 zeros(arenas, {1, 2, 4, 2}));
       },
       "^index out of bounds: complex filter reads past its tensor\n"},
      {"rnn_former_block_slot",
       [] {
         dfn_test::FeShape s;
         auto r = dfn_test::fast_enhancer(s);
         r.params.rnn_former.blocks[1].reset();
         (void)RnnFormer::create(r.params.rnn_former, {4, 8, 6, 4, 5, 2});
       },
       "^Item should exist\n"},
      {"rnn_former_block_rank",
       [] {
         dfn_test::FeShape s;
         auto r = dfn_test::fast_enhancer(s);
         // The block is built alone from the first slot, so the rank-3 input goes straight to its
         // own shape check.
         auto block = RnnFormerBlock::create(*r.params.rnn_former.blocks[0], {4, 8, 6, 4, 5, 2});
         Arenas arenas(1 << 12, 1 << 16, 1 << 16);
         (void)block.forward(arenas, zeros(arenas, {1, 4, 6}));
       },
       "^Unexpected shape\n"},
      {"window_geometry",
       [] {
         auto r = dfn_test::fast_enhancer(dfn_test::FeShape{});
         // Creation has to succeed here, since the window's shape is known only at forward.
         auto net = FastEnhancer::create(r.params);
         Arenas arenas(1 << 12, 1 << 16, 1 << 16);
         (void)net.value()->forward(arenas, zeros(arenas, {1, 2, 17, 2}));  // 2 frames, not 3
       },
       "^Spectrum window does not match the network\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case fails if it returns normally or stops with other text. EXPECT rather than ASSERT lets
    // the remaining cases run, and the trace names the one that failed.
    EXPECT_DEATH(c.run(), c.pattern);
  }
}

}  // namespace
