// Attention pooling head and its layer norm against the NumPy reference, plus the records the
// head refuses and the edge cases of the softmax.

#include "networks/attention_pool/attention_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis_test_support.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/layers/layer_norm.h"

namespace networks {
namespace {

using namespace tarvo;
using analysis_test::expect_close;
using analysis_test::owned_npy;

// The allowed error is kAtol + kRtol times the largest finite magnitude in the expected output.
// With a largest value of 2 that is 1e-5 + 2e-4 = 2.1e-4, applied to every element of the case.
constexpr double kAtol = 1e-5;
constexpr double kRtol = 1e-4;

// The two arguments of AttentionPool::create. load_case fills them together, so slot i of the
// hidden sizes and slot i of the hidden weights describe the same layer.
struct LoadedCase {
  AttentionPoolParams params;
  AttentionPoolConfig config;
};

// Turns one index entry into a head: shapes, temperature and activations come from the JSON
// itself, weights from the .npy files it names, relative to the case's folder.
LoadedCase load_case(const nlohmann::json& c) {
  const std::string dir =
      support::fixture_path("networks_analysis_layers/" + c["folder"].get<std::string>() + "/");
  const auto& files = c["files"];
  // A key that is absent or null means the layer has no such tensor, which is how a norm without
  // weight and bias or a linear layer without bias is described.
  auto opt = [&](const char* key) -> std::optional<Tensor> {
    if (!files.contains(key) || files[key].is_null()) return std::nullopt;
    return Tensor(owned_npy(dir + files[key].get<std::string>()));
  };
  // Only the bias is optional here. The weight is looked up directly, so each linear layer of a
  // case must name its "<key>_weight" file in the index.
  auto linear = [&](const std::string& key) {
    return LinearParams{Tensor(owned_npy(dir + files[key + "_weight"].get<std::string>())),
                        opt((key + "_bias").c_str())};
  };
  LoadedCase out;
  out.params.norm = LayerNormParams{opt("norm_weight"), opt("norm_bias")};
  out.params.attention = linear("attention");
  const auto sizes = c["hidden_sizes"].get<std::vector<std::size_t>>();
  // Slots are filled from index 0 upwards without a gap, the order create insists on; the slots
  // after the last size stay empty.
  out.params.num_hidden = sizes.size();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out.params.hidden[i] = linear("hidden" + std::to_string(i));
    out.config.hidden_sizes[i] = sizes[i];
  }
  out.params.output = linear("output");
  out.config.in_dim = c["in_dim"].get<std::size_t>();
  out.config.out_dim = c["out_dim"].get<std::size_t>();
  out.config.temperature = c["temperature"].get<float>();
  // The index stores activations as plain numbers and the cast does no check, so those numbers
  // have to follow the values of the Activation enumerators.
  out.config.hidden_activation = static_cast<Activation>(c["hidden_activation"].get<std::uint32_t>());
  out.config.output_activation = static_cast<Activation>(c["output_activation"].get<std::uint32_t>());
  return out;
}

class AttentionPoolReference : public ::testing::TestWithParam<std::string> {};

// Every generated case: T = 0 and 1, equal scores, a sharp temperature, no affine norm with a
// zero row, a batch of two with three hidden layers, a NaN among the inputs.
TEST_P(AttentionPoolReference, MatchesReference) {
  const auto index = analysis_test::load_index("networks_analysis_layers");
  // Scans for the entry named by the test parameter and returns after checking it, so one test
  // instance covers exactly one case.
  for (const auto& c : index["layers"]["attention_pool"]) {
    if (c["name"].get<std::string>() != GetParam()) continue;
    LoadedCase lc = load_case(c);
    auto pool = AttentionPool::create(lc.config, lc.params);
    ASSERT_TRUE(pool) << pool.error().message;
    const std::string dir =
        support::fixture_path("networks_analysis_layers/" + c["folder"].get<std::string>() + "/");
    TensorMut x = owned_npy(dir + "input.npy");
    const auto want = support::load_npy(dir + "output.npy");
    // The sizes are state, stack and heap, in that order. The head gets no state memory, only 64
    // KiB each for stack and heap.
    Arenas arenas(0, 1 << 16, 1 << 16);
    {
      // The enclosing braces end the life of y before the arena counters are read further down; a
      // result still alive could be counted as used memory.
      TensorMut y = pool->forward(arenas, x.as_view());
      EXPECT_EQ(y.rank(), 2u);
      EXPECT_EQ(y.dim(1), lc.config.out_dim);
      expect_close(y, want, kAtol, kRtol, GetParam());
      // expect_close demands NaN only where the reference holds NaN. This check makes sure that
      // the first output really is NaN, so the case cannot pass with an all-finite reference.
      if (c["expect_nan"].get<bool>()) {
        EXPECT_TRUE(std::isnan(y.at(0)));
      }
    }
    // A strided view of the same values (every element at twice the distance) gives the same.
    {
      const std::size_t n = x.numel();
      // Twice the room for n elements, and at least one element so that the T = 0 case still has a
      // buffer to point into.
      TensorMut wide = TensorMut::boxed({std::max<std::size_t>(2 * n, 1)});
      for (std::size_t i = 0; i < n; ++i) wide.at_mut(2 * i) = x.at(i);
      Shape shape = x.shape();
      // Doubling the contiguous strides sends row-major element i to position 2 * i, matching the
      // copy loop. For shape [1, 2, 3] the inner strides 3 and 1 become 6 and 2, so element (0, 1,
      // 2), which is i = 5, is read at 6 + 4 = 10.
      Shape strides = contiguous_strides(shape);
      for (auto& s : strides.slots) s *= 2;
      Tensor strided = Tensor::from_raw_parts(wide.data(), wide.len(), 3, shape, strides);
      // With at most one element the strides have no effect and the view may count as standard
      // layout, so the check applies only to larger inputs.
      ASSERT_FALSE(strided.is_standard_layout() && n > 1);
      TensorMut y = pool->forward(arenas, std::move(strided));
      expect_close(y, want, kAtol, kRtol, GetParam() + " (strided input)");
    }
    // Every temporary of the call went back.
    EXPECT_EQ(arenas.stack().used(), 0u);
    EXPECT_EQ(arenas.heap().used(), 0u);
    return;
  }
  // Reached only when no index entry has the requested name; without it a misspelled or dropped
  // case would pass without testing anything.
  FAIL() << "no case " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Cases, AttentionPoolReference,
                         ::testing::Values("t0", "t1", "equal_scores", "sharp_temperature",
                                           "no_affine_zero_row", "zero_row_with_bias", "batch_two_wide",
                                           "nan_score"));

// A small head built from owned values for the refusal table.
struct SmallHead {
  std::size_t d = 4;
  AttentionPoolParams params;
  AttentionPoolConfig config;

  static TensorMut filled(std::initializer_list<std::size_t> dims, float v) {
    TensorMut t = TensorMut::boxed(dims);
    for (std::size_t i = 0; i < t.numel(); ++i) t.at_mut(i) = v;
    return t;
  }
  // A valid head whose widths chain 4 -> 3 -> 2, weights being [in, out]: norm over 4 features,
  // one score per step from [4, 1], one hidden layer [4, 3], output [3, 2] without bias.
  SmallHead() {
    params.norm = LayerNormParams{Tensor(filled({4}, 1.0f)), Tensor(filled({4}, 0.0f))};
    params.attention = LinearParams{Tensor(filled({4, 1}, 0.5f)), Tensor(filled({1}, 0.0f))};
    params.hidden[0] = LinearParams{Tensor(filled({4, 3}, 0.1f)), Tensor(filled({3}, 0.0f))};
    params.output = LinearParams{Tensor(filled({3, 2}, 0.2f)), std::nullopt};
    config.hidden_sizes = {3, std::nullopt, std::nullopt};
    config.in_dim = 4;
    config.out_dim = 2;
  }
};

TEST(AttentionPoolConstruction, RefusesRecordsThatDoNotFit) {
  struct Case {
    const char* name;
    // A plain function pointer, so a row's lambda cannot capture; all it may change is the fresh
    // SmallHead handed to it.
    void (*tweak)(SmallHead&);
    const char* message;  // the whole error, or nullptr for "refused with some reason"
  };
  const Case cases[] = {
      {"sizes with a gap before the present one",
       [](SmallHead& h) {
         h.config.hidden_sizes = {std::nullopt, 3, std::nullopt};
       },
       "Expected layer config"},
      {"configured hidden layer without parameters", [](SmallHead& h) { h.params.hidden[0].reset(); },
       "Expected params"},
      {"second hidden layer configured but absent",
       [](SmallHead& h) {
         // Slot 1 now has a size, but SmallHead fills only hidden[0], so the second layer has no
         // parameters to be built from.
         h.config.hidden_sizes = {3, 3, std::nullopt};
       },
       "Expected params"},
      {"score layer of two outputs",
       [](SmallHead& h) {
         h.params.attention.weight = Tensor(SmallHead::filled({4, 2}, 0.0f));
       },
       nullptr},
      {"hidden layer of the wrong input width", [](SmallHead& h) { h.config.in_dim = 5; }, nullptr},
      {"output layer narrower than out_dim", [](SmallHead& h) { h.config.out_dim = 3; }, nullptr},
      {"output bias of the wrong length",
       [](SmallHead& h) { h.params.output.bias = Tensor(SmallHead::filled({3}, 0.0f)); }, nullptr},
      {"norm weight of the wrong length",
       [](SmallHead& h) { h.params.norm.weight = Tensor(SmallHead::filled({5}, 1.0f)); }, nullptr},
      {"feature width 0", [](SmallHead& h) { h.config.in_dim = 0; }, nullptr},
      {"hidden width 0", [](SmallHead& h) { h.config.hidden_sizes[0] = 0; }, nullptr},
      {"temperature 0", [](SmallHead& h) { h.config.temperature = 0.0f; }, nullptr},
      {"temperature NaN",
       [](SmallHead& h) { h.config.temperature = std::numeric_limits<float>::quiet_NaN(); }, nullptr},

  };
  {
    // The untouched head has to be accepted first. Otherwise a fault in SmallHead itself would
    // make every row below look correctly refused.
    SmallHead ok;
    const auto built = AttentionPool::create(ok.config, ok.params);
    EXPECT_TRUE(built) << built.error().message;
  }
  for (const auto& c : cases) {
    SmallHead h;
    c.tweak(h);
    const auto built = AttentionPool::create(h.config, h.params);
    EXPECT_FALSE(built) << c.name;
    // The error is read only if there is one. A head wrongly accepted yields an empty string,
    // which fails the comparison below as well.
    const std::string error = built ? std::string() : built.error().message;
    if (c.message != nullptr) {
      EXPECT_EQ(error, c.message) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

// An infinite temperature is accepted: every score becomes 0 and the weights equal 1/T.
TEST(AttentionPoolConstruction, InfiniteTemperatureAveragesTheSteps) {
  SmallHead h;
  h.config.temperature = std::numeric_limits<float>::infinity();
  auto pool = AttentionPool::create(h.config, h.params);
  ASSERT_TRUE(pool) << pool.error().message;
  Arenas arenas(0, 1 << 12, 1 << 12);
  TensorMut x = TensorMut::boxed({1, 3, 4});
  // The inputs are finite, from -1.5 to 2.5. A finite score divided by infinity is 0, exp(0) is 1,
  // and each of the three steps weighs 1/3; an infinite score would give inf / inf = NaN instead.
  for (std::size_t i = 0; i < 12; ++i) x.at_mut(i) = static_cast<float>(i % 5) - 1.5f;
  TensorMut y = pool->forward(arenas, x.as_view());
  for (std::size_t i = 0; i < y.numel(); ++i) EXPECT_FALSE(std::isnan(y.at(i)));
}

// Hidden layers beyond the configured ones are ignored, whatever the record holds.
TEST(AttentionPoolConstruction, UsesOnlyTheConfiguredHiddenLayers) {
  SmallHead h;
  // A [7, 7] weight fits neither the input width 4 nor the output width 2, so create would have to
  // refuse it if it looked at slot 1.
  h.params.hidden[1] = LinearParams{Tensor(SmallHead::filled({7, 7}, 0.0f)), std::nullopt};
  auto pool = AttentionPool::create(h.config, h.params);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(pool->num_hidden(), 1u);
}

TEST(Softmax, NaNNeverWinsTheMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN seed gives way to the next number; the NaN's own weight (and, through the sum, every
  // weight of the row) is NaN.
  std::vector<float> row = {nan, 1.0f, 3.0f};
  // Works in place on a row-major block; the arguments after the pointer are the number of rows
  // and the row length.
  softmax_rows(row.data(), 1, 3);
  for (float v : row) EXPECT_TRUE(std::isnan(v));
  // Large scores do not overflow: the maximum is subtracted first.
  std::vector<float> big = {1000.0f, 1000.0f, 1000.0f, 1000.0f};
  softmax_rows(big.data(), 1, 4);
  // Each element becomes exp(1000 - 1000) = 1 and the sum is 4. 0.25 is exact in binary, so
  // equality is fair, whereas exp(1000) itself is infinite in single precision.
  for (float v : big) EXPECT_EQ(v, 0.25f);
  // One element yields exactly 1; rows are independent.
  std::vector<float> two = {5.0f, -3.0f};
  // Two rows of one element. Read as a single row of two, the weights would be about 0.9997 and
  // 0.0003 rather than 1 and 1.
  softmax_rows(two.data(), 2, 1);
  EXPECT_EQ(two[0], 1.0f);
  EXPECT_EQ(two[1], 1.0f);
}

TEST(LayerNorm, ZeroRowGivesTheBiasAndRowsAreIndependent) {
  TensorMut w = SmallHead::filled({3}, 2.0f);
  TensorMut b = TensorMut::boxed({3});
  b.at_mut(0) = 0.5f;
  b.at_mut(1) = -1.0f;
  b.at_mut(2) = 0.25f;
  auto norm = LayerNorm::create(3, &w, &b, 1e-5f);
  ASSERT_TRUE(norm) << norm.error().message;
  // Only row 1 is written below; row 0 relies on boxed handing out zeros.
  TensorMut x = TensorMut::boxed({2, 3});
  x.at_mut(3) = 1.0f;
  x.at_mut(4) = 2.0f;
  x.at_mut(5) = 3.0f;
  Arenas arenas(0, 1024, 1024);
  TensorMut y = norm->forward(arenas, x.as_view());
  // Row 0 has mean 0 and variance 0. The epsilon keeps s finite, about 316, so 0 * s * 2 leaves
  // exactly the bias.
  EXPECT_EQ(y.at(0), 0.5f);
  EXPECT_EQ(y.at(1), -1.0f);
  EXPECT_EQ(y.at(2), 0.25f);
  // Row 1: mean 2, var 2/3, s = 1/sqrt(var + eps), in single precision as written.
  const float mean = (1.0f + 2.0f + 3.0f) * (1.0f / 3.0f);
  // The comparisons are exact, so this must repeat the layer's order of operations, including the
  // multiplication by 1/3 in place of a division. Here s is about 1.2247, giving roughly -1.949
  // for the first element and 2.699 for the last.
  const float var = ((1.0f - mean) * (1.0f - mean) + 0.0f + (3.0f - mean) * (3.0f - mean)) * (1.0f / 3.0f);
  const float s = 1.0f / std::sqrt(var + 1e-5f);
  EXPECT_EQ(y.at(3), ((1.0f - mean) * s) * 2.0f + 0.5f);
  EXPECT_EQ(y.at(5), ((3.0f - mean) * s) * 2.0f + 0.25f);

  // Without weight and bias a zero row stays zero.
  auto bare = LayerNorm::create(3, nullptr, nullptr, 1e-5f);
  ASSERT_TRUE(bare);
  TensorMut z = bare->forward(arenas, TensorMut::boxed({1, 3}).as_view());
  EXPECT_EQ(z.at(0), 0.0f);
  // A weight must have one entry per feature, so length 2 is refused for width 3, and a width of 0
  // is refused even without weight and bias.
  TensorMut short_w = TensorMut::boxed({2});
  EXPECT_FALSE(LayerNorm::create(3, &short_w, nullptr, 1e-5f));
  EXPECT_FALSE(LayerNorm::create(0, nullptr, nullptr, 1e-5f));
}

}  // namespace
}  // namespace networks
