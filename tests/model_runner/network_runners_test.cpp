// The runners with their networks against the NumPy references (tests/reference): every
// enhancement, target-speaker and voice-activity configuration hop by hop with a reset, every
// analysis and enrollment case; then the same models with exactly their measured arena sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "model_runner/fixture_model.h"
#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runtime_model.h"
#include "support/npy.h"

namespace {

using model_runner::Complex;
using model_runner::RuntimeModel;
using model_runner::RuntimeModelError;
using nlohmann::json;

// Throws on a missing file, so a lost fixture index cannot turn the loops over its entries into
// tests that check nothing.
json read_index(const std::string& relative) {
  std::ifstream in(support::fixture_path(relative));
  if (!in) throw std::runtime_error("cannot open " + relative);
  return json::parse(in);
}

// Complex frames from an npy of [..., 2] (real, imaginary) values.
std::vector<Complex> complex_values(const support::NpyArray& a) {
  // Each complex value takes two neighbouring numbers, so 6 stored values give 3 results, and
  // result 1 is made of values 2 and 3. They are narrowed to float, the precision the runners work
  // in.
  std::vector<Complex> out(a.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = Complex(static_cast<float>(a.values[2 * i]), static_cast<float>(a.values[2 * i + 1]));
  }
  return out;
}

// Builds the runner of a model; false (with a failure) when the model is refused.
bool build(const zelmodel::Model& model, common::Result<RuntimeModel, RuntimeModelError>& out) {
  // The result goes through a parameter because the caller needs both a yes or no and a place that
  // owns the runner. After true, out.value() may be read; after false, it holds the error.
  out = RuntimeModel::from_model(model);
  if (!out) {
    ADD_FAILURE() << "model refused: " << out.error();
    return false;
  }
  return true;
}

// ---- streaming runners

struct StreamResult {
  // Filled for voice-activity runs as well, so it has one entry per hop like the probabilities;
  // compare_stream reads it only when the configuration has expected frames.
  std::vector<std::vector<Complex>> frames;  // per hop (enhancement)
  // NaN rather than a number such as 0 marks a missing probability, since 0 is a valid one.
  std::vector<float> probabilities;          // per hop, NaN when none
};

// Runs a configuration's input through its runner as the processing core does.
std::optional<StreamResult> run_stream(const json& config, const std::string& model_path,
                                       bool with_voiceprint) {
  const auto model = runner_test::load_model(model_path);
  // The result must hold something before build assigns to it. This error is a placeholder that
  // build overwrites in either case.
  common::Result<RuntimeModel, RuntimeModelError> built =
      RuntimeModelError(RuntimeModelError::UnacceptedPair, "not built");
  if (!build(*model, built)) return std::nullopt;
  const RuntimeModel& runtime = built.value();
  const auto input = support::load_npy(support::fixture_path(config["input"].get<std::string>()));
  const std::size_t hops = config["hops"];
  const std::size_t bins = config["bins"];
  // The reset comes just before this hop is processed: 0 resets ahead of the first hop, and a
  // value of hops or more means no reset at all.
  const std::size_t reset_before = config["reset_before_hop"];
  const std::vector<Complex> all = complex_values(input);
  // Lives until the function returns because the voiceprint tensor is built over this vector's
  // data and the hops run after the block that fills it.
  std::vector<float> voiceprint_values;
  if (with_voiceprint && !config["voiceprint"].is_null()) {
    auto* tse = runtime.get<model_runner::TseEnhancementModelInterface>();
    // ASSERT macros can only be used in functions that return void, so the failure is recorded
    // here and the early return is written out.
    EXPECT_NE(tse, nullptr);
    if (tse == nullptr) return std::nullopt;
    voiceprint_values =
        support::load_npy(support::fixture_path(config["voiceprint"]["file"].get<std::string>())).as_f32();
    // The shape is 1 x 1 x 1 x d with strides d, d, d, 1. The first three axes have a single
    // element, so the values are read one after the other.
    auto t = tarvo::Tensor::from_raw_parts(
        voiceprint_values.data(), voiceprint_values.size(), 2,
        tarvo::Shape{{1, 1, 1, voiceprint_values.size()}},
        tarvo::Shape{{voiceprint_values.size(), voiceprint_values.size(), voiceprint_values.size(), 1}});
    const auto update = tse->set_voiceprint({std::move(t), config["voiceprint"]["id"].get<std::size_t>()});
    // A voiceprint that was not stored would make every later comparison fail for a less obvious
    // reason.
    EXPECT_EQ(update.kind, model_runner::VoiceprintUpdate::Kind::Stored);
  }
  StreamResult result;
  for (std::size_t hop = 0; hop < hops; ++hop) {
    // Each hop works on its own copy of its slice, because process overwrites the frame. With 481
    // bins, hop 2 takes values 962 to 1442.
    std::vector<Complex> frame(all.begin() + static_cast<std::ptrdiff_t>(hop * bins),
                               all.begin() + static_cast<std::ptrdiff_t>((hop + 1) * bins));
    // Stays NaN when the enhancement runner returns no probability; compare_stream relies on this
    // to tell a model with a speech head from one without.
    float probability = std::nanf("");
    if (auto* enhancement = runtime.get<model_runner::EnhancementModelInterface>()) {
      // The reset happens inside the stream, so the hops after it also check that earlier audio
      // has left no trace that the reference lacks.
      if (hop == reset_before) enhancement->reset();
      if (auto p = enhancement->process(frame)) probability = *p;
    } else if (auto* vad = runtime.get<model_runner::VadModelInterface>()) {
      if (hop == reset_before) vad->reset();
      probability = vad->process(frame);
    } else {
      ADD_FAILURE() << "no streaming runner";
      return std::nullopt;
    }
    // The frame is moved only after process has run, so what is stored is the runner's output.
    result.frames.push_back(std::move(frame));
    result.probabilities.push_back(probability);
  }
  return result;
}

// Returns void so that ASSERT can be used. A failed ASSERT leaves only this function, and
// streaming_configs goes on with its next comparison.
void compare_stream(const json& index, const json& config, const StreamResult& got,
                    const std::string& expected_frame_file) {
  const double rtol = index["tolerance"]["frame_rtol"];
  const double atol_p = index["tolerance"]["probability_atol"];
  const std::size_t bins = config["bins"];
  // An empty name means the configuration has no reference frames, and only its probabilities are
  // compared.
  if (!expected_frame_file.empty()) {
    const auto expected = support::load_npy(support::fixture_path(expected_frame_file));
    // The tolerance scales with the configuration's peak, not with each bin, so quiet bins are not
    // held to a tiny error. With a relative tolerance of 1e-4 and a peak of 50, each part of each
    // bin may be off by 0.005.
    const double peak = config["frame_peak"];
    const bool fast_enhancer = config["network"] == "FastEnhancer";
    for (std::size_t hop = 0; hop < got.frames.size(); ++hop) {
      // A hop whose reference is entirely zero must come out as exact zeros; within the tolerance,
      // a small leftover signal would go unnoticed. The whole hop is scanned first because one
      // nonzero bin changes the rule for all its bins.
      bool all_zero = true;
      for (std::size_t b = 0; b < bins; ++b) {
        // The reference is a flat list of real and imaginary parts: with 481 bins, hop 1 bin 2 has
        // its real part at (481 + 2) * 2 = 966 and its imaginary part at 967.
        const std::size_t at = (hop * bins + b) * 2;
        all_zero = all_zero && expected.values[at] == 0.0 && expected.values[at + 1] == 0.0;
      }
      for (std::size_t b = 0; b < bins; ++b) {
        const std::size_t at = (hop * bins + b) * 2;
        const Complex v = got.frames[hop][b];
        // FastEnhancer's last bin must be exactly zero in every hop, whatever the reference holds
        // there.
        if (all_zero || (fast_enhancer && b + 1 == bins)) {
          ASSERT_EQ(v, Complex(0.0f, 0.0f)) << "hop " << hop << " bin " << b;
        } else {
          ASSERT_NEAR(v.real(), expected.values[at], rtol * peak) << "hop " << hop << " bin " << b;
          ASSERT_NEAR(v.imag(), expected.values[at + 1], rtol * peak) << "hop " << hop << " bin " << b;
        }
      }
    }
  }
  // A NaN fails ASSERT_NEAR, so a runner that gives no probability where one is expected is caught
  // here. The branch below checks the opposite case.
  if (!config["expected_probability"].is_null()) {
    const auto expected =
        support::load_npy(support::fixture_path(config["expected_probability"].get<std::string>()));
    for (std::size_t hop = 0; hop < got.probabilities.size(); ++hop) {
      ASSERT_NEAR(got.probabilities[hop], expected.values[hop], atol_p) << "hop " << hop;
    }
  } else {
    for (const float p : got.probabilities) ASSERT_TRUE(std::isnan(p)) << "a probability without speech head";
  }
}

// Exact-size models are found by the configuration's name, the others by the file named in the
// index.
std::string model_of(const json& config, bool exact) {
  const std::string name = config["name"];
  if (!exact) return "model_runner_enhancement/" + config["model"].get<std::string>();
  return "model_runner_exact/" + name + ".zelmodel";
}

void streaming_configs(bool exact) {
  const json index = read_index("model_runner_enhancement/index.json");
  const json exact_index = exact ? read_index("model_runner_exact/index.json") : json{};
  // Taken by value because the loop below rewrites its paths; the index itself stays as it was
  // read.
  for (json config : index["configs"]) {
    SCOPED_TRACE(config["name"].get<std::string>());
    // Paths in the index are relative to the fixture folder.
    for (const char* key : {"input", "expected_frame", "expected_probability"}) {
      // A null stays null: it marks an output the model does not have, and compare_stream and the
      // code below test for it.
      if (!config[key].is_null()) config[key] = "model_runner_enhancement/" + config[key].get<std::string>();
    }
    if (!config["voiceprint"].is_null()) {
      config["voiceprint"]["file"] =
          "model_runner_enhancement/" + config["voiceprint"]["file"].get<std::string>();
    }
    // exact is tested first because exact_index is a null json without it and must not be looked
    // into. A model without an exact-size file counts as a failure, so it cannot drop out of the
    // test quietly.
    if (exact && exact_index["models"][config["name"].get<std::string>()]["file"].is_null()) {
      ADD_FAILURE() << "no exact-size model";
      continue;
    }
    const auto got = run_stream(config, model_of(config, exact), true);
    if (!got) continue;
    const std::string expected =
        config["expected_frame"].is_null() ? "" : config["expected_frame"].get<std::string>();
    compare_stream(index, config, *got, expected);
    // The same model must also work when no voiceprint is set. run_stream builds a new runner each
    // time, so nothing of the first run's voiceprint can remain. The frames have their own
    // reference; the expected probabilities are the same as before.
    if (!config["voiceprint"].is_null()) {
      SCOPED_TRACE("without voiceprint");
      const auto plain = run_stream(config, model_of(config, exact), false);
      ASSERT_TRUE(plain.has_value());
      compare_stream(index, config, *plain,
                     "model_runner_enhancement/" +
                         config["voiceprint"]["expected_frame_without_voiceprint"].get<std::string>());
    }
  }
}

TEST(StreamingRunners, MatchTheReferenceHopByHop) { streaming_configs(false); }

// Compares with the same references and tolerances as the test above, so the tightly sized arenas
// may not change the results.
TEST(StreamingRunners, RunWithExactlyTheirMeasuredSizes) { streaming_configs(true); }

// ---- analysis and enrollment

double tolerance(const json& tol, const support::NpyArray& expected) {
  // One tolerance for the whole output: with atol 1e-6, rtol 1e-4 and a peak of 20 it is 0.002001.
  // For an all-zero reference only the absolute part remains.
  double peak = 0.0;
  for (const double v : expected.values) peak = std::max(peak, std::abs(v));
  return tol["atol"].get<double>() + tol["rtol"].get<double>() * peak;
}

void analysis_models(bool exact) {
  const json index = read_index("model_runner_analysis/index.json");
  const json exact_index = exact ? read_index("model_runner_exact/index.json") : json{};
  for (const json& entry : index["analysis"]) {
    const std::string name = entry["name"];
    SCOPED_TRACE(name);
    if (exact && exact_index["models"][name]["file"].is_null()) {
      ADD_FAILURE() << "no exact-size model";
      continue;
    }
    const auto model =
        runner_test::load_model(exact ? "model_runner_exact/" + name + ".zelmodel"
                                      : "model_runner_analysis/" + entry["file"].get<std::string>());
    common::Result<RuntimeModel, RuntimeModelError> built =
        RuntimeModelError(RuntimeModelError::UnacceptedPair, "not built");
    if (!build(*model, built)) continue;
    auto* runner = built.value().get<model_runner::AnalysisModelInterface>();
    ASSERT_NE(runner, nullptr);
    // The interface is enough to run the model, but the check of the magnitudes below needs the
    // concrete runner's storage.
    const auto* concrete = dynamic_cast<const model_runner::runners::AnalyzerRunner*>(runner);
    ASSERT_NE(concrete, nullptr);
    // All cases share one runner, so each one starts with whatever the case before it left behind.
    for (const json& c : entry["cases"]) {
      SCOPED_TRACE(c["name"].get<std::string>());
      const std::string folder = "model_runner_analysis/" + c["folder"].get<std::string>() + "/";
      const auto spectrum = complex_values(support::load_npy(support::fixture_path(folder + "spectrum.npy")));
      const auto expected = support::load_npy(support::fixture_path(folder + "output.npy"));
      const auto magnitude = support::load_npy(support::fixture_path(folder + "magnitude.npy"));
      const double tol = tolerance(index["tolerances"]["output"], expected);
      const model_runner::AnalysisOutput first = runner->process(spectrum);
      for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], expected.values[i], tol) << i;
      // Read right after process and before the reset below, while the history still holds this
      // input's magnitudes. Only the first magnitude.size() elements are compared, and exactly,
      // once the reference is narrowed to float.
      const auto buffer = concrete->storage().history();
      for (std::size_t i = 0; i < magnitude.size(); ++i) {
        ASSERT_EQ(buffer[i], static_cast<float>(magnitude.values[i])) << "magnitude " << i;
      }
      // Every result depends on its input only, reset or not.
      runner->reset();
      // Compared exactly, not within the tolerance: the first call follows a reset and the second
      // follows a normal run, and both must repeat the earlier result.
      EXPECT_EQ(runner->process(spectrum), first);
      EXPECT_EQ(runner->process(spectrum), first);
    }
  }
}

TEST(AnalyzerRunner, MatchesTheReference) { analysis_models(false); }

TEST(AnalyzerRunner, RunsWithExactlyItsMeasuredSizes) { analysis_models(true); }

void enrollment_models(bool exact) {
  const json index = read_index("model_runner_analysis/index.json");
  const json exact_index = exact ? read_index("model_runner_exact/index.json") : json{};
  for (const json& entry : index["titanet"]) {
    const std::string name = entry["name"];
    SCOPED_TRACE(name);
    if (exact && exact_index["models"][name]["file"].is_null()) {
      ADD_FAILURE() << "no exact-size model";
      continue;
    }
    const auto model =
        runner_test::load_model(exact ? "model_runner_exact/" + name + ".zelmodel"
                                      : "model_runner_analysis/" + entry["file"].get<std::string>());
    common::Result<RuntimeModel, RuntimeModelError> built =
        RuntimeModelError(RuntimeModelError::UnacceptedPair, "not built");
    if (!build(*model, built)) continue;
    auto* runner = built.value().get<model_runner::EnrollmentModelInterface>();
    ASSERT_NE(runner, nullptr);
    for (const json& c : entry["cases"]) {
      SCOPED_TRACE(c["name"].get<std::string>());
      const std::string folder = "model_runner_analysis/" + c["folder"].get<std::string>() + "/";
      const auto spectrum = complex_values(support::load_npy(support::fixture_path(folder + "spectrum.npy")));
      const auto expected = support::load_npy(support::fixture_path(folder + "embedding.npy"));
      const double tol = tolerance(index["tolerances"]["embedding"], expected);
      const tarvo::Tensor e = runner->process(spectrum);
      ASSERT_EQ(e.rank(), 2u);
      ASSERT_EQ(e.dim(0), 1u);
      ASSERT_EQ(e.dim(1), 192u);
      // The embedding must own its values. It is compared again after the runner's second run, and
      // a view into the runner's memory could by then show the new result, making that comparison
      // pass by itself.
      EXPECT_EQ(e.storage().kind(), tarvo::TensorStorage::Kind::Owned);
      // Sums the squares in double, so that adding 192 terms brings in little rounding error of
      // its own.
      double sum = 0.0;
      for (std::size_t i = 0; i < 192; ++i) {
        ASSERT_NEAR(e.at(i), expected.values[i], tol) << i;
        sum += static_cast<double>(e.at(i)) * static_cast<double>(e.at(i));
      }
      // The embedding has length 1 unless the reference is all zeros, a vector that cannot be
      // scaled to unit length. That case is already covered by the comparison of each element
      // above.
      const bool zero =
          std::all_of(expected.values.begin(), expected.values.end(), [](double v) { return v == 0.0; });
      if (!zero) {
        EXPECT_NEAR(sum, 1.0, 1e-5);
      }
      runner->reset();
      // The same input after a reset must give the same bits, a stricter check than the tolerance
      // against the reference.
      const tarvo::Tensor again = runner->process(spectrum);
      for (std::size_t i = 0; i < 192; ++i) ASSERT_EQ(again.at(i), e.at(i)) << i;
    }
  }
}

TEST(EnrollmentRunner, MatchesTheReference) { enrollment_models(false); }

TEST(EnrollmentRunner, RunsWithExactlyItsMeasuredSizes) { enrollment_models(true); }

// Working-memory sizes come from the model file: a file that stores less than its network needs
// is refused when the runner is built (one trial run), never stopped on at the first hop. Every
// exact-size model with each region lowered to 1 byte and, for the state and the stack, whose
// peaks are exact, to 4 bytes below.
TEST(RuntimeModel, RefusesWorkingMemoryBelowTheNetworksNeeds) {
  const json exact_index = read_index("model_runner_exact/index.json");
  std::set<zelmodel::NetworkKind> kinds;
  for (const auto& [name, entry] : exact_index["models"].items()) {
    if (entry["file"].is_null()) continue;
    SCOPED_TRACE(name);
    const auto model = runner_test::load_model("model_runner_exact/" + entry["file"].get<std::string>());
    const model_runner::ArenaSizes exact{entry["memory"]["state_bytes"], entry["memory"]["stack_bytes"],
                                         entry["memory"]["heap_bytes"]};
    // The unchanged sizes must be accepted first; otherwise the refusals below could have a cause
    // other than the lowered region.
    EXPECT_TRUE(RuntimeModel::from_model(*model, exact).ok());
    std::vector<std::pair<std::string, model_runner::ArenaSizes>> lowered;
    // The pointer to member picks the region to lower. Each entry starts as a fresh copy of the
    // exact sizes, so only one region is too small at a time.
    const auto lower = [&](const char* what, std::size_t model_runner::ArenaSizes::*region, bool exact_peak) {
      const std::size_t peak = exact.*region;
      // A region of 0 or 1 bytes cannot be lowered to 1, so it gets no such entry.
      if (peak > 1) {
        lowered.emplace_back(std::string(what) + " of 1 byte", exact);
        lowered.back().second.*region = 1;
      }
      // A peak of 4096 gives the sizes 1 and 4092, and a peak of 4 gives 1 and 0. Below 4 the
      // unsigned subtraction would wrap round to a huge size, which is no longer a lowered one.
      if (exact_peak && peak >= 4) {
        lowered.emplace_back(std::string(what) + " 4 bytes below its peak", exact);
        lowered.back().second.*region = peak - 4;
      }
    };
    lower("state", &model_runner::ArenaSizes::state_bytes, true);
    lower("stack", &model_runner::ArenaSizes::stack_bytes, true);
    lower("heap", &model_runner::ArenaSizes::heap_bytes, false);
    for (const auto& [what, sizes] : lowered) {
      const auto built = RuntimeModel::from_model(*model, sizes);
      // Stops the test here when the model is accepted, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(built.ok()) << what;
      EXPECT_EQ(built.error(), RuntimeModelError::WorkingMemoryTooSmall) << what;
      // A kind is noted only after one of its models was refused, so the final comparison shows
      // which networks were really put to the test.
      kinds.insert(model->network().kind());
    }
  }
  // Every network kind but Passthrough, which has no network to run.
  using K = zelmodel::NetworkKind;
  std::set<K> networks;
  // Builds the expected set from the variant's size, taking the position of each alternative as
  // its kind. A network added to the variant is then expected here too, and the test fails until
  // an exact-size model covers it.
  for (std::size_t k = 0; k < std::variant_size_v<zelmodel::ModelNetwork::Value>; ++k) {
    if (static_cast<K>(k) != K::Passthrough) networks.insert(static_cast<K>(k));
  }
  EXPECT_EQ(kinds, networks);
}

}  // namespace
