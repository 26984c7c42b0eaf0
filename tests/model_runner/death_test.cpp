// Every stop message of the runners, verbatim, from one table.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <limits>
#include <vector>

#include "model_runner/enhancement_runner.h"
#include "model_runner/fixture_model.h"
#include "model_runner/loaded_model.h"
#include "model_runner/model_storage.h"
#include "model_runner/runners/analyzer_runner.h"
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
using zelmodel::NetworkKind;
using namespace model_runner::runners;

// An enhancement runner over a storage that holds `arch` without a network, as no builder
// would make it: the runner's own checks must stop the process.
void run_enhancement(NetworkKind arch, std::size_t frames, bool reset) {
  test_container::LoadedModel loaded(test_container::build({}));
  auto storage = model_runner::ModelStorage::for_arch({}, 2 * 4 * 3, arch, {});
  model_runner::EnhancementRunner runner(loaded.model(), std::move(*storage), 4, frames);
  std::vector<C> frame(4);
  if (reset) {
    runner.reset();
  } else {
    (void)runner.process(frame);
  }
}

model_runner::ModelStorage storage(NetworkKind arch, std::size_t history) {
  auto s = model_runner::ModelStorage::for_arch({}, history, arch, model_runner::NetworkBox{});
  if (!s) std::abort();
  return std::move(*s);
}

// A Passthrough model: the runners below only read its identity.
const zelmodel::Model& model() {
  static const test_container::LoadedModel loaded(test_container::build({}));
  return loaded.model();
}

tarvo::Tensor row(const std::vector<float>& v) {
  return tarvo::Tensor::from_raw_parts(v.data(), v.size(), 2, tarvo::Shape{{1, 1, 1, v.size()}},
                                       tarvo::Shape{{v.size(), v.size(), v.size(), 1}});
}

struct StopCase {
  const char* name;
  std::function<void()> action;
  const char* message;
};

TEST(ModelRunnerDeathTest, StopMessages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<StopCase> cases = {
      {"history shorter than bins x frames",
       [] {
         std::vector<float> h(5);
         const std::vector<C> f(3);
         model_runner::shift_history(h, 3, 2, f);
       },
       "^mid > len\n"},
      {"bins x frames overflows",
       [] {
         std::vector<float> h(8);
         const std::vector<C> f(1);
         model_runner::shift_history(h, std::numeric_limits<std::size_t>::max() / 2, 4, f);
       },
       "^mid > len\n"},
      {"zero frames",
       [] {
         std::vector<float> h(8);
         const std::vector<C> f(1);
         model_runner::shift_history(h, 3, 0, f);
       },
       "^chunk size must be non-zero\n"},
      {"enhancement runner over an analysis network",
       [] { run_enhancement(NetworkKind::SondrelCrnn, 3, false); },
       "^internal error: entered unreachable code: EnhancementRunner new was created with "
       "either a Dfn or FastEnhancer model\n"},
      {"enhancement runner reset over a VAD network", [] { run_enhancement(NetworkKind::DfnVad, 3, true); },
       "^internal error: entered unreachable code: EnhancementRunner new was created with "
       "valid enhancement model\n"},
      {"enhancement runner with a zero frame count",
       [] { run_enhancement(NetworkKind::DeepFilterNet, 0, false); }, "^chunk size must be non-zero\n"},
      {"enhancement runner with a history too short",
       [] { run_enhancement(NetworkKind::FastEnhancer, 7, false); }, "^mid > len\n"},
      {"target-speaker process, wrong network",
       [] {
         TseEnhancementRunner r(model(), storage(NetworkKind::FastEnhancer, 2 * 17 * 2), 17, 2);
         std::vector<C> f(17);
         (void)r.process(f);
       },
       "^internal error: entered unreachable code: TseEnhancementRunner was created with a Dfn model\n"},
      {"target-speaker reset, wrong network",
       [] {
         TseEnhancementRunner r(model(), storage(NetworkKind::Passthrough, 2 * 17 * 2), 17, 2);
         r.reset();
       },
       "^internal error: entered unreachable code: TseEnhancementRunner new was created with valid "
       "enhancement model\n"},
      {"voice-activity process, wrong network",
       [] {
         VadRunner r(model(), storage(NetworkKind::DeepFilterNet, 2 * 17 * 2), 17, 2);
         std::vector<C> f(17);
         (void)r.process(f);
       },
       "^internal error: entered unreachable code: VadRunner new was created with a DfnVad model\n"},
      {"voice-activity reset, wrong network",
       [] {
         VadRunner r(model(), storage(NetworkKind::Passthrough, 2 * 17 * 2), 17, 2);
         r.reset();
       },
       "^internal error: entered unreachable code: VadRunner new was created with a DfnVad model\n"},
      {"voice-activity history shorter than bins x frames",
       [] {
         VadRunner r(model(), storage(NetworkKind::DfnVad, 3), 17, 2);
         std::vector<C> f(17);
         (void)r.process(f);
       },
       "^mid > len\n"},
      {"analysis, wrong network",
       [] {
         AnalyzerRunner r(model(), storage(NetworkKind::TitaNet, 17 * 4), 17, 4, 1);
         std::vector<C> f(17 * 2);
         (void)r.process(f);
       },
       "^internal error: entered unreachable code: AnalyzerRunner was created with an analysis model\n"},
      {"analysis with zero bins",
       [] {
         AnalyzerRunner r(model(), storage(NetworkKind::SondrelCrnn, 4), 0, 4, 1);
         std::vector<C> f(3);
         (void)r.process(f);
       },
       "^attempt to divide by zero\n"},
      {"analysis of max_frames + 1 frames",
       [] {
         AnalyzerRunner r(model(), storage(NetworkKind::ObservabilityUnet, 17 * 4), 17, 4, 1);
         std::vector<C> f(17 * 5);
         (void)r.process(f);
       },
       "^analysis frames exceed the magnitude buffer\n"},
      {"analysis head with fewer than three values",
       [] {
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
      {"enrollment, wrong network (after the copy)",
       [] {
         EnrollmentRunner r(model(), storage(NetworkKind::SondrelCrnn, 2 * 17 * 3), 17, 0, 3, 0);
         std::vector<C> f(17 * 2);
         (void)r.process(f);
       },
       "^internal error: entered unreachable code: EnrollmentRunner was created with a TitaNet model\n"},
      {"enrollment of less than one frame",
       [] {
         EnrollmentRunner r(model(), storage(NetworkKind::TitaNet, 2 * 17 * 3), 17, 0, 3, 0);
         std::vector<C> f(16);
         (void)r.process(f);
       },
       "^EnrollmentRunner needs at least one whole frame\n"},
      {"enrollment of more frames than it keeps",
       [] {
         EnrollmentRunner r(model(), storage(NetworkKind::TitaNet, 2 * 17 * 3), 17, 0, 3, 0);
         std::vector<C> f(17 * 4);
         (void)r.process(f);
       },
       "^EnrollmentRunner got more frames than it keeps\n"},
      {"enrollment buffer shorter than its frames",
       [] {
         EnrollmentRunner r(model(), storage(NetworkKind::TitaNet, 2 * 17 * 3 - 1), 17, 0, 3, 0);
         std::vector<C> f(17 * 3);
         (void)r.process(f);
       },
       "^enrollment frames exceed the spectrum buffer\n"},
      {"enrollment with zero bins",
       [] {
         EnrollmentRunner r(model(), storage(NetworkKind::TitaNet, 8), 0, 0, 3, 0);
         std::vector<C> f(4);
         (void)r.process(f);
       },
       "^attempt to divide by zero\n"},
      {"history with its real block only, under a real network",
       [] {
         static const auto loaded = runner_test::load_model("model_runner_models/vad.zelmodel");
         auto network = networks::DfnVad::create(*loaded->network().get<zelmodel::DfnVadParams>());
         if (!network) std::abort();
         const std::size_t frames = network.value()->frames();
         VadRunner r(*loaded,
                     *model_runner::ModelStorage::for_arch(
                         {1 << 16, 1 << 16, 1 << 16}, 17 * frames, NetworkKind::DfnVad,
                         model_runner::NetworkBox::hold(std::move(network).value())),
                     17, frames);
         std::vector<C> f(17);
         (void)r.process(f);
       },
       "^history shorter than its view\n"},
      // ---- reading a network's results back
      {"enhanced frame with fewer bins than the spectrum",
       [] {
         std::vector<float> out(2 * 4);
         auto t = tarvo::Tensor::from_raw_parts(out.data(), out.size(), 4, tarvo::Shape{{1, 2, 4, 1}},
                                                tarvo::Shape{{8, 4, 1, 1}});
         std::vector<C> f(5);
         write_enhanced_frame(f, t);
       },
       "^enhanced frame index out of range\n"},
      {"enhanced frame with one channel",
       [] {
         std::vector<float> out(4);
         auto t = tarvo::Tensor::from_raw_parts(out.data(), out.size(), 4, tarvo::Shape{{1, 1, 4, 1}},
                                                tarvo::Shape{{4, 4, 1, 1}});
         std::vector<C> f(4);
         write_enhanced_frame(f, t);
       },
       "^enhanced frame index out of range\n"},
      {"empty speech probabilities",
       [] {
         std::vector<float> none(1);
         auto t = tarvo::Tensor::from_raw_parts(none.data(), 0, 2, tarvo::Shape{{1, 1, 1, 0}},
                                                tarvo::Shape{{0, 0, 0, 1}});
         (void)first_probability(t);
       },
       "^speech probability index out of range\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.action(), c.message);
  }
}

}  // namespace
