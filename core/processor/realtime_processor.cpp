#include "processor/realtime_processor.h"

#include <chrono>
#include <type_traits>
#include <variant>

#include "processor/block_plan.h"
#include "telemetry/updater.h"

namespace processor {

namespace {

std::uint64_t to_ms(std::uint64_t samples, std::uint32_t rate) noexcept {
  if (rate == 0) return 0;
  return samples / rate * 1000u + samples % rate * 1000u / rate;
}

std::uint64_t rescale(std::uint64_t count, std::uint32_t next, std::uint32_t previous) noexcept {
  if (previous == 0) return count;
  // count * next / previous without overflowing the product.
  return count / previous * next + count % previous * next / previous;
}

}  // namespace

std::unique_ptr<RealtimeProcessor> RealtimeProcessor::create(
    const PipelineSpec& spec, model_runner::RuntimeModel runtime,
    std::optional<telemetry::TelemetrySession> session) {
  using model_runner::RuntimeKind;
  const RuntimeKind kind = runtime.kind();
  const bool enhancement = kind == RuntimeKind::Enhancement || kind == RuntimeKind::TseEnhancement;
  if (enhancement ? runtime.enhancement() == nullptr : kind != RuntimeKind::Vad || runtime.vad() == nullptr) {
    return nullptr;
  }
  Pipeline pipeline;
  if (enhancement) {
    auto built = EnhancementPipeline::create(spec);
    if (!built) return nullptr;
    pipeline = std::move(built);
  } else {
    auto built = VadPipeline::create(spec);
    if (!built) return nullptr;
    pipeline = std::move(built);
  }
  return std::unique_ptr<RealtimeProcessor>(
      new RealtimeProcessor(std::move(pipeline), std::move(runtime), std::move(session)));
}

RealtimeProcessor::RealtimeProcessor(Pipeline pipeline, model_runner::RuntimeModel runtime,
                                     std::optional<telemetry::TelemetrySession> session)
    : session_(std::move(session)),
      context_(std::make_shared<ProcessorContext>()),
      runtime_(std::move(runtime)),
      enhancement_(runtime_.enhancement()),
      tse_(runtime_.tse_enhancement()),
      vad_(enhancement_ == nullptr ? runtime_.vad() : nullptr),
      pipeline_(std::move(pipeline)) {
  if (const auto* p = std::get_if<std::unique_ptr<EnhancementPipeline>>(&pipeline_)) {
    energy_state_ = (*p)->energy_vad_state();
  } else {
    vad_state_ = std::get<std::unique_ptr<VadPipeline>>(pipeline_)->vad_state();
  }
  const PipelineSpec& spec =
      std::visit([](const auto& p) -> const PipelineSpec& { return p->spec(); }, pipeline_);
  const SpectralFrontEnd& front_end =
      std::visit([](const auto& p) -> const SpectralFrontEnd& { return p->front_end(); }, pipeline_);
  const bool enhancement =
      spec.kind == PipelineKind::Enhancement || spec.kind == PipelineKind::TseEnhancement;
  gain_factor_ = enhancement ? spec.gain_factor : 1.0f;
  const float level = enhancement ? spec.default_level : 1.0f;
  block_size_ = front_end.hop_size();
  delay_ = front_end.dry_delay();
  sample_rate_ = spec.stft.sample_rate;
  context_->audio_delay.store(delay_, std::memory_order_relaxed);
  context_->enhancement_level.store(level, std::memory_order_relaxed);
}

RealtimeProcessor::~RealtimeProcessor() = default;

void RealtimeProcessor::reset_runner() noexcept {
  if (enhancement_ != nullptr) {
    enhancement_->reset();
  } else {
    vad_->reset();
  }
}

std::optional<ProcessorError> RealtimeProcessor::initialize(std::uint32_t rate, std::size_t block_size,
                                                            bool variable_block_size) {
  initialized_ = false;
  if (rate < kMinSampleRate || rate > kMaxSampleRate) return ProcessorError::AudioConfigUnsupported;
  const std::uint32_t previous_rate = sample_rate_;
  block_size_ = block_size;
  sample_rate_ = rate;

  // Every size is checked before anything is allocated: the model's STFT must run at this rate,
  // and the rings of block + latency must be sizable.
  const PipelineSpec& spec =
      std::visit([](const auto& p) -> const PipelineSpec& { return p->spec(); }, pipeline_);
  const auto plan = plan_block(spec, rate, block_size, variable_block_size);
  if (!plan) return ProcessorError::AudioConfigUnsupported;
  const bool prepared = allocate_or_refuse([&] {
    if (adapter_.prepare(block_size, plan->stft.hop_size, variable_block_size, dsp::AdapterOutput::kBlocks))
      return false;
    return std::visit([&](const auto& p) { return p->initialize(rate, plan->latency); }, pipeline_);
  });
  if (!prepared) return ProcessorError::AudioConfigUnsupported;

  delay_ = plan->delay;
  context_->audio_delay.store(delay_, std::memory_order_relaxed);
  reset_runner();
  dirty_ = false;
  if (rate != previous_rate) {
    model_samples_ = rescale(model_samples_, rate, previous_rate);
    speech_samples_ = rescale(speech_samples_, rate, previous_rate);
  }
  initialized_ = true;
  return std::nullopt;
}

void RealtimeProcessor::hop(std::span<float> samples, bool inference, const EnhanceParameters& params,
                            PipelineStatistics& stats) noexcept {
  // The kind was decided at creation, with the runner of its pipeline: the hop's one decision.
  std::visit(
      [&](const auto& pipeline) {
        if constexpr (std::is_same_v<decltype(pipeline), const std::unique_ptr<EnhancementPipeline>&>) {
          if (inference) {
            dirty_ = true;
            pipeline->enhance(*enhancement_, samples, params, stats);
          } else {
            pipeline->delay_only(samples);
          }
        } else if (inference) {
          dirty_ = true;
          pipeline->hop(*vad_, samples, params.statistics_enabled, stats);
        }
      },
      pipeline_);
}

std::optional<ProcessorError> RealtimeProcessor::process(std::span<float> audio) noexcept {
  return run(audio, audio.data());
}

std::optional<ProcessorError> RealtimeProcessor::detect(std::span<const float> audio) noexcept {
  if (!initialized_) return ProcessorError::NotInitialized;
  if (audio.size() > block_size_) return ProcessorError::AudioConfigMismatch;
  return run(audio, nullptr);
}

std::optional<ProcessorError> RealtimeProcessor::run(std::span<const float> audio, float* output) noexcept {
  if (!initialized_) return ProcessorError::NotInitialized;
  // A target-speaker runner without a stored voiceprint refuses every block.
  if (tse_ != nullptr && !tse_->voiceprint().has_value()) return ProcessorError::VoiceprintMissing;

  telemetry::TelemetryUpdater updater;
  if (session_) {
    updater = telemetry::TelemetryUpdater::begin(*session_);
  } else {
    updater.internal.emplace();
    updater.snr_speech_threshold = telemetry::OpenTelemetryConfig{}.snr_speech_threshold;
  }
  const bool allowed = updater.allowed;
  const bool statistics = updater.otel.has_value();

  const float level = context_->enhancement_level.load(std::memory_order_relaxed);
  const bool bypass = context_->bypass.load(std::memory_order_relaxed);
  const float effective = bypass ? 0.0f : level * gain_factor_;

  std::visit([](const auto& p) { p->sync_detectors(); }, pipeline_);

  const bool vad_driven =
      vad_state_ != nullptr || (energy_state_ && energy_state_->active.load(std::memory_order_relaxed));
  const bool inference = allowed && (vad_driven || (vad_ == nullptr && effective > 0.0f));

  if (context_->reset_request.load(std::memory_order_relaxed)) {
    adapter_.reset();
    std::visit([](const auto& p) { p->refill_dry_delay(); }, pipeline_);
    reset_runner();
    std::visit([](const auto& p) { p->reset_dsp(); }, pipeline_);
    context_->reset_request.store(false, std::memory_order_relaxed);
    dirty_ = false;
  } else if (!inference && dirty_) {
    reset_runner();
    std::visit([](const auto& p) { p->reset_dsp(); }, pipeline_);
    dirty_ = false;
  }

  const EnhanceParameters params{statistics, updater.snr_speech_threshold, level, effective, bypass};
  PipelineStatistics stats;
  stats.statistics_enabled = statistics;

  const auto run_hop = [&](std::span<float> samples) { hop(samples, inference, params, stats); };
  const std::size_t n = audio.size();
  const bool adapted = output != nullptr ? adapter_.process(audio, std::span<float>(output, n), run_hop)
                                         : adapter_.consume(audio, run_hop);
  if (!adapted) {
    if (output != nullptr) std::fill_n(output, n, 0.0f);
    return ProcessorError::AudioConfigMismatch;
  }

  model_samples_ += stats.model_samples;
  speech_samples_ += stats.speech_samples;

  updater.internal = telemetry::InternalStats{to_ms(model_samples_, sample_rate_), vad_driven};
  if (updater.otel) {
    telemetry::StatisticsSnapshot& otel = *updater.otel;
    otel.sample_rate = sample_rate_;
    otel.frame_size = block_size_;
    otel.output_delay = delay_;
    otel.enhancement_level = level;
    otel.bypass = bypass;
    otel.process_calls = 1;
    otel.speech_duration_ms = to_ms(speech_samples_, sample_rate_);
    otel.input_clipping_samples = stats.input_clipping_samples;
    otel.output_clipping_samples = stats.output_clipping_samples;
    otel.signal_power = stats.signal_power;
    otel.noise_power = stats.noise_power;
  }
  if (session_) std::move(updater).finish(*session_);
  if (!allowed) return ProcessorError::ProcessingNotAllowed;
  return std::nullopt;
}

}  // namespace processor
