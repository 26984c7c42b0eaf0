// Runtime model building and the Passthrough enhancement runner.

#include "model_runner/runtime_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "model_runner/loaded_model.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/storage_sizes.h"
#include "model_runner/test_container.h"

namespace {

using model_runner::Complex;
using model_runner::RuntimeModel;
using model_runner::RuntimeModelError;
using Bytes = std::vector<std::uint8_t>;

using test_container::LoadedModel;

// Builds container bytes from a metadata record, with the network and state size optional. The
// default network record, the single byte 1, is read as Passthrough by the tests below, so a
// caller that names just the metadata gets a model without a network. The state size exists to
// provoke the overflow case.
Bytes model_bytes(Bytes metadata, Bytes network = {1}, std::uint64_t state = 0) {
  test_container::Spec spec;
  spec.metadata = std::move(metadata);
  spec.network = std::move(network);
  spec.state_bytes = state;
  return test_container::build(spec);
}

TEST(RuntimeModel, PassthroughEnhancementHasNoNetworkAndNoHistory) {
  struct Case {
    const char* what;
    Bytes metadata;
    std::size_t bins;
  };
  // The expected bins are fft / 2 + 1 in integer division: 512 gives 257, while the odd 511 gives
  // 255 + 1 = 256.
  const Case cases[] = {
      {"enhancement, fft 512", test_container::enhancement({16000, 512, 512, 256}), 257},
      {"enhancement, odd fft 511", test_container::enhancement({16000, 511, 511, 256}), 256},
      {"default enhancement", test_container::default_enhancement(), 481},
  };
  for (const auto& c : cases) {
    LoadedModel loaded(model_bytes(c.metadata));
    ASSERT_TRUE(loaded.ok()) << c.what;
    auto built = RuntimeModel::from_model(loaded.model());
    ASSERT_TRUE(built.ok()) << c.what;
    auto& runtime = built.value();
    // The variant must hold the enhancement interface; get then returns that runner and null for
    // the four kinds asked for after it, so a caller can probe for a kind without an exception.
    EXPECT_TRUE(
        std::holds_alternative<std::unique_ptr<model_runner::EnhancementModelInterface>>(runtime.runner()));
    ASSERT_NE(runtime.get<model_runner::EnhancementModelInterface>(), nullptr);
    EXPECT_EQ(runtime.get<model_runner::TseEnhancementModelInterface>(), nullptr);
    EXPECT_EQ(runtime.get<model_runner::VadModelInterface>(), nullptr);
    EXPECT_EQ(runtime.get<model_runner::AnalysisModelInterface>(), nullptr);
    EXPECT_EQ(runtime.get<model_runner::EnrollmentModelInterface>(), nullptr);
    // Bins, frames and storage belong to the concrete runner and not to the interface, hence the
    // downcast.
    auto* runner = dynamic_cast<model_runner::runners::EnhancementRunner*>(
        runtime.get<model_runner::EnhancementModelInterface>());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->bins(), c.bins) << c.what;
    EXPECT_EQ(runner->frames(), 0u);
    EXPECT_EQ(runner->storage().kind(), zelmodel::NetworkKind::Passthrough);
    EXPECT_TRUE(std::holds_alternative<model_runner::NoNetwork>(runner->storage().network()));
    // One float is held even when no history is needed, so frames() being 0, not an empty history,
    // is the sign that none is in use.
    EXPECT_EQ(runner->storage().history().size(), 1u);
    EXPECT_EQ(runtime.info().id(), "test-model");
    // The same address, not equal contents: the runtime model refers to the loaded model's
    // metadata, so the loaded model must outlive it.
    EXPECT_EQ(&runtime.info().metadata(), &loaded.model().metadata());
  }
}

// Identity is shared because it comes from the model, while working memory is not, so two streams
// can run on one model without mixing their histories.
TEST(RuntimeModel, RunnersOfOneModelShareItsId) {
  LoadedModel loaded(model_bytes(test_container::default_enhancement()));
  ASSERT_TRUE(loaded.ok());
  auto a = RuntimeModel::from_model(loaded.model());
  auto b = RuntimeModel::from_model(loaded.model());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().info().id(), b.value().info().id());
  // Each runner has its own storage.
  auto* ra = dynamic_cast<model_runner::runners::EnhancementRunner*>(
      a.value().get<model_runner::EnhancementModelInterface>());
  auto* rb = dynamic_cast<model_runner::runners::EnhancementRunner*>(
      b.value().get<model_runner::EnhancementModelInterface>());
  EXPECT_NE(ra->storage().history().data(), rb->storage().history().data());
}

TEST(RuntimeModel, RefusesPairsOutsideTheTableAndOverflowingSizes) {
  struct Case {
    const char* what;
    Bytes bytes;
    RuntimeModelError::Kind error;
    const char* reason;
  };
  // The first four rows differ in metadata kind and keep the Passthrough network, so the pairing
  // alone refuses them. The last row has an accepted pair and the largest 64-bit state size, which
  // leaves the arena arithmetic as the cause.
  const Case cases[] = {
      {"vad metadata with passthrough", model_bytes(test_container::vad({16000, 512, 512, 160})),
       RuntimeModelError::UnacceptedPair, "metadata kind Vad does not take network kind Passthrough"},
      {"analysis metadata with passthrough",
       model_bytes(test_container::analysis({16000, 512, 512, 160}, 10, 1)),
       RuntimeModelError::UnacceptedPair, "metadata kind Analysis does not take network kind Passthrough"},
      {"tse metadata with passthrough", model_bytes(test_container::tse_enhancement({16000, 512, 512, 160})),
       RuntimeModelError::UnacceptedPair,
       "metadata kind TseEnhancement does not take network kind Passthrough"},
      {"enrollment metadata with passthrough",
       model_bytes(test_container::enrollment({16000, 512, 512, 160}, 10)), RuntimeModelError::UnacceptedPair,
       "metadata kind Enrollment does not take network kind Passthrough"},
      {"arena sizes overflow",
       model_bytes(test_container::default_enhancement(), {1}, std::numeric_limits<std::uint64_t>::max()),
       RuntimeModelError::InconsistentRecord, "arena sizes overflow or exceed any allocation"},
  };
  for (const auto& c : cases) {
    LoadedModel loaded(c.bytes);
    // The container must load in each case; pairing and arena sizes are judged later, by
    // from_model.
    ASSERT_TRUE(loaded.ok()) << c.what;
    auto built = RuntimeModel::from_model(loaded.model());
    ASSERT_FALSE(built.ok()) << c.what;
    EXPECT_EQ(built.error().kind(), c.error) << c.what;
    // The reason names both kinds, so the text is checked as well as the error kind.
    EXPECT_EQ(built.error().reason(), c.reason) << c.what;
  }
}

// Every valid file of the writer's catalogue goes through the pairing table.
TEST(RuntimeModel, CatalogueModelsFollowThePairingTable) {
  // With the variable unset the path starts at the root directory, the catalogue is normally not
  // found there, and the test is skipped rather than failed.
  const char* root = std::getenv("ZEL_FIXTURES");
  const std::string dir = std::string(root != nullptr ? root : "") + "/zelmodel_catalogue/";
  std::ifstream in(dir + "catalogue.json");
  if (!in) GTEST_SKIP() << "catalogue fixture absent";
  // (metadata kind, network kind) pairs that get a runner; every network is built.
  const std::set<std::pair<int, int>> accepted = {
      {0, 1}, {0, 2}, {0, 4},  // Enhancement: Passthrough, DeepFilterNet, FastEnhancer
      {4, 1}, {4, 2}, {4, 4},  // DefaultEnhancement: the same
      {1, 2},                  // TseEnhancement: DeepFilterNet
      {2, 3},                  // Vad: DfnVad
      {3, 0}, {3, 5},          // Analysis: SondrelCrnn, ObservabilityUnet
      {5, 6},                  // Enrollment: TitaNet
  };
  const auto catalogue = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& c : catalogue["cases"]) {
    // Cases expected to fail loading and those with a deliberate misalignment say nothing about
    // pairing.
    if (c["expect"] != "ok" || c["misalign"].get<int>() != 0) continue;
    std::ifstream file(dir + c["file"].get<std::string>(), std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    LoadedModel loaded(bytes);
    ASSERT_TRUE(loaded.ok()) << c["name"];
    const int meta = c["fields"]["metadata_kind"];
    const int net = c["fields"]["network_kind"];
    // Sizes that can be counted but not sensibly allocated (a terabyte of arena) would stop
    // the process or exhaust the machine: out of scope for this table.
    const auto block = model_runner::arena_block_bytes(c["fields"]["state_bytes"], c["fields"]["stack_bytes"],
                                                       c["fields"]["heap_bytes"]);
    // The limit is 2^28 bytes, 256 MiB. An overflowing size gives no block at all, so it is not
    // skipped here and reaches the refusal branch below.
    if (block && *block > (std::size_t{1} << 28)) continue;
    auto built = RuntimeModel::from_model(loaded.model());
    // Tested before the sizes: a record with both a refused pair and overflowing sizes must report
    // UnacceptedPair, so from_model has to check the pair first.
    if (!accepted.contains({meta, net})) {
      ASSERT_FALSE(built.ok()) << c["name"];
      EXPECT_EQ(built.error(), RuntimeModelError::UnacceptedPair) << c["name"];
    } else if (net != 1) {
      // A built network: a runner, or a record the network refuses.
      if (!built) {
        // A network may turn down a record whose pair is accepted, but then the error must be
        // InconsistentRecord with a non-empty reason.
        EXPECT_EQ(built.error(), RuntimeModelError::InconsistentRecord) << c["name"];
        EXPECT_FALSE(built.error().reason().empty()) << c["name"];
      }
    } else if (!model_runner::arena_block_bytes(c["fields"]["state_bytes"], c["fields"]["stack_bytes"],
                                                c["fields"]["heap_bytes"])) {
      // Sizes that overflow refuse the model instead of under-allocating.
      ASSERT_FALSE(built.ok()) << c["name"];
      EXPECT_EQ(built.error(), RuntimeModelError::InconsistentRecord) << c["name"];
    } else {
      ASSERT_TRUE(built.ok()) << c["name"];
      EXPECT_TRUE(std::holds_alternative<std::unique_ptr<model_runner::EnhancementModelInterface>>(
          built.value().runner()));
    }
    // Counts the cases that went through the table, leaving out the skipped ones.
    ++checked;
  }
  // Guards against passing on an empty catalogue or one whose cases were skipped throughout.
  EXPECT_GT(checked, 0);
}

// Two 32-bit words per complex value, real then imaginary, as std::complex lays them out.
// Comparing words tells -0 from +0 and matches a NaN with itself, which float comparison does not.
std::vector<std::uint32_t> bits_of(const std::vector<Complex>& frame) {
  std::vector<std::uint32_t> bits(frame.size() * 2);
  std::memcpy(bits.data(), frame.data(), bits.size() * 4);
  return bits;
}

TEST(EnhancementRunner, PassthroughLeavesTheFrameBitIdentical) {
  LoadedModel loaded(model_bytes(test_container::default_enhancement()));
  ASSERT_TRUE(loaded.ok());
  auto built = RuntimeModel::from_model(loaded.model());
  auto* runner = built.value().get<model_runner::EnhancementModelInterface>();
  std::vector<Complex> frame(481);
  // Ordinary values for the frame: the real part climbs by 0.25 from -7 and the imaginary part
  // falls from 1 as 1 / (i + 1). The first two elements are then replaced by special values.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = Complex(static_cast<float>(i) * 0.25f - 7.0f, 1.0f / (static_cast<float>(i) + 1.0f));
  }
  // Values a careless copy would change: NaN payloads, negative zero, denormals, infinity.
  frame[0] = Complex(std::bit_cast<float>(0x7FC12345u), -0.0f);
  frame[1] = Complex(std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::infinity());
  const auto before = bits_of(frame);
  // Repeated calls would reveal a change that builds up or appears only once some state exists.
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(runner->process(frame), std::nullopt);
    EXPECT_EQ(bits_of(frame), before);
  }
  // Reset must leave the runner usable, with the same unchanged frame and no error afterwards.
  runner->reset();
  EXPECT_EQ(runner->process(frame), std::nullopt);
  EXPECT_EQ(bits_of(frame), before);
}

TEST(EnhancementRunner, ResetClearsTheHistory) {
  LoadedModel loaded(model_bytes(test_container::default_enhancement()));
  ASSERT_TRUE(loaded.ok());
  // Storage is built directly with 16 floats, 2 parts * 4 bins * 2 frames, because a Passthrough
  // runner from from_model has no real history to clear.
  auto storage =
      model_runner::runners::EnhancementRunner::Storage::for_arch({}, 16, model_runner::NoNetwork{});
  ASSERT_TRUE(storage);
  model_runner::runners::EnhancementRunner runner(loaded.model(), std::move(*storage), 4, 2);
  // Written through the runner's own storage, so that reset has non-zero values to clear.
  for (float& v : runner.storage().history()) v = 3.5f;
  std::vector<Complex> frame(4, Complex(1.0f, 2.0f));
  EXPECT_EQ(runner.process(frame), std::nullopt);  // Passthrough: the history is not touched
  EXPECT_EQ(runner.storage().history()[0], 3.5f);
  runner.reset();
  // The whole history is checked, since clearing just the newest frame would leave old audio
  // behind.
  for (float v : runner.storage().history()) EXPECT_EQ(v, 0.0f);
}

}  // namespace
