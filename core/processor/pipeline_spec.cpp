/*
 * Turns a model's metadata into a PipelineSpec, decides whether that spec is within bounds, and
 * scales its STFT to a caller's rate. bounded_pipeline_spec is the combined path: it checks the
 * analysis weights, lets SpecReader copy the fields of the metadata's kind, then runs
 * check_model_bounds. A broken bound comes back as a fixed text, and a rate that does not fit as
 * an empty optional.
 */
#include "processor/pipeline_spec.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include "common/checked.h"
#include "dsp/virtual_rate_stft.h"
#include "zelmodel/metadata.h"

namespace processor {

namespace {

StftSettings stft_of(const zelmodel::StftConfig& c) {
  // The initializer is positional: window comes before hop here, and a swap of two sizes would
  // still compile.
  return StftSettings{c.fft_size, c.window_size, c.hop_size, c.sample_rate, c.symmetric};
}

VadSettings vad_of(const zelmodel::VadConfig& c) {
  return VadSettings{c.sensitivity, c.minimum_speech_duration.as_secs_f32(),
                     c.speech_hold_duration.as_secs_f32()};
}

DynamicOaSettings oa_of(const zelmodel::DynamicOaConfig& c) {
  return DynamicOaSettings{SmoothMixerConfig{c.smoothing_time.as_secs_f32(), c.mixer_time_b.as_secs_f32(),
                                             c.mixer_time_c.as_secs_f32(), c.vad_threshold_low_clip,
                                             c.vad_threshold_max, c.max_dry_wet},
                           c.mixer_value_d, c.mixer_time_d.as_secs_f32()};
}

using M = zelmodel::ModelMetadata;

// Fills a record with the fields of the metadata kind it was made for.
struct SpecReader {
  PipelineSpec& spec;

  // Serves both enhancement kinds. An absent VAD or mixer config leaves its optional empty, and an
  // absent factor or level reads as 1, which scales nothing.
  template <typename E>
  void enhancement(const E& e) const {
    spec.stft = stft_of(e.stft);
    spec.lookahead = e.lookahead;
    if (e.vad_config) spec.vad = vad_of(*e.vad_config);
    if (e.mixer_config) spec.dynamic_oa = oa_of(*e.mixer_config);
    spec.gain_factor = e.enhancement_level_factor.value_or(1.0f);
    spec.default_level = e.default_enhancement_level.value_or(1.0f);
  }
  void operator()(const M::Enhancement& e) const { enhancement(e); }
  void operator()(const M::TseEnhancement& t) const { enhancement(t); }
  void operator()(const M::Vad& v) const {
    spec.stft = stft_of(v.stft);
    spec.lookahead = v.lookahead;
    spec.vad = vad_of(v.vad_config);
  }
  void operator()(const M::Analysis& a) const {
    spec.stft = stft_of(a.stft);
    // frames carries max_frames here but r.frames for enrollment; lookahead stays 0 and so passes
    // its bound.
    spec.frames = a.max_frames;
  }
  void operator()(const M::Enrollment& r) const {
    spec.stft = stft_of(r.stft);
    spec.frames = r.frames;
  }
  // Nothing to read: admission gives the record the fixed 48 kHz set-up.
  void operator()(const M::DefaultEnhancement&) const {}
};

// Within kMaxAudioFactor in magnitude; NaN fails both comparisons.
bool audio_factor(float v) noexcept {
  return v >= -model_bounds::kMaxAudioFactor && v <= model_bounds::kMaxAudioFactor;
}

}  // namespace

PipelineSpec pipeline_spec_from(const zelmodel::ModelMetadata& metadata) {
  PipelineSpec spec;
  // network_lookahead is not read from the metadata and stays 0, so its bound has an effect only
  // on a spec where it was filled in afterwards.
  spec.kind = metadata.kind();
  std::visit(SpecReader{spec}, metadata.value());
  return spec;
}

common::Result<void, std::string_view> check_model_bounds(const PipelineSpec& spec) noexcept {
  namespace b = model_bounds;
  // Order matters: the FFT size is capped before the window and hop are compared with it, so the
  // overlap product below stays within 64 x 16384. At that largest FFT the hop must be at least
  // 256.
  const StftSettings& stft = spec.stft;
  if (stft.sample_rate < b::kMinSampleRate) return "the stored sample rate is below 8000 Hz";
  if (stft.fft_size == 0 || stft.fft_size > b::kMaxFftSize) return "the FFT size is 0 or above 16384 samples";
  if (stft.window_size == 0 || stft.window_size > stft.fft_size)
    return "the window size is 0 or above the FFT size";
  if (stft.hop_size == 0 || stft.hop_size > stft.fft_size) return "the hop size is 0 or above the FFT size";
  if (stft.fft_size > b::kMaxOverlap * stft.hop_size) return "the FFT is more than 64 hops long";
  // The lookahead is unbounded until here, so the product is checked for overflow. With a hop of
  // 480 at 48 kHz, 100 hops make exactly 1 s and pass; 101 are refused.
  const auto lookahead = common::checked_mul(spec.lookahead, stft.hop_size);
  if (!lookahead || *lookahead > b::kMaxLookaheadSeconds * stft.sample_rate)
    return "the lookahead is longer than 1 s";
  // The dry path waits for the hops the network holds back: they count against the same second.
  const auto held_back = common::checked_mul(spec.network_lookahead, stft.hop_size);
  if (!held_back || *held_back > b::kMaxLookaheadSeconds * stft.sample_rate)
    return "the network holds back more than 1 s";
  // What a kind's record holds beyond the geometry: every kind has its row, so that a kind the
  // container gains does not compile until its bounds are decided.
  using K = zelmodel::MetadataKind;
  switch (spec.kind) {
    case K::Analysis: {
      // An FFT of 960 has 481 bins, so 8719 frames fit under 2^22 values and 8720 do not. Zero
      // frames would pass the upper limit, hence their own test.
      const auto values = common::checked_mul(stft.fft_size / 2 + 1, spec.frames);
      if (spec.frames == 0 || !values || *values > b::kMaxAnalysisValues)
        return "the analysis window (bins x max_frames) is empty or above 2^22 values";
      break;
    }
    case K::Enhancement:
    case K::TseEnhancement:
      if (!audio_factor(spec.default_level))
        return "the default level is not finite or beyond 10 in magnitude";
      if (!audio_factor(spec.gain_factor)) return "the gain factor is not finite or beyond 10 in magnitude";
      if (spec.dynamic_oa && !audio_factor(spec.dynamic_oa->mixer.max_dry_wet))
        return "the smooth mixer's maximum dry/wet is not finite or beyond 10 in magnitude";
      break;
    case K::DefaultEnhancement:  // the fixed set-up: no levels, no mixer of its own
    case K::Vad:
    case K::Enrollment:
      break;
  }
  return {};
}

bool within_model_bounds(const PipelineSpec& spec) noexcept { return check_model_bounds(spec).ok(); }

common::Result<PipelineSpec, std::string_view> bounded_pipeline_spec(
    const zelmodel::ModelMetadata& metadata) {
  // The weights are not copied into the spec, so check_model_bounds cannot see them and they are
  // tested here.
  if (const auto* a = metadata.get<M::Analysis>()) {
    for (const float w : a->postprocessing.weights) {
      if (!std::isfinite(w)) return std::string_view("an analysis weight is not finite");
    }
  }
  PipelineSpec spec = pipeline_spec_from(metadata);
  // The error is a view of a string literal, so it outlives the local spec.
  if (auto bounds = check_model_bounds(spec); !bounds) return bounds.error();
  return spec;
}

dsp::StftShape stft_shape(const StftSettings& stft) noexcept {
  return dsp::StftShape{stft.fft_size, stft.window_size, stft.hop_size, 0, stft.symmetric};
}

std::optional<StftSizes> stft_sizes_at(const StftSettings& stft, std::uint32_t rate) noexcept {
  if (rate == 0 || stft.sample_rate == 0) return std::nullopt;
  // Scales a length from the stored rate to the caller's, rounding down: 512 samples at 16 kHz
  // become 1411 at 44.1 kHz.
  const auto scale = [&](std::size_t value) -> std::optional<std::size_t> {
    const auto product = common::checked_mul<std::uint64_t>(value, rate);
    if (!product) return std::nullopt;
    return static_cast<std::size_t>(*product / stft.sample_rate);
  };
  const auto t = scale(stft.fft_size);
  const auto h = scale(stft.hop_size);
  const auto w = scale(stft.window_size);
  if (!t || !h || !w) return std::nullopt;
  // Rounding down can leave nothing: a hop of 1 at 48 kHz is 0 at 16 kHz.
  if (*t == 0 || *h == 0 || *h > *t) return std::nullopt;
  if (!dsp::VirtualRateStft::check(stft_shape(stft), rate, stft.sample_rate)) return std::nullopt;
  // The caller bins and the plans must stay far from overflow.
  if (*t > (std::size_t{1} << 40)) return std::nullopt;
  // The window is clamped instead of refused; the FFT size is at least 1 by now, so the clamp's
  // limits are ordered.
  return StftSizes{*t, *h, std::clamp<std::size_t>(*w, 1, *t)};
}

}  // namespace processor
