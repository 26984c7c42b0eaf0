// Attentive statistics pooling against the NumPy reference, with its edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "analysis_test_support.h"
#include "networks/titanet/attentive_pool_layer.h"
#include "tarvo/arena/arenas.h"

namespace networks {
namespace {

using namespace tarvo;
using namespace analysis_test;

// The three records AttentivePoolLayer::create takes besides the two channel counts, kept together
// so that a test can also pass them in the wrong places.
struct Layer {
  Conv1dParams conv1;
  BatchNorm1dParams norm;
  Conv1dParams conv2;
};

// Reads the layer from fixed file names in the case's folder; unlike the pooling head's cases,
// every tensor has to be present.
Layer load_layer(const std::string& dir) {
  auto t = [&](const char* name) { return Tensor(owned_npy(dir + name)); };
  return Layer{Conv1dParams{t("attention_conv1_weight.npy"), t("attention_conv1_bias.npy")},
               BatchNorm1dParams{t("attention_norm_weight.npy"), t("attention_norm_bias.npy"),
                                 t("attention_norm_running_mean.npy"), t("attention_norm_running_var.npy")},
               Conv1dParams{t("attention_conv2_weight.npy"), t("attention_conv2_bias.npy")}};
}

// T = 1 (every weight 1, sigma = 1e-5), constant scores (weights 1/T: the plain statistics), a
// channel of zeros (sigma = 1e-5, not 0), a batch of two, a wide layer.
TEST(AttentivePoolLayer, MatchesReference) {
  const auto index = load_index("networks_analysis_layers");
  // Compared with 5 at the end, so an index that lost cases, or has none, fails instead of passing
  // an empty loop.
  std::size_t count = 0;
  for (const auto& c : index["layers"]["attentive_pool"]) {
    ++count;
    const std::string name = c["name"].get<std::string>();
    const std::string dir =
        support::fixture_path("networks_analysis_layers/" + c["folder"].get<std::string>() + "/");
    Layer l = load_layer(dir);
    const std::size_t ch = c["channels"].get<std::size_t>();
    auto layer =
        AttentivePoolLayer::create(ch, c["attention_channels"].get<std::size_t>(), l.conv1, l.norm, l.conv2);
    ASSERT_TRUE(layer) << name << ": " << layer.error().message;
    TensorMut x = owned_npy(dir + "input.npy");
    const std::size_t n = x.dim(0);
    Arenas arenas(0, 1 << 16, 1 << 16);
    TensorMut y = layer->forward(arenas, x.as_view());
    ASSERT_EQ(y.rank(), 3u);
    EXPECT_EQ(y.dim(0), n);
    // Each batch item holds ch means followed by ch deviations, hence twice the input channels and
    // a time axis of length 1.
    EXPECT_EQ(y.dim(1), 2 * ch);
    EXPECT_EQ(y.dim(2), 1u);
    expect_close(y, support::load_npy(dir + "output.npy"), 1e-5, 1e-4, name);
    if (name == "t1" || name == "zero_channel") {
      // sigma of a channel without variation is sqrt(1e-10) = 1e-5 (the f32 nearest 10^-5).
      const std::size_t c0 = name == "t1" ? 0 : 2;
      EXPECT_EQ(y.at(ch + c0), std::sqrt(1e-10f)) << name;
    }
    // Drops the result before the counters are read, as it may itself occupy arena memory.
    y = TensorMut();
    EXPECT_EQ(arenas.stack().used(), 0u);
    EXPECT_EQ(arenas.heap().used(), 0u);
  }
  EXPECT_EQ(count, 5u);
}

TEST(AttentivePoolLayer, NoStepGivesZeroMeanAndTheFloorDeviation) {
  const std::string dir = support::fixture_path("networks_analysis_layers/layers/attentive_pool/t1/");
  Layer l = load_layer(dir);
  // 4 channels and 3 attention channels are the widths of the "t1" weights; other numbers would be
  // refused, as the last test shows.
  auto layer = AttentivePoolLayer::create(4, 3, l.conv1, l.norm, l.conv2);
  ASSERT_TRUE(layer) << layer.error().message;
  Arenas arenas(0, 1 << 12, 1 << 12);
  TensorMut x = TensorMut::boxed({1, 4, 0});
  // Sums over no step are 0, so the four means are 0 and the four deviations fall to the floor of
  // 1e-5, without any NaN from an empty softmax.
  TensorMut y = layer->forward(arenas, x.as_view());
  ASSERT_EQ(y.numel(), 8u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(y.at(i), 0.0f);
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(y.at(i), 1e-5f);
}

TEST(AttentivePoolLayer, RefusesWeightsOfOtherWidths) {
  const std::string dir = support::fixture_path("networks_analysis_layers/layers/attentive_pool/t1/");
  Layer l = load_layer(dir);
  // The right widths must build first, so that the refusals below can be put down to the one
  // argument each of them changes.
  const auto built = AttentivePoolLayer::create(4, 3, l.conv1, l.norm, l.conv2);
  EXPECT_TRUE(built) << built.error().message;
  EXPECT_FALSE(AttentivePoolLayer::create(5, 3, l.conv1, l.norm, l.conv2));
  EXPECT_FALSE(AttentivePoolLayer::create(4, 2, l.conv1, l.norm, l.conv2));
  // The two convolutions in each other's place: the records are valid, but their kernels do not
  // have the shapes the layer expects there.
  EXPECT_FALSE(AttentivePoolLayer::create(4, 3, l.conv2, l.norm, l.conv1));
  EXPECT_FALSE(AttentivePoolLayer::create(0, 3, l.conv1, l.norm, l.conv2));
}

}  // namespace
}  // namespace networks
