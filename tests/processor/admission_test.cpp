// Admission: which role takes which metadata kind, the bounds a record and the hops its network
// holds back must keep, and the record each role's pipeline is given.

#include "processor/admission.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zelmodel/metadata.h"

namespace {

using processor::Admission;
using processor::EngineRole;
using processor::PipelineSpec;
using zelmodel::MetadataKind;
using zelmodel::ModelMetadata;

// Only the admission functions build one.
static_assert(!std::is_default_constructible_v<Admission>);
// A spec, with or without a role, cannot be turned into an Admission directly, so code that
// receives one can rely on the bounds having been applied.
static_assert(!std::is_constructible_v<Admission, PipelineSpec>);
static_assert(!std::is_constructible_v<Admission, EngineRole, PipelineSpec>);

// A hop of 480 at 48 kHz lasts 10 ms, so 100 hops make exactly 1 s, the limit tested below. An FFT
// of 960 gives 481 bins.
constexpr zelmodel::StftConfig kStft{48000, 960, 960, zelmodel::WindowType::Hann, false, 480};

// The level and factor differ from the 1.0 of the default set-up, so a test can tell whether the
// record's own values arrive. Both the VAD and the mixer are configured, and the mixer's maximum
// stays within its bound.
ModelMetadata enhancement(std::size_t lookahead) {
  ModelMetadata::Enhancement e;
  e.stft = kStft;
  e.lookahead = lookahead;
  e.default_enhancement_level = 0.5f;
  e.enhancement_level_factor = 2.0f;
  e.vad_config = zelmodel::VadConfig{0.5f, {}, {}};
  e.mixer_config = zelmodel::DynamicOaConfig{};
  e.mixer_config->max_dry_wet = 1.0f;
  return ModelMetadata(e);
}

// Geometry is enough here, since each role tested refuses this kind before its settings matter.
ModelMetadata target_speaker() {
  ModelMetadata::TseEnhancement t;
  t.stft = kStft;
  return ModelMetadata(t);
}

ModelMetadata vad(std::size_t lookahead) {
  ModelMetadata::Vad v;
  v.stft = kStft;
  v.lookahead = lookahead;
  return ModelMetadata(v);
}

// The weight under test sits between two valid ones, so a check that looked only at the first or
// the last would miss it. A max_frames of 0 makes the window empty.
ModelMetadata analysis(std::size_t max_frames, float weight = 0.5f) {
  ModelMetadata::Analysis a;
  a.stft = kStft;
  a.max_frames = max_frames;
  a.min_frames = 1;
  a.postprocessing.weights = {0.25f, weight, 0.25f};
  return ModelMetadata(a);
}

ModelMetadata enrollment() {
  ModelMetadata::Enrollment r;
  r.stft = kStft;
  r.frames = 4;
  return ModelMetadata(r);
}

// Returns an empty string for an admitted record, so a table can use "" to expect success. A
// refusal must also carry the ModelTypeUnsupported code, whatever its reason.
std::string reason_of(const common::Result<Admission, processor::CreationError>& admitted) {
  if (admitted) return {};
  EXPECT_EQ(admitted.error(), processor::ProcessorError::ModelTypeUnsupported) << admitted.error();
  return admitted.error().reason;
}

// Each C creation takes its kinds and refuses every other, by name; no C creation takes a
// target-speaker or an enrollment record.
TEST(Admission, RoleAgainstKind) {
  // One record of each kind under test; the default-constructed one is DefaultEnhancement.
  const ModelMetadata records[] = {enhancement(0), target_speaker(), vad(0),
                                   analysis(4),    ModelMetadata(),  enrollment()};
  struct Role {
    EngineRole role;
    // The start of the message; the test appends the name of the refused kind.
    const char* refusal;
  };
  const Role roles[] = {
      {EngineRole::Processor, "a processor takes Enhancement or DefaultEnhancement metadata, not "},
      {EngineRole::Vad, "a VAD takes Vad metadata, not "},
      {EngineRole::AnalyzerPair, "an analyzer pair takes Analysis metadata, not "},
  };
  // The expected pairing is written out here, independent of the code under test. An empty result
  // equals no role, so target-speaker and enrollment records must be refused three times each.
  const auto taken_by = [](MetadataKind kind) -> std::optional<EngineRole> {
    if (kind == MetadataKind::Enhancement || kind == MetadataKind::DefaultEnhancement)
      return EngineRole::Processor;
    if (kind == MetadataKind::Vad) return EngineRole::Vad;
    if (kind == MetadataKind::Analysis) return EngineRole::AnalyzerPair;
    return std::nullopt;
  };
  for (const ModelMetadata& record : records) {
    for (const Role& r : roles) {
      const std::string kind = zelmodel::to_string(record.kind());
      SCOPED_TRACE(kind + " for role " + std::to_string(static_cast<int>(r.role)));
      // Zero held-back hops keep the delay bound out of the way, so that a refusal can only come
      // from the kind.
      const auto admitted = processor::admit(record, r.role, 0);
      if (taken_by(record.kind()) == r.role) {
        ASSERT_TRUE(admitted.ok()) << admitted.error();
        EXPECT_EQ(admitted->role(), r.role);
        EXPECT_EQ(admitted->spec().kind, record.kind());
      } else {
        EXPECT_EQ(reason_of(admitted), r.refusal + kind);
      }
    }
  }
}

// What each role's pipeline is given: the held-back hops only where audio leaves, the fixed
// DefaultEnhancement set-up, the record's own settings elsewhere.
TEST(Admission, RecordOfAModel) {
  struct Expected {
    // The delay in hops is the larger of the two lookaheads, not their sum: 1 and 2 give 2, 3 and
    // 1 give 3. Frames is nonzero only for analysis.
    std::size_t fft, hop, lookahead, network_lookahead, delay_hops, frames;
    float gain, level;
    bool vad, dynamic_oa;
  };
  struct Case {
    const char* what;
    ModelMetadata record;
    EngineRole role;
    // Hops the network itself delays its output by. The VAD and analysis cases pass 7 and expect a
    // network lookahead of 0, which shows that the number is ignored there.
    std::size_t held_back;
    Expected expected;
  };
  const Case cases[] = {
      {"network holds back more than the lookahead",
       enhancement(1),
       EngineRole::Processor,
       2,
       {960, 480, 1, 2, 2, 0, 2.0f, 0.5f, true, true}},
      {"lookahead longer than the network's",
       enhancement(3),
       EngineRole::Processor,
       1,
       {960, 480, 3, 1, 3, 0, 2.0f, 0.5f, true, true}},
      {"default set-up",
       ModelMetadata(),
       EngineRole::Processor,
       1,
       {960, 480, 0, 1, 1, 0, 1.0f, 1.0f, false, false}},
      {"VAD: the hops are not read",
       vad(2),
       EngineRole::Vad,
       7,
       {960, 480, 2, 0, 2, 0, 1.0f, 1.0f, true, false}},
      {"analysis: the hops are not read",
       analysis(6),
       EngineRole::AnalyzerPair,
       7,
       {960, 480, 0, 0, 0, 6, 1.0f, 1.0f, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto admitted = processor::admit(c.record, c.role, c.held_back);
    ASSERT_TRUE(admitted.ok()) << admitted.error();
    const PipelineSpec& spec = admitted->spec();
    const Expected& e = c.expected;
    EXPECT_EQ(spec.stft.fft_size, e.fft);
    EXPECT_EQ(spec.stft.hop_size, e.hop);
    EXPECT_EQ(spec.stft.sample_rate, 48000u);
    EXPECT_EQ(spec.lookahead, e.lookahead);
    EXPECT_EQ(spec.network_lookahead, e.network_lookahead);
    // Computed by the spec from its two lookaheads, so this also checks that both were stored
    // before they are combined.
    EXPECT_EQ(spec.delay_hops(), e.delay_hops);
    EXPECT_EQ(spec.frames, e.frames);
    EXPECT_EQ(spec.gain_factor, e.gain);
    EXPECT_EQ(spec.default_level, e.level);
    EXPECT_EQ(spec.vad.has_value(), e.vad);
    EXPECT_EQ(spec.dynamic_oa.has_value(), e.dynamic_oa);
  }
}

// A record, or its network's held-back hops, beyond the bounds is refused by the bound it breaks.
TEST(Admission, BoundsOfAModel) {
  // Multiplying this count by a hop of 480 overflows size_t, and the refusal must hold all the
  // same.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Valid except for its hop of 0, so the reason can only be the geometry.
  ModelMetadata::Enhancement broken_hop;
  broken_hop.stft = kStft;
  broken_hop.stft.hop_size = 0;
  struct Case {
    const char* what;
    ModelMetadata record;
    EngineRole role;
    std::size_t held_back;
    const char* reason;  // "" when admitted
  };
  // The limit is inclusive: 100 * 480 = 48000 samples is exactly 1 s and passes, while 101 * 480 =
  // 48480 does not. The record with a lookahead of 101 and 101 held-back hops breaks two bounds,
  // and its reason shows which is tested first.
  const Case cases[] = {
      {"1 s held back (100 hops of 480 at 48 kHz)", enhancement(0), EngineRole::Processor, 100, ""},
      {"one hop more", enhancement(0), EngineRole::Processor, 101, "the network holds back more than 1 s"},
      {"hops x hop overflows", enhancement(0), EngineRole::Processor, kMax,
       "the network holds back more than 1 s"},
      {"default set-up, one hop more", ModelMetadata(), EngineRole::Processor, 101,
       "the network holds back more than 1 s"},
      {"a VAD does not wait for the network", vad(0), EngineRole::Vad, kMax, ""},
      {"lookahead checked before the hops", enhancement(101), EngineRole::Processor, 101,
       "the lookahead is longer than 1 s"},
      {"the record's own geometry", ModelMetadata(broken_hop), EngineRole::Processor, 0,
       "the hop size is 0 or above the FFT size"},
      {"an empty analysis window", analysis(0), EngineRole::AnalyzerPair, 0,
       "the analysis window (bins x max_frames) is empty or above 2^22 values"},
      {"a NaN analysis weight", analysis(4, std::nanf("")), EngineRole::AnalyzerPair, 0,
       "an analysis weight is not finite"},
      {"an infinite analysis weight", analysis(4, -INFINITY), EngineRole::AnalyzerPair, 0,
       "an analysis weight is not finite"},
      {"a negative analysis weight is the model's", analysis(4, -3.0f), EngineRole::AnalyzerPair, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One comparison serves both outcomes, as an admitted record gives the empty reason.
    EXPECT_EQ(reason_of(processor::admit(c.record, c.role, c.held_back)), c.reason);
  }
}

// A record made by hand goes to the pipeline of its kind with what that pipeline runs: the
// adjustments come before the bounds, so that what a pipeline ignores cannot refuse it.
TEST(Admission, RecordMadeByHand) {
  // The infinite maximum acts as a probe: a pipeline that runs the mixer must refuse it, and one
  // that does not must drop the mixer before the bounds are applied.
  processor::DynamicOaSettings oa;
  oa.mixer.max_dry_wet = std::numeric_limits<float>::infinity();  // beyond the bounds, where read
  // Each value differs from what the default set-up puts in its place, except the network
  // lookahead, which that set-up keeps. A field that was not replaced, or was replaced wrongly,
  // therefore shows.
  const auto made = [&](MetadataKind kind) {
    PipelineSpec spec;
    spec.kind = kind;
    spec.stft = processor::StftSettings{320, 320, 160, 16000, true};
    spec.lookahead = 3;
    spec.network_lookahead = 2;
    spec.vad = processor::VadSettings{2.0f, 0.5f, 0.5f};
    spec.dynamic_oa = oa;
    spec.gain_factor = 3.0f;
    spec.default_level = 0.25f;
    spec.frames = 4;
    return spec;
  };

  // The default set-up replaces everything but the network's hops, even a broken geometry.
  PipelineSpec fixed = made(MetadataKind::DefaultEnhancement);
  // Checking the geometry before the replacement would refuse this hop of 0; admission here proves
  // that the replacement comes first.
  fixed.stft.hop_size = 0;
  const auto default_setup = processor::admit_spec(fixed);
  ASSERT_TRUE(default_setup.ok()) << default_setup.error();
  EXPECT_EQ(default_setup->role(), EngineRole::Processor);
  const PipelineSpec& d = default_setup->spec();
  EXPECT_EQ(d.stft.fft_size, 960u);
  EXPECT_EQ(d.stft.window_size, 960u);
  EXPECT_EQ(d.stft.hop_size, 480u);
  EXPECT_EQ(d.stft.sample_rate, 48000u);
  EXPECT_FALSE(d.stft.symmetric);
  EXPECT_EQ(d.lookahead, 0u);
  // Kept from the record, because the delay belongs to the network that runs and not to the set-up
  // around it.
  EXPECT_EQ(d.network_lookahead, 2u);
  EXPECT_FALSE(d.vad.has_value());
  EXPECT_FALSE(d.dynamic_oa.has_value());
  EXPECT_EQ(d.gain_factor, 1.0f);
  EXPECT_EQ(d.default_level, 1.0f);

  // A model's own record keeps its settings, and its mixer is held to the bounds.
  EXPECT_EQ(reason_of(processor::admit_spec(made(MetadataKind::Enhancement))),
            "the smooth mixer's maximum dry/wet is not finite or beyond 10 in magnitude");
  // Reaching the mixer bound shows that a target-speaker spec is accepted by kind here, although
  // admit refuses that kind of metadata for each role.
  EXPECT_EQ(reason_of(processor::admit_spec(made(MetadataKind::TseEnhancement))),
            "the smooth mixer's maximum dry/wet is not finite or beyond 10 in magnitude");
  // Only the mixer's maximum is repaired, so the infinite value is shown to be the sole reason for
  // the refusals above.
  PipelineSpec own = made(MetadataKind::Enhancement);
  own.dynamic_oa->mixer.max_dry_wet = 1.0f;
  const auto kept = processor::admit_spec(own);
  ASSERT_TRUE(kept.ok()) << kept.error();
  // The record's 320-point geometry survives, in contrast to the 960 that the default set-up
  // imposes.
  EXPECT_EQ(kept->spec().stft.fft_size, 320u);
  EXPECT_EQ(kept->spec().lookahead, 3u);
  EXPECT_EQ(kept->spec().network_lookahead, 2u);
  EXPECT_EQ(kept->spec().gain_factor, 3.0f);
  EXPECT_EQ(kept->spec().default_level, 0.25f);
  EXPECT_TRUE(kept->spec().vad.has_value());
  EXPECT_TRUE(kept->spec().dynamic_oa.has_value());

  // A VAD runs no mixer; a collector waits for no lookahead, however long.
  const auto vad_admitted = processor::admit_spec(made(MetadataKind::Vad));
  // The spec still carries the infinite mixer value, so admission means that the mixer was removed
  // before the bounds.
  ASSERT_TRUE(vad_admitted.ok()) << vad_admitted.error();
  EXPECT_EQ(vad_admitted->role(), EngineRole::Vad);
  EXPECT_FALSE(vad_admitted->spec().dynamic_oa.has_value());
  // A VAD keeps its lookahead, unlike the collectors below, so the 1 s bound still applies to it.
  EXPECT_EQ(vad_admitted->spec().lookahead, 3u);
  EXPECT_TRUE(vad_admitted->spec().vad.has_value());
  // Both kinds collect frames and share one role. An enrollment spec is taken here, while
  // enrollment metadata passed to admit is refused even for that role.
  for (const MetadataKind kind : {MetadataKind::Analysis, MetadataKind::Enrollment}) {
    PipelineSpec collected = made(kind);
    // Far beyond 1 s, so the spec can pass only if the lookahead is set to 0 before it is
    // measured.
    collected.lookahead = std::numeric_limits<std::size_t>::max() / 2;
    const auto admitted = processor::admit_spec(collected);
    ASSERT_TRUE(admitted.ok()) << admitted.error();
    EXPECT_EQ(admitted->role(), EngineRole::AnalyzerPair);
    EXPECT_EQ(admitted->spec().lookahead, 0u);
    EXPECT_FALSE(admitted->spec().dynamic_oa.has_value());
    // The frame count is what a collector runs on, so it must come through unchanged; 161 bins by
    // 4 frames is well below the window limit.
    EXPECT_EQ(admitted->spec().frames, 4u);
  }
}

}  // namespace
