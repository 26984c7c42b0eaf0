/*
 * Runs each hop through an enhancement network and mixes the result with the delayed input.
 * create() sets up the detector, routing and shared record at the model's native rate;
 * initialize() sizes the buffers and must succeed before enhance() is called. In enhance() a copy
 * of the hop in wet_ takes the path through the spectrum and the runner, while the hop itself goes
 * through the dry delay. Detector settings come in through the shared atomics when
 * sync_detectors() runs, and the decision goes out through the same record after every enhanced
 * hop.
 */
#include "processor/enhancement_pipeline.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "common/checked.h"
#include "common/env.h"
#include "common/stop.h"

namespace processor {

namespace {

// Integer power of ten, as the energy threshold of a rounded sensitivity.
float power_of_ten(float exponent) noexcept {
  const auto n = common::round_to_count<std::int32_t>(exponent);
  float result = 1.0f;
  // Widened before negation, because negating the smallest 32-bit value would overflow.
  const std::int64_t steps = n < 0 ? -static_cast<std::int64_t>(n) : n;
  // For -6 this multiplies six times to 1e6 and the return inverts it. A huge exponent ends after
  // 39 steps, when the float reaches infinity, whose inverse is 0.
  for (std::int64_t i = 0; i < steps && result != 0.0f && std::isfinite(result); ++i) result *= 10.0f;
  return n < 0 ? 1.0f / result : result;
}

float energy(std::span<const float> x) noexcept {
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  return sum;
}

constexpr float kDefaultEnergySensitivity = 6.0f;
constexpr float kDefaultEnergyHold = 0.03f;

}  // namespace

common::Result<std::unique_ptr<EnhancementPipeline>, CreationError> EnhancementPipeline::create(
    const Admission& admission) {
  const PipelineSpec& spec = admission.spec();
  // The dry path waits for the later of the metadata's lookahead and the network's held-back hops.
  auto front_end = SpectralFrontEnd::create(spec.stft, spec.delay_hops());
  if (!front_end) return std::move(front_end).error();

  const std::uint32_t rate = front_end->rate();
  const std::size_t hop = front_end->hop_size();
  std::unique_ptr<EnhancementPipeline> p(new EnhancementPipeline(spec, std::move(*front_end)));
  // delay_hops() is the larger of the two lookaheads, so this cannot go below zero. A metadata
  // lookahead of 3 with a network that holds back 1 waits 2 more hops; a network that holds back 4
  // waits none.
  p->wet_delay_hops_ = spec.delay_hops() - spec.network_lookahead;
  p->probability_delay_.assign(p->wet_delay_hops_, std::nullopt);

  // A model without these settings gets sensitivity 6, a threshold of 1e-6, with a hold of 0.03 s
  // and no minimum speech.
  const VadSettings vad = spec.vad.value_or(VadSettings{kDefaultEnergySensitivity, 0.0f, kDefaultEnergyHold});
  p->energy_detector_ =
      SpeechHoldDebouncer(power_of_ten(-vad.sensitivity), vad.hold, vad.min_speech, rate, hop);
  p->energy_state_ = std::make_shared<EnergyVadState>();
  p->energy_state_->sensitivity.store(vad.sensitivity, std::memory_order_relaxed);
  p->energy_state_->speech_hold.store(vad.hold, std::memory_order_relaxed);
  p->energy_state_->min_speech.store(vad.min_speech, std::memory_order_relaxed);
  // set_energy_vad_parameter() checks a new hold against this limit, so it is computed again
  // whenever the rate or hop size changes.
  p->energy_state_->max_hold.store(calculate_speech_hold_duration(kMaxVadWindow, rate, hop),
                                   std::memory_order_relaxed);
  p->gate_.set_rate(48000);

  float routing_threshold = SmartMixerRouting::kDefaultThreshold;
  std::uint32_t routing_limit = SmartMixerRouting::kDefaultHopLimit;
  if (spec.dynamic_oa) {
    routing_threshold = spec.dynamic_oa->routing_threshold;
    // Seconds become hops: 0.5 s at 48000 Hz with a hop of 480 is 50.
    routing_limit = common::round_to_count<std::uint32_t>(spec.dynamic_oa->routing_speech_duration *
                                                          static_cast<float>(rate) / static_cast<float>(hop));
  }
  // Presence alone counts: any valid UTF-8 value, also "0" or empty, switches.
  p->routing_.configure(!common::env_utf8(kDisableRoutingEnv).has_value(), routing_threshold, routing_limit);
  p->routing_.prepare(rate);
  p->skip_postprocessing_ = common::env_utf8(kSkipPostprocessingEnv).has_value();
  return p;
}

common::Result<void, ProcessorError> EnhancementPipeline::initialize(std::uint32_t rate,
                                                                     std::size_t adapter_latency) {
  if (auto sized = front_end_.initialize(rate, adapter_latency, true); !sized) return sized;
  const std::size_t h = front_end_.hop_size();
  // The front end checked delay_hops() x h; the wet delay is no longer.
  const std::size_t wet_delay = wet_delay_hops_ * h;
  try {
    wet_.assign(h, 0.0f);
    energy_buffer_.assign(h, 0.0f);
    half_.assign(h, 0.0f);
    if (wet_delay_hops_ > 0) wet_delay_.prepare(wet_delay + h, wet_delay);
  } catch (const std::bad_alloc&) {
    return ProcessorError::AudioConfigUnsupported;
  }
  // Empty slots make the first wet_delay_hops_ hops report no probability, so enhance() uses the
  // simple mix for them.
  std::fill(probability_delay_.begin(), probability_delay_.end(), std::nullopt);
  probability_pos_ = 0;
  routing_.prepare(rate);

  gate_.set_rate(rate);
  energy_detector_.rescale(rate, h);
  energy_state_->decision.store(false, std::memory_order_relaxed);
  energy_state_->max_hold.store(calculate_speech_hold_duration(kMaxVadWindow, rate, h),
                                std::memory_order_relaxed);
  if (spec_.dynamic_oa) {
    // Each call starts from the model's own settings, so an override removed since the last call
    // no longer applies.
    SmoothMixerConfig config = spec_.dynamic_oa->mixer;
    // An override that does not parse, or whose value the mixer cannot use, keeps the model's.
    if (const auto v = common::env_f32(kLowClipEnv); v && usable_low_clip(*v)) config.low_clip = *v;
    if (const auto v = common::env_f32(kThresholdMaxEnv); v && usable_threshold_max(*v))
      config.threshold_max = *v;
    if (const auto v = common::env_f32(kMaxDryWetEnv); v && usable_max_dry_wet(*v)) config.max_dry_wet = *v;
    if (const auto v = common::env_f32(kSmoothingTimeEnv); v && usable_smoothing_time(*v))
      config.smoothing_time = *v;
    smooth_mixer_.emplace(config, rate, h);
  }
  return {};
}

void EnhancementPipeline::reset_dsp() noexcept {
  front_end_.reset();
  if (wet_delay_hops_ > 0) {
    wet_delay_.refill();
    std::fill(probability_delay_.begin(), probability_delay_.end(), std::nullopt);
    probability_pos_ = 0;
  }
  gate_.clear();
  energy_detector_.clear();
  energy_state_->decision.store(false, std::memory_order_relaxed);
  if (smooth_mixer_) smooth_mixer_->clear();
  routing_.clear();
}

void EnhancementPipeline::sync_detectors() noexcept {
  const std::uint32_t rate = front_end_.rate();
  const std::size_t hop = front_end_.hop_size();
  energy_detector_.set_window_length(
      hold_window_length(energy_state_->speech_hold.load(std::memory_order_relaxed), rate, hop));
  energy_detector_.set_min_speech_frames(
      seconds_to_frames(energy_state_->min_speech.load(std::memory_order_relaxed), rate, hop));
  // The sensitivity is not rounded here, unlike in power_of_ten(): 5.5 gives about 3.16e-6.
  const float threshold = std::pow(10.0f, -energy_state_->sensitivity.load(std::memory_order_relaxed));
  // Clearing only on a change lets a sync with equal settings leave the detector's running state
  // alone.
  if (threshold_changed(energy_detector_.threshold(), threshold)) {
    energy_detector_.set_threshold(threshold);
    energy_detector_.clear();
  }
}

void EnhancementPipeline::enhance(model_runner::EnhancementModelInterface& runner, std::span<float> x,
                                  const EnhanceParameters& params, PipelineStatistics& stats) noexcept {
  const std::size_t h = x.size();
  // The copy below writes x.size() values into wet_, so a longer hop would run past its end.
  // Before initialize() wet_ is empty and any non-empty hop ends here.
  if (h != wet_.size()) common::stop("signal and input_mixture must have the same length");
  stats.model_samples += h;
  if (params.statistics_enabled) stats.input_clipping_samples += count_clipping(x);

  // Must come before delay(), which overwrites x with the late dry hop; in the other order the
  // network would be fed delayed audio.
  std::copy(x.begin(), x.end(), wet_.begin());
  front_end_.delay(x);
  // process() returns only the probability. The enhanced spectrum stays with the front end, where
  // inverse() turns it back into samples in wet_.
  std::optional<float> probability = runner.process(front_end_.forward(wet_));
  front_end_.inverse(wet_);
  if (wet_delay_hops_ > 0) probability = delay_wet(probability);

  // Runs ahead of the mix and also under bypass, so the decision depends on the enhanced hop alone
  // and keeps up while nothing is mixed.
  energy_vad(stats, h);

  if (params.statistics_enabled) {
    const float s = energy(wet_);
    const float d = energy(x);
    // The threshold applies to the mean per sample, but the sums are what is added up. With 0.0001
    // and a hop of 480, the hop needs an energy of at least 0.048.
    if (s / static_cast<float>(h) >= params.snr_speech_threshold) {
      stats.signal_power += static_cast<double>(s);
      // Noise is taken as the energy that enhancement removed. The floor of 0 keeps a hop that
      // came out louder than its input from lowering the total.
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
      simple_mix(x, wet_, params.effective_level);
    }
  }
  if (params.statistics_enabled) stats.output_clipping_samples += count_clipping(x);
}

std::optional<float> EnhancementPipeline::delay_wet(std::optional<float> probability) noexcept {
  wet_delay_.process(wet_);
  // Read before it is overwritten, the slot holds the value from a full round ago: with two slots,
  // the third hop gets the first hop's probability. Needs at least one slot, so enhance() calls
  // this only for a non-zero delay.
  const std::optional<float> delayed = probability_delay_[probability_pos_];
  probability_delay_[probability_pos_] = probability;
  probability_pos_ = probability_pos_ + 1 == probability_delay_.size() ? 0 : probability_pos_ + 1;
  return delayed;
}

void EnhancementPipeline::energy_vad(PipelineStatistics& stats, std::size_t hop) noexcept {
  // Taking and clearing the request in one step means that one arriving just afterwards stays set
  // for the next hop instead of being lost.
  if (energy_state_->reset_request.exchange(false, std::memory_order_relaxed)) {
    energy_detector_.clear();
    gate_.clear();
  }
  // The gate changes its buffer in place, so it gets a copy and the mixer still receives the
  // ungated hop.
  std::copy(wet_.begin(), wet_.end(), energy_buffer_.begin());
  gate_.process(energy_buffer_);
  // This compares the sum over the hop, not the mean: 1e-6 over 480 samples is a mean of about
  // 2.1e-9.
  const bool speech = energy(energy_buffer_) > energy_detector_.threshold();
  const bool decision = energy_detector_.step(speech);
  if (decision) stats.speech_samples += hop;
  energy_state_->decision.store(decision, std::memory_order_relaxed);
}

}  // namespace processor
