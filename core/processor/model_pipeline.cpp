/*
 * Runs one hop at a time through a model and keeps the surrounding signal state. Creation
 * validates the spec and builds what depends only on the model, such as the spectrum and the
 * analysis ring; initialisation then sizes what depends on the caller's rate, and must succeed
 * before enhancement hops are processed. On each enhancement hop the input is split into a wet
 * copy, which goes through STFT, model and inverse, and a dry copy delayed to line up with it;
 * detection and statistics read the wet signal before the mixers overwrite it. Detector parameters
 * and decisions travel through shared atomic state, and a parameter change takes effect at the
 * next sync.
 */
#include "processor/model_pipeline.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/checked.h"
#include "common/stop.h"
#include "processor/env.h"

namespace processor {

namespace {

// Integer power of ten, as the energy threshold of a rounded sensitivity.
float power_of_ten(float exponent) noexcept {
  // An exponent of -6 becomes six multiplications to 1000000 and then the reciprocal, 1e-6.
  const auto n = common::round_to_count<std::int32_t>(exponent);
  float result = 1.0f;
  // Widened before negation, because the smallest 32-bit integer has no positive counterpart.
  const std::int64_t steps = n < 0 ? -static_cast<std::int64_t>(n) : n;
  // Stops once the product overflows to infinity, so a huge exponent costs few iterations; a
  // negative one then yields 0.
  for (std::int64_t i = 0; i < steps && result != 0.0f && std::isfinite(result); ++i) result *= 10.0f;
  return n < 0 ? 1.0f / result : result;
}

// This is a sum, not a mean, so the result grows with the hop length; a caller that wants mean
// power divides by the length.
float energy(std::span<const float> x) noexcept {
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  return sum;
}

dsp::StftShape shape_of(const StftSettings& stft) noexcept {
  return dsp::StftShape{stft.fft_size, stft.window_size, stft.hop_size, 0, stft.symmetric};
}

constexpr float kDefaultEnergySensitivity = 6.0f;
constexpr float kDefaultEnergyHold = 0.03f;

}  // namespace

void NoiseFloor::prepare(std::uint32_t rate, std::size_t hop) {
  // Rescales the filter pole so that its time constant stays the same in seconds: 0.99 at 16 kHz
  // becomes about 0.99666 at 48 kHz.
  c = static_cast<float>(std::pow(0.99, 16000.0 / static_cast<double>(rate)));
  // Measure the filtered generator's level once, so that the added noise has an RMS of -65 dBFS.
  constexpr int kSteps = 400000;
  state = kSeed;
  y = 0.0f;
  double sum = 0.0;
  for (int i = 0; i < kSteps; ++i) {
    // The three shifts map a nonzero state to another nonzero state, and zero to itself, so the
    // seed must not be zero. apply() has to repeat this exact sequence and filter, or the measured
    // gain would not fit its noise.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const float u = static_cast<float>(state) * 2.3283064e-10f * 2.0f - 1.0f;
    y = y * c + u * (1.0f - c);
    sum += static_cast<double>(y) * static_cast<double>(y);
  }
  // The square root is the reciprocal of the measured RMS, which brings the noise to unit level;
  // the factor is 10 to the power of -65/20.
  g = static_cast<float>(std::sqrt(kSteps / sum)) * 0.0005623413f;
  // Measuring advanced the generator and the filter, so both go back to the start, and the noise
  // after prepare() is the same as after reset().
  state = kSeed;
  y = 0.0f;
  buffer.assign(hop, 0.0f);
}

void NoiseFloor::reset() noexcept {
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  state = kSeed;
  y = 0.0f;
}

// The input must not be longer than the buffer, which prepare() sizes to one hop; analysis_hop()
// checks this before calling. Generator and filter state carry over, so the noise is continuous
// across hops.
void NoiseFloor::apply(std::span<const float> x) noexcept {
  for (std::size_t i = 0; i < x.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const float u = static_cast<float>(state) * 2.3283064e-10f * 2.0f - 1.0f;
    y = y * c + u * (1.0f - c);
    buffer[i] = x[i] + g * y;
  }
}

std::unique_ptr<ModelPipeline> ModelPipeline::create(const PipelineSpec& input,
                                                     std::optional<std::size_t> frames) {
  // A private copy is adjusted before validation, and the pipeline stores that copy, so spec()
  // reports the values in force and not the caller's.
  PipelineSpec spec = input;
  if (spec.kind == PipelineKind::DefaultEnhancement) {
    spec.stft = StftSettings{};
    spec.lookahead = 0;
  }
  if (spec.kind == PipelineKind::Analysis || spec.kind == PipelineKind::Enrollment) {
    spec.lookahead = 0;
    spec.frames = frames.value_or(spec.frames);
  }
  if (!within_model_bounds(spec)) return nullptr;
  const std::uint32_t rate = spec.stft.sample_rate;
  const auto sizes = stft_sizes_at(spec.stft, rate);
  if (!sizes) return nullptr;
  // A real transform has half its size plus one distinct bins: 512 points give 257.
  const auto bins = common::checked_add<std::size_t>(spec.stft.fft_size / 2, 1);
  if (!bins) return nullptr;
  // The product is only checked here, so that the delay computed further down can use it without
  // wrapping.
  if (!common::checked_mul(spec.lookahead, sizes->hop_size)) return nullptr;

  std::unique_ptr<ModelPipeline> p(new ModelPipeline(spec));
  p->stft_ = std::make_unique<dsp::VirtualRateStft>(shape_of(spec.stft), rate, rate);
  p->fft_size_ = sizes->fft_size;
  p->hop_size_ = sizes->hop_size;
  p->rate_ = rate;
  // With an FFT of 512, a hop of 256 and a lookahead of 1 this is 512 - 256 + 256 = 512 samples.
  p->dry_delay_samples_ = sizes->fft_size - sizes->hop_size + spec.lookahead * sizes->hop_size;
  const std::size_t hop = sizes->hop_size;

  if (spec.kind == PipelineKind::Analysis || spec.kind == PipelineKind::Enrollment) {
    p->frames_ = frames.value_or(spec.frames);
    if (p->frames_ == 0) return nullptr;  // an empty ring could hold nothing
  }
  if (spec.kind == PipelineKind::Analysis) {
    // The ring holds whole spectra in the model's own bin count, which does not depend on the
    // caller's rate. It is therefore allocated once here, and initialisation merely clears it, so
    // a reader taken earlier stays paired with it.
    const auto capacity = common::checked_mul(*bins, p->frames_);
    if (!capacity || *capacity > (std::size_t{1} << 34)) return nullptr;
    auto [ring, reader] = dsp::Ring<std::complex<float>>::create(*capacity);
    p->analysis_ring_.emplace(std::move(ring));
    p->analysis_reader_.emplace(std::move(reader));
    p->noise_floor_.emplace();
  }
  if (spec.kind == PipelineKind::Enrollment) {
    if (!common::checked_mul(hop, p->frames_)) return nullptr;
    // One sample is enough for now: the real capacity depends on the hop at the caller's rate, and
    // initialize() replaces both ring and reader.
    auto [ring, reader] = dsp::Ring<float>::create(1);
    p->enrollment_ring_.emplace(std::move(ring));
    p->enrollment_reader_.emplace(std::move(reader));
  }

  if (spec.kind == PipelineKind::Vad) {
    const VadSettings vad = spec.vad.value_or(VadSettings{});
    p->vad_detector_ = Vad(vad.sensitivity, vad.hold, vad.min_speech, rate, hop);
    p->vad_state_ = std::make_shared<VadDetectorState>();
    p->vad_state_->probability.store(0.0f, std::memory_order_relaxed);
    p->vad_state_->max_hold.store(calculate_speech_hold_duration(kMaxVadWindow, rate, hop),
                                  std::memory_order_relaxed);
    p->vad_state_->speech_hold.store(vad.hold, std::memory_order_relaxed);
    p->vad_state_->min_speech.store(vad.min_speech, std::memory_order_relaxed);
    p->vad_state_->sensitivity.store(vad.sensitivity, std::memory_order_relaxed);
  }

  if (spec.outputs_audio()) {
    VadSettings vad{kDefaultEnergySensitivity, 0.0f, kDefaultEnergyHold};
    if (spec.kind != PipelineKind::DefaultEnhancement && spec.vad) vad = *spec.vad;
    // The sensitivity is a negative exponent: 6 gives an energy threshold of 1e-6.
    p->energy_detector_ = Vad(power_of_ten(-vad.sensitivity), vad.hold, vad.min_speech, rate, hop);
    p->energy_state_ = std::make_shared<EnergyVadState>();
    p->energy_state_->sensitivity.store(vad.sensitivity, std::memory_order_relaxed);
    p->energy_state_->speech_hold.store(vad.hold, std::memory_order_relaxed);
    p->energy_state_->min_speech.store(vad.min_speech, std::memory_order_relaxed);
    p->energy_state_->max_hold.store(calculate_speech_hold_duration(kMaxVadWindow, rate, hop),
                                     std::memory_order_relaxed);
    p->gate_.set_rate(48000);
  }

  float routing_threshold = SmartMixerRouting::kDefaultThreshold;
  std::uint32_t routing_limit = SmartMixerRouting::kDefaultHopLimit;
  const bool mixer_kind = spec.kind == PipelineKind::Enhancement || spec.kind == PipelineKind::TseEnhancement;
  // Dropping the mixer record from the stored spec is what keeps initialize() from building a
  // smooth mixer for the other kinds.
  if (!mixer_kind) p->spec_.dynamic_oa.reset();
  if (mixer_kind && spec.dynamic_oa) {
    routing_threshold = spec.dynamic_oa->routing_threshold;
    // Converts seconds to hops: 0.1 s at 16 kHz with hops of 160 samples gives 10. The limit is
    // set once, at the native rate; initialisation recomputes only the ramp length.
    routing_limit = common::round_to_count<std::uint32_t>(spec.dynamic_oa->routing_speech_duration *
                                                          static_cast<float>(rate) / static_cast<float>(hop));
  }
  // Presence alone counts: any valid UTF-8 value, also "0" or empty, switches.
  p->routing_.configure(!env_utf8(kDisableRoutingEnv).has_value(), routing_threshold, routing_limit);
  p->routing_.prepare(rate);
  p->skip_postprocessing_ = env_utf8(kSkipPostprocessingEnv).has_value();

  // Sized for the model's bins and reused at every caller rate, so initialize() leaves it alone.
  p->spectrum_.assign(*bins, std::complex<float>{});
  return p;
}

// All sizes are computed and checked before a member changes, so a false from those checks leaves
// the pipeline as it was. Calling it again at another rate is allowed and resizes the buffers.
bool ModelPipeline::initialize(std::uint32_t rate, std::size_t adapter_latency) {
  const auto sizes = stft_sizes_at(spec_.stft, rate);
  if (!sizes) return false;
  const std::size_t t = sizes->fft_size;
  const std::size_t h = sizes->hop_size;
  const auto lookahead = common::checked_mul(spec_.lookahead, h);
  if (!lookahead) return false;
  const auto delay = common::checked_add(t - h, *lookahead);
  if (!delay) return false;
  std::optional<std::size_t> enrollment_capacity;
  if (enrollment_ring_) {
    enrollment_capacity = common::checked_mul(h, frames_);
    if (!enrollment_capacity || *enrollment_capacity > (std::size_t{1} << 34)) return false;
  }
  // Room for three hops, the adapter latency and the delay itself: hops of 480, a latency of 480
  // and a delay of 480 need 2400 samples.
  std::optional<std::size_t> capacity = common::checked_mul<std::size_t>(h, 3);
  if (capacity) capacity = common::checked_add(*capacity, adapter_latency);
  if (capacity) capacity = common::checked_add(*capacity, *delay);
  if (!capacity || *capacity > (std::size_t{1} << 40)) return false;

  try {
    stft_ = std::make_unique<dsp::VirtualRateStft>(shape_of(spec_.stft), rate, spec_.stft.sample_rate);
    // Kinds without audio output have nothing to align, so their delay is zero.
    dry_delay_.prepare(*capacity, spec_.outputs_audio() ? *delay : 0);
    wet_.assign(h, 0.0f);
    energy_buffer_.assign(h, 0.0f);
    half_.assign(h, 0.0f);
    if (noise_floor_) noise_floor_->prepare(rate, h);
    if (enrollment_ring_) {
      auto [ring, reader] = dsp::Ring<float>::create(*enrollment_capacity);
      enrollment_ring_.emplace(std::move(ring));
      enrollment_reader_.emplace(std::move(reader));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The size fields change only after every allocation has succeeded; sync_detectors() later
  // converts seconds to hops with them.
  fft_size_ = t;
  hop_size_ = h;
  rate_ = rate;
  dry_delay_samples_ = *delay;
  routing_.prepare(rate);

  if (energy_state_) {
    gate_.set_rate(rate);
    energy_detector_.rescale(rate, h);
    // A decision made at the old rate must not stay visible to holders of the shared state.
    energy_state_->decision.store(false, std::memory_order_relaxed);
    energy_state_->max_hold.store(calculate_speech_hold_duration(kMaxVadWindow, rate, h),
                                  std::memory_order_relaxed);
  }
  if (vad_state_) {
    vad_detector_.rescale(rate, h);
    vad_state_->decision.store(false, std::memory_order_relaxed);
    vad_state_->probability.store(0.0f, std::memory_order_relaxed);
    vad_state_->max_hold.store(calculate_speech_hold_duration(kMaxVadWindow, rate, h),
                               std::memory_order_relaxed);
  }
  if (spec_.dynamic_oa) {
    // Starts from the model's record each time, so an override that was removed from the
    // environment since the last initialisation no longer applies.
    SmoothMixerConfig config = spec_.dynamic_oa->mixer;
    // An override that does not parse, or whose value the mixer cannot use, keeps the model's.
    if (const auto v = env_f32(kLowClipEnv); v && usable_low_clip(*v)) config.low_clip = *v;
    if (const auto v = env_f32(kThresholdMaxEnv); v && usable_threshold_max(*v)) config.threshold_max = *v;
    if (const auto v = env_f32(kMaxDryWetEnv); v && usable_max_dry_wet(*v)) config.max_dry_wet = *v;
    if (const auto v = env_f32(kSmoothingTimeEnv); v && usable_smoothing_time(*v)) config.smoothing_time = *v;
    smooth_mixer_.emplace(config, rate, h);
  }
  if (analysis_ring_) analysis_ring_->clear();
  return true;
}

// Clears signal history but keeps sizes and user-set detector parameters. The dry delay is not
// touched; refill_dry_delay() does that separately. The routing returns to its starting gain, so
// enabled routing has to see enough speech again before it opens.
void ModelPipeline::reset_dsp() noexcept {
  stft_->reset();
  if (energy_state_) {
    gate_.clear();
    energy_detector_.clear();
    energy_state_->decision.store(false, std::memory_order_relaxed);
  }
  if (vad_state_) {
    vad_detector_.clear();
    vad_state_->decision.store(false, std::memory_order_relaxed);
    vad_state_->probability.store(0.0f, std::memory_order_relaxed);
  }
  if (smooth_mixer_) smooth_mixer_->clear();
  routing_.clear();
  if (analysis_ring_) analysis_ring_->clear();
  if (enrollment_ring_) enrollment_ring_->clear();
  if (noise_floor_) noise_floor_->reset();
}

void ModelPipeline::analysis_hop(std::span<const float> hop) noexcept {
  // Enrollment wants the raw samples, so it leaves before noise and STFT.
  if (enrollment_ring_) {
    enrollment_ring_->push(hop);
    enrollment_ring_->publish();
    return;
  }
  std::span<const float> input = hop;
  // The noise buffer is empty until initialize() has run; a hop that does not fit is transformed
  // without added noise.
  if (noise_floor_ && noise_floor_->buffer.size() >= hop.size()) {
    noise_floor_->apply(hop);
    input = std::span<const float>(noise_floor_->buffer.data(), hop.size());
  }
  stft_->forward(input, spectrum_);
  if (analysis_ring_) {
    analysis_ring_->push(spectrum_);
    analysis_ring_->publish();
  }
}

void ModelPipeline::refill_dry_delay() noexcept { dry_delay_.refill(); }

// Each value is loaded on its own with relaxed ordering, so a group of changes may arrive partly
// in one call and the rest in the next. Seconds are converted with the current rate and hop, which
// makes the result depend on the last successful initialisation.
void ModelPipeline::sync_detectors() noexcept {
  const auto sync = [this](Vad& detector, float hold, float min_speech, float threshold) {
    detector.set_window_length(hold_window_length(hold, rate_, hop_size_));
    detector.set_min_speech_frames(seconds_to_frames(min_speech, rate_, hop_size_));
    // New hold and minimum durations apply to the running history; only a changed threshold
    // discards it, as the earlier decisions were made against another limit.
    if (threshold_changed(detector.threshold(), threshold)) {
      detector.set_threshold(threshold);
      detector.clear();
    }
  };
  if (vad_state_) {
    sync(vad_detector_, vad_state_->speech_hold.load(std::memory_order_relaxed),
         vad_state_->min_speech.load(std::memory_order_relaxed),
         vad_state_->sensitivity.load(std::memory_order_relaxed));
  }
  if (energy_state_) {
    // Takes the exponent unrounded, so a sensitivity of 5.5 gives a threshold of about 3.16e-6.
    sync(energy_detector_, energy_state_->speech_hold.load(std::memory_order_relaxed),
         energy_state_->min_speech.load(std::memory_order_relaxed),
         std::pow(10.0f, -energy_state_->sensitivity.load(std::memory_order_relaxed)));
  }
}

void ModelPipeline::enhance(model_runner::EnhancementModelInterface& runner, std::span<float> x,
                            const EnhanceParameters& params, PipelineStatistics& stats) noexcept {
  const std::size_t h = x.size();
  // Every work buffer has exactly one hop, so any other length stops here before something is read
  // or written out of range.
  if (h != wet_.size()) common::stop("signal and input_mixture must have the same length");
  stats.model_samples += h;
  if (params.statistics_enabled) stats.input_clipping_samples += count_clipping(x);

  // The wet copy must be taken first, because the delay works in place and replaces x with older
  // samples.
  std::copy(x.begin(), x.end(), wet_.begin());
  dry_delay_.process(x);
  stft_->forward(wet_, spectrum_);
  // The model edits the spectrum in place. It and the STFT run under bypass too, so their history
  // is current when bypass ends.
  const std::optional<float> probability = runner.process(spectrum_);
  stft_->inverse(spectrum_, wet_);

  // Has to come before mixing, since the smooth mixer scales wet_ by its gain and would make the
  // detector judge its own output.
  if (energy_state_) energy_vad(stats, h);

  if (params.statistics_enabled) {
    const float s = energy(wet_);
    const float d = energy(x);
    // Only hops whose mean enhanced power reaches the threshold count, so pauses do not weigh on
    // the ratio.
    if (s / static_cast<float>(h) >= params.snr_speech_threshold) {
      stats.signal_power += static_cast<double>(s);
      // What the model removed is taken as noise: a dry energy of 5 and a wet energy of 3 add 2.
      // When the wet signal is the louder one the difference is clamped to 0.
      stats.noise_power += static_cast<double>(std::fmax(d - s, 0.0f));
    }
  }

  // Under bypass x already holds the delayed dry hop, bit for bit: nothing is mixed in, and the
  // smooth mixer and the routing keep their state until bypass ends.
  if (!params.bypass) {
    // Without a speech probability the smooth mixer cannot run: the simple mix stands in.
    if (smooth_mixer_ && !skip_postprocessing_ && probability.has_value()) {
      smooth_mixer_->mix(routing_, *probability, params.level, params.effective_level, x, wet_, half_);
    } else {
      // This path neither advances the routing nor counts speech for it.
      simple_mix(x, wet_, params.effective_level);
    }
  }
  if (params.statistics_enabled) stats.output_clipping_samples += count_clipping(x);
}

void ModelPipeline::energy_vad(PipelineStatistics& stats, std::size_t hop) noexcept {
  // The exchange reads and lowers the flag in one step, so a request is served once, and before
  // this hop is judged.
  if (energy_state_->reset_request.exchange(false, std::memory_order_relaxed)) {
    energy_detector_.clear();
    gate_.clear();
  }
  // The gate works in place, and the ungated wet signal is still needed for statistics and mixing.
  std::copy(wet_.begin(), wet_.end(), energy_buffer_.begin());
  gate_.process(energy_buffer_);
  // The whole hop's energy is compared: at a threshold of 1e-6, a hop of 480 samples needs an RMS
  // above roughly 4.6e-5. Equality does not count as speech.
  const bool speech = energy(energy_buffer_) > energy_detector_.threshold();
  const bool decision = energy_detector_.step(speech);
  if (decision) stats.speech_samples += hop;
  energy_state_->decision.store(decision, std::memory_order_relaxed);
}

// Valid only for a pipeline of the Vad kind, since the shared state it writes exists for no other.
// It reads the hop without delaying or altering it.
void ModelPipeline::vad_hop(model_runner::VadModelInterface& runner, std::span<const float> hop,
                            bool statistics_enabled, PipelineStatistics& stats) noexcept {
  stats.model_samples += hop.size();
  if (statistics_enabled) stats.input_clipping_samples += count_clipping(hop);
  stft_->forward(hop, spectrum_);
  const float probability = runner.process(spectrum_);
  // The raw comparison is strict, and a NaN probability counts as no speech; the detector then
  // applies hold and minimum duration to give the published decision.
  const bool decision = vad_detector_.step(probability > vad_detector_.threshold());
  if (decision) stats.speech_samples += hop.size();
  // Two independent relaxed stores: a concurrent reader may briefly see this hop's decision beside
  // the previous hop's probability.
  vad_state_->decision.store(decision, std::memory_order_relaxed);
  vad_state_->probability.store(probability, std::memory_order_relaxed);
}

}  // namespace processor
