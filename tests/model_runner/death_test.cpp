// Every stop message of the runners, verbatim, from one table.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "model_runner/fixture_model.h"
#include "model_runner/loaded_model.h"
#include "model_runner/model_storage.h"
#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/runners/enrollment_runner.h"
#include "model_runner/runners/frame_io.h"
#include "model_runner/runners/tse_enhancement_runner.h"
#include "model_runner/runners/vad_runner.h"
#include "model_runner/spectrum_history.h"
#include "model_runner/storage_sizes.h"
#include "model_runner/test_container.h"
#include "networks/dfn_vad/dfn_vad.h"

namespace {

using C = std::complex<float>;
using namespace model_runner::runners;

// A fixture model, loaded once per process and kept.
const zelmodel::Model& fixture(const std::string& name) {
  // std::map does not move its nodes, so references handed out earlier stay valid when another
  // fixture is added.
  static std::map<std::string, runner_test::LoadedModel> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end()) {
    // load_model() throws for a refused file before anything is inserted, so the map holds only
    // decoded models.
    it = loaded.emplace(name, runner_test::load_model("model_runner_models/" + name + ".zelmodel")).first;
  }
  return *it->second;
}

// The network of a fixture model's own record.
template <typename Net, typename Record>
model_runner::Owned<Net> network(const std::string& name) {
  auto built = Net::create(*fixture(name).network().get<Record>());
  // This abort also ends the process, but without one of the expected messages, so a fixture that
  // fails to build is not mistaken for the stop under test.
  if (!built) std::abort();
  return std::move(built).value();
}

// A runner's storage over `network` with a history of `history` values and room in each arena.
template <typename Runner>
typename Runner::Storage storage(typename Runner::Storage::Network network, std::size_t history) {
  auto s = Runner::Storage::for_arch({1 << 16, 1 << 16, 1 << 16}, history, std::move(network));
  if (!s) std::abort();
  return std::move(*s);
}

// Each call builds a new network, because storage() takes it over by move.
auto dfn() {
  return network<networks::DeepFilterNet, zelmodel::DeepFilterNetConfigAndParams>("enhancement_film");
}
auto dfn_vad() { return network<networks::DfnVad, zelmodel::DfnVadParams>("vad"); }
auto crnn() {
  return network<networks::SondrelCrnn, zelmodel::SondrelCrnnParams>("crnn_without_hop_one_segment");
}
auto unet() {
  return network<networks::ObservabilityUnet, zelmodel::ObservabilityUnetParams>("unet_bins_mismatch");
}

// A Passthrough model: the runners below only read its identity.
const zelmodel::Model& model() {
  static const test_container::LoadedModel loaded(test_container::build({}));
  return loaded.model();
}

// An enhancement runner of `bins` 4 over a DeepFilterNet and a history of 2 x 4 x 3 values, given
// `frames`: its history checks stop the process before the network runs.
void run_enhancement(std::size_t frames) {
  // The count decides which check stops the run. 7 frames need 4 x 7 = 28 values where the history
  // has 24; 0 frames fit any history and reach the chunk size check instead.
  EnhancementRunner runner(model(), storage<EnhancementRunner>(dfn(), 2 * 4 * 3), 4, frames);
  std::vector<C> frame(4);
  (void)runner.process(frame);
}

// Lays n values along the last axis of a 1 x 1 x 1 x n tensor, so the head sizes in the table
// below are simply the vector lengths.
tarvo::Tensor row(const std::vector<float>& v) {
  return tarvo::Tensor::from_raw_parts(v.data(), v.size(), 2, tarvo::Shape{{1, 1, 1, v.size()}},
                                       tarvo::Shape{{v.size(), v.size(), v.size(), 1}});
}

// One row of the table. The message is a regular expression matched against what the dying process
// writes to stderr; the ^ and the closing newline pin the whole line, so added text before or
// after it fails.
struct StopCase {
  const char* name;
  std::function<void()> action;
  const char* message;
};

TEST(ModelRunnerDeathTest, StopMessages) {
  // In this style the child process starts the test binary afresh and runs this test up to the
  // statement that should die. The table is therefore built again in each child, and fixtures are
  // loaded there, inside the action.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<StopCase> cases = {
      {"history shorter than bins x frames",
       [] {
         // 3 bins x 2 frames need 6 values, one more than there are.
         std::vector<float> h(5);
         const std::vector<C> f(3);
         model_runner::shift_history(h, 3, 2, f);
       },
       "^mid > len\n"},
      {"bins x frames overflows",
       [] {
         // The product leaves the range of size_t. Even wrapped it would be SIZE_MAX - 3, far
         // above 8, so the length check is still the one that stops.
         std::vector<float> h(8);
         const std::vector<C> f(1);
         model_runner::shift_history(h, std::numeric_limits<std::size_t>::max() / 2, 4, f);
       },
       "^mid > len\n"},
      {"zero frames",
       [] {
         // 3 x 0 = 0 passes the length check for any history, which leaves the zero frame count to
         // the next one.
         std::vector<float> h(8);
         const std::vector<C> f(1);
         model_runner::shift_history(h, 3, 0, f);
       },
       "^chunk size must be non-zero\n"},
      {"enhancement runner with a zero frame count", [] { run_enhancement(0); },
       "^chunk size must be non-zero\n"},
      {"enhancement runner with a history too short", [] { run_enhancement(7); }, "^mid > len\n"},
      {"voice-activity history shorter than bins x frames",
       [] {
         // 17 bins x 2 frames need 34 values; the storage has 3.
         VadRunner r(model(), storage<VadRunner>(dfn_vad(), 3), 17, 2);
         std::vector<C> f(17);
         (void)r.process(f);
       },
       "^mid > len\n"},
      {"analysis with zero bins",
       [] {
         // The number of frames is the input length divided by the bins, so zero bins stop at that
         // division.
         AnalyzerRunner r(model(), storage<AnalyzerRunner>(crnn(), 4), 0, 4, 1);
         std::vector<C> f(3);
         (void)r.process(f);
       },
       "^attempt to divide by zero\n"},
      {"analysis of max_frames + 1 frames",
       [] {
         // The input holds 85 / 17 = 5 frames, one more than the 4 the runner is set up for.
         AnalyzerRunner r(model(), storage<AnalyzerRunner>(unet(), 17 * 4), 17, 4, 1);
         std::vector<C> f(17 * 5);
         (void)r.process(f);
       },
       "^analysis frames exceed the magnitude buffer\n"},
      {"analysis head with fewer than three values",
       [] {
         // Only the first head is short; the second has its full seven values, so the stop can
         // come from just one place. The next case swaps the roles.
         const std::vector<float> h1(2), h2(7);
         (void)analysis::collect_output(row(h1), row(h2));
       },
       "^analysis head index out of range\n"},
      {"analysis head with fewer than seven values",
       [] {
         const std::vector<float> h1(3), h2(6);
         (void)analysis::collect_output(row(h1), row(h2));
       },
       "^analysis head index out of range\n"},
      {"enrollment of less than one frame", [] { (void)enrollment::whole_frames(16, 17, 3); },
       "^EnrollmentRunner needs at least one whole frame\n"},
      {"enrollment of more frames than it keeps", [] { (void)enrollment::whole_frames(17 * 4, 17, 3); },
       "^EnrollmentRunner got more frames than it keeps\n"},
      {"enrollment buffer shorter than its frames",
       [] {
         // Real and imaginary parts of 17 x 3 values need 102 places; the buffer has 101.
         std::vector<float> buffer(2 * 17 * 3 - 1);
         const std::vector<C> f(17 * 3);
         enrollment::lay_out_frames(f, buffer, 17, 3);
       },
       "^enrollment frames exceed the spectrum buffer\n"},
      {"enrollment with zero bins", [] { (void)enrollment::whole_frames(4, 0, 3); },
       "^attempt to divide by zero\n"},
      {"history with its real block only, under a real network",
       [] {
         auto vad = dfn_vad();
         // Read before the network is moved into the storage below, after which vad is empty.
         const std::size_t frames = vad->frames();
         // The history has 17 x frames values, half of what both parts need. That is just enough
         // for the shift check, which stops only when the split point lies beyond the end, so the
         // run gets further and stops when the view is made.
         VadRunner r(fixture("vad"), storage<VadRunner>(std::move(vad), 17 * frames), 17, frames);
         std::vector<C> f(17);
         (void)r.process(f);
       },
       "^history shorter than its view\n"},
      // ---- reading a network's results back
      {"enhanced frame with fewer bins than the spectrum",
       [] {
         // Two channels of 4 bins against a spectrum of 5: bin 4 has no counterpart in the tensor.
         std::vector<float> out(2 * 4);
         auto t = tarvo::Tensor::from_raw_parts(out.data(), out.size(), 4, tarvo::Shape{{1, 2, 4, 1}},
                                                tarvo::Shape{{8, 4, 1, 1}});
         std::vector<C> f(5);
         write_enhanced_frame(f, t);
       },
       "^enhanced frame index out of range\n"},
      {"enhanced frame with one channel",
       [] {
         // The real parts are all there, but the imaginary parts would come from channel 1, which
         // this shape lacks.
         std::vector<float> out(4);
         auto t = tarvo::Tensor::from_raw_parts(out.data(), out.size(), 4, tarvo::Shape{{1, 1, 4, 1}},
                                                tarvo::Shape{{4, 4, 1, 1}});
         std::vector<C> f(4);
         write_enhanced_frame(f, t);
       },
       "^enhanced frame index out of range\n"},
      {"empty speech probabilities",
       [] {
         // One element gives a pointer that is not null, while the length passed on is 0; data()
         // of an empty vector may be null.
         std::vector<float> none(1);
         auto t = tarvo::Tensor::from_raw_parts(none.data(), 0, 2, tarvo::Shape{{1, 1, 1, 0}},
                                                tarvo::Shape{{0, 0, 0, 1}});
         (void)first_probability(t);
       },
       "^speech probability index out of range\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it; the trace
    // names the row that failed.
    EXPECT_DEATH(c.action(), c.message);
  }
}

}  // namespace
