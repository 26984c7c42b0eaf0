// The U-Net analysis network against the NumPy reference, and the records it refuses.

#include "networks/observability_unet/observability_unet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis_test_support.h"
#include "tarvo/arena/arenas.h"

namespace networks {
namespace {

using namespace tarvo;
using namespace analysis_test;

// Runs every U-Net case of the generated fixtures: several span lengths per model, an all-zero
// spectrum, a loud one, stage counts 0 to 3, an even kernel height, heads with 0 to 3 hidden
// layers and every activation.
TEST(ObservabilityUnet, MatchesReference) {
  // Tolerances come from the fixture index, not from this test, and the entry for head1 serves
  // both heads.
  const auto index = load_index("networks_analysis");
  const auto tol = index["tolerances"]["head1"];
  const double atol = tol["atol"].get<double>();
  const double rtol = tol["rtol"].get<double>();
  std::size_t models = 0;
  for (const auto& m : index["analysis"]) {
    // The index mixes analysis networks, and kind 5 marks the records that hold
    // ObservabilityUnetParams. The count at the end of the test keeps this filter from passing by
    // matching nothing.
    if (m["network_kind"].get<int>() != 5) continue;
    ++models;
    const std::string name = m["name"].get<std::string>();
    LoadedModel lm = load_model(support::fixture_path("networks_analysis/" + m["file"].get<std::string>()));
    const auto* record = lm.model->network().get<zelmodel::ObservabilityUnetParams>();
    ASSERT_NE(record, nullptr) << name;
    std::string error;
    auto net = build<ObservabilityUnet>(*record, error);
    ASSERT_TRUE(net) << name << ": " << error;
    const auto& mem = lm.model->memory_requirements();
    // Each arena gets exactly the byte count the loaded model reports, so the passes below run
    // without slack and also exercise those figures.
    Arenas arenas(mem.state_bytes, mem.stack_bytes, mem.heap_bytes);
    for (const auto& c : m["cases"]) {
      const std::string what = name + "/" + c["name"].get<std::string>();
      const std::string dir =
          support::fixture_path("networks_analysis/" + c["folder"].get<std::string>() + "/");
      const auto mag = support::load_npy(dir + "magnitude.npy");
      // The forward pass takes a mutable view, so it works on a copy of the loaded spectrum. The
      // copy is made anew for each case.
      TensorMut x = owned(mag);
      const std::size_t t = mag.shape[0];
      const std::size_t f = mag.shape[1];
      EXPECT_EQ(f, net->bins()) << what;
      // A span below min_frames() would be halved down to no frames before the bottleneck, so such
      // a case checks only the bin count.
      if (t < net->min_frames()) continue;  // the model's frame bounds never pass these
      // Both heads end with this loop body, which lets the arena checks after the loop expect zero
      // bytes in use.
      auto [h1, h2] = net->forward(arenas, x.view_as_mut({1, 1, t, f}));
      expect_close(h1, support::load_npy(dir + "head1.npy"), atol, rtol, what + " head1");
      expect_close(h2, support::load_npy(dir + "head2.npy"), atol, rtol, what + " head2");
      EXPECT_EQ(h1.rank(), 2u);
      EXPECT_EQ(h1.dim(0), 1u);
    }
    // Nothing of a pass stays in the arenas.
    EXPECT_EQ(arenas.stack().used(), 0u) << name;
    EXPECT_EQ(arenas.heap().used(), 0u) << name;
  }
  EXPECT_EQ(models, 4u);
}

// A small consistent U-Net record with owned weights (the refusal table tweaks it).
struct UnetRecord {
  zelmodel::ObservabilityUnetParams r;

  // Gives the two convolutions of a block, in to out and then out to out, each followed by a batch
  // norm over out channels. A kernel is a matrix with one row per output channel: block(1, 2, 3,
  // 3) has 2 x 9 and then 2 x 18 values.
  static zelmodel::UnetBlockParams block(std::size_t in, std::size_t out, std::size_t kh, std::size_t kw) {
    return {conv_record<zelmodel::Conv2dParams>(out, in * kh * kw),
            norm_record<zelmodel::BatchNorm2dParams>(out),
            conv_record<zelmodel::Conv2dParams>(out, out * kh * kw),
            norm_record<zelmodel::BatchNorm2dParams>(out)};
  }

  // The defaults fit together: an FFT of 14 gives 8 bins, and two stages halve them to 2.
  UnetRecord(std::size_t k = 2, std::size_t stages = 2, std::size_t kh = 3, std::size_t kw = 3,
             std::size_t fft = 14) {
    r.fft_size = fft;
    r.base_channels = k;
    r.kernel = {kh, kw};
    r.num_stages = stages;
    r.head1_outputs = 3;
    r.head2_outputs = 7;
    r.head1 = head_config();
    r.head2 = head_config();
    // Channel widths start at k and double per stage up to 8k. With k = 2 and two stages they are
    // 2, 4, 8: the stages map 1 to 2 and 2 to 4, and the bottleneck maps 4 to 8.
    std::vector<std::size_t> widths = {k};
    // Three stage slots at most are filled, even when num_stages says 4, so the four-stage record
    // differs from a valid one in its count and not by an overrun here.
    const std::size_t used = std::min<std::size_t>(stages, 3);
    for (std::size_t i = 0; i < used; ++i) widths.push_back(std::min(8 * k, 2 * widths.back()));
    std::size_t in = 1;
    for (std::size_t i = 0; i < used; ++i) {
      r.stages[i] = zelmodel::UnetEncoderStageParams{block(in, widths[i], kh, kw)};
      in = widths[i];
    }
    r.bottleneck = block(in, widths[used], kh, kw);
    // The projection reads the bins left after all halvings, 8 >> 2 = 2 by default. It shifts by
    // stages and not by used, so the four-stage record has 32 >> 4 = 2.
    r.projection = weight_bias<zelmodel::LinearParams>((fft / 2 + 1) >> stages, 1);
    // Both heads read the bottleneck's output width and differ only in their output counts.
    r.pool1 = head_record(widths[used], 3);
    r.pool2 = head_record(widths[used], 7);
  }
};

TEST(ObservabilityUnet, RefusesRecordsItCannotRun) {
  struct Case {
    const char* name;
    // A tweak may change one field or replace the whole record, as the cases that need another
    // geometry do. For instance, an FFT of 10 gives 6 bins, and 6 >> 3 leaves none.
    std::function<void(UnetRecord&)> tweak;
    const char* message;  // the whole error, or nullptr for some reason
  };
  const std::vector<Case> cases = {
      {"four stages (the forward pass would run three)",
       [](UnetRecord& u) { u = UnetRecord(2, 4, 3, 3, 62); }, nullptr},
      {"a used stage slot absent", [](UnetRecord& u) { u.r.stages[1].reset(); },
       "Expected encoder stage params"},
      {"an even kernel width changes the frequency width",
       [](UnetRecord& u) { u = UnetRecord(2, 1, 3, 2, 14); }, nullptr},
      {"fewer bins than the stages halve", [](UnetRecord& u) { u = UnetRecord(2, 3, 3, 3, 10); }, nullptr},
      {"projection of the wrong width",
       [](UnetRecord& u) { u.r.projection = weight_bias<zelmodel::LinearParams>(5, 1); }, nullptr},
      {"bottleneck kernel matrix of the wrong width",
       [](UnetRecord& u) { u.r.bottleneck.conv1 = conv_record<zelmodel::Conv2dParams>(8, 5); }, nullptr},
      {"a batch norm with too few channels",
       [](UnetRecord& u) { u.r.stages[0]->block.norm2 = norm_record<zelmodel::BatchNorm2dParams>(1); },
       nullptr},
      {"head reading the wrong width", [](UnetRecord& u) { u.r.pool1 = head_record(3, 3); }, nullptr},
      {"head sizes with a gap",
       [](UnetRecord& u) {
         // The size in the second slot follows an empty first slot, and hidden layers have to fill
         // the slots from the front.
         u.r.head2.hidden_sizes = {std::nullopt, std::size_t{4}, std::nullopt};
       },
       "Expected layer config"},
      {"zero base channels", [](UnetRecord& u) { u.r.base_channels = 0; }, nullptr},
  };
  {
    // The untouched record must build first; otherwise a refusal below could come from the base
    // record and not from the tweak.
    UnetRecord ok;
    std::string error;
    EXPECT_TRUE(build<ObservabilityUnet>(ok.r, error)) << error;
  }
  for (const auto& c : cases) {
    UnetRecord u;
    c.tweak(u);
    std::string error;
    EXPECT_FALSE(build<ObservabilityUnet>(u.r, error)) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(error, c.message) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

// Expected minimums are 1, 2, 4 and 8 frames for 0 to 3 stages. An FFT of 30 gives 16 bins, which
// still leaves 2 after three halvings.
TEST(ObservabilityUnet, StageCountFixesTheShortestSpan) {
  for (std::size_t stages = 0; stages <= 3; ++stages) {
    UnetRecord u(2, stages, 3, 3, 30);
    std::string error;
    auto net = build<ObservabilityUnet>(u.r, error);
    ASSERT_TRUE(net) << error;
    EXPECT_EQ(net->min_frames(), std::size_t{1} << stages);
    EXPECT_EQ(net->bins(), 16u);
  }
  // An even kernel height adds a frame per convolution: one frame is enough for one stage.
  UnetRecord even(2, 1, 2, 3, 30);
  std::string error;
  auto net = build<ObservabilityUnet>(even.r, error);
  ASSERT_TRUE(net) << error;
  // One frame grows to 3 through the stage's two convolutions, and halving 3 leaves 1 for the
  // bottleneck.
  EXPECT_EQ(net->min_frames(), 1u);
}

// With no stage the bottleneck maps 1 channel to K and the projection reads all F bins.
TEST(ObservabilityUnet, NoStageRunsOnTheWholeSpectrogram) {
  UnetRecord u(3, 0, 3, 3, 14);
  std::string error;
  auto net = build<ObservabilityUnet>(u.r, error);
  ASSERT_TRUE(net) << error;
  // The state arena has no bytes, since this network keeps nothing between passes.
  Arenas arenas(0, 1 << 18, 1 << 18);
  // A single frame of 8 bins is the shortest valid input here, as 1 << 0 = 1.
  TensorMut x = ramp({1, 1, 1, 8});
  auto [h1, h2] = net->forward(arenas, x.as_view_mut());
  EXPECT_EQ(h1.numel(), 3u);
  EXPECT_EQ(h2.numel(), 7u);
}

}  // namespace
}  // namespace networks
