// TitaNet against the NumPy reference on the full-size generated model: the feature front end,
// the embedding, and the records the network refuses (built as views of the full model's).

#include "networks/titanet/titanet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "analysis_test_support.h"
#include "networks/titanet/squeeze_excite.h"
#include "tarvo/arena/arenas.h"

namespace networks {
namespace {

using namespace tarvo;
using namespace analysis_test;

// One load of the 88 MB model for the whole executable.
const LoadedModel& full_model() {
  static const LoadedModel model =
      load_model(support::fixture_path("networks_titanet_full/titanet_full.zelmodel"));
  return model;
}

const zelmodel::TitaNetParams& full_record() {
  return *full_model().model->network().get<zelmodel::TitaNetParams>();
}

// The runner's buffer from frame-major complex values [n, 2]: bins*T real parts, then bins*T
// imaginary parts, row b holding the T frames of bin b; values past the last whole frame ignored.
std::vector<float> spectrum_buffer(const support::NpyArray& spectrum, std::size_t bins, std::size_t& frames) {
  frames = spectrum.shape[0] / bins;
  std::vector<float> buf(2 * bins * frames);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t b = 0; b < bins; ++b) {
      buf[b * frames + t] = static_cast<float>(spectrum.values[(t * bins + b) * 2]);
      buf[bins * frames + b * frames + t] = static_cast<float>(spectrum.values[(t * bins + b) * 2 + 1]);
    }
  }
  return buf;
}

// Every case: T = 1, 2, 3, 7, 32 (loud), all-zero spectra of 5 and 8 frames (from six frames on
// the constant log floor's mean is an ulp off and the features are -0.158, not 0), trailing
// values, re = 3 / im = 4 everywhere (power 25).
TEST(TitaNet, MatchesReference) {
  const auto index = load_index("networks_titanet_full");
  const auto& m = index["titanet"][0];
  const auto& tols = index["tolerances"];
  std::string error;
  auto net = build<TitaNet>(full_record(), error);
  ASSERT_TRUE(net) << error;
  const std::size_t bins = m["bins"].get<std::size_t>();
  EXPECT_EQ(net->bins(), bins);
  const auto& mem = full_model().model->memory_requirements();
  Arenas arenas(mem.state_bytes, mem.stack_bytes, mem.heap_bytes);
  for (const auto& c : m["cases"]) {
    const std::string what = c["name"].get<std::string>();
    const std::string dir =
        support::fixture_path("networks_titanet_full/" + c["folder"].get<std::string>() + "/");
    std::size_t t = 0;
    const auto buf = spectrum_buffer(support::load_npy(dir + "spectrum.npy"), bins, t);
    ASSERT_EQ(t, c["frames"].get<std::size_t>()) << what;
    TensorMut features = net->compute_features(arenas, buf, bins, t);
    ASSERT_EQ(features.rank(), 3u);
    EXPECT_EQ(features.dim(1), 80u);
    EXPECT_EQ(features.dim(2), t);
    expect_close(features, support::load_npy(dir + "features.npy"), tols["features"]["atol"].get<double>(),
                 tols["features"]["rtol"].get<double>(), what + " features");
    if (what == "t1") {
      for (std::size_t i = 0; i < features.numel(); ++i) EXPECT_EQ(features.at(i), 0.0f);
    }
    // The embedding from the reference's features (exactly what the front end should give).
    TensorMut want_features = owned_npy(dir + "features.npy");
    TensorMut input = TensorMut::heap_uninit(arenas, {1, 80, t});
    input.copy_from_tensor(want_features);
    features = TensorMut();
    TensorMut e = net->forward(arenas, std::move(input));
    ASSERT_EQ(e.rank(), 3u);
    EXPECT_EQ(e.dim(1), 192u);
    EXPECT_EQ(e.dim(2), 1u);
    expect_close(e, support::load_npy(dir + "embedding_raw.npy"), tols["embedding_raw"]["atol"].get<double>(),
                 tols["embedding_raw"]["rtol"].get<double>(), what + " embedding");
  }
  EXPECT_EQ(arenas.stack().used(), 0u);
  EXPECT_EQ(arenas.heap().used(), 0u);
}

// With zero weights and no biases the gate is sigmoid(0) = 0.5 for every channel: each value is
// halved exactly. T = 0 gives no element to scale.
TEST(SqueezeExcite, ZeroWeightsHalveEveryChannel) {
  const Conv1dParams se1{Tensor(TensorMut::boxed({16, 2})), std::nullopt};
  const Conv1dParams se2{Tensor(TensorMut::boxed({2, 16})), std::nullopt};
  auto se = SqueezeExcite::create(se1, se2, 16, 2);
  ASSERT_TRUE(se) << se.error().message;
  EXPECT_FALSE(SqueezeExcite::create(se1, se2, 16, 3));
  EXPECT_FALSE(SqueezeExcite::create(se2, se1, 16, 2));
  Arenas arenas(0, 1 << 14, 1 << 14);
  TensorMut x = TensorMut::heap_uninit(arenas, {2, 16, 5});
  for (std::size_t i = 0; i < x.numel(); ++i) x.at_mut(i) = std::sin(static_cast<float>(i)) * 3.0f;
  TensorMut expected = x.copy_into_boxed();
  TensorMut y = se->forward(arenas, std::move(x));
  ASSERT_EQ(y.numel(), expected.numel());
  for (std::size_t i = 0; i < y.numel(); ++i) EXPECT_EQ(y.at(i), expected.at(i) * 0.5f);
}

Conv1dParams view_of(const Conv1dParams& p) {
  return {p.weight.as_view(), p.bias ? std::optional<Tensor>(p.bias->as_view()) : std::nullopt};
}
BatchNorm1dParams view_of(const BatchNorm1dParams& p) {
  return {p.weight.as_view(), p.bias.as_view(), p.running_mean.as_view(), p.running_var.as_view()};
}

// A record of borrowed views of the full model's record, to tweak.
zelmodel::TitaNetParams view_of(const zelmodel::TitaNetParams& p) {
  zelmodel::TitaNetParams out;
  out.mel_filterbank = p.mel_filterbank.as_view();
  out.encoder.num_blocks = p.encoder.num_blocks;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!p.encoder.blocks[i]) continue;
    const auto& b = *p.encoder.blocks[i];
    zelmodel::JasperBlockParams nb;
    nb.num_repeats = b.num_repeats;
    for (std::size_t k = 0; k < 3; ++k) {
      if (!b.repeats[k]) continue;
      nb.repeats[k] = zelmodel::JasperConvBlockParams{
          view_of(b.repeats[k]->depthwise), view_of(b.repeats[k]->pointwise), view_of(b.repeats[k]->norm)};
    }
    nb.se_conv1 = view_of(b.se_conv1);
    nb.se_conv2 = view_of(b.se_conv2);
    if (b.residual)
      nb.residual = zelmodel::JasperResidualParams{view_of(b.residual->conv), view_of(b.residual->norm)};
    out.encoder.blocks[i] = std::move(nb);
  }
  out.attention_conv1 = view_of(p.attention_conv1);
  out.attention_norm = view_of(p.attention_norm);
  out.attention_conv2 = view_of(p.attention_conv2);
  out.pooled_norm = view_of(p.pooled_norm);
  out.output_conv = view_of(p.output_conv);
  return out;
}

TEST(TitaNet, RefusesRecordsThatDoNotFitTheArchitecture) {
  struct Case {
    const char* name;
    std::function<void(zelmodel::TitaNetParams&)> tweak;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"block 3 absent", [](auto& p) { p.encoder.blocks[3].reset(); }, "Params should exist"},
      {"a used repeat absent", [](auto& p) { p.encoder.blocks[2]->repeats[1].reset(); },
       "Params should exist"},
      {"residual absent on block 1", [](auto& p) { p.encoder.blocks[1]->residual.reset(); },
       "JasperBlock residual params should exist"},
      {"filterbank of rank 2",
       [](auto& p) {
         p.mel_filterbank = p.mel_filterbank.view_as({80, p.mel_filterbank.dim(2)});
       },
       nullptr},
      {"filterbank of 79 bands",
       [](auto& p) {
         p.mel_filterbank = p.mel_filterbank.view({Range::all(), Range{0, 79}, Range::all()});
       },
       nullptr},
      {"depthwise kernel of the wrong length",
       [](auto& p) {
         p.encoder.blocks[1]->repeats[0]->depthwise = view_of(p.encoder.blocks[2]->repeats[0]->depthwise);
       },
       nullptr},
      {"squeeze-and-excitation of the wrong width",
       [](auto& p) { p.encoder.blocks[4]->se_conv1 = view_of(p.encoder.blocks[3]->se_conv1); }, nullptr},
      {"attention scores of the wrong width",
       [](auto& p) { p.attention_conv2 = view_of(p.encoder.blocks[1]->repeats[0]->pointwise); }, nullptr},
      {"pooled norm of the wrong width", [](auto& p) { p.pooled_norm = view_of(p.attention_norm); }, nullptr},
  };
  for (const auto& c : cases) {
    auto p = view_of(full_record());
    c.tweak(p);
    std::string error;
    EXPECT_FALSE(build<TitaNet>(p, error)) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(error, c.message) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

// Blocks 0 and 4 ignore a residual branch the file carries, and the slot counts are not read.
TEST(TitaNet, IgnoresWhatTheArchitectureDoesNotUse) {
  auto p = view_of(full_record());
  p.encoder.blocks[0]->residual =
      zelmodel::JasperResidualParams{view_of(p.attention_conv1), view_of(p.attention_norm)};
  p.encoder.blocks[4]->residual =
      zelmodel::JasperResidualParams{view_of(p.attention_conv2), view_of(p.pooled_norm)};
  p.encoder.num_blocks = 0;
  p.encoder.blocks[0]->num_repeats = 3;
  std::string error;
  auto net = build<TitaNet>(p, error);
  ASSERT_TRUE(net) << error;
  auto reference = build<TitaNet>(full_record(), error);
  ASSERT_TRUE(reference) << error;
  Arenas a(0, 1 << 25, 1 << 25);
  Arenas b(0, 1 << 25, 1 << 25);
  TensorMut f1 = TensorMut::heap_uninit(a, {1, 80, 3});
  TensorMut f2 = TensorMut::heap_uninit(b, {1, 80, 3});
  for (std::size_t i = 0; i < 240; ++i) f1.at_mut(i) = f2.at_mut(i) = std::sin(0.37f * static_cast<float>(i));
  TensorMut e1 = net->forward(a, std::move(f1));
  TensorMut e2 = reference->forward(b, std::move(f2));
  for (std::size_t i = 0; i < 192; ++i) EXPECT_EQ(e1.at(i), e2.at(i));
}

}  // namespace
}  // namespace networks
