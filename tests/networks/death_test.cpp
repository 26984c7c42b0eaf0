// Every stop message of the network blocks and networks (enhancement blocks, attention pooling
// head, layer norm, U-Net, CRNN, attentive statistics pooling, TitaNet), one table, each message
// checked verbatim. The enhancement-block rows run blocks that were built (or assembled by hand)
// on inputs their forward passes refuse; what a block cannot be built from is refused by its
// `build`, with a reason (dfn_blocks_test.cpp).
//
// Not reachable through these classes, because construction already refuses what would lead
// there: "Stage should exist", "Expected hidden layer", "Block should exist", "Residual input
// should exist".

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "analysis_test_support.h"
#include "dfn_test_support.h"
#include "networks/attention_pool/attention_pool.h"
#include "networks/common/complex_spectrogram_filter.h"
#include "networks/common/conv2d_norm_act.h"
#include "networks/common/conv2d_norm_act_pixelshuffle.h"
#include "networks/dfn/erb_features.h"
#include "networks/dfn/grouped_linear.h"
#include "networks/dfn/squeezed_gru.h"
#include "networks/dfn/vad_decoder.h"
#include "networks/fast_enhancer/fast_enhancer.h"
#include "networks/fast_enhancer/rnn_former.h"
#include "networks/observability_unet/observability_unet.h"
#include "networks/sondrel_crnn/sondrel_crnn.h"
#include "networks/titanet/attentive_pool_layer.h"
#include "networks/titanet/titanet.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/layers/layer_norm.h"

namespace networks {
namespace {

using namespace tarvo;
using namespace analysis_test;

// The message as a POSIX extended regex matching the whole of stderr: the message and a newline.
std::string exactly(const std::string& message) {
  // EXPECT_DEATH accepts a match anywhere in stderr, so the anchors are what make the check
  // verbatim. Escaping matters for texts such as "[1, 1, T, F]", which would otherwise be a
  // character class; it becomes "\[1, 1, T, F\]".
  std::string out = "^";
  for (char c : message) {
    if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out + "\n$";
}

// `prepare`, when set, runs in the test process before the death statement: what it loads once
// is shared by every row's child.
struct DeathCase {
  // Also the source of the test's name through row_name, so two rows must still differ once
  // punctuation and spaces have become underscores.
  const char* name;
  // The statement expected to stop the process. It runs in the death test's child, so nothing it
  // changes reaches the other rows.
  std::function<void()> run;
  const char* message;
  void (*prepare)() = nullptr;
};

// Rows print as their names in test listings and failures.
void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

// Gives a result a use without naming it. The rows expect the stop to happen while the argument is
// evaluated, before this is entered.
void keep(const Tensor&) {}

// heap_uninit leaves the elements unset, hence the fill. The memory belongs to the arenas, so the
// tensor must not outlive them.
TensorMut zeros(Arenas& arenas, std::initializer_list<std::size_t> dims) {
  TensorMut t = TensorMut::heap_uninit(arenas, dims);
  std::fill_n(t.data(), t.numel(), 0.0f);
  return t;
}

AttentionPool small_head() {
  // Static, so the weights outlive the returned head whether it copies them or refers to them. The
  // config sets no hidden size, matching head_record, whose output layer goes straight from 4 to
  // 3.
  static const zelmodel::AttentionPoolParams params = head_record(4, 3);
  AttentionPoolConfig config;
  config.in_dim = 4;
  config.out_dim = 3;
  auto pool = AttentionPool::create(config, params);
  // A failed setup also kills the child, but without the expected text on stderr, so the row fails
  // instead of mistaking it for the stop under test. The other helpers here abort for the same
  // reason.
  if (!pool) std::abort();
  return std::move(*pool);
}

// Loads the model, picks its record with `get`, builds the network and hands it to `run`, all in
// the child. The model is declared first and therefore outlives the network built from its record.
template <typename Net, typename Get>
void with_network(const char* file, Get get, const std::function<void(Net&, Arenas&)>& run) {
  LoadedModel lm = load_model(support::fixture_path(std::string("networks_analysis/") + file));
  std::string error;
  auto net = build<Net>(*get(lm.model->network()), error);
  if (!net) std::abort();
  Arenas arenas(0, 1 << 20, 1 << 20);
  run(*net, arenas);
}

// The full-size TitaNet (88 MB), loaded once per process: under the sanitizers loading it costs
// far more than the rows themselves.
struct LoadedTitaNet {
  LoadedModel lm;
  // Declared after the model, so it is destroyed before the model whose record it was built from.
  std::unique_ptr<TitaNet> net;
};

LoadedTitaNet& titanet() {
  // Initialized on the first call in a process. That call has to come from the parent, through a
  // row's `prepare`, for forked children to inherit the loaded network instead of loading it
  // again.
  static LoadedTitaNet loaded = [] {
    LoadedTitaNet t{load_model(support::fixture_path("networks_titanet_full/titanet_full.zelmodel")),
                    nullptr};
    std::string error;
    t.net = build<TitaNet>(*t.lm.model->network().get<zelmodel::TitaNetParams>(), error);
    if (!t.net) std::abort();
    return t;
  }();
  return loaded;
}

// Fits the plain function pointer of DeathCase::prepare; the reference is dropped because only the
// loading counts.
void load_titanet() { (void)titanet(); }

// The network is shared but the arenas are new for each call, 4 MiB each for stack and heap and
// none for state.
void with_titanet(const std::function<void(TitaNet&, Arenas&)>& run) {
  Arenas arenas(0, 1 << 22, 1 << 22);
  run(*titanet().net, arenas);
}

// The attentive pooling layer of the generated layer case "t1" (C = 4, A = 3).
void with_attentive_pool(const std::function<void(AttentivePoolLayer&, Arenas&)>& run) {
  const std::string dir = support::fixture_path("networks_analysis_layers/layers/attentive_pool/t1/");
  auto t = [&](const char* name) { return Tensor(owned_npy(dir + name)); };
  const zelmodel::Conv1dParams conv1{t("attention_conv1_weight.npy"), t("attention_conv1_bias.npy")};
  const zelmodel::BatchNorm1dParams norm{t("attention_norm_weight.npy"), t("attention_norm_bias.npy"),
                                         t("attention_norm_running_mean.npy"),
                                         t("attention_norm_running_var.npy")};
  const zelmodel::Conv1dParams conv2{t("attention_conv2_weight.npy"), t("attention_conv2_bias.npy")};
  // The records above are locals that live until `run` has returned, so the layer is never used
  // without them.
  auto layer = AttentivePoolLayer::create(4, 3, conv1, norm, conv2);
  if (!layer) std::abort();
  Arenas arenas(0, 1 << 14, 1 << 14);
  run(*layer, arenas);
}

// The table is built when the tests are registered, in every process that starts this binary. Rows
// therefore keep all loading and building inside their lambdas and cost next to nothing until run.
std::vector<DeathCase> cases() {
  return {
      // Enhancement blocks
      {"pixelshuffle_activation",
       [] {
         TensorMut eye = TensorMut::boxed({2, 2});
         Conv2dNormActPixelShuffle block;
         const Conv2dParams conv_params{eye.as_view(), std::nullopt};
         // A 1 x 1 convolution from 2 to 2 channels, which suits both the input of 2 channels and
         // the upscale of 2 with 1 output channel. That leaves the activation as the only thing to
         // refuse.
         block.conv =
             build_conv2d(conv_params, 2, 2, 1, {1, 1}, {0, 0}, {1, 1}, {1, 1}, Conv2dAlgorithm::Plain, "t")
                 .value();
         block.upscale = 2;
         block.out_channels = 1;
         block.activation = Activation::Tanh;
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)block.forward(arenas, zeros(arenas, {1, 2, 1, 3}));
       },
       "Unsupported activation"},
      {"pixelshuffle_rank",
       [] {
         // The same convolution as in the row above, but the input has three dimensions where the
         // block wants four. Upscale, channels and activation keep their defaults because they
         // play no part here.
         TensorMut eye = TensorMut::boxed({2, 2});
         Conv2dNormActPixelShuffle block;
         const Conv2dParams conv_params{eye.as_view(), std::nullopt};
         block.conv =
             build_conv2d(conv_params, 2, 2, 1, {1, 1}, {0, 0}, {1, 1}, {1, 1}, Conv2dAlgorithm::Plain, "t")
                 .value();
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)block.forward(arenas, zeros(arenas, {2, 1, 3}));
       },
       "index out of bounds: the len is 4 but the index is 4"},
      {"grouped_rank",
       [] {
         // The weights are made from the same three numbers the layer is built with, and the
         // input's last dimension is the 8 it expects, so only the fourth dimension is at fault.
         dfn_test::WeightStore w(1);
         const auto layer = GroupedLinear::build({8, 4, 2}, dfn_test::grouped(w, 8, 4, 2), "t").value();
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)layer.forward(arenas, zeros(arenas, {1, 1, 1, 8}));
       },
       "4-dimensional inputs are not supported"},
      {"erb_rank",
       [] {
         dfn_test::WeightStore w(1);
         ErbFeatures erb{w.make({4, 2}), true};
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)erb.forward(arenas, zeros(arenas, {2, 4, 1}));
       },
       "index out of bounds: the len is 4 but the index is 4"},
      {"filter_rank",
       [] {
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)ComplexSpectrogramFilter::forward(arenas, zeros(arenas, {2, 4, 1}), zeros(arenas, {2, 4, 1}));
       },
       "index out of bounds: the len is 4 but the index is 4"},
      {"filter_few_taps",
       [] {
         // Both tensors have four dimensions and so get past the stop of the row above. They
         // differ only in the last one, 3 against 2, which makes the filter run off the end.
         Arenas arenas(0, 1 << 16, 1 << 16);
         (void)ComplexSpectrogramFilter::forward(arenas, zeros(arenas, {1, 2, 4, 3}),
                                                 zeros(arenas, {1, 2, 4, 2}));
       },
       "index out of bounds: complex filter reads past its tensor"},
      {"rnn_former_block_rank",
       [] {
         // `r` holds the parameters the block is built from and stays in scope until after the
         // forward call. Unlike most rows, this one and the next also give the arenas state
         // memory, 4 KiB.
         dfn_test::FeShape s;
         auto r = dfn_test::fast_enhancer(s);
         auto block = RnnFormerBlock::build(*r.params.rnn_former.blocks[0], {4, 8, 6, 4, 5, 2}).value();
         Arenas arenas(1 << 12, 1 << 16, 1 << 16);
         (void)block.forward(arenas, zeros(arenas, {1, 4, 6}));
       },
       "Unexpected shape"},
      {"window_geometry",
       [] {
         auto r = dfn_test::fast_enhancer(dfn_test::FeShape{});
         auto net = FastEnhancer::create(r.params);
         Arenas arenas(1 << 12, 1 << 16, 1 << 16);
         (void)net.value()->forward(arenas, zeros(arenas, {1, 2, 17, 2}));  // 2 frames, not 3
       },
       "Spectrum window does not match the network"},
      // Analysis and speaker networks
      {"attention pool input of rank 2",
       [] {
         // The last dimension is the 4 features the head was built for, so it is the missing batch
         // dimension that stops it.
         Arenas a(0, 1 << 12, 1 << 12);
         keep(small_head().forward(a, TensorMut::boxed({2, 4})));
       },
       "attention pool input must have 3 dimensions"},
      {"attention pool input of no feature",
       [] {
         // The rank is right this time and the feature width is 0, so the stop comes from cutting
         // the data into rows of no element.
         Arenas a(0, 1 << 12, 1 << 12);
         keep(small_head().forward(a, TensorMut::boxed({1, 2, 0})));
       },
       "chunk size must be non-zero"},
      {"layer norm of a strided input",
       [] {
         auto norm = LayerNorm::create(2, nullptr, nullptr, 1e-5f);
         // Taking two of the four columns gives rows of the right width 2 that lie 4 elements
         // apart, so the shape fits and only the layout is wrong.
         TensorMut x = TensorMut::boxed({4, 4});
         Arenas a(0, 1 << 12, 1 << 12);
         keep(norm->forward(a, x.view({Range::all(), Range{0, 2}})));
       },
       "layer norm input must be in standard layout"},
      {"U-Net input of rank 3",
       [] {
         with_network<ObservabilityUnet>(
             "unet_two_stages.zelmodel",
             [](const zelmodel::ModelNetwork& n) { return n.get<zelmodel::ObservabilityUnetParams>(); },
             [](ObservabilityUnet& net, Arenas& a) {
               // Keeps the 16 bins this model reads and leaves out one of the two leading
               // dimensions of 1.
               TensorMut x = TensorMut::boxed({1, 8, 16});
               auto out = net.forward(a, x.as_view_mut());
             });
       },
       "U-Net input must be [1, 1, T, F]"},
      {"U-Net span shorter than its stages halve",
       [] {
         with_network<ObservabilityUnet>(
             "unet_two_stages.zelmodel",
             [](const zelmodel::ModelNetwork& n) { return n.get<zelmodel::ObservabilityUnetParams>(); },
             [](ObservabilityUnet& net, Arenas& a) {
               // Rank and bin count are right; 3 frames are too few for the halving done by this
               // model's stages.
               TensorMut x = TensorMut::boxed({1, 1, 3, 16});
               auto out = net.forward(a, x.as_view_mut());
             });
       },
       "U-Net input has fewer frames than its stages halve"},
      {"CRNN hop 0 with more frames than a segment",
       [] {
         with_network<SondrelCrnn>(
             "crnn_single_segment.zelmodel",
             [](const zelmodel::ModelNetwork& n) { return n.get<zelmodel::SondrelCrnnParams>(); },
             [](SondrelCrnn& net, Arenas& a) {
               // Integer division by zero is undefined in C++, so the network has to detect it and
               // print this text itself before dividing.
               TensorMut x = TensorMut::boxed({1, 1, 6, 8});
               auto out = net.forward(a, x.as_view_mut());
             });
       },
       "attempt to divide by zero"},
      {"CRNN input of rank 2",
       [] {
         with_network<SondrelCrnn>(
             "crnn_single_segment.zelmodel",
             [](const zelmodel::ModelNetwork& n) { return n.get<zelmodel::SondrelCrnnParams>(); },
             [](SondrelCrnn& net, Arenas& a) {
               TensorMut x = TensorMut::boxed({6, 8});
               auto out = net.forward(a, x.as_view_mut());
             });
       },
       "CRNN input must be [1, 1, T, F]"},
      {"attentive pooling input of rank 2",
       [] {
         with_attentive_pool([](AttentivePoolLayer& l, Arenas& a) {
           keep(l.forward(a, TensorMut::boxed({4, 2})));
         });
       },
       "attentive pooling input must be [N, C, T]"},
      {"attentive pooling of a strided input",
       [] {
         // Two of four steps are kept, giving [1, 4, 2] with the right channel count; consecutive
         // channels still start 4 elements apart, which breaks the standard layout.
         with_attentive_pool([](AttentivePoolLayer& l, Arenas& a) {
           TensorMut x = TensorMut::boxed({1, 4, 4});
           keep(l.forward(a, x.view({Range::all(), Range::all(), Range{0, 2}})));
         });
       },
       "attentive pooling input must be in standard layout"},
      {"TitaNet spectrum of another bin count",
       [] {
         with_titanet([](TitaNet& net, Arenas& a) {
           // The buffer has exactly the length that 256 bins and 2 frames call for, so the stop
           // can only come from the bin count; the next row uses 257, which the filterbank takes.
           std::vector<float> buf(2 * 256 * 2);
           keep(net.compute_features(a, buf, 256, 2));
         });
       },
       "TitaNet spectrum bins differ from the filterbank's", load_titanet},
      {"TitaNet spectrum buffer shorter than its frames",
       [] {
         with_titanet([](TitaNet& net, Arenas& a) {
           // One float short: 2 * 257 * 2 is 1028 and the buffer holds 1027.
           std::vector<float> buf(2 * 257 * 2 - 1);
           keep(net.compute_features(a, buf, 257, 2));
         });
       },
       "TitaNet spectrum buffer shorter than its frames", load_titanet},
      {"TitaNet run on no frame",
       [] {
         with_titanet([](TitaNet& net, Arenas& a) {
           // 80 bands are right, so only the empty time axis is refused. Leaving the tensor
           // unfilled is fine, as it has no elements.
           keep(net.forward(a, TensorMut::heap_uninit(a, {1, 80, 0})));
         });
       },
       "TitaNet needs at least one frame", load_titanet},
      {"TitaNet features of another band count",
       [] {
         with_titanet([](TitaNet& net, Arenas& a) {
           // 40 bands in place of 80. The values are never set, which is acceptable only because
           // the shape is refused before they are read.
           keep(net.forward(a, TensorMut::heap_uninit(a, {1, 40, 2})));
         });
       },
       "TitaNet features must be [1, 80, T]", load_titanet},
  };
}

class NetworksDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(NetworksDeathTest, StopMessage) {
  const DeathCase& c = GetParam();
  // The style decides how the child starts. "fast" forks and goes straight to the statement,
  // keeping what the parent loaded; "threadsafe" starts the binary afresh and runs the test up to
  // the statement, which would repeat the costly load.
  if (c.prepare != nullptr) {
    // Forked children share what the parent loaded.
    c.prepare();
    GTEST_FLAG_SET(death_test_style, "fast");
  } else {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // Passes only if the child dies and its whole stderr is the message, so an extra log line fails
  // the row too.
  EXPECT_DEATH(c.run(), exactly(c.message));
}

std::string row_name(const ::testing::TestParamInfo<DeathCase>& info) {
  std::string out;
  // googletest allows only letters, digits and underscores in these names: "U-Net input of rank 3"
  // becomes "U_Net_input_of_rank_3". The cast is needed because isalnum is undefined for negative
  // char values.
  for (char c : std::string(info.param.name)) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, NetworksDeathTest, ::testing::ValuesIn(cases()), row_name);

}  // namespace
}  // namespace networks
