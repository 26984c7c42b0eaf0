#include "processor/pipeline_spec.h"

#include <cmath>
#include <variant>

#include "common/checked.h"
#include "zelmodel/metadata.h"

namespace processor {

namespace {

StftSettings stft_of(const zelmodel::StftConfig& c) {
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

template <typename E>
PipelineSpec enhancement_of(const E& e, PipelineKind kind) {
  PipelineSpec spec;
  spec.kind = kind;
  spec.stft = stft_of(e.stft);
  spec.lookahead = e.lookahead;
  if (e.vad_config) spec.vad = vad_of(*e.vad_config);
  if (e.mixer_config) spec.dynamic_oa = oa_of(*e.mixer_config);
  spec.gain_factor = e.enhancement_level_factor.value_or(1.0f);
  spec.default_level = e.default_enhancement_level.value_or(1.0f);
  return spec;
}

// Within kMaxAudioFactor in magnitude; NaN fails both comparisons.
bool audio_factor(float v) noexcept {
  return v >= -model_bounds::kMaxAudioFactor && v <= model_bounds::kMaxAudioFactor;
}

}  // namespace

PipelineSpec pipeline_spec_from(const zelmodel::ModelMetadata& metadata) {
  using M = zelmodel::ModelMetadata;
  PipelineSpec spec;
  if (const auto* e = metadata.get<M::Enhancement>()) return enhancement_of(*e, PipelineKind::Enhancement);
  if (const auto* t = metadata.get<M::TseEnhancement>())
    return enhancement_of(*t, PipelineKind::TseEnhancement);
  if (const auto* v = metadata.get<M::Vad>()) {
    spec.kind = PipelineKind::Vad;
    spec.stft = stft_of(v->stft);
    spec.lookahead = v->lookahead;
    spec.vad = vad_of(v->vad_config);
  } else if (const auto* a = metadata.get<M::Analysis>()) {
    spec.kind = PipelineKind::Analysis;
    spec.stft = stft_of(a->stft);
    spec.frames = a->max_frames;
  } else if (const auto* r = metadata.get<M::Enrollment>()) {
    spec.kind = PipelineKind::Enrollment;
    spec.stft = stft_of(r->stft);
    spec.frames = r->frames;
  } else {
    spec.kind = PipelineKind::DefaultEnhancement;  // the fixed 48 kHz set-up
  }
  return spec;
}

bool within_model_bounds(const PipelineSpec& spec) noexcept {
  namespace b = model_bounds;
  const StftSettings& stft = spec.stft;
  if (stft.sample_rate < b::kMinSampleRate) return false;
  if (stft.fft_size == 0 || stft.fft_size > b::kMaxFftSize) return false;
  if (stft.window_size == 0 || stft.window_size > stft.fft_size) return false;
  if (stft.hop_size == 0 || stft.hop_size > stft.fft_size) return false;
  if (stft.fft_size > b::kMaxOverlap * stft.hop_size) return false;
  const auto lookahead = common::checked_mul(spec.lookahead, stft.hop_size);
  if (!lookahead || *lookahead > b::kMaxLookaheadSeconds * stft.sample_rate) return false;
  if (spec.kind == PipelineKind::Analysis) {
    const auto values = common::checked_mul(stft.fft_size / 2 + 1, spec.frames);
    if (spec.frames == 0 || !values || *values > b::kMaxAnalysisValues) return false;
  }
  if (spec.kind == PipelineKind::Enhancement || spec.kind == PipelineKind::TseEnhancement) {
    if (!audio_factor(spec.default_level) || !audio_factor(spec.gain_factor)) return false;
    if (spec.dynamic_oa && !audio_factor(spec.dynamic_oa->mixer.max_dry_wet)) return false;
  }
  return true;
}

bool within_model_bounds(const zelmodel::ModelMetadata& metadata) noexcept {
  if (const auto* a = metadata.get<zelmodel::ModelMetadata::Analysis>()) {
    for (const float w : a->postprocessing.weights) {
      if (!std::isfinite(w)) return false;
    }
  }
  return within_model_bounds(pipeline_spec_from(metadata));
}

}  // namespace processor
