// After its first call, a runner's audio path allocates nothing: process and reset of the
// enhancement, target-speaker, voice-activity and analyzer runners over every fixture model.
// The enrollment runner allocates exactly its returned embedding.

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "model_runner/fixture_model.h"
#include "model_runner/runtime_model.h"
#include "support/alloc_counter.h"
#include "support/npy.h"

namespace {

using model_runner::Complex;
using model_runner::RuntimeModel;
using model_runner::RuntimeModelError;
using nlohmann::json;

// A missing file throws instead of giving an empty json: loops over an empty index would run zero
// times and the test would pass without having checked a model.
json read_index(const std::string& relative) {
  std::ifstream in(support::fixture_path(relative));
  if (!in) throw std::runtime_error("cannot open " + relative);
  return json::parse(in);
}

// Draws two floats per complex value, so n values take 2n draws. The generator is seeded by the
// caller, which makes a failing run repeatable.
std::vector<Complex> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 2.0f);
  std::vector<Complex> v(n);
  for (auto& c : v) c = Complex(d(rng), d(rng));
  return v;
}

// The runner of a model, or none (with a failure) when it is refused.
std::optional<RuntimeModel> runner_for(const zelmodel::Model& model) {
  auto built = RuntimeModel::from_model(model);
  if (!built) {
    ADD_FAILURE() << "model refused: " << built.error();
    return std::nullopt;
  }
  return std::move(built).value();
}

TEST(NoAllocation, StreamingRunnersAfterTheirFirstCall) {
  const json index = read_index("model_runner_enhancement/index.json");
  for (const json& config : index["configs"]) {
    SCOPED_TRACE(config["name"].get<std::string>());
    const auto model =
        runner_test::load_model("model_runner_enhancement/" + config["model"].get<std::string>());
    auto runtime = runner_for(*model);
    // The refusal is already recorded as a failure, so the loop goes on to check the remaining
    // configurations.
    if (!runtime) continue;
    const std::size_t bins = config["bins"];
    std::vector<Complex> frame = noise(bins, 3);
    // Declared outside the if below because the tensor is built over its data: the values stay in
    // place for every hop of this configuration.
    std::vector<float> voiceprint;
    if (auto* tse = runtime->get<model_runner::TseEnhancementModelInterface>();
        tse != nullptr && !config["voiceprint"].is_null()) {
      voiceprint = support::load_npy(support::fixture_path("model_runner_enhancement/" +
                                                           config["voiceprint"]["file"].get<std::string>()))
                       .as_f32();
      // Only the last axis has more than one element, so only its stride of 1 moves through the
      // data: element (0, 0, 0, 3) is at offset 3. Setting the voiceprint here keeps its cost out
      // of the counted section.
      const std::size_t d = voiceprint.size();
      (void)tse->set_voiceprint(
          {tarvo::Tensor::from_raw_parts(voiceprint.data(), d, 2, tarvo::Shape{{1, 1, 1, d}},
                                         tarvo::Shape{{d, d, d, 1}}),
           config["voiceprint"]["id"].get<std::size_t>()});
    }
    auto* enhancement = runtime->get<model_runner::EnhancementModelInterface>();
    auto* vad = runtime->get<model_runner::VadModelInterface>();
    // With neither runner, hop would only copy the source and the count of zero would prove
    // nothing.
    ASSERT_TRUE(enhancement != nullptr || vad != nullptr);
    const std::vector<Complex> source = noise(bins, 5);
    // The enhancement runner writes its result into the frame it is given, so each hop restores
    // the input first. Source and frame both have bins elements, which lets the copy reuse the
    // frame's memory.
    auto hop = [&] {
      std::copy(source.begin(), source.end(), frame.begin());  // no allocation in the loop
      if (enhancement != nullptr) (void)enhancement->process(frame);
      if (vad != nullptr) (void)vad->process(frame);
    };
    hop();  // the first pass creates the recurrent states and the GEMM's per-thread buffer
    // Counting starts only after the warm-up hop. The resets sit between two groups of four hops,
    // so a reset that dropped a buffer would show up when the next hop had to create it again.
    alloc_counter::arm();
    for (int i = 0; i < 4; ++i) hop();
    if (enhancement != nullptr) enhancement->reset();
    if (vad != nullptr) vad->reset();
    for (int i = 0; i < 4; ++i) hop();
    EXPECT_EQ(alloc_counter::disarm(), 0u);
  }
}

TEST(NoAllocation, AnalyzerAfterItsFirstCallAndEnrollmentOnlyItsEmbedding) {
  const json index = read_index("model_runner_analysis/index.json");
  // The two lists share one loop; the interface that the built runner offers, not the list's name,
  // decides which branch checks it.
  for (const char* part : {"analysis", "titanet"}) {
    for (const json& entry : index[part]) {
      SCOPED_TRACE(entry["name"].get<std::string>());
      const auto model = runner_test::load_model("model_runner_analysis/" + entry["file"].get<std::string>());
      auto runtime = runner_for(*model);
      if (!runtime) continue;
      const std::size_t bins = entry["bins"];
      if (auto* analysis = runtime->get<model_runner::AnalysisModelInterface>()) {
        // The input has max_frames frames, and the same spectra are passed to each call, so the
        // counted calls ask for no more room than the warm-up did.
        const std::vector<Complex> spectra = noise(bins * entry["max_frames"].get<std::size_t>(), 9);
        (void)analysis->process(spectra);
        alloc_counter::arm();
        (void)analysis->process(spectra);
        // The call after the reset is counted too, which covers state that would be rebuilt
        // lazily.
        analysis->reset();
        (void)analysis->process(spectra);
        EXPECT_EQ(alloc_counter::disarm(), 0u);
      } else if (auto* enrollment = runtime->get<model_runner::EnrollmentModelInterface>()) {
        const std::vector<Complex> spectra = noise(bins * entry["frames"].get<std::size_t>(), 9);
        (void)enrollment->process(spectra);
        // The braces on the next line end the embedding's life before disarm. Its release is then
        // counted along with its allocation, giving 1 + 1 = 2.
        alloc_counter::arm();
        { const tarvo::Tensor e = enrollment->process(spectra); }
        EXPECT_EQ(alloc_counter::disarm(), 2u);  // the embedding's buffer and its release
      } else {
        // A model that offers neither interface must fail here, or it would pass unchecked.
        ADD_FAILURE() << "no analysis or enrollment runner";
      }
    }
  }
}

}  // namespace
