#include "processor/analyzer_pair.h"

#include <cmath>
#include <string>
#include <utility>

#include "common/checked.h"
#include "model_runner/match.h"
#include "processor/block_plan.h"
#include "processor/pipeline_spec.h"
#include "telemetry/updater.h"
#include "zelmodel/metadata.h"

namespace processor {

namespace {

// The larger of two scores; a NaN gives way to the other one.
float larger_of(float a, float b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

}  // namespace

AnalysisScores combine_analysis_outputs(const model_runner::AnalysisOutput& o,
                                        const std::array<float, 3>& w) noexcept {
  AnalysisScores s;
  // The stored weights pair crosswise with the risk head: w1 with the third output, w2 with
  // the first and w3 with the second. Summed in this order, in f32.
  const float first = o[0] * w[1];
  const float third = o[2] * w[0];
  const float second = o[1] * w[2];
  s.risk_score = (first + third) + second;
  s.speaker_reverb = o[3];
  s.speaker_loudness = o[4];
  s.noise = o[5];
  s.interfering_speech = larger_of(o[6], o[7]);
  s.codec_degradation = o[8];
  s.packet_loss = o[9];
  return s;
}

// ---- Collector ----

Collector::Collector(std::unique_ptr<CollectionPipeline> pipeline, std::shared_ptr<AnalyzerResetRecord> reset,
                     std::size_t model_hop, std::uint32_t model_rate) noexcept
    : pipeline_(std::move(pipeline)),
      reset_(std::move(reset)),
      model_hop_(model_hop),
      model_rate_(model_rate) {}

common::Result<void, ProcessorError> Collector::initialize(std::uint32_t rate, std::size_t block_size,
                                                           bool variable_block_size) {
  initialized_ = false;
  // The processor's sizing: the same configurations are refused, before anything is allocated.
  const auto plan = plan_block(pipeline_->spec(), rate, block_size, variable_block_size);
  if (!plan) return ProcessorError::AudioConfigUnsupported;
  // The hop is the model's hop at this rate, as the analyzer counts frames; the pipeline frames
  // the same hop.
  if (model_rate_ == 0) return ProcessorError::AudioConfigUnsupported;
  const auto product = common::checked_mul<std::uint64_t>(rate, model_hop_);
  if (!product || *product / model_rate_ != plan->stft.hop_size)
    return ProcessorError::AudioConfigUnsupported;
  const auto prepared = allocate_or_refuse([&]() -> common::Result<void, ProcessorError> {
    if (!adapter_.prepare(block_size, plan->stft.hop_size, variable_block_size, dsp::AdapterOutput::None))
      return ProcessorError::AudioConfigUnsupported;
    return pipeline_->initialize(rate, plan->latency);
  });
  if (!prepared) return prepared;
  initialized_ = true;
  return {};
}

common::Result<void, ProcessorError> Collector::buffer(std::span<const float> audio) noexcept {
  if (!initialized_) return ProcessorError::NotInitialized;
  // A pending reset is carried out before the length check, so a refused block still clears.
  if (reset_->requested.load(std::memory_order_acquire)) {
    adapter_.reset();
    pipeline_->refill_dry_delay();
    pipeline_->reset_dsp();
    // Release: an analyzer that sees the flag cleared also sees the cleared ring's snapshot.
    reset_->requested.store(false, std::memory_order_release);
  }
  // What the pipeline collects was decided at creation: the call's one decision, for all its hops.
  const bool adapted = pipeline_->with_hop([&](const auto& hop) { return adapter_.consume(audio, hop); });
  if (!adapted) return ProcessorError::AudioConfigMismatch;
  return {};
}

// ---- Analyzer ----

Analyzer::Analyzer(telemetry::TelemetrySession session, dsp::RingReader<std::complex<float>> reader,
                   std::unique_ptr<model_runner::AnalysisModelInterface> runner,
                   std::shared_ptr<AnalyzerResetRecord> reset, const Settings& settings,
                   std::vector<std::complex<float>> silence) noexcept
    : session_(std::move(session)),
      reader_(std::move(reader)),
      runner_(std::move(runner)),
      reset_(std::move(reset)),
      settings_(settings),
      silence_(std::move(silence)),
      expected_length_(silence_.size()) {}

Analyzer::~Analyzer() {
  // The runner goes first, then the session ends (which may wait for the session task).
  runner_.reset();
  session_.reset();
}

common::Result<AnalysisScores, ProcessorError> Analyzer::analyze() noexcept {
  telemetry::TelemetryUpdater updater = telemetry::TelemetryUpdater::begin(*session_);
  const bool allowed = updater.allowed;

  std::span<const std::complex<float>> input;
  if (reset_->requested.load(std::memory_order_acquire)) {
    input = silence_;
  } else {
    const auto* snapshot = reader_.read_latest();
    if (snapshot == nullptr) return ProcessorError::Internal;
    // The whole data, not only the frames collected so far: the rest are zeros at the tail.
    input = snapshot->data;
  }

  const Settings& s = settings_;
  if (input.size() != expected_length_) return ProcessorError::Internal;
  if (s.sample_rate == 0 || s.hop_size == 0 || s.bins == 0) return ProcessorError::Internal;
  if (input.size() % s.bins != 0) return ProcessorError::Internal;
  const std::size_t frames = input.size() / s.bins;
  if (frames < s.min_frames || frames > s.max_frames) return ProcessorError::Internal;

  if (!allowed) {
    std::move(updater).finish(*session_);
    return ProcessorError::ProcessingNotAllowed;
  }
  const model_runner::AnalysisOutput outputs = runner_->process(input);
  std::move(updater).finish(*session_);
  return combine_analysis_outputs(outputs, s.weights);
}

void Analyzer::terminate_session() noexcept {
  if (session_) session_->lifecycle()->terminate_session();
}

// ---- Creation ----

common::Result<AnalyzerPair, CreationError> create_analyzer_pair(model_runner::RuntimeModel runtime) {
  // A runner has no network to hold hops back for a collector.
  auto admission = admit(runtime.info().metadata(), EngineRole::AnalyzerPair, 0);
  if (!admission) return std::move(admission).error();
  return create_analyzer_pair(*admission, std::move(runtime));
}

common::Result<AnalyzerPair, CreationError> create_analyzer_pair(const Admission& admission,
                                                                 model_runner::RuntimeModel runtime) {
  // Analyzer pairs never export metrics: a fixed configuration, not the environment's.
  telemetry::OpenTelemetryConfig config;
  config.session_id.reset();
  config.export_interval = std::chrono::nanoseconds(0);
  config.snr_speech_threshold = 1.0f;
  config.enable = false;
  auto created = telemetry::create_telemetry_session(runtime.info().id(), std::move(config));
  if (!created) return CreationError(ProcessorError::Internal, "the telemetry session cannot be started");
  auto session = std::move(created).value();

  // The runner's kind was decided when it was built; it must be the analysis runner of the admitted
  // record. A runner of another kind is dropped here, before the session ends.
  using model_runner::AnalysisModelInterface;
  using Taken = common::Result<std::unique_ptr<AnalysisModelInterface>, CreationError>;
  const auto not_analysis = [](const char* kind) {
    return refused_model(std::string("an analyzer pair needs an analysis runner, not ") + kind);
  };
  Taken taken = model_runner::match_held(
      std::move(runtime).runner(),
      [](std::unique_ptr<AnalysisModelInterface> runner) -> Taken {
        if (!runner) return refused_model("the runtime model holds no runner");
        return runner;
      },
      [&](std::unique_ptr<model_runner::EnhancementModelInterface>) -> Taken {
        return not_analysis("an enhancement runner");
      },
      [&](std::unique_ptr<model_runner::TseEnhancementModelInterface>) -> Taken {
        return not_analysis("a target-speaker enhancement runner");
      },
      [&](std::unique_ptr<model_runner::VadModelInterface>) -> Taken { return not_analysis("a VAD runner"); },
      [&](std::unique_ptr<model_runner::EnrollmentModelInterface>) -> Taken {
        return not_analysis("an enrollment runner");
      });
  if (!taken) {
    { telemetry::TelemetrySession ended = std::move(session); }
    return std::move(taken).error();
  }
  std::unique_ptr<AnalysisModelInterface> analysis = std::move(taken).value();
  // Refusals below drop the runner first, then end the session, like the analyzer's destruction.
  const auto refuse = [&analysis, &session](CreationError error) {
    { std::unique_ptr<AnalysisModelInterface> dropped = std::move(analysis); }
    { telemetry::TelemetrySession ended = std::move(session); }
    return error;
  };
  const zelmodel::ModelMetadata& model_metadata = analysis->metadata();
  // The weights and the shortest window are the runner's record, not the pipeline's.
  const auto* metadata = model_metadata.get<zelmodel::ModelMetadata::Analysis>();
  if (metadata == nullptr)
    return refuse(refused_model(std::string("an analysis runner of ") +
                                zelmodel::to_string(model_metadata.kind()) + " metadata"));

  auto pipeline = CollectionPipeline::create(admission);
  if (!pipeline) return refuse(std::move(pipeline).error());
  auto reader = (*pipeline)->take_analysis_reader();
  if (!reader) return refuse(refused_model("the analysis pipeline has no spectrum ring"));

  // The window is the admitted record's, as the ring is.
  const PipelineSpec& spec = admission.spec();
  Analyzer::Settings settings;
  settings.hop_size = spec.stft.hop_size;
  settings.sample_rate = spec.stft.sample_rate;
  settings.bins = spec.stft.fft_size / 2 + 1;
  settings.min_frames = metadata->min_frames;
  settings.max_frames = spec.frames;
  settings.weights = metadata->postprocessing.weights;
  // The pipeline checked bins x max_frames when it sized the ring.
  const auto length = common::checked_mul(settings.bins, settings.max_frames);
  if (!length) return refuse(refused_model("the analysis window's size overflows"));

  auto reset = std::make_shared<AnalyzerResetRecord>();
  std::vector<std::complex<float>> silence(*length, std::complex<float>{});
  const std::size_t model_hop = settings.hop_size;
  const std::uint32_t model_rate = settings.sample_rate;

  AnalyzerPair pair;
  pair.collector = std::make_unique<Collector>(std::move(*pipeline), reset, model_hop, model_rate);
  pair.analyzer = std::make_unique<Analyzer>(std::move(session), std::move(*reader), std::move(analysis),
                                             std::move(reset), settings, std::move(silence));
  return pair;
}

}  // namespace processor
