// The runners' logic that needs no network pass: Passthrough, model identity, the voiceprint
// outcomes and their order of checks, the analysis spectrogram and output, the enrollment
// buffer layout and normalisation.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model_runner/fixture_model.h"
#include "model_runner/model_storage.h"
#include "model_runner/runners/analyzer_runner.h"
#include "model_runner/runners/enhancement_runner.h"
#include "model_runner/runners/enrollment_runner.h"
#include "model_runner/runners/tse_enhancement_runner.h"
#include "model_runner/runtime_model.h"
#include "model_runner/storage_sizes.h"
#include "tarvo/tensor/tensor.h"

namespace {

using model_runner::Complex;
using model_runner::Voiceprint;
using model_runner::VoiceprintUpdate;
using model_runner::runners::EnhancementRunner;
using model_runner::runners::TseEnhancementRunner;
using runner_test::load_model;

// A Passthrough storage: no network, a history of `history` values.
EnhancementRunner::Storage passthrough(std::size_t history) {
  // The second argument is the number of history floats asked for, and NoNetwork stands where a
  // real network would be moved in.
  auto s = EnhancementRunner::Storage::for_arch({}, history, model_runner::NoNetwork{});
  // The helper returns a value, so it cannot use the ASSERT macros; gtest reports the escaping
  // exception as a failure of the running test.
  if (!s) throw std::runtime_error("storage refused");
  return std::move(*s);
}

// Element i is (scale * i + 0.25, -scale * i - 0.5), so at scale 1 element 2 is (2.25, -2.5). The
// two parts have different magnitudes, which exposes swapped parts, and neighbours differ unless
// scale is 0, where the whole vector repeats (0.25, -0.5).
std::vector<Complex> ramp(std::size_t n, float scale = 1.0f) {
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = Complex(scale * static_cast<float>(i) + 0.25f, -scale * static_cast<float>(i) - 0.5f);
  }
  return v;
}

// ---- EnhancementRunner with Passthrough

TEST(EnhancementRunner, PassthroughLeavesTheFrameBitIdentical) {
  const auto model = load_model("model_runner_models/passthrough.zelmodel");
  // The last two arguments are the bin count and the history frame count; Passthrough needs no
  // past frames, hence a history of 0 and 0 frames.
  EnhancementRunner runner(*model, passthrough(0), 17, 0);
  std::vector<Complex> frame = ramp(17);
  // Values a copy through arithmetic would change: a signalling-looking NaN payload, -0, denormal.
  const float nan = std::bit_cast<float>(0x7fa00001u);
  frame[3] = Complex(nan, -0.0f);
  frame[4] = Complex(std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::infinity());
  // Frames are processed in place, so the reference copy has to be taken before the first hop.
  std::vector<Complex> before = frame;
  for (int hop = 0; hop < 3; ++hop) {
    EXPECT_FALSE(runner.process(frame).has_value());
    // Compared as bytes because == would fail on an unchanged NaN and would accept -0 turned into
    // +0.
    EXPECT_EQ(std::memcmp(frame.data(), before.data(), frame.size() * sizeof(Complex)), 0);
  }
  runner.reset();
  // Zero history values were asked for, yet the storage holds one float, so its size alone does
  // not tell whether a history is in use.
  EXPECT_EQ(runner.storage().history().size(), 1u);
  EXPECT_EQ(runner.storage().history()[0], 0.0f);
}

// Passthrough does not check the frame against its 481 bins: both an empty frame and one of 1000
// values are accepted, and process returns no error.
TEST(EnhancementRunner, PassthroughTakesAnyFrameLength) {
  const auto model = load_model("model_runner_models/passthrough_default.zelmodel");
  EnhancementRunner runner(*model, passthrough(0), 481, 0);
  std::vector<Complex> empty;
  EXPECT_FALSE(runner.process(empty).has_value());
  std::vector<Complex> longer = ramp(1000);
  EXPECT_FALSE(runner.process(longer).has_value());
}

// Both runners are viewed through the ModelInfo base, the interface by which a caller reads
// identity without knowing the kind of runner.
TEST(ModelInfo, RunnersOfOneModelShareIdAndMetadata) {
  const auto model = load_model("model_runner_models/passthrough.zelmodel");
  EnhancementRunner a(*model, passthrough(0), 17, 0);
  EnhancementRunner b(*model, passthrough(0), 17, 0);
  const model_runner::ModelInfo& info_a = a;
  const model_runner::ModelInfo& info_b = b;
  EXPECT_EQ(info_a.id(), "passthrough-runner");
  EXPECT_EQ(info_a.id(), info_b.id());
  // Equal data pointers show that the id is a view of the model's own text, not a copy, and the
  // metadata addresses below show the same. The model therefore has to outlive its runners.
  EXPECT_EQ(info_a.id().data(), model->id().data());
  EXPECT_EQ(&info_a.metadata(), &model->metadata());
  EXPECT_EQ(&info_b.metadata(), &model->metadata());
  EXPECT_EQ(info_a.metadata().kind(), zelmodel::MetadataKind::Enhancement);
}

// ---- TseEnhancementRunner: voiceprints

// A [rows, cols] tensor over `values` (borrowed).
tarvo::Tensor tensor2(const std::vector<float>& values, std::size_t rows, std::size_t cols) {
  // Shapes and strides have four entries with the used dimensions at the end and leading ones
  // filled with 1. For 2 rows of 7 the shape is {1, 1, 2, 7} and the strides are {14, 14, 7, 1}:
  // one row down is 7 values on, one column is 1. The vector must outlive the tensor.
  return tarvo::Tensor::from_raw_parts(values.data(), values.size(), 2, tarvo::Shape{{1, 1, rows, cols}},
                                       tarvo::Shape{{rows * cols, rows * cols, cols, 1}});
}

// Steps of 0.5 from the offset: values(7, 1.0f) runs from 1.0 to 4.0, so a dropped, repeated or
// reordered element shows up in a comparison.
std::vector<float> values(std::size_t n, float offset) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = offset + 0.5f * static_cast<float>(i);
  return v;
}

// Just the kind is given, so expected and got keep their defaults, which the table test below
// compares as well.
VoiceprintUpdate Stored() { return {VoiceprintUpdate::Kind::Stored}; }
VoiceprintUpdate Rejected() { return {VoiceprintUpdate::Kind::Rejected}; }
// The model's own id comes first and the id of the offered voiceprint second; IdMismatch(7, 8)
// means 7 was wanted and 8 was given.
VoiceprintUpdate IdMismatch(std::size_t expected, std::size_t got) {
  return {VoiceprintUpdate::Kind::IdMismatch, expected, got};
}

// A target-speaker runner over the DeepFilterNet of the model's own record (the metadata need not
// be a target-speaker model's), with a history of four frames.
TseEnhancementRunner tse_runner(const zelmodel::Model& model) {
  // A real FFT of N points has N / 2 + 1 distinct bins, for example 257 for 512. The history then
  // needs 2 * 257 * 4 = 2056 floats for the two parts of four frames.
  const std::size_t bins = model.metadata().stft_config().fft_size / 2 + 1;
  auto network =
      networks::DeepFilterNet::create(*model.network().get<zelmodel::DeepFilterNetConfigAndParams>());
  // A failure here means the fixture itself is unusable, so it is thrown with the network's own
  // message instead of being returned to the test.
  if (!network) throw std::runtime_error(network.error().message);
  auto storage = TseEnhancementRunner::Storage::for_arch({}, 2 * bins * 4, std::move(network).value());
  if (!storage) throw std::runtime_error("storage refused");
  // The 4 has to agree with the 4 in the history size above, since the storage is given a bare
  // number of floats and the runner the frame count.
  return TseEnhancementRunner(model, std::move(*storage), bins, 4);
}

// The checks run from the model to the data: first whether the metadata is a target speaker's,
// then the id, then speaker fusion and shape. The last two both give Rejected, so their relative
// order is not observable here.
TEST(TseEnhancementRunner, VoiceprintOutcomesInTheirOrderOfChecks) {
  const auto film = load_model("model_runner_models/tse_film.zelmodel");            // id 7, D = 7
  const auto no_fusion = load_model("model_runner_models/tse_no_fusion.zelmodel");  // id 7
  const auto plain = load_model("model_runner_models/enhancement_film.zelmodel");   // not TSE
  const std::vector<float> d7 = values(7, 1.0f);
  const std::vector<float> d14 = values(14, 1.0f);
  const std::vector<float> d6 = values(6, 1.0f);
  // Models and data are held by reference, so the objects declared above must live as long as the
  // table.
  struct Case {
    const char* what;
    const zelmodel::Model& model;
    const std::vector<float>& data;
    std::size_t rows;
    std::size_t id;
    VoiceprintUpdate expected;
  };
  // Rows that break two rules at once pin the order. The plain model with id 3 gives Rejected and
  // not IdMismatch, so the kind of model is tested before the id. The [2, 7] voiceprint with id 0
  // gives IdMismatch, so the id is tested before the shape.
  const Case cases[] = {
      {"accepted", *film, d7, 1, 7, Stored()},
      {"not a target-speaker model, even with a wrong id", *plain, d7, 1, 3, Rejected()},
      {"wrong id", *film, d7, 1, 8, IdMismatch(7, 8)},
      {"wrong id is reported before a wrong shape", *film, d14, 2, 0, IdMismatch(7, 0)},
      {"wrong id is reported before a network without fusion", *no_fusion, d7, 1, 9, IdMismatch(7, 9)},
      {"network without speaker fusion", *no_fusion, d7, 1, 7, Rejected()},
      {"shape [2, D]", *film, d14, 2, 7, Rejected()},
      {"shape [1, D - 1]", *film, d6, 1, 7, Rejected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh runner for each row, so that a voiceprint stored by an earlier row cannot satisfy
    // the has_value check at the end.
    TseEnhancementRunner runner = tse_runner(c.model);
    // The column count follows from the data: 14 values in 2 rows give [2, 7], and 6 values in 1
    // row give [1, 6], one short of D.
    const VoiceprintUpdate got =
        runner.set_voiceprint(Voiceprint{tensor2(c.data, c.rows, c.data.size() / c.rows), c.id});
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.expected, c.expected.expected);
    EXPECT_EQ(got.got, c.expected.got);
    // An outcome other than Stored must leave a new runner without a voiceprint.
    EXPECT_EQ(runner.voiceprint().has_value(), c.expected.kind == VoiceprintUpdate::Kind::Stored);
  }
}

// The id is the right one and the tensor holds seven values, so the rank is what causes the
// refusal. Even rank 1, a plain vector of D values, is not accepted in place of [1, D].
TEST(TseEnhancementRunner, RankOtherThanTwoIsRejected) {
  const auto film = load_model("model_runner_models/tse_film.zelmodel");
  TseEnhancementRunner runner = tse_runner(*film);
  const std::vector<float> d7 = values(7, 1.0f);
  for (std::size_t rank : {1u, 3u, 4u}) {
    SCOPED_TRACE(rank);
    // The shape and strides stay the same for each rank and describe the seven values as one row;
    // only the rank argument varies.
    auto t = tarvo::Tensor::from_raw_parts(d7.data(), 7, rank, tarvo::Shape{{1, 1, 1, 7}},
                                           tarvo::Shape{{7, 7, 7, 1}});
    EXPECT_EQ(runner.set_voiceprint(Voiceprint{std::move(t), 7}).kind, VoiceprintUpdate::Kind::Rejected);
  }
  EXPECT_FALSE(runner.voiceprint().has_value());
}

TEST(TseEnhancementRunner, StoresAnOwnedCopyAndKeepsItWhenAnUpdateFails) {
  const auto film = load_model("model_runner_models/tse_film.zelmodel");
  TseEnhancementRunner runner = tse_runner(*film);
  EXPECT_FALSE(runner.voiceprint().has_value());

  std::vector<float> first = values(7, 1.0f);
  ASSERT_EQ(runner.set_voiceprint(Voiceprint{tensor2(first, 1, 7), 7}).kind, VoiceprintUpdate::Kind::Stored);
  // Saved before the caller's buffer is overwritten, otherwise the comparison would be against the
  // 99s.
  const std::vector<float> expected = first;
  std::fill(first.begin(), first.end(), 99.0f);  // the caller's memory changes afterwards
  auto stored = runner.voiceprint();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::vector<float>(stored->begin(), stored->end()), expected);
  // Equal contents could also come from a borrowed view read too early; the different address
  // rules that out.
  EXPECT_NE(stored->data(), first.data());

  // Both kinds of failure are tried in turn, six values with the right id and then seven with the
  // wrong id. Neither may clear or partly overwrite the voiceprint already held.
  const std::vector<float> wrong = values(6, 5.0f);
  EXPECT_EQ(runner.set_voiceprint(Voiceprint{tensor2(wrong, 1, 6), 7}).kind,
            VoiceprintUpdate::Kind::Rejected);
  EXPECT_EQ(runner.set_voiceprint(Voiceprint{tensor2(expected, 1, 7), 1}).kind,
            VoiceprintUpdate::Kind::IdMismatch);
  // Fetched again so that the check sees the runner's state after the failed updates.
  stored = runner.voiceprint();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::vector<float>(stored->begin(), stored->end()), expected);

  // A valid update replaces the earlier voiceprint; storing is not a one-time operation.
  const std::vector<float> second = values(7, -3.0f);
  ASSERT_EQ(runner.set_voiceprint(Voiceprint{tensor2(second, 1, 7), 7}).kind, VoiceprintUpdate::Kind::Stored);
  stored = runner.voiceprint();
  EXPECT_EQ(std::vector<float>(stored->begin(), stored->end()), second);
}

TEST(TseEnhancementRunner, CopiesAStridedVoiceprintInRowMajorOrder) {
  const auto film = load_model("model_runner_models/tse_film.zelmodel");
  TseEnhancementRunner runner = tse_runner(*film);
  // [1, 7] taking every second value of a 14-value buffer.
  const std::vector<float> backing = values(14, 0.0f);
  // The stride of 2 in the last dimension selects elements 0, 2, ..., 12 of the backing, which
  // hold 0, 1, ..., 6. A copy that ignored the stride would store 0, 0.5, 1 and so on. The length
  // passed is that of the backing, 14, not the seven elements selected.
  auto strided = tarvo::Tensor::from_raw_parts(backing.data(), backing.size(), 2, tarvo::Shape{{1, 1, 1, 7}},
                                               tarvo::Shape{{14, 14, 14, 2}});
  ASSERT_EQ(runner.set_voiceprint(Voiceprint{std::move(strided), 7}).kind, VoiceprintUpdate::Kind::Stored);
  const auto stored = runner.voiceprint();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ((*stored)[i], backing[2 * i]);
}

// ---- built from their models

TEST(RuntimeModelRunners, RecordsThatCouldNeverRunAreRefusedWithTheirReason) {
  // Bins of the network and the metadata differ; a U-Net that cannot pool max_frames frames; a
  // CRNN without a segment hop given more frames than one segment; a record the network itself
  // refuses, whose own text comes through.
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"dfn_bins_mismatch", "the network's FFT size gives other bins than the metadata's"},
      {"vad_bins_mismatch", "the network's FFT size gives other bins than the metadata's"},
      {"unet_bins_mismatch", "the U-Net's bins are not the metadata's"},
      {"unet_too_few_frames", "the U-Net needs more frames than max_frames"},
      {"titanet_bins_mismatch", "TitaNet: the mel filterbank is not [1, 80, bins]"},
      {"crnn_without_hop", "a CRNN without a segment hop cannot cut max_frames frames"},
      {"dfn_without_conditioner", "Expected conditioner params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The container itself loads; the refusal has to come from from_model, which is where network
    // and metadata are compared.
    const auto model = load_model(std::string("model_runner_models/") + c.name + ".zelmodel");
    auto built = model_runner::RuntimeModel::from_model(*model);
    ASSERT_FALSE(built.ok());
    // The rows share one error kind, so the reason text is what tells a maintainer which check
    // fired.
    EXPECT_EQ(built.error(), model_runner::RuntimeModelError::InconsistentRecord);
    EXPECT_EQ(built.error().reason(), c.reason);
  }
}

TEST(RuntimeModelRunners, CrnnWithoutHopRunsOneSegment) {
  const auto model = load_model("model_runner_models/crnn_without_hop_one_segment.zelmodel");
  auto built = model_runner::RuntimeModel::from_model(*model);
  ASSERT_TRUE(built.ok());
  auto* runner = built.value().get<model_runner::AnalysisModelInterface>();
  ASSERT_NE(runner, nullptr);
  // The runner is given 40 complex values in one call, and its result is kept for comparison with
  // a second call.
  const auto first = runner->process(ramp(8 * 5));
  // The same input must give the same output again, so nothing left by the first call may leak
  // into the second.
  EXPECT_EQ(runner->process(ramp(8 * 5)), first);
}

TEST(TseEnhancementRunner, VoiceprintSurvivesResetAndConditionsTheNetwork) {
  const auto film = load_model("model_runner_models/tse_film.zelmodel");
  // Two runtime models from one loaded model, alike except that one is given a voiceprint, so a
  // difference in output must come from the conditioning.
  auto with = model_runner::RuntimeModel::from_model(*film);
  auto without = model_runner::RuntimeModel::from_model(*film);
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(without.ok());
  auto* runner = with.value().get<model_runner::TseEnhancementModelInterface>();
  auto* plain = without.value().get<model_runner::TseEnhancementModelInterface>();
  ASSERT_TRUE(runner != nullptr && plain != nullptr);
  const std::vector<float> print = values(7, 0.3f);
  ASSERT_EQ(runner->set_voiceprint(Voiceprint{tensor2(print, 1, 7), 7}).kind, VoiceprintUpdate::Kind::Stored);
  // Reset follows the voiceprint on purpose: it clears the audio state between streams, while the
  // speaker stays enrolled until another voiceprint is stored.
  runner->reset();
  const auto stored = runner->voiceprint();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::vector<float>(stored->begin(), stored->end()), print);
  EXPECT_FALSE(plain->voiceprint().has_value());
  // Without a voiceprint the runner still enhances, unconditioned: the same frames come out
  // differently.
  bool differs = false;
  // The input scale grows from 0.1 to 0.6 over the hops. One differing hop is enough, because the
  // outputs need not differ from the first frame on.
  for (int hop = 0; hop < 6; ++hop) {
    std::vector<Complex> a = ramp(18, 0.1f * static_cast<float>(hop + 1));
    // process overwrites its argument, so each runner needs its own copy of the input.
    std::vector<Complex> b = a;
    (void)runner->process(a);
    (void)plain->process(b);
    differs = differs || a != b;
  }
  EXPECT_TRUE(differs);
}

TEST(VadRunner, TwoRunnersOfOneModelShareNoState) {
  const auto model = load_model("model_runner_models/vad.zelmodel");
  auto first = model_runner::RuntimeModel::from_model(*model);
  auto second = model_runner::RuntimeModel::from_model(*model);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  auto* a = first.value().get<model_runner::VadModelInterface>();
  auto* b = second.value().get<model_runner::VadModelInterface>();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_EQ(a->id(), b->id());
  // Interleaved calls on identical input give identical probabilities, in (0, 1).
  for (int hop = 0; hop < 8; ++hop) {
    const std::vector<Complex> frame = ramp(17, 0.2f * static_cast<float>(hop));
    const float pa = a->process(frame);
    const float pb = b->process(frame);
    EXPECT_EQ(pa, pb) << hop;
    EXPECT_TRUE(pa > 0.0f && pa < 1.0f) << pa;
  }
}

// ---- AnalyzerRunner: spectrogram and output

namespace analysis = model_runner::runners::analysis;

TEST(AnalyzerRunner, MagnitudesOfWholeFramesInFrameMajorOrder) {
  constexpr std::size_t bins = 3;
  // Seven values at three bins make two whole frames and one left over. The pairs are chosen for
  // exact roots: (3, 4) gives 5, (-5, 12) gives 13 and (8, -15) gives 17.
  std::vector<Complex> spectra = {{3, 4}, {0, -2}, {-5, 12}, {1, 0}, {0, 0}, {8, -15}, {7, 7}};
  // One float longer than the two frames need and filled with -1, so that a write for the
  // incomplete third frame would be seen.
  std::vector<float> buffer(2 * bins + 1, -1.0f);
  // The return value counts whole frames, not values: 7 / 3 rounds down to 2.
  EXPECT_EQ(analysis::spectrogram_magnitudes(spectra, buffer, bins), 2u);
  const std::vector<float> expected = {5, 2, 13, 1, 0, 17, -1.0f};  // the trailing value is ignored
  EXPECT_EQ(buffer, expected);
}

TEST(AnalyzerRunner, MagnitudeIsTheSquareRootOfTheSingleSumOfSquares) {
  // Values where the single-precision sum of squares and a double-precision hypot differ.
  std::vector<Complex> spectra;
  for (int i = 1; i < 200; ++i) {
    spectra.emplace_back(0.1f * static_cast<float>(i) + 1e-3f, 3.3f / static_cast<float>(i));
  }
  // 3e19 squared is 9e38, above the largest float of about 3.4e38. A hypot would return a finite
  // value near 4.2e19, so the infinity tells the two methods apart.
  spectra.emplace_back(3e19f, 3e19f);  // squares overflow in single precision: +inf
  std::vector<float> buffer(spectra.size());
  // With one bin per frame each value is a frame of its own, hence the count equals the number of
  // spectra.
  ASSERT_EQ(analysis::spectrogram_magnitudes(spectra, buffer, 1), spectra.size());
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    const float re = spectra[i].real();
    const float im = spectra[i].imag();
    // The sum is kept in a float before the root, the same precision the function must use; the
    // exact comparison depends on it.
    const float sum = re * re + im * im;
    EXPECT_EQ(buffer[i], std::sqrt(sum)) << i;
  }
  EXPECT_TRUE(std::isinf(buffer.back()));
}

// Twelve values at four bins are exactly three frames, so the bound must admit the last frame. Its
// final bin, (11.25, -11.5), lands in the last slot of the buffer.
TEST(AnalyzerRunner, BufferOfExactlyMaxFramesIsFilled) {
  std::vector<Complex> spectra = ramp(12);
  std::vector<float> buffer(12);
  EXPECT_EQ(analysis::spectrogram_magnitudes(spectra, buffer, 4), 3u);
  EXPECT_EQ(buffer[11], std::abs(spectra[11]));
}

// The result joins the first three values of the first head and the first seven of the second.
// Both heads are one wider than needed, so the 9.0 and the 8 must not appear.
TEST(AnalyzerRunner, OutputTakesThreeAndSevenValuesInStorageOrder) {
  std::vector<float> h1 = {0.1f, 0.2f, 0.3f, 9.0f};
  std::vector<float> h2 = {1, 2, 3, 4, 5, 6, 7, 8};  // a wider head leaves its extra value unused
  const auto out = analysis::collect_output(
      tarvo::Tensor::from_raw_parts(h1.data(), 4, 2, tarvo::Shape{{1, 1, 1, 4}}, tarvo::Shape{{4, 4, 4, 1}}),
      tarvo::Tensor::from_raw_parts(h2.data(), 8, 2, tarvo::Shape{{1, 1, 1, 8}}, tarvo::Shape{{8, 8, 8, 1}}));
  const std::array<float, 10> expected = {0.1f, 0.2f, 0.3f, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(out, expected);
}

// ---- EnrollmentRunner: buffer layout and normalisation

namespace enrollment = model_runner::runners::enrollment;

TEST(EnrollmentRunner, FramesAreLaidOutBinMajorRealThenImaginary) {
  constexpr std::size_t bins = 3;
  constexpr std::size_t frames = 2;
  // Three frames' worth of input, two used: the caller cut T before.
  const std::vector<Complex> spectra = ramp(bins * 3);
  // Five floats beyond the twelve needed hold -7, to show that the layout stays within 2 * bins *
  // frames.
  std::vector<float> buffer(2 * bins * frames + 5, -7.0f);
  enrollment::lay_out_frames(spectra, buffer, bins, frames);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t b = 0; b < bins; ++b) {
      // Input is frame after frame, output is bin after bin with the imaginary block behind the
      // real one. For bin 1 of frame 1 the source is element 3 + 1 = 4, (4.25, -4.5); the real
      // part goes to 1 * 2 + 1 = 3 and the imaginary part to 6 + 3 = 9.
      EXPECT_EQ(buffer[b * frames + f], spectra[f * bins + b].real());
      EXPECT_EQ(buffer[bins * frames + b * frames + f], spectra[f * bins + b].imag());
    }
  }
  for (std::size_t i = 2 * bins * frames; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], -7.0f);
}

TEST(EnrollmentRunner, NormalisationGivesUnitLengthInDoublePrecision) {
  std::vector<float> v(192);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * 40.0f;
  // l2_normalize works in place, so the expected values have to be computed from a copy.
  std::vector<float> original = v;
  enrollment::l2_normalize(v);
  double s = 0.0;
  for (const float x : original) s += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(s);
  double unit = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Exact equality fixes the method: squares summed in double in index order, a division in
    // double, then one rounding to float. Summing in float or multiplying by a reciprocal could
    // change the last bit.
    EXPECT_EQ(v[i], static_cast<float>(static_cast<double>(original[i]) / norm)) << i;
    unit += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  }
  // The tolerance covers the rounding of 192 quotients to float, which keeps the length from being
  // exactly 1.
  EXPECT_NEAR(unit, 1.0, 1e-6);
}

TEST(EnrollmentRunner, NormalisationLeavesDegenerateEmbeddingsUnchanged) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Zero vectors have norm 0, an infinity or NaN makes the norm non-finite, and the empty vector
  // has norm 0 too. Dividing by such a norm would produce NaN or wipe out the finite values, so
  // the input is kept.
  const std::vector<std::vector<float>> cases = {
      {0.0f, 0.0f, 0.0f}, {-0.0f, -0.0f}, {1.0f, inf, 2.0f}, {1.0f, nan, 2.0f}, {},
  };
  for (const auto& c : cases) {
    std::vector<float> v = c;
    enrollment::l2_normalize(v);
    ASSERT_EQ(v.size(), c.size());
    // The data pointer of an empty vector may be null, which memcmp must not be given even for a
    // length of 0.
    if (!v.empty()) {
      EXPECT_EQ(std::memcmp(v.data(), c.data(), v.size() * sizeof(float)), 0);
    }
  }
}

// The largest float squared is about 1.2e77, far over the float range but well within double. Two
// equal components then normalise to 1 / sqrt(2), about 0.7071, instead of being treated as a
// non-finite norm.
TEST(EnrollmentRunner, LargestSingleValuesStillNormalise) {
  // Squares of f32 extremes stay finite in double precision.
  std::vector<float> v = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
  enrollment::l2_normalize(v);
  EXPECT_FLOAT_EQ(v[0], static_cast<float>(1.0 / std::sqrt(2.0)));
  EXPECT_EQ(v[0], v[1]);
}

}  // namespace
