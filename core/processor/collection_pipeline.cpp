/*
 * Builds a hop chain that fills a ring with either spectrum frames or raw samples, and hands out
 * the ring's reader. create() makes the choice once and stores it in a variant, which the later
 * methods query. The spectrum ring gets its final size there and is only cleared afterwards, while
 * the sample ring starts as a one-element placeholder, so initialize() must succeed before samples
 * are collected. Each hop then passes through with_hop() to the collect() of the held alternative.
 */
#include "processor/collection_pipeline.h"

#include <new>
#include <string>

#include "common/checked.h"

namespace processor {

common::Result<std::unique_ptr<CollectionPipeline>, CreationError> CollectionPipeline::create(
    const Admission& admission) {
  const PipelineSpec& spec = admission.spec();
  // Admitted as a collector's: analysis keeps spectrum frames, enrollment samples.
  const bool analysis = spec.kind == zelmodel::MetadataKind::Analysis;
  auto front_end = SpectralFrontEnd::create(spec.stft, spec.lookahead);
  if (!front_end) return std::move(front_end).error();
  // An empty ring could hold nothing.
  if (spec.frames == 0) return refused_model("the ring would hold no frames");

  if (analysis) {
    // Counted in complex values: 257 bins and 100 frames need 25,700. The cap also refuses a
    // product that fits size_t but is far too large to allocate.
    const auto capacity = common::checked_mul(front_end->model_bins(), spec.frames);
    if (!capacity || *capacity > (std::size_t{1} << 34))
      return refused_model("the analysis ring's size overflows or cannot be had");
    auto [ring, reader] = dsp::Ring<std::complex<float>>::create(*capacity);
    return std::unique_ptr<CollectionPipeline>(new CollectionPipeline(
        spec, std::move(*front_end), spec.frames, Spectra{NoiseFloor{}, std::move(ring), std::move(reader)}));
  }
  // Only overflow matters here, so the product is dropped; initialize() computes it again from the
  // hop size at the caller's rate.
  if (!common::checked_mul(front_end->hop_size(), spec.frames))
    return refused_model("the enrollment ring's size overflows");
  auto [ring, reader] = dsp::Ring<float>::create(1);
  return std::unique_ptr<CollectionPipeline>(new CollectionPipeline(
      spec, std::move(*front_end), spec.frames, Samples{std::move(ring), std::move(reader)}));
}

common::Result<void, ProcessorError> CollectionPipeline::initialize(std::uint32_t rate,
                                                                    std::size_t adapter_latency) {
  auto* samples = std::get_if<Samples>(&collected_);
  std::optional<std::size_t> sample_capacity;
  if (samples != nullptr) {
    // Checked before the front end is touched, so a refusal here leaves the pipeline as it was. A
    // hop of 480 samples and 100 frames give a ring of 48,000.
    const auto sizes = stft_sizes_at(spec_.stft, rate);
    if (!sizes) return ProcessorError::AudioConfigUnsupported;
    sample_capacity = common::checked_mul(sizes->hop_size, frames_);
    if (!sample_capacity || *sample_capacity > (std::size_t{1} << 34))
      return ProcessorError::AudioConfigUnsupported;
  }
  if (auto sized = front_end_.initialize(rate, adapter_latency, false); !sized) return sized;
  const std::size_t h = front_end_.hop_size();
  try {
    if (samples != nullptr) {
      auto [ring, reader] = dsp::Ring<float>::create(*sample_capacity);
      // Ring and reader are replaced as a pair. A reader taken earlier belongs to the old ring, so
      // the owner has to take the new one.
      samples->ring = std::move(ring);
      samples->reader.emplace(std::move(reader));
    } else {
      std::get<Spectra>(collected_).noise_floor.prepare(rate, h);
    }
  } catch (const std::bad_alloc&) {
    return ProcessorError::AudioConfigUnsupported;
  }
  // The sample ring needs no clearing, as it was created just above.
  if (auto* spectra = std::get_if<Spectra>(&collected_)) spectra->ring.clear();
  return {};
}

void CollectionPipeline::reset_dsp() noexcept {
  front_end_.reset();
  if (auto* spectra = std::get_if<Spectra>(&collected_)) {
    spectra->ring.clear();
    spectra->noise_floor.reset();
  } else {
    std::get_if<Samples>(&collected_)->ring.clear();
  }
}

void CollectionPipeline::hop(std::span<const float> hop) noexcept {
  with_hop([&](const auto& collect) { collect(hop); });
}

void CollectionPipeline::Spectra::collect(SpectralFrontEnd& front_end, std::span<const float> hop) noexcept {
  std::span<const float> input = hop;
  // Noise is added only if the buffer can hold the whole hop; otherwise the raw hop is transformed
  // and nothing is read past the buffer's end.
  if (noise_floor.buffer.size() >= hop.size()) {
    noise_floor.apply(hop);
    input = std::span<const float>(noise_floor.buffer.data(), hop.size());
  }
  ring.push(front_end.forward(input));
  ring.publish();
}

void CollectionPipeline::Samples::collect(SpectralFrontEnd&, std::span<const float> hop) noexcept {
  ring.push(hop);
  ring.publish();
}

std::optional<dsp::RingReader<std::complex<float>>> CollectionPipeline::take_analysis_reader() noexcept {
  auto* spectra = std::get_if<Spectra>(&collected_);
  if (spectra == nullptr) return std::nullopt;
  // A plain move would leave the optional engaged around a moved-from reader; the exchange empties
  // it, so a second call returns nothing.
  return std::exchange(spectra->reader, std::nullopt);
}

std::optional<dsp::RingReader<float>> CollectionPipeline::take_enrollment_reader() noexcept {
  auto* samples = std::get_if<Samples>(&collected_);
  if (samples == nullptr) return std::nullopt;
  return std::exchange(samples->reader, std::nullopt);
}

const NoiseFloor* CollectionPipeline::noise_floor() const noexcept {
  const auto* spectra = std::get_if<Spectra>(&collected_);
  return spectra != nullptr ? &spectra->noise_floor : nullptr;
}

}  // namespace processor
