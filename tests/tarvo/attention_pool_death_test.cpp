// Every stop message of the analysis and speaker networks (attention pooling head, layer norm,
// U-Net, CRNN, attentive statistics pooling, TitaNet), checked verbatim from one table.
//
// Not reachable through these classes, because construction already refuses what would lead
// there: "Stage should exist", "Expected hidden layer", "Block should exist", "Residual input
// should exist".

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analysis_test_support.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/custom_layers/attention_pool/attention_pool.h"
#include "tarvo/custom_layers/observability_unet/observability_unet.h"
#include "tarvo/custom_layers/sondrel_crnn/sondrel_crnn.h"
#include "tarvo/custom_layers/titanet/attentive_pool_layer.h"
#include "tarvo/custom_layers/titanet/titanet.h"
#include "tarvo/layers/layer_norm.h"

namespace tarvo {
namespace {

using namespace analysis_test;

// Runs each entry of a table of misuses in a child process and requires its error output to be the
// expected stop message and nothing else. Every entry of cases() pairs a message with a closure
// that builds a layer or network, often through a with_ helper, and feeds it one unsuitable input.
// The helpers load the fixture, keep the model and arenas alive during the call, and abort without
// a message if construction fails, so a broken setup cannot pass for the expected stop. This
// function turns a message into a regular expression by escaping special characters, as unescaped
// brackets in "[1, 1, T, F]" would match a single character, and anchors it at both ends.
std::string exactly(const std::string& message) {
  std::string out = "^";
  for (char c : message) {
    if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out + "\n$";
}

// The closure must end the process, since returning from it fails the case. The message is plain
// text, which exactly() escapes later.
struct DeathCase {
  const char* name;
  std::function<void()> run;
  const char* message;
};

// Accepts a forward result and ignores it, as these calls are expected to stop before there is a
// result to look at.
void keep(const Tensor&) {}

AttentionPool small_head() {
  // Static, so the parameter records outlive this function and anything the returned head may
  // still refer to stays valid.
  static const zelmodel::AttentionPoolParams params = head_record(4, 3);
  AttentionPoolConfig config;
  config.in_dim = 4;
  config.out_dim = 3;
  std::string error;
  auto pool = AttentionPool::create(config, params, error);
  if (!pool) std::abort();
  return std::move(*pool);
}

// The getter picks one network kind from the loaded model and its result is dereferenced
// unchecked, so the file must hold that kind. The model, network and arenas are locals here and
// live until run returns.
template <typename Net, typename Get>
void with_network(const char* file, Get get, const std::function<void(Net&, Arenas&)>& run) {
  LoadedModel lm = load_model(support::fixture_path(std::string("tarvo_analysis_networks/") + file));
  std::string error;
  auto net = build<Net>(*get(lm.model->network()), error);
  if (!net) std::abort();
  Arenas arenas(0, 1 << 20, 1 << 20);
  run(*net, arenas);
}

// Separate from with_network because this fixture lies in another directory and the arenas are
// larger, 4 MiB each instead of 1 MiB.
void with_titanet(const std::function<void(TitaNet&, Arenas&)>& run) {
  LoadedModel lm = load_model(support::fixture_path("tarvo_titanet_full/titanet_full.zelmodel"));
  std::string error;
  auto net = build<TitaNet>(*lm.model->network().titanet(), error);
  if (!net) std::abort();
  Arenas arenas(0, 1 << 22, 1 << 22);
  run(*net, arenas);
}

// The attentive pooling layer of the generated layer case "t1" (C = 4, A = 3).
void with_attentive_pool(const std::function<void(AttentivePoolLayer&, Arenas&)>& run) {
  const std::string dir = support::fixture_path("tarvo_analysis_layers/layers/attentive_pool/t1/");
  // Loads one parameter file as an owned tensor, so the records below do not depend on any buffer
  // that goes away after loading.
  auto t = [&](const char* name) { return Tensor(owned_npy(dir + name)); };
  const zelmodel::Conv1dParams conv1{t("attention_conv1_weight.npy"), t("attention_conv1_bias.npy")};
  const zelmodel::BatchNorm1dParams norm{t("attention_norm_weight.npy"), t("attention_norm_bias.npy"),
                                         t("attention_norm_running_mean.npy"),
                                         t("attention_norm_running_var.npy")};
  const zelmodel::Conv1dParams conv2{t("attention_conv2_weight.npy"), t("attention_conv2_bias.npy")};
  std::string error;
  auto layer = AttentivePoolLayer::create(4, 3, conv1, norm, conv2, error);
  if (!layer) std::abort();
  Arenas arenas(0, 1 << 14, 1 << 14);
  run(*layer, arenas);
}

std::vector<DeathCase> cases() {
  return {
      {"attention pool input of rank 2",
       [] {
         Arenas a(0, 1 << 12, 1 << 12);
         keep(small_head().forward(a, TensorMut::boxed({2, 4})));
       },
       "attention pool input must have 3 dimensions"},
      {"attention pool input of no feature",
       [] {
         Arenas a(0, 1 << 12, 1 << 12);
         // The rank is right here and only the last dimension is 0, so the input passes the rank
         // check of the case above and stops at a later one.
         keep(small_head().forward(a, TensorMut::boxed({1, 2, 0})));
       },
       "chunk size must be non-zero"},
      {"layer norm of a strided input",
       [] {
         std::string error;
         auto norm = LayerNorm::create(2, nullptr, nullptr, 1e-5f, error);
         TensorMut x = TensorMut::boxed({4, 4});
         Arenas a(0, 1 << 12, 1 << 12);
         // The view takes columns 0 and 1 of a 4 by 4 tensor. Its rows hold 2 values but start 4
         // apart, so the elements are not contiguous, although the width matches the norm's size
         // of 2.
         keep(norm->forward(a, x.view({Range::all(), Range{0, 2}})));
       },
       "layer norm input must be in standard layout"},
      {"U-Net input of rank 3",
       [] {
         with_network<ObservabilityUnet>(
             "unet_two_stages.zelmodel",
             [](const zelmodel::ModelNetwork& n) { return n.observability_unet(); },
             [](ObservabilityUnet& net, Arenas& a) {
               TensorMut x = TensorMut::boxed({1, 8, 16});
               auto out = net.forward(a, x.as_view_mut());
             });
       },
       "U-Net input must be [1, 1, T, F]"},
      {"U-Net span shorter than its stages halve",
       [] {
         with_network<ObservabilityUnet>(
             "unet_two_stages.zelmodel",
             [](const zelmodel::ModelNetwork& n) { return n.observability_unet(); },
             [](ObservabilityUnet& net, Arenas& a) {
               // Rank and leading dimensions are valid, so only the frame count can stop the run.
               // With integer division 3 frames halve to 1 and then to 0, so two halvings leave
               // nothing.
               TensorMut x = TensorMut::boxed({1, 1, 3, 16});
               auto out = net.forward(a, x.as_view_mut());
             });
       },
       "U-Net input has fewer frames than its stages halve"},
      {"CRNN hop 0 with more frames than a segment",
       [] {
         with_network<SondrelCrnn>(
             "crnn_single_segment.zelmodel", [](const zelmodel::ModelNetwork& n) { return n.sondrel_crnn(); },
             [](SondrelCrnn& net, Arenas& a) {
               // The shape itself is acceptable. The 6 frames exceed the model's segment, which
               // brings the hop of 0 into use as a divisor.
               TensorMut x = TensorMut::boxed({1, 1, 6, 8});
               auto out = net.forward(a, x.as_view_mut());
             });
       },
       "attempt to divide by zero"},
      {"CRNN input of rank 2",
       [] {
         with_network<SondrelCrnn>(
             "crnn_single_segment.zelmodel", [](const zelmodel::ModelNetwork& n) { return n.sondrel_crnn(); },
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
         with_attentive_pool([](AttentivePoolLayer& l, Arenas& a) {
           // Each of the 4 channels stores 4 frames and the view keeps the first 2, so the channel
           // rows are no longer adjacent in memory.
           TensorMut x = TensorMut::boxed({1, 4, 4});
           keep(l.forward(a, x.view({Range::all(), Range::all(), Range{0, 2}})));
         });
       },
       "attentive pooling input must be in standard layout"},
      {"TitaNet spectrum of another bin count",
       [] {
         with_titanet([](TitaNet& net, Arenas& a) {
           // The buffer has the right length for 256 bins and 2 frames at two floats per bin, so
           // the bin count is the only thing wrong.
           std::vector<float> buf(2 * 256 * 2);
           keep(net.compute_features(a, buf, 256, 2));
         });
       },
       "TitaNet spectrum bins differ from the filterbank's"},
      {"TitaNet spectrum buffer shorter than its frames",
       [] {
         with_titanet([](TitaNet& net, Arenas& a) {
           // One float short of the 2 * 257 * 2 = 1028 needed, which tests the length check right
           // at its limit.
           std::vector<float> buf(2 * 257 * 2 - 1);
           keep(net.compute_features(a, buf, 257, 2));
         });
       },
       "TitaNet spectrum buffer shorter than its frames"},
      {"TitaNet run on no frame",
       [] {
         with_titanet([](TitaNet& net, Arenas& a) {
           // The batch and band dimensions are valid, which leaves the empty time axis as the sole
           // reason to stop.
           keep(net.forward(a, TensorMut::heap_uninit(a, {1, 80, 0})));
         });
       },
       "TitaNet needs at least one frame"},
      {"TitaNet features of another band count",
       [] {
         with_titanet([](TitaNet& net, Arenas& a) {
           keep(net.forward(a, TensorMut::heap_uninit(a, {1, 40, 2})));
         });
       },
       "TitaNet features must be [1, 80, T]"},
  };
}

TEST(AnalysisNetworksDeathTest, StopMessages) {
  // In this style the child starts the test program again and runs this test up to the death
  // statement, so cases() must build the same table in the same order each time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const DeathCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // The closure runs in the child only, so memory it takes and models it loads do not carry over
    // to the next case.
    EXPECT_DEATH(c.run(), exactly(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace tarvo
