/*
 * Drives one model block by block: create pairs the runner with its pipeline, adopt takes over the
 * model's defaults, initialize sizes everything for the caller's rate and block, and process or
 * detect send audio through run. There the adapter turns blocks into hops, and for each hop the
 * pipeline infers, only delays the audio, or, for a VAD that may not run, does nothing. Level,
 * bypass, reset requests and the reported delay are shared with context handles through the
 * atomics of ProcessorContext. initialize must have succeeded before process or detect does any
 * work.
 */
#include "processor/realtime_processor.h"

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "model_runner/match.h"
#include "processor/block_plan.h"
#include "telemetry/updater.h"

namespace processor {

namespace {

std::uint64_t to_ms(std::uint64_t samples, std::uint32_t rate) noexcept {
  if (rate == 0) return 0;
  // Splitting off whole seconds keeps the product small: the remainder is below 2^32, so times
  // 1000 it fits 64 bits. 72000 samples at 48 kHz give 1000 + 500 = 1500 ms.
  return samples / rate * 1000u + samples % rate * 1000u / rate;
}

// Keeps a duration when the rate changes: 72000 samples going from 48 kHz to 16 kHz become 16000 +
// 8000 = 24000, still 1.5 s. A previous rate of 0 gives no ratio, so count is returned unchanged.
std::uint64_t rescale(std::uint64_t count, std::uint32_t next, std::uint32_t previous) noexcept {
  if (previous == 0) return count;
  // count * next / previous without overflowing the product.
  return count / previous * next + count % previous * next / previous;
}

const char* pipeline_name(EngineRole role) noexcept {
  switch (role) {
    case EngineRole::Processor:
      return "an enhancement pipeline";
    case EngineRole::Vad:
      return "a VAD pipeline";
    case EngineRole::AnalyzerPair:
      return "a collection pipeline";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // about a role that was added without a name.
  return "a pipeline";
}

}  // namespace

common::Result<std::unique_ptr<RealtimeProcessor>, CreationError> RealtimeProcessor::create(
    const Admission& admission, model_runner::RuntimeModel runtime,
    std::optional<telemetry::TelemetrySession> session) {
  using Created = common::Result<std::unique_ptr<RealtimeProcessor>, CreationError>;
  using namespace model_runner;
  // The runner's kind was decided when it was built: it picks the pipeline, the one decision here.
  return match_held(
      std::move(runtime).runner(),
      [&](std::unique_ptr<EnhancementModelInterface> runner) -> Created {
        // session goes down by reference and is moved only into an engine that gets built; a
        // single branch runs, so it is consumed at most once.
        return chained(admission, std::move(runner), session);
      },
      [&](std::unique_ptr<TseEnhancementModelInterface> runner) -> Created {
        return chained(admission, std::move(runner), session);
      },
      [&](std::unique_ptr<VadModelInterface> runner) -> Created {
        return chained(admission, std::move(runner), session);
      },
      [](std::unique_ptr<AnalysisModelInterface>) -> Created {
        return refused_model("no processor or VAD drives an analysis model");
      },
      [](std::unique_ptr<EnrollmentModelInterface>) -> Created {
        return refused_model("no processor or VAD drives an enrollment model");
      });
}

template <typename Runner>
common::Result<std::unique_ptr<RealtimeProcessor>, CreationError> RealtimeProcessor::chained(
    const Admission& admission, std::unique_ptr<Runner> runner,
    std::optional<telemetry::TelemetrySession>& session) {
  if (!runner) return refused_model("the runtime model holds no runner");
  using Pipeline = typename Chain<Runner>::Pipeline;
  // A runner of one model with the admission of another (only stand-in runners can differ).
  if (admission.role() != Pipeline::kRole)
    return refused_model(std::string(pipeline_name(Pipeline::kRole)) + " does not take metadata kind " +
                         zelmodel::to_string(admission.spec().kind));
  auto pipeline = Pipeline::create(admission);
  if (!pipeline) return std::move(pipeline).error();
  // The reference is taken before the pointer moves into the chain; the pipeline it points to
  // stays where it is, so adopt can still use it.
  const Pipeline& built = **pipeline;
  std::unique_ptr<RealtimeProcessor> engine(
      new RealtimeProcessor(Chain<Runner>{std::move(runner), std::move(*pipeline)}, std::move(session)));
  engine->adopt(built);
  return engine;
}

RealtimeProcessor::RealtimeProcessor(Chains chain, std::optional<telemetry::TelemetrySession> session)
    : session_(std::move(session)),
      context_(std::make_shared<ProcessorContext>()),
      chain_(std::move(chain)) {}

// Publishes what holds before initialize: the model's own hop, rate and delay. initialize replaces
// those three but leaves enhancement_level alone, so a level set through the context survives a
// new configuration.
void RealtimeProcessor::adopt(const EnhancementPipeline& pipeline) noexcept {
  energy_state_ = pipeline.energy_vad_state();
  gain_factor_ = pipeline.spec().gain_factor;
  block_size_ = pipeline.front_end().hop_size();
  delay_ = pipeline.front_end().dry_delay();
  sample_rate_ = pipeline.spec().stft.sample_rate;
  context_->audio_delay.store(delay_, std::memory_order_relaxed);
  context_->enhancement_level.store(pipeline.spec().default_level, std::memory_order_relaxed);
}

// A VAD has no level to blend, so the gain factor and the level are a neutral 1. energy_state_ is
// not set here, so run must not read it for this chain.
void RealtimeProcessor::adopt(const VadPipeline& pipeline) noexcept {
  vad_state_ = pipeline.vad_state();
  gain_factor_ = 1.0f;
  block_size_ = pipeline.front_end().hop_size();
  delay_ = pipeline.front_end().dry_delay();
  sample_rate_ = pipeline.spec().stft.sample_rate;
  context_->audio_delay.store(delay_, std::memory_order_relaxed);
  context_->enhancement_level.store(1.0f, std::memory_order_relaxed);
}

RealtimeProcessor::~RealtimeProcessor() = default;

common::Result<void, ProcessorError> RealtimeProcessor::initialize(std::uint32_t rate, std::size_t block_size,
                                                                   bool variable_block_size) {
  // Cleared first, so that an early return leaves process and detect answering NotInitialized
  // until a later call succeeds.
  initialized_ = false;
  if (rate < kMinSampleRate || rate > kMaxSampleRate) return ProcessorError::AudioConfigUnsupported;
  return model_runner::match(
      chain_,
      [&](EnhancementChain& chain) { return initialize(chain, rate, block_size, variable_block_size); },
      [&](TseEnhancementChain& chain) { return initialize(chain, rate, block_size, variable_block_size); },
      [&](VadChain& chain) { return initialize(chain, rate, block_size, variable_block_size); });
}

template <typename Runner>
common::Result<void, ProcessorError> RealtimeProcessor::initialize(Chain<Runner>& chain, std::uint32_t rate,
                                                                   std::size_t block_size,
                                                                   bool variable_block_size) {
  const std::uint32_t previous_rate = sample_rate_;
  block_size_ = block_size;
  sample_rate_ = rate;

  // Every size is checked before anything is allocated: the model's STFT must run at this rate,
  // and the rings of block + latency must be sizable.
  const auto plan = plan_block(chain.pipeline->spec(), rate, block_size, variable_block_size);
  if (!plan) return ProcessorError::AudioConfigUnsupported;
  const auto prepared = allocate_or_refuse([&]() -> common::Result<void, ProcessorError> {
    // The adapter gets the hop at the caller's rate and the pipeline the latency of the same plan,
    // so the two agree on one geometry.
    if (!adapter_.prepare(block_size, plan->stft.hop_size, variable_block_size, dsp::AdapterOutput::Blocks))
      return ProcessorError::AudioConfigUnsupported;
    return chain.pipeline->initialize(rate, plan->latency);
  });
  if (!prepared) return prepared;

  // Published only once everything is prepared, so handles do not read the delay of a refused
  // configuration.
  delay_ = plan->delay;
  context_->audio_delay.store(delay_, std::memory_order_relaxed);
  // The runner may hold history from an earlier configuration; with it gone, dirty_ can start
  // false.
  chain.runner->reset();
  dirty_ = false;
  if (rate != previous_rate) {
    model_samples_ = rescale(model_samples_, rate, previous_rate);
    speech_samples_ = rescale(speech_samples_, rate, previous_rate);
  }
  initialized_ = true;
  return {};
}

common::Result<void, ProcessorError> RealtimeProcessor::process(std::span<float> audio) noexcept {
  // Works in place: input and output are the same memory.
  return run(audio, audio.data());
}

common::Result<void, ProcessorError> RealtimeProcessor::detect(std::span<const float> audio) noexcept {
  // Tested before the size, because block_size_ is the model's own hop until initialize has run.
  if (!initialized_) return ProcessorError::NotInitialized;
  if (audio.size() > block_size_) return ProcessorError::AudioConfigMismatch;
  return run(audio, nullptr);
}

// process and detect meet here; a null output means that no audio is to be written. NotInitialized
// and VoiceprintMissing return before the adapter sees a sample, so the caller's buffer keeps its
// input.
common::Result<void, ProcessorError> RealtimeProcessor::run(std::span<const float> audio,
                                                            float* output) noexcept {
  if (!initialized_) return ProcessorError::NotInitialized;
  // The chain's kind was decided at creation: the call's one decision, for all its hops.
  return model_runner::match(
      chain_, [&](EnhancementChain& chain) { return run(chain, audio, output); },
      [&](TseEnhancementChain& chain) -> common::Result<void, ProcessorError> {
        // A target-speaker runner without a stored voiceprint refuses every block.
        if (!chain.runner->voiceprint().has_value()) return ProcessorError::VoiceprintMissing;
        return run(chain, audio, output);
      },
      [&](VadChain& chain) { return run(chain, audio, output); });
}

template <typename Runner>
common::Result<void, ProcessorError> RealtimeProcessor::run(Chain<Runner>& chain,
                                                            std::span<const float> audio,
                                                            float* output) noexcept {
  // The chain's pipeline: a VAD pipeline detects; an enhancement pipeline enhances, or delays.
  constexpr bool kVad = std::is_same_v<typename Chain<Runner>::Pipeline, VadPipeline>;
  telemetry::TelemetryUpdater updater;
  if (session_) {
    updater = telemetry::TelemetryUpdater::begin(*session_);
  } else {
    updater.internal.emplace();
    updater.snr_speech_threshold = telemetry::OpenTelemetryConfig{}.snr_speech_threshold;
  }
  // Both answers are taken once per call, so all hops of a block share one permission and one
  // statistics setting.
  const bool allowed = updater.allowed;
  const bool statistics = updater.otel.has_value();

  // Loaded once per call, so a handle that changes the level or bypass meanwhile affects the next
  // block, not the later hops of this one.
  const float level = context_->enhancement_level.load(std::memory_order_relaxed);
  const bool bypass = context_->bypass.load(std::memory_order_relaxed);
  const float effective = bypass ? 0.0f : level * gain_factor_;

  chain.pipeline->sync_detectors();

  // A VAD model always runs; an enhancement model for the level, or for an attached energy VAD.
  bool vad_driven = true;
  // Only the enhancement chain has an energy VAD state to read; for a VAD chain vad_driven stays
  // true.
  if constexpr (!kVad) vad_driven = energy_state_->active.load(std::memory_order_relaxed);
  // Bypass or level 0 makes the effective level 0, yet an enhancement network still runs while the
  // energy VAD is active. A block that is not allowed skips inference in either case.
  const bool inference = allowed && (vad_driven || (!kVad && effective > 0.0f));

  if (context_->reset_request.load(std::memory_order_relaxed)) {
    adapter_.reset();
    chain.pipeline->refill_dry_delay();
    chain.runner->reset();
    chain.pipeline->reset_dsp();
    context_->reset_request.store(false, std::memory_order_relaxed);
    dirty_ = false;
  } else if (!inference && dirty_) {
    // Inference has stopped since the last hop it ran on: runner and DSP history are dropped once,
    // so that a restart does not continue from old audio. The adapter and the dry delay are kept,
    // because an enhancement chain still passes its hops through delay_only.
    chain.runner->reset();
    chain.pipeline->reset_dsp();
    dirty_ = false;
  }

  const EnhanceParameters params{statistics, updater.snr_speech_threshold, level, effective, bypass};
  PipelineStatistics stats;
  stats.statistics_enabled = statistics;

  const auto run_hop = [&](std::span<float> samples) {
    if constexpr (kVad) {
      if (inference) {
        dirty_ = true;
        chain.pipeline->hop(*chain.runner, samples, params.statistics_enabled, stats);
      }
    } else if (inference) {
      dirty_ = true;
      chain.pipeline->enhance(*chain.runner, samples, params, stats);
    } else {
      // The hop leaves delayed exactly like processed audio.
      chain.pipeline->delay_only(samples);
    }
  };
  const std::size_t n = audio.size();
  const bool adapted = output != nullptr ? adapter_.process(audio, std::span<float>(output, n), run_hop)
                                         : adapter_.consume(audio, run_hop);
  if (!adapted) {
    // The adapter refused the block. The buffer may still hold the caller's unprocessed input, so
    // silence is written instead.
    if (output != nullptr) std::fill_n(output, n, 0.0f);
    return ProcessorError::AudioConfigMismatch;
  }

  // Running totals over the processor's life; a reset request does not clear them.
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
    // This call's share, like the clipping counts and powers below, whereas speech_duration_ms
    // comes from the running total.
    otel.process_calls = 1;
    otel.speech_duration_ms = to_ms(speech_samples_, sample_rate_);
    otel.input_clipping_samples = stats.input_clipping_samples;
    otel.output_clipping_samples = stats.output_clipping_samples;
    otel.signal_power = stats.signal_power;
    otel.noise_power = stats.noise_power;
  }
  if (session_) std::move(updater).finish(*session_);
  // Reported last: by now an enhancement chain has put out the block as delayed dry audio, and the
  // session has received its telemetry.
  if (!allowed) return ProcessorError::ProcessingNotAllowed;
  return {};
}

}  // namespace processor
