// The CRNN analysis network against the NumPy reference, its segmenting and its GRU state, and
// the records it refuses.

#include "networks/sondrel_crnn/sondrel_crnn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analysis_test_support.h"
#include "tarvo/arena/arenas.h"

namespace networks {
namespace {

using namespace tarvo;
using namespace analysis_test;

// A span that fits one segment gives 1; a longer one gives ceil((t - s) / h) + 1. For 101 frames,
// segments of 40 and hop 20, that is ceil(61 / 20) + 1 = 5. With 16, 6 and 9 the third segment
// starts at frame 18, past the end, so it holds only zeros.
TEST(SegmentCount, FollowsTheSegmenterFormula) {
  struct Case {
    // Frames in the span, frames per segment, hop between segment starts, and the expected count.
    std::size_t t, s, h, n;
  };
  const Case cases[] = {
      {101, 40, 20, 5},  // starts 0, 20, 40, 60, 80
      {30, 40, 20, 1},   // shorter than a segment: one, zero-padded
      {40, 40, 20, 1},  {41, 40, 20, 2}, {41, 40, 1, 2},
      {41, 40, 100, 2}, {0, 8, 4, 1},    {5, 5, 0, 1},  // hop 0 is fine while the span fits one segment
      {16, 6, 9, 3},                                    // hop longer than a segment: ceil(10 / 9) + 1
  };
  for (const auto& c : cases) EXPECT_EQ(segment_count(c.t, c.s, c.h), c.n) << c.t << " " << c.s << " " << c.h;
}

// Every CRNN case of the generated fixtures: T = 0 and 1, one and many segments, a hop longer
// than a segment (all-zero segments), adaptive poolings that enlarge and overlap, four GRU
// layers, an all-zero and a loud spectrum. Every case runs twice on the same network: the GRU
// state is zeroed first, so the second run gives the same result.
TEST(SondrelCrnn, MatchesReference) {
  const auto index = load_index("networks_analysis");
  const auto tol = index["tolerances"]["head1"];
  const double atol = tol["atol"].get<double>();
  const double rtol = tol["rtol"].get<double>();
  std::size_t models = 0;
  for (const auto& m : index["analysis"]) {
    // Kind 0 marks the records that hold SondrelCrnnParams; the model count at the end fails if
    // this filter matches too few.
    if (m["network_kind"].get<int>() != 0) continue;
    ++models;
    const std::string name = m["name"].get<std::string>();
    LoadedModel lm = load_model(support::fixture_path("networks_analysis/" + m["file"].get<std::string>()));
    const auto* record = lm.model->network().get<zelmodel::SondrelCrnnParams>();
    ASSERT_NE(record, nullptr) << name;
    std::string error;
    auto net = build<SondrelCrnn>(*record, error);
    ASSERT_TRUE(net) << name << ": " << error;
    const auto& mem = lm.model->memory_requirements();
    Arenas arenas(mem.state_bytes, mem.stack_bytes, mem.heap_bytes);
    for (const auto& c : m["cases"]) {
      const std::string what = name + "/" + c["name"].get<std::string>();
      const std::string dir =
          support::fixture_path("networks_analysis/" + c["folder"].get<std::string>() + "/");
      const auto mag = support::load_npy(dir + "magnitude.npy");
      const std::size_t t = mag.shape[0];
      const std::size_t f = mag.shape[1];
      // An empty span still gets a buffer of one row, so that x.data() points at real storage
      // while the view built below has zero frames.
      TensorMut x = t > 0 ? owned(mag) : TensorMut::boxed({1, f});
      // The count is checked apart from the pass, with the network's own segment length and hop,
      // so a segmenting error shows up as such and not just as wrong head values.
      EXPECT_EQ(segment_count(t, net->segment_frames(), net->segment_hop()),
                c["segments"].get<std::size_t>());
      for (int run = 0; run < 2; ++run) {
        // The view is rebuilt for each run because forward takes it by move. It covers t * f
        // floats as rank 4, which is 0 floats for an empty span.
        Tensor view = Tensor::from_raw_parts(x.data(), t * f, 4, Shape{{1, 1, t, f}},
                                             contiguous_strides(Shape{{1, 1, t, f}}));
        auto [h1, h2] = net->forward(arenas, std::move(view));
        expect_close(h1, support::load_npy(dir + "head1.npy"), atol, rtol, what + " head1");
        expect_close(h2, support::load_npy(dir + "head2.npy"), atol, rtol, what + " head2");
      }
    }
    // Only the stack and heap must be empty here. The state arena is left out, because the GRU
    // state stays allocated between passes.
    EXPECT_EQ(arenas.stack().used(), 0u) << name;
    EXPECT_EQ(arenas.heap().used(), 0u) << name;
    // The GRU state lives in arenas, which are declared after net and destroyed before it, so the
    // reset has to happen inside this loop body.
    net->reset();
  }
  EXPECT_EQ(models, 3u);
}

// A small consistent CRNN record with owned weights.
struct CrnnRecord {
  zelmodel::SondrelCrnnParams r;

  // Only the kernel size can be chosen; the other numbers are fixed so that they agree with each
  // other. The refusal cases break one agreement at a time.
  CrnnRecord(std::size_t kh = 3, std::size_t kw = 3) {
    r.segment_frames = 6;
    r.segment_hop = 3;
    r.conv1_channels = 2;
    r.conv2_channels = 3;
    r.conv_channels = 4;
    r.kernel_h = kh;
    r.kernel_w = kw;
    r.pool1_size = {5, 4};
    r.pool2_size = {4, 3};
    r.pool3_size = {2, 2};
    r.gru_layers = 1;
    r.gru_hidden = 5;
    r.head1_outputs = 3;
    r.head2_outputs = 7;
    r.head1 = head_config();
    r.head2 = head_config();
    // Input and output channels of the six convolutions; each input count equals the output count
    // before it, starting from one channel.
    const std::size_t in[6] = {1, 2, 3, 4, 4, 4};
    const std::size_t out[6] = {2, 3, 4, 4, 4, 4};
    for (std::size_t i = 0; i < 6; ++i) {
      // The sixth kernel is as wide as the third pooling's output, so it folds the remaining width
      // into one column. By default its matrix has 4 * 3 * 2 = 24 columns, against 1 * 3 * 3 = 9
      // for the first.
      const std::size_t width = i == 5 ? r.pool3_size.second : kw;
      r.frame_encoder.conv[i] = conv_record<zelmodel::Conv2dParams>(out[i], in[i] * kh * width);
      r.frame_encoder.norm[i] = norm_record<zelmodel::BatchNorm2dParams>(out[i]);
    }
    // The GRU reads 4 channels times the pool3 height of 2, hence 8 inputs. A change to either
    // number must change this one too.
    set_gru(8, 5, 1);
    r.pool1 = head_record(5, 3);
    r.pool2 = head_record(5, 7);
  }

  // Builds the GRU parameters from nothing, so layers set earlier are dropped. It leaves
  // r.gru_layers and r.gru_hidden alone, and the caller has to keep those in step.
  void set_gru(std::size_t input, std::size_t hidden, std::size_t layers) {
    r.gru = zelmodel::GruParams{};
    r.gru.num_layers = layers;
    for (std::size_t i = 0; i < layers; ++i) {
      // A GRU has a reset gate, an update gate and a candidate, so each weight and bias packs
      // three blocks of hidden values: 15 for a hidden size of 5. The first layer reads the input
      // width, and later ones read the hidden width below them.
      r.gru.layers[i] = zelmodel::GruLayerParams{Tensor(ramp({i == 0 ? input : hidden, 3 * hidden})),
                                                 Tensor(ramp({hidden, 3 * hidden})),
                                                 Tensor(ramp({3 * hidden})), Tensor(ramp({3 * hidden}))};
    }
  }
};

TEST(SondrelCrnn, RefusesRecordsItCannotRun) {
  struct Case {
    const char* name;
    std::function<void(CrnnRecord&)> tweak;
    // The whole error text, or nullptr where any non-empty reason will do.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"even kernel height", [](CrnnRecord& c) { c = CrnnRecord(2, 3); }, nullptr},
      {"even kernel width", [](CrnnRecord& c) { c = CrnnRecord(3, 2); }, nullptr},
      {"zero segment length", [](CrnnRecord& c) { c.r.segment_frames = 0; }, nullptr},
      {"zero pooling size",
       [](CrnnRecord& c) {
         c.r.pool2_size = {0, 3};
       },
       nullptr},
      {"pool3 height that does not give the GRU's input width",
       [](CrnnRecord& c) {
         // Three rows of 4 channels make 12 values per step, while the GRU weights were built for
         // 8.
         c.r.pool3_size = {3, 2};
       },
       nullptr},
      {"conv6 kernel not spanning the pool3 width",
       [](CrnnRecord& c) {
         // The sixth kernel was built for a width of 2 and has 24 columns; a width of 3 would need
         // 36.
         c.r.pool3_size = {2, 3};
       },
       nullptr},
      {"conv3 kernel matrix of the wrong width",
       [](CrnnRecord& c) { c.r.frame_encoder.conv[2] = conv_record<zelmodel::Conv2dParams>(4, 7); }, nullptr},
      {"GRU layer configured but absent", [](CrnnRecord& c) { c.r.gru_layers = 2; },
       "GruParams missing layer parameters"},
      {"five GRU layers", [](CrnnRecord& c) { c.r.gru_layers = 5; }, nullptr},
      {"GRU without its hidden bias", [](CrnnRecord& c) { c.r.gru.layers[0]->b_hh.reset(); },
       "GRU layer was configured with bias but no hidden-hidden bias was provided"},
      {"head reading the wrong width", [](CrnnRecord& c) { c.r.pool2 = head_record(4, 7); }, nullptr},
      {"head hidden layer without parameters",
       [](CrnnRecord& c) {
         // A hidden size in the first slot asks for a layer, but the head record built above
         // carries none.
         c.r.head1.hidden_sizes = {std::size_t{4}, std::nullopt, std::nullopt};
       },
       "Expected params"},
  };
  {
    // Without this check every refusal below might come from a fault in the base record.
    CrnnRecord ok;
    std::string error;
    EXPECT_TRUE(build<SondrelCrnn>(ok.r, error)) << error;
  }
  for (const auto& c : cases) {
    // Each case starts from a new record, so no tweak carries over.
    CrnnRecord rec;
    c.tweak(rec);
    std::string error;
    EXPECT_FALSE(build<SondrelCrnn>(rec.r, error)) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(error, c.message) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

// The state persists in the StateArena but never carries one analysis into the next, and reset
// zeroes it.
TEST(SondrelCrnn, StateIsZeroedBeforeEveryRun) {
  CrnnRecord rec;
  std::string error;
  auto net = build<SondrelCrnn>(rec.r, error);
  ASSERT_TRUE(net) << error;
  Arenas arenas(1024, 1 << 18, 1 << 18);
  // The inputs differ in length and values. With segments of 6 and hop 3 they give 6 and 2
  // segments, so a state left by one would differ from what the other needs.
  TensorMut a = ramp({1, 1, 20, 7}, 0.5f, 0.1f);
  TensorMut b = ramp({1, 1, 9, 7}, 2.0f, -0.05f);
  auto first = net->forward(arenas, a.as_view());
  // The heads live in the arenas, where later passes reuse the memory, so the result is copied out
  // before the next pass.
  TensorMut first_h1 = first.first.copy_into_boxed();
  // Drops both heads, so that the next pass starts with their arena memory released.
  first = {};
  (void)net->forward(arenas, b.as_view());
  // One run of b comes before the reset and one after it, so the last run of a follows a used
  // state whatever reset does.
  net->reset();
  (void)net->forward(arenas, b.as_view());
  auto again = net->forward(arenas, a.as_view());
  // Equality is exact, with no tolerance: the same code on the same input and a zeroed state must
  // repeat every bit.
  for (std::size_t i = 0; i < first_h1.numel(); ++i) EXPECT_EQ(again.first.at(i), first_h1.at(i));
  // Bytes still in use after the passes show that the state is held in the arena and not in the
  // temporary memory of a pass.
  EXPECT_EQ(arenas.state().used() > 0, true);
}

}  // namespace
}  // namespace networks
