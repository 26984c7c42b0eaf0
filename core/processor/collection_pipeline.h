#pragma once
// Per-hop chain of an analysis or enrollment collector: what an audio-thread collector keeps of
// every hop for a network that runs elsewhere. Analysis keeps the newest spectrum frames (of the
// input with a low noise floor added); enrollment keeps the newest raw samples. Either ring
// publishes its whole content after every hop, so the reader never waits for the writer.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "common/result.h"
#include "dsp/ring.h"
#include "processor/admission.h"
#include "processor/creation_error.h"
#include "processor/noise_floor.h"
#include "processor/pipeline_spec.h"
#include "processor/processor_error.h"
#include "processor/spectral_front_end.h"

namespace processor {

class CollectionPipeline {
 public:
  // Builds the pipeline of a record admitted as a collector's (Analysis or Enrollment) at the
  // native rate; ModelTypeUnsupported for an STFT that cannot run at its own rate or an empty ring.
  [[nodiscard]] static common::Result<std::unique_ptr<CollectionPipeline>, CreationError> create(
      const Admission& admission);

  // Sizes every buffer for `rate` with the owner's adapter latency and clears the ring. The
  // enrollment ring is rebuilt, with a new reader. AudioConfigUnsupported means a buffer could
  // not be sized.
  [[nodiscard]] common::Result<void, ProcessorError> initialize(std::uint32_t rate,
                                                                std::size_t adapter_latency);
  void reset_dsp() noexcept;
  void refill_dry_delay() noexcept { front_end_.refill_dry_delay(); }

  // Adds the hop to the ring and publishes it.
  void hop(std::span<const float> hop) noexcept;
  // Calls `run` with the hop function of what this pipeline collects (hop() without deciding it
  // again), so that a run of hops decides it once. Returns what `run` returns.
  template <typename Run>
  decltype(auto) with_hop(Run&& run) noexcept {
    return std::visit(
        [&](auto& collected) {
          return run([this, &collected](std::span<const float> hop) noexcept {
            collected.collect(front_end_, hop);
          });
        },
        collected_);
  }

  // Reader sides of the rings: each once, nothing for the other kind.
  [[nodiscard]] std::optional<dsp::RingReader<std::complex<float>>> take_analysis_reader() noexcept;
  [[nodiscard]] std::optional<dsp::RingReader<float>> take_enrollment_reader() noexcept;
  // The analysis input's noise floor; null for enrollment.
  [[nodiscard]] const NoiseFloor* noise_floor() const noexcept;

  [[nodiscard]] const PipelineSpec& spec() const noexcept { return spec_; }
  [[nodiscard]] const SpectralFrontEnd& front_end() const noexcept { return front_end_; }

 private:
  // Analysis: spectrum frames of the input with the noise floor added.
  struct Spectra {
    NoiseFloor noise_floor;
    dsp::Ring<std::complex<float>> ring;
    std::optional<dsp::RingReader<std::complex<float>>> reader;
    void collect(SpectralFrontEnd& front_end, std::span<const float> hop) noexcept;
  };
  // Enrollment: the raw samples; the ring is sized at initialisation.
  struct Samples {
    dsp::Ring<float> ring;
    std::optional<dsp::RingReader<float>> reader;
    void collect(SpectralFrontEnd& front_end, std::span<const float> hop) noexcept;
  };

  CollectionPipeline(const PipelineSpec& spec, SpectralFrontEnd front_end, std::size_t frames,
                     std::variant<Spectra, Samples> collected)
      : spec_(spec), front_end_(std::move(front_end)), frames_(frames), collected_(std::move(collected)) {}

  PipelineSpec spec_;
  SpectralFrontEnd front_end_;
  std::size_t frames_;
  std::variant<Spectra, Samples> collected_;
};

}  // namespace processor
