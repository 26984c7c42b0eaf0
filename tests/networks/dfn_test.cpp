// DeepFilterNet and DfnVad built from in-memory records: construction over a table of tiny
// configurations, streaming, reset, silence, and the refusal of inconsistent records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dfn_test_support.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/dfn/input_features.h"
#include "networks/dfn_vad/dfn_vad.h"
#include "tarvo/arena/arenas.h"

namespace {

using namespace tarvo;
using namespace networks;
using dfn_test::DfnShape;

// The name goes to SCOPED_TRACE, so a failure inside the loop over the table says which
// configuration it belongs to.
struct Named {
  const char* name;
  DfnShape shape;
};

// Apart from the first, entries restart from DfnShape{} before their own changes, so a setting
// such as groups = 2 does not leak into the entries after it. The weights are later sized from the
// same shape, which keeps config and tensors in step.
std::vector<Named> shapes() {
  std::vector<Named> v;
  v.push_back({"plain", DfnShape{}});
  DfnShape s = DfnShape{};
  s.separable = true;
  v.push_back({"separable", s});
  s = DfnShape{};
  s.groups = 2;
  s.layers = 2;
  v.push_back({"groups", s});
  s = DfnShape{};
  s.vad = true;
  s.vad_blocks = 2;
  v.push_back({"speech_head", s});
  s = DfnShape{};
  s.film = true;
  v.push_back({"film", s});
  s = DfnShape{};
  // Equal values of feature_lookahead and lookahead are the edge that must still build; the
  // refusal table below checks that 3 against 2 is turned down.
  s.feature_lookahead = 1;
  s.lookahead = 1;
  s.order = 4;
  v.push_back({"feature_lookahead", s});
  s = DfnShape{};
  s.lookahead = 0;
  s.order = 3;
  v.push_back({"no_lookahead", s});
  s = DfnShape{};
  s.fft = 30;  // 16 bins, all of them rebuilt by the deep filter
  s.df_bins = 16;
  v.push_back({"all_bins_filtered", s});
  return v;
}

// The seed fixes the content, so calling this again with an earlier hop number replays that hop
// exactly; the reset checks depend on it. With 17 bins and 5 frames it returns 2 * 17 * 5 = 170
// values.
std::vector<float> window_values(std::size_t bins, std::size_t frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  std::vector<float> v(2 * bins * frames);
  for (float& x : v) x = u(rng);
  return v;
}

// Feeds one window through the network and returns the output frame as a plain vector. The tensors
// built here borrow the buffers of values and voiceprint, and both outlive the forward call. The
// window is a mutable view, so callers copy their values first when two networks must see the same
// input.
std::vector<float> run(DeepFilterNet& net, Arenas& arenas, std::vector<float>& values, std::size_t bins,
                       std::optional<std::vector<float>> voiceprint, float* probability = nullptr) {
  // Strides count elements, with frames running fastest. For 17 bins and 5 frames they are {170,
  // 85, 5, 1}, so channel 1, bin 2, frame 3 lies at 85 + 10 + 3 = 98.
  TensorMut window =
      TensorMut::from_raw_parts(values.data(), values.size(), 4, {1, 2, bins, net.frames()},
                                {2 * bins * net.frames(), bins * net.frames(), net.frames(), 1});
  std::optional<TensorMut> vp;
  if (voiceprint)
    vp = TensorMut::from_raw_parts(voiceprint->data(), voiceprint->size(), 2, {1, 1, 1, 6}, {6, 6, 6, 1});
  auto out = net.forward(arenas, std::move(window), std::move(vp));
  EXPECT_EQ(out.frame.dim(2), bins);
  // Without probabilities in the result the caller's value stays as it was, which is why callers
  // start from -1, a number outside the accepted range.
  if (probability && out.probabilities) *probability = out.probabilities->at(0);
  // The elements are copied while out is still alive, so the frames of earlier hops can be kept
  // and compared after later calls.
  return {out.frame.data(), out.frame.data() + out.frame.numel()};
}

// The phases build on one another: 32 hops are recorded, a reset and replay is compared with that
// recording, and silence is fed last. The record stays in scope as long as the network, because
// its store owns the weight buffers.
TEST(DeepFilterNet, StreamsResetsAndSilences) {
  for (const auto& [name, shape] : shapes()) {
    SCOPED_TRACE(name);
    auto record = dfn_test::deep_filter_net(shape);
    auto built = DeepFilterNet::create(record.config, record.params);
    ASSERT_TRUE(built) << built.error().message;
    DeepFilterNet& net = *built.value();
    const std::size_t bins = shape.fft / 2 + 1;
    Arenas arenas(1 << 14, 1 << 18, 1 << 18);
    std::optional<std::vector<float>> vp;
    // Six values, to match the input width of the first conditioning layer that the record builder
    // makes.
    if (shape.film) vp = std::vector<float>{0.1f, -0.2f, 0.3f, 0.0f, 0.5f, -0.1f};
    std::vector<std::vector<float>> first;
    for (std::uint32_t hop = 0; hop < 32; ++hop) {
      auto w = window_values(bins, net.frames(), hop);
      // If the speech head delivered nothing, p would remain -1 and fail the check for a value
      // above zero.
      float p = -1.0f;
      first.push_back(run(net, arenas, w, bins, vp, &p));
      for (float v : first.back()) ASSERT_TRUE(std::isfinite(v));
      if (shape.vad) {
        EXPECT_GT(p, 0.0f);
        EXPECT_LT(p, 1.0f);
      }
      // The output tensor has already been destroyed inside run, so anything still counted here
      // would be stack memory that piles up hop after hop.
      EXPECT_EQ(arenas.stack().used(), 0u);
    }
    // Guards against a network that ignores its input, which would otherwise pass the finiteness
    // and replay checks.
    EXPECT_NE(first[0], first[1]);
    // After 32 hops the recurrent state differs from its initial one. The replay is compared bit
    // for bit, without a tolerance, so a leftover from before the reset would show up in one of
    // the three hops.
    net.reset();
    for (std::uint32_t hop = 0; hop < 3; ++hop) {
      auto w = window_values(bins, net.frames(), hop);
      EXPECT_EQ(run(net, arenas, w, bins, vp), first[hop]);
    }
    // There is no reset before the silent window, so the state still carries the three replayed
    // hops. The output must nevertheless be exactly zero, not merely small.
    std::vector<float> zeros(2 * bins * net.frames(), 0.0f);
    for (float v : run(net, arenas, zeros, bins, vp)) EXPECT_EQ(v, 0.0f);
  }
}

// Two networks share one set of weights and differ in whether conditioning is configured. They
// must agree exactly while no voiceprint is given, and part ways once one is.
TEST(DeepFilterNet, WithoutAVoiceprintTheConditionedNetworkRunsUnconditioned) {
  DfnShape shape;
  shape.film = true;
  auto record = dfn_test::deep_filter_net(shape);
  auto with_film = DeepFilterNet::create(record.config, record.params);
  ASSERT_TRUE(with_film);
  auto plain_config = record.config;
  // Only the copied config loses the conditioning; record.params still holds the film weights, and
  // creation must accept these surplus weights.
  plain_config.speaker_fusion.reset();
  auto plain = DeepFilterNet::create(plain_config, record.params);
  ASSERT_TRUE(plain);
  Arenas a1(1 << 14, 1 << 18, 1 << 18), a2(1 << 14, 1 << 18, 1 << 18);
  const std::size_t bins = shape.fft / 2 + 1;
  for (std::uint32_t hop = 0; hop < 4; ++hop) {
    auto w1 = window_values(bins, shape.order, hop), w2 = w1;
    EXPECT_EQ(run(*with_film.value(), a1, w1, bins, std::nullopt),
              run(*plain.value(), a2, w2, bins, std::nullopt));
  }
  // A voiceprint given to a network without conditioning is released unread.
  auto w1 = window_values(bins, shape.order, 9), w2 = w1;
  auto r1 = run(*plain.value(), a2, w1, bins, std::vector<float>(6, 0.7f));
  auto r2 = run(*with_film.value(), a1, w2, bins, std::vector<float>(6, 0.7f));
  // Both networks have consumed the same four hops and the same fifth window, so their states
  // match up to this point and the difference comes from the voiceprint.
  EXPECT_NE(r1, r2);
}

// A fresh record is built for each case, so one mutation cannot affect the next. Cases that alter
// speech-head or conditioning weights need a shape with that part switched on, otherwise there
// would be nothing to remove or change.
TEST(DeepFilterNet, RefusesInconsistentRecords) {
  using Mutation = std::function<void(dfn_test::DfnRecord&)>;
  struct Case {
    const char* name;
    DfnShape shape;
    Mutation mutate;
    const char* message;  // a part of the refusal text
  };
  DfnShape vad;
  vad.vad = true;
  DfnShape film;
  film.film = true;
  // The bad values sit close to the limits of the default shape. Kernel 4 is refused although the
  // window has 5 frames, because only frames 0, 1 and 2 reach up to the target frame 2. 18
  // filtered bins exceed the 17 that exist. 5 filtered bins halve and round up to 3 just as 6 do,
  // so the projection size alone would not reveal the odd count. The huge fft size is ~1, an even
  // number, so it gets past the test for odd sizes.
  const Case cases[] = {
      {"transposed",
       {},
       [](auto& r) { r.config.upsample = UpsampleConv::Transposed; },
       "not implemented: Transposed upsampling convolution not supported yet"},
      {"vad_params", vad, [](auto& r) { r.params.vad_decoder.reset(); }, "Expected VAD decoder params"},
      {"film_params", film, [](auto& r) { r.params.film.reset(); }, "Expected conditioner params"},
      {"filter_activation",
       {},
       [](auto& r) { r.config.filter_activation = Activation::ReLU; },
       "Unsupported activation ReLU in DfDecoder"},
      {"mask_leaky",
       {},
       [](auto& r) { r.config.mask_activation = Activation::LeakyReLU; },
       "LeakyReLU activation is not supported in Conv2dNormAct"},
      {"lookahead_past_order", {}, [](auto& r) { r.config.df_lookahead = 5; }, "window geometry"},
      {"feature_past_lookahead", {}, [](auto& r) { r.config.feature_lookahead = 3; }, "window geometry"},
      {"kernel_past_window", {}, [](auto& r) { r.config.input_kernel.first = 4; }, "window geometry"},
      {"odd_fft", {}, [](auto& r) { r.config.fft_size = 31; }, "fft size"},
      {"too_many_df_bins", {}, [](auto& r) { r.config.df_bins = 18; }, "deep-filter bins"},
      {"groups_zero", {}, [](auto& r) { r.config.linear_groups = 0; }, "linear groups"},
      {"groups_nine", {}, [](auto& r) { r.config.linear_groups = 9; }, "linear groups"},
      {"gru_layer_missing",
       {},
       [](auto& r) { r.config.erb_decoder_layers = 2; },
       "GruParams missing layer parameters"},
      {"gru_bias_missing",
       {},
       [](auto& r) { r.params.df_decoder.gru.gru.layers[0]->b_hh.reset(); },
       "no hidden-hidden bias"},
      {"norm_missing",
       {},
       [](auto& r) { r.params.erb_decoder.middle_conv.norm.reset(); },
       "Conv2dNormAct is configured with a norm layer but no weights were provided"},
      {"upsample_norm_missing",
       {},
       [](auto& r) { r.params.erb_decoder.upsample_block1.norm.reset(); },
       "Conv2dNormAct is configured with a norm layer but no weights were provided"},
      {"separable_pointwise_missing",
       [] {
         // The pointwise weights exist only in a separable record; with the default shape the
         // reset below would change nothing and the record would still be accepted.
         DfnShape s;
         s.separable = true;
         return s;
       }(),
       [](auto& r) { r.params.erb_decoder.upsample_block2.pointwise.reset(); },
       "Conv2dNormAct is configured with a separable layer but no weights were provided"},
      {"conv_weight_shape",
       {},
       [](auto& r) {
         // The matching shape is {4, 24}: 4 outputs by 4 inputs * 2 * 3 kernel positions.
         r.params.encoder.band_conv2.conv.weight = r.store->make({4, 35});
       },
       "encoder band_conv2"},
      {"bias_length",
       {},
       [](auto& r) { r.params.encoder.spectrum_conv0.conv.bias = r.store->make({3}); },
       "encoder spectrum_conv0"},
      {"group_slot_empty",
       {},
       [](auto& r) { r.params.df_decoder.output_layer.group_layers[0].reset(); },
       "group 0 has no weights"},
      {"filterbank_shape",
       {},
       [](auto& r) {
         // One row short of the 17 bins that an fft size of 32 gives.
         r.params.erb_filterbank = r.store->make({16, 8});
       },
       "erb_filterbank"},
      {"inverse_shape",
       {},
       [](auto& r) {
         // One column short, since the builder makes this tensor {8, 17}.
         r.params.erb_inverse = r.store->make({8, 16});
       },
       "erb_inverse"},
      {"odd_df_bins", {}, [](auto& r) { r.config.df_bins = 5; }, "projection input"},
      {"bands_not_quartered", {}, [](auto& r) { r.config.erb_bands = 6; }, "erb_filterbank"},
      {"vad_kernel_time", vad,
       [](auto& r) {
         // The record is built with {1, 3}; a first entry of 2 must be refused before any weights
         // of the head are used for a run.
         r.config.vad->kernel = {2, 3};
       },
       "speech head"},
      {"film_width", film, [](auto& r) { r.config.speaker_fusion->feature_size = 7; }, "film"},
      {"film_weights", film, [](auto& r) { r.params.film->second = dfn_test::linear(*r.store, 5, 9); },
       "film second"},
      {"zero_channels", {}, [](auto& r) { r.config.conv_channels = 0; }, "zero"},
      {"zero_hop", {}, [](auto& r) { r.config.hop_size = 0; }, "input scale"},
      {"huge_fft", {}, [](auto& r) { r.config.fft_size = ~std::size_t{1}; }, "input scale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = dfn_test::deep_filter_net(c.shape);
    // The untouched record has to build first, which pins the refusal below on the mutation.
    ASSERT_TRUE(DeepFilterNet::create(record.config, record.params));
    c.mutate(record);
    auto built = DeepFilterNet::create(record.config, record.params);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace names the
    // one that stopped it.
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message.find(c.message), std::string::npos) << built.error().message;
  }
}

TEST(DeepFilterNet, WindowIndices) {
  auto record = dfn_test::deep_filter_net(DfnShape{});  // O = 5, A = 2, L = 0, K = 3
  auto built = DeepFilterNet::create(record.config, record.params);
  ASSERT_TRUE(built);
  // 5 frames with 2 of lookahead put the target at index 5 - 1 - 2 = 2.
  EXPECT_EQ(built.value()->target_frame(), 2u);
  EXPECT_FLOAT_EQ(dfn::input_scale(960, 480), 960.0f / 921600.0f);
}

dfn_test::DfnShape vad_shape() {
  DfnShape s;
  s.vad = true;
  return s;
}

// Repackages a speech-head record for the stand-alone detector. The encoder and the decoder are
// moved out, so r can no longer build an enhancement network, yet it must stay alive because its
// store owns the buffers. The shape must have vad set, as both optionals are dereferenced
// unchecked.
DfnVadParams dfn_vad_record(dfn_test::DfnRecord& r, const DfnShape& s) {
  DfnVadParams p;
  p.fft_size = s.fft;
  p.hop_size = s.hop;
  p.erb_bands = s.bands;
  p.df_bins = s.df_bins;
  p.df_order = s.order;
  p.df_lookahead = s.lookahead;
  p.feature_lookahead = s.feature_lookahead;
  p.input_kernel = {s.k, s.kf};
  p.conv_kernel = {s.ckt, s.ckf};
  p.conv_channels = s.channels;
  p.separable = s.separable;
  p.hidden_size = s.hidden;
  p.encoder_layers = s.layers;
  p.linear_groups = s.groups;
  p.vad = zelmodel::dfn_vad::VadConfig{*r.config.vad};
  p.erb_filterbank = r.params.erb_filterbank.as_view();
  p.encoder = std::move(r.params.encoder);
  p.vad_decoder = std::move(*r.params.vad_decoder);
  return p;
}

// Both networks receive identical windows and their probabilities must be equal to the last bit at
// every hop, which also ties their recurrent states together over 31 hops.
TEST(DfnVad, MatchesTheSpeechHeadOfTheEnhancementNetwork) {
  const auto shape = vad_shape();
  auto record = dfn_test::deep_filter_net(shape);
  auto dfn_built = DeepFilterNet::create(record.config, record.params);
  ASSERT_TRUE(dfn_built);
  auto twin = dfn_test::deep_filter_net(shape);  // same seed: the same weights, its own tensors
  auto vad_record = dfn_vad_record(twin, shape);
  auto vad_built = DfnVad::create(vad_record);
  ASSERT_TRUE(vad_built) << vad_built.error().message;
  Arenas a1(1 << 14, 1 << 18, 1 << 18), a2(1 << 14, 1 << 18, 1 << 18);
  const std::size_t bins = shape.fft / 2 + 1;
  std::vector<float> probabilities;
  for (std::uint32_t hop = 0; hop < 31; ++hop) {
    auto w1 = window_values(bins, shape.order, hop), w2 = w1;
    float expected = -1.0f;
    run(*dfn_built.value(), a1, w1, bins, std::nullopt, &expected);
    TensorMut window =
        TensorMut::from_raw_parts(w2.data(), w2.size(), 4, {1, 2, bins, shape.order},
                                  {2 * bins * shape.order, bins * shape.order, shape.order, 1});
    const float p = vad_built.value()->forward(a2, std::move(window));
    EXPECT_EQ(p, expected);
    probabilities.push_back(p);
  }
  // Seed 0 again after the reset must reproduce the first recorded probability exactly.
  vad_built.value()->reset();
  auto w = window_values(bins, shape.order, 0);
  TensorMut window = TensorMut::from_raw_parts(w.data(), w.size(), 4, {1, 2, bins, shape.order},
                                               {2 * bins * shape.order, bins * shape.order, shape.order, 1});
  EXPECT_EQ(vad_built.value()->forward(a2, std::move(window)), probabilities[0]);

  // num_blocks still says 1, so the emptied slot is one that creation has to read. The detector
  // built earlier is not used after this point.
  vad_record.vad_decoder.blocks[0].reset();
  auto refused = DfnVad::create(vad_record);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Params should exist"), std::string::npos);
}

}  // namespace
