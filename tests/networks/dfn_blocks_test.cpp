// The building blocks of the enhancement networks on hand-made inputs whose results are known.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dfn_test_support.h"
#include "networks/common/complex_spectrogram_filter.h"
#include "networks/common/conv2d_norm_act.h"
#include "networks/common/conv2d_norm_act_pixelshuffle.h"
#include "networks/dfn/erb_features.h"
#include "networks/dfn/grouped_linear.h"
#include "networks/dfn/squeezed_gru.h"
#include "networks/dfn/vad_decoder.h"
#include "networks/fast_enhancer/rnn_former.h"
#include "tarvo/arena/arenas.h"

namespace {

using namespace tarvo;
using namespace networks;

// Writes a ramp in memory order: element i holds start + step * i, so start -2 and step 0.7 give
// -2, -1.3, -0.6 and so on. With a nonzero step every position has its own value, and a read from
// the wrong index shows up in the result.
TensorMut filled(Arenas& arenas, std::initializer_list<std::size_t> dims, float start = 0.0f,
                 float step = 1.0f) {
  TensorMut t = TensorMut::heap_uninit(arenas, dims);
  for (std::size_t i = 0; i < t.numel(); ++i) t.data()[i] = start + step * static_cast<float>(i);
  return t;
}

// Shape [1, 2, 5, 1] is one tap for each of five frequencies, with the five real parts stored
// first and the five imaginary parts after them. A tap of 1 + 0i must return the input; a tap of 0
// + 1i turns a + bi into -b + ai.
TEST(ComplexSpectrogramFilter, UnitTapKeepsAndImaginaryTapRotatesTheFrame) {
  Arenas arenas(0, 1 << 16, 1 << 16);
  for (const bool imaginary : {false, true}) {
    TensorMut x = filled(arenas, {1, 2, 5, 1}, -2.0f, 0.7f);
    // The input is moved into the filter, so the values to compare with are copied out first.
    std::vector<float> before(x.data(), x.data() + x.numel());
    TensorMut c = TensorMut::heap_uninit(arenas, {1, 2, 5, 1});
    for (std::size_t f = 0; f < 5; ++f) {
      c.data()[f] = imaginary ? 0.0f : 1.0f;
      c.data()[5 + f] = imaginary ? 1.0f : 0.0f;
    }
    TensorMut y = ComplexSpectrogramFilter::forward(arenas, std::move(x), std::move(c));
    for (std::size_t f = 0; f < 5; ++f) {
      const float re = before[f], im = before[5 + f];
      // Exact equality is fair here: multiplying by 0 or 1 and adding a zero does not round, and
      // -0 compares equal to 0.
      EXPECT_EQ(y.data()[f], imaginary ? -im : re);
      EXPECT_EQ(y.data()[5 + f], imaginary ? re : im);
    }
  }
}

// Both inputs hold four taps for three frequencies, but only the coefficients are contiguous, so
// the filter has to follow the strides of the spectrum.
TEST(ComplexSpectrogramFilter, SumsTapsOverFramesThroughStrides) {
  Arenas arenas(0, 1 << 16, 1 << 16);
  // Spectrum [1, 2, 3, 4] as a view with a padded frame stride; coefficients dense.
  TensorMut storage = filled(arenas, {1, 2, 3, 6}, 0.5f, 0.25f);
  // Keeps columns 1 to 4 of each 6-wide row. Rows of the view are 4 long but start 6 apart, and
  // the imaginary half starts at 3 * 6 = 18. A filter that assumed dense rows would pick up the
  // padding columns.
  TensorMut x = storage.view_mut({Range::all(), Range::all(), Range::all(), Range{1, 5}});
  TensorMut c = filled(arenas, {1, 2, 3, 4}, -1.0f, 0.1f);
  std::vector<float> cv(c.data(), c.data() + c.numel());
  // Passes a view so that storage stays with the test. The expected sums read it after this call,
  // which works only while the filter leaves its input spectrum unchanged.
  TensorMut y = ComplexSpectrogramFilter::forward(arenas, x.as_view_mut(), std::move(c));
  for (std::size_t f = 0; f < 3; ++f) {
    float re = 0.0f, im = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) {
      // Repeats the view's offset by hand: for f = 1, k = 0 the real part is at 6 + 1 = 7, which
      // holds 0.5 + 0.25 * 7 = 2.25.
      const float a = storage.data()[f * 6 + 1 + k], b = storage.data()[18 + f * 6 + 1 + k];
      const float p = cv[f * 4 + k], q = cv[12 + f * 4 + k];
      // Complex product (p + iq)(a + ib), summed over the four taps without conjugating the
      // coefficient.
      re += p * a - q * b;
      im += q * a + p * b;
    }
    EXPECT_FLOAT_EQ(y.data()[f], re);
    EXPECT_FLOAT_EQ(y.data()[3 + f], im);
  }
}

// A zero spectrum has zero power in every band whatever the filterbank weights are, so this pins
// down the value that the enabled second field of ErbFeatures gives for silence.
TEST(ErbFeatures, SilentFrameGivesMinusTwoAndAHalf) {
  Arenas arenas(0, 1 << 16, 1 << 16);
  dfn_test::WeightStore w(3);
  ErbFeatures erb{w.make({7, 3}, 0.5f, 0.5f), true};
  TensorMut spectrum = TensorMut::heap_uninit(arenas, {1, 2, 7, 2});
  std::fill_n(spectrum.data(), spectrum.numel(), 0.0f);
  TensorMut out = erb.forward(arenas, std::move(spectrum));
  ASSERT_EQ(out.rank(), 4u);
  // The input is [1, 2, frequency 7, frames 2]; the output puts frames before bands, giving 2
  // frames by 3 bands.
  EXPECT_EQ(out.dim(2), 2u);
  EXPECT_EQ(out.dim(3), 3u);
  for (std::size_t i = 0; i < out.numel(); ++i) EXPECT_FLOAT_EQ(out.data()[i], -2.5f);
}

// With the second field false the output is the plain band power, which can be recomputed directly
// from the spectrum and the weights.
TEST(ErbFeatures, PowerTimesFilterbank) {
  Arenas arenas(0, 1 << 16, 1 << 16);
  dfn_test::WeightStore w(4);
  // The filterbank is kept in its own tensor and lent as a view because the expected sums below
  // read the same weights.
  Tensor fb = w.make({4, 2}, 0.5f, 0.5f);
  ErbFeatures erb{fb.as_view(), false};
  TensorMut spectrum = filled(arenas, {1, 2, 4, 3}, -1.0f, 0.3f);
  std::vector<float> s(spectrum.data(), spectrum.data() + spectrum.numel());
  TensorMut out = erb.forward(arenas, std::move(spectrum));
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t e = 0; e < 2; ++e) {
      double acc = 0;
      for (std::size_t f = 0; f < 4; ++f) {
        // The spectrum is stored frequency first, so a step in time is 1, a step in frequency is
        // 3, and the imaginary half begins at 4 * 3 = 12. The output is indexed the other way
        // round, as t * 2 + e.
        const double re = s[f * 3 + t], im = s[12 + f * 3 + t];
        acc += (re * re + im * im) * fb.data()[f * 2 + e];
      }
      EXPECT_NEAR(out.data()[t * 2 + e], acc, 1e-5);
    }
}

// Two groups split 96 inputs and 48 outputs into 48 -> 24 each. Every output is recomputed from
// its own group's weights and columns, so any mixing between groups changes the sum.
TEST(GroupedLinear, GroupsReadAndWriteTheirOwnColumns) {
  Arenas arenas(0, 1 << 18, 1 << 18);
  dfn_test::WeightStore w(5);
  const auto params = dfn_test::grouped(w, 96, 48, 2);
  const auto built = GroupedLinear::build({96, 48, 2}, params, "t");
  ASSERT_TRUE(built) << built.error().message;
  const GroupedLinear& layer = *built;
  TensorMut x = filled(arenas, {1, 3, 96}, -1.0f, 0.01f);
  std::vector<float> xv(x.data(), x.data() + x.numel());
  TensorMut y = layer.forward(arenas, std::move(x));
  ASSERT_EQ(y.rank(), 3u);
  EXPECT_EQ(y.dim(1), 3u);
  EXPECT_EQ(y.dim(2), 48u);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t g = 0; g < 2; ++g)
      for (std::size_t o = 0; o < 24; ++o) {
        const auto& lp = *params.group_layers[g];
        double acc = lp.bias->data()[o];
        // Weights are stored with one row per input and 24 outputs in a row. For row r = 2 and
        // group g = 1 the inputs start at 2 * 96 + 48 = 240 and the outputs at 2 * 48 + 24 = 120.
        for (std::size_t i = 0; i < 48; ++i) acc += xv[r * 96 + g * 48 + i] * lp.weight.data()[i * 24 + o];
        EXPECT_NEAR(y.data()[r * 48 + g * 24 + o], acc, 1e-4);
      }
}

// Each call breaks one condition for a layer of 8 -> 4 in 2 groups: no groups, more than 8 groups,
// an input size that 2 does not divide, weights of another shape, and an empty group slot.
TEST(GroupedLinear, RefusesWhatItCannotRun) {
  dfn_test::WeightStore w(6);
  auto params = dfn_test::grouped(w, 8, 4, 2);
  EXPECT_FALSE(GroupedLinear::build({8, 4, 0}, params, "t"));
  EXPECT_FALSE(GroupedLinear::build({8, 4, 9}, params, "t"));
  EXPECT_FALSE(GroupedLinear::build({9, 4, 2}, params, "t"));
  EXPECT_FALSE(GroupedLinear::build({8, 6, 2}, params, "t"));  // weights are [4, 2]
  // Emptying the slot changes the shared parameters, so this check comes last; placed earlier, it
  // would give the other builds a second reason to fail.
  params.group_layers[1].reset();
  EXPECT_FALSE(GroupedLinear::build({8, 4, 2}, params, "t"));
}

// The same input goes through three times. Since nothing else changes between the first two runs,
// a different output can only come from the recurrent state.
TEST(SqueezedGru, StateCarriesOverAndResetReproducesAFreshBlock) {
  dfn_test::WeightStore w(7);
  const auto params = dfn_test::squeezed(w, 6, 5, 2, 1, std::size_t{4});
  const SqueezedGruConfig config{std::size_t{4}, 2, 1, true, true, 6, 5};
  auto built = SqueezedGru::build(config, params, "t");
  ASSERT_TRUE(built) << built.error().message;
  SqueezedGru& block = *built;
  // The first size is the state arena. Blocks without memory are tested with 0 there, but this one
  // needs room for its recurrent state.
  Arenas arenas(1 << 12, 1 << 16, 1 << 16);
  auto run = [&] {
    TensorMut x = filled(arenas, {1, 1, 6}, 0.3f, 0.1f);
    TensorMut y = block.forward(arenas, std::move(x));
    // The output is copied into a vector because y and its arena storage are done with once the
    // lambda returns.
    return std::vector<float>(y.data(), y.data() + y.numel());
  };
  const auto first = run();
  const auto second = run();
  EXPECT_NE(first, second);
  block.reset_state();
  // After the reset the same operations run on the same starting state, so the values must match
  // exactly and not just within a tolerance.
  EXPECT_EQ(run(), first);
}

// Padding can be done by the convolution itself or by a separate step before it. Each case states
// which one is expected, and the output size confirms that the total is right.
TEST(Conv2dNormAct, PaddingPlans) {
  dfn_test::WeightStore w(8);
  struct Case {
    std::pair<std::size_t, std::size_t> kernel;
    bool time_padding;
    std::size_t lookahead;
    // Amounts are listed as frequency before and after, then time before and after. Kernel
    // frequency 4 needs 3 extra positions to keep the width, split as 1 and 2; kernel time 3 needs
    // 2 extra frames, all before when causal and all after with lookahead 2.
    std::optional<PadAmounts> pad;
    std::size_t conv_freq_padding;
  };
  const Case cases[] = {
      {{3, 3}, false, 0, std::nullopt, 1},            // symmetric: the convolution pads frequency
      {{1, 4}, false, 0, PadAmounts{1, 2, 0, 0}, 0},  // uneven: explicit step
      {{3, 3}, true, 0, PadAmounts{0, 0, 2, 0}, 1},   // causal time padding
      {{3, 1}, true, 2, PadAmounts{0, 0, 0, 2}, 0},   // full lookahead
  };
  for (const auto& c : cases) {
    Conv2dNormActConfig config;
    config.kernel = c.kernel;
    config.in_channels = 2;
    config.out_channels = 3;
    config.time_padding = c.time_padding;
    config.lookahead = c.lookahead;
    const auto params = dfn_test::block(w, 2, 3, c.kernel.first, c.kernel.second, false);
    const auto built = Conv2dNormAct::build_for(config, params, {3, 6}, "t");
    ASSERT_TRUE(built) << built.error().message;
    // Without time padding 3 frames shrink by kernel time minus 1: kernel 3 leaves 1 frame and
    // kernel 1 leaves 3. Frequency keeps its 6 positions in every case.
    EXPECT_EQ(built->output.time, c.time_padding ? 3u : 4u - c.kernel.first);
    EXPECT_EQ(built->output.freq, 6u);
    const auto& block = built->block;
    EXPECT_EQ(block.pad(), c.pad);
    EXPECT_EQ(block.conv().padding.second, c.conv_freq_padding);
  }
}

// All cases ask for a separable layer, but the shape decides what is built: a single input channel
// gives one plain convolution, and a 1x1 kernel drops the pointwise step that the larger kernel
// has at the same channel counts.
TEST(Conv2dNormAct, SeparableChoices) {
  dfn_test::WeightStore w(9);
  struct Case {
    std::size_t in, out, kt, kf;
    Conv2dAlgorithm algorithm;
    bool pointwise;
  };
  const Case cases[] = {
      {1, 16, 3, 3, Conv2dAlgorithm::Plain, false},
      {16, 16, 3, 3, Conv2dAlgorithm::Depthwise, true},
      {16, 16, 1, 1, Conv2dAlgorithm::Depthwise, false},
      {4, 6, 1, 3, Conv2dAlgorithm::Grouped, true},
  };
  for (const auto& c : cases) {
    Conv2dNormActConfig config;
    config.kernel = {c.kt, c.kf};
    config.in_channels = c.in;
    config.out_channels = c.out;
    config.separable = true;
    // Needed for the kernels of time 3, since the input below has only 2 frames and would be
    // refused without padding.
    config.time_padding = true;
    const auto params = dfn_test::block(w, c.in, c.out, c.kt, c.kf, true);
    const auto built = Conv2dNormAct::build_for(config, params, {2, 5}, "t");
    ASSERT_TRUE(built) << built.error().message;
    const auto& block = built->block;
    EXPECT_EQ(block.conv().algorithm, c.algorithm);
    EXPECT_EQ(block.has_pointwise(), c.pointwise);
  }
}

// Starts from a setup that builds and then changes one thing at a time, so each refusal has a
// single cause.
TEST(Conv2dNormAct, RefusesWhatItCannotRun) {
  dfn_test::WeightStore w(10);
  Conv2dNormActConfig config;
  config.kernel = {3, 3};
  config.in_channels = 4;
  config.out_channels = 4;
  config.separable = true;
  config.time_padding = false;
  auto params = dfn_test::block(w, 4, 4, 3, 3, true);
  // This success is the baseline; without it the refusals below could all come from some unrelated
  // mistake in the setup.
  EXPECT_TRUE(Conv2dNormAct::build_for(config, params, {3, 5}, "t"));
  auto no_pointwise = dfn_test::block(w, 4, 4, 3, 3, true);
  no_pointwise.pointwise.reset();
  auto r = Conv2dNormAct::build_for(config, no_pointwise, {3, 5}, "t");
  ASSERT_FALSE(r);
  // Searches within the message because the builder puts the block's name in front of the reason.
  EXPECT_NE(r.error().message.find(
                "Conv2dNormAct is configured with a separable layer but no weights were provided"),
            std::string::npos);
  auto no_norm = dfn_test::block(w, 4, 4, 3, 3, true);
  no_norm.norm.reset();
  r = Conv2dNormAct::build_for(config, no_norm, {3, 5}, "t");
  ASSERT_FALSE(r);
  EXPECT_NE(
      r.error().message.find("Conv2dNormAct is configured with a norm layer but no weights were provided"),
      std::string::npos);
  EXPECT_FALSE(Conv2dNormAct::build_for(config, params, {2, 5}, "t"));  // 2 frames for kernel time 3
  auto leaky = config;
  leaky.activation = Activation::LeakyReLU;
  EXPECT_FALSE(Conv2dNormAct::build_for(leaky, params, {3, 5}, "t"));
  auto lookahead = config;
  lookahead.time_padding = true;
  // Kernel time 3 leaves room for a lookahead of 0 to 2 frames, so 3 is the first value that does
  // not fit.
  lookahead.lookahead = 3;
  EXPECT_FALSE(Conv2dNormAct::build_for(lookahead, params, {3, 5}, "t"));
  auto wrong = config;
  // The weights are still those for 4 output channels, so the configuration and the parameters
  // disagree.
  wrong.out_channels = 5;
  EXPECT_FALSE(Conv2dNormAct::build_for(wrong, params, {3, 5}, "t"));
}

// Records a block cannot run are refused by `build` with a reason that names the block, which is
// what reaches a network's caller.
TEST(BlockBuilders, RefuseWithTheBlockNamed) {
  // A build that succeeds by mistake becomes the text "built", so the comparison fails with a
  // readable difference and error() is not called on a success.
  auto refusal = [](const auto& built) { return built ? std::string("built") : built.error().message; };
  struct Case {
    const char* name;
    // Each case makes its own weights inside the lambda and returns the message as a string, so no
    // case sees another's changes and nothing refers to the weights after they are gone.
    std::function<std::string()> build;
    const char* message;
  };
  const Case cases[] = {
      {"nine groups",
       [&] {
         dfn_test::WeightStore w(12);
         // The parameters hold 8 groups of another size, so the expected message also shows that
         // the group count is checked before the slots and weights.
         return refusal(GroupedLinear::build({9, 9, 9}, dfn_test::grouped(w, 8, 8, 8), "t"));
       },
       "t: 9 linear groups (1 to 8 are supported)"},
      {"squeezed GRU without output weights",
       [&] {
         dfn_test::WeightStore w(12);
         const auto p = dfn_test::squeezed(w, 4, 4, 1, 1, std::nullopt);
         return refusal(SqueezedGru::build({std::size_t{4}, 1, 1, true, true, 4, 4}, p, "t"));
       },
       "t: SqueezedGru is configured with an output layer but no weights were provided"},
      {"squeezed GRU input group slot",
       [&] {
         dfn_test::WeightStore w(12);
         auto p = dfn_test::squeezed(w, 4, 4, 1, 2, std::nullopt);
         // Removes one slot of the inner input layer. The expected message carries the outer name
         // "t", so the error from the nested layer is passed up with it.
         p.input_layer.group_layers[1].reset();
         return refusal(SqueezedGru::build({std::nullopt, 1, 2, true, true, 4, 4}, p, "t"));
       },
       "t: group 1 has no weights"},
      {"speech head block slot",
       [&] {
         dfn_test::WeightStore w(12);
         const auto p = dfn_test::vad_decoder(w, 3, 1, 8);
         // Asks for one more block than the weights contain; the next case uses the same weights
         // with a 1 in that position.
         return refusal(VadDecoder::build({{1, 3}, 8, 1, 3, 2, 0}, p, 1));
       },
       "speech head block 2: Params should exist"},
      {"speech head first block norm",
       [&] {
         dfn_test::WeightStore w(12);
         auto p = dfn_test::vad_decoder(w, 3, 1, 8);
         p.first_block.norm.reset();
         return refusal(VadDecoder::build({{1, 3}, 8, 1, 3, 1, 0}, p, 1));
       },
       "speech head first_block: Conv2dNormAct is configured with a norm layer but no weights were provided"},
      {"zero groups",
       [&] {
         dfn_test::WeightStore w(12);
         // Zero has to be refused before any size is divided by the group count, because integer
         // division by zero is undefined.
         return refusal(GroupedLinear::build({8, 4, 0}, dfn_test::grouped(w, 8, 4, 2), "t"));
       },
       "t: 0 linear groups (1 to 8 are supported)"},
      {"sizes that do not divide into the groups",
       [&] {
         dfn_test::WeightStore w(12);
         return refusal(GroupedLinear::build({9, 4, 2}, dfn_test::grouped(w, 8, 4, 2), "t"));
       },
       "t: sizes 9 -> 4 do not divide into 2 groups"},
      {"grouped linear group slot",
       [&] {
         dfn_test::WeightStore w(12);
         auto p = dfn_test::grouped(w, 8, 4, 2);
         p.group_layers[1].reset();
         return refusal(GroupedLinear::build({8, 4, 2}, p, "t"));
       },
       "t: group 1 has no weights"},
      {"lookahead past the kernel",
       [&] {
         dfn_test::WeightStore w(12);
         Conv2dNormActConfig c;
         c.kernel = {3, 3};
         c.in_channels = 4;
         c.out_channels = 4;
         c.separable = true;
         c.lookahead = 3;
         // Uses build, which takes no input size, so the refusal depends on the kernel and the
         // lookahead alone.
         return refusal(Conv2dNormAct::build(c, dfn_test::block(w, 4, 4, 3, 3, true), "t"));
       },
       "t: lookahead 3 does not fit kernel time 3"},
      {"RNN-former block slot",
       [&] {
         auto r = dfn_test::fast_enhancer(dfn_test::FeShape{});
         r.params.rnn_former.blocks[1].reset();
         return refusal(RnnFormer::build(r.params.rnn_former, {4, 8, 6, 4, 5, 2}));
       },
       "rnn-former block 1: Item should exist"},
  };
  // Compares the whole message, so a change of wording or of check order fails here, with the case
  // name printed.
  for (const Case& c : cases) EXPECT_EQ(c.build(), c.message) << c.name;
}

// The convolution passes its input through unchanged, which leaves only the shuffle to check: 4
// channels of width 3 become 2 channels of width 6.
TEST(Conv2dNormActPixelShuffle, ChannelGroupsBecomeFrequencyPositions) {
  Arenas arenas(0, 1 << 16, 1 << 16);
  dfn_test::WeightStore w(11);
  // A 1x1 identity convolution 4 -> 4 channels, shuffled with r = 2 into 2 channels.
  TensorMut eye = TensorMut::boxed({4, 4});
  // In a 4 by 4 matrix the diagonal lies 5 elements apart: 0, 5, 10, 15. The other entries must
  // already be zero for this to be an identity.
  for (std::size_t i = 0; i < 4; ++i) eye.data()[i * 5] = 1.0f;
  Conv2dNormActPixelShuffle block;
  const Conv2dParams conv_params{eye.as_view(), std::nullopt};
  block.conv =
      build_conv2d(conv_params, 4, 4, 1, {1, 1}, {0, 0}, {1, 1}, {1, 1}, Conv2dAlgorithm::Plain, "t").value();
  block.upscale = 2;
  block.out_channels = 2;
  TensorMut x = filled(arenas, {1, 4, 1, 3});
  TensorMut y = block.forward(arenas, std::move(x));
  ASSERT_EQ(y.dim(1), 2u);
  ASSERT_EQ(y.dim(3), 6u);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t f = 0; f < 3; ++f)
      for (std::size_t j = 0; j < 2; ++j) {
        // Output channel c at frequency f * 2 + j comes from input channel j * 2 + c at frequency
        // f, and the ramp makes each value equal to its input index. For c = 0, f = 0, j = 1 that
        // is channel 2, so y[1] is 2 * 3 = 6.
        EXPECT_EQ(y.data()[c * 6 + f * 2 + j], static_cast<float>((j * 2 + c) * 3 + f));
      }
}

}  // namespace
