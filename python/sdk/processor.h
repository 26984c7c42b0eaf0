#pragma once
// sdk::Processor (an enhancement processor and its initialised flag) and the two context
// handles a processor gives out. The awaitable processor keeps the same record behind its own
// mutex, so every operation here is a plain call on the calling thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sdk/error.h"
#include "sdk/handle.h"
#include "sdk/otel.h"
#include "zel.h"

namespace sdk {

// Parameter control of one processor from any thread; may outlive the processor.
class ProcessorContext {
 public:
  explicit ProcessorContext(ZelProcessorContextHandle* handle) noexcept : handle_(handle) {}

  void reset();                                                // Panic on failure
  [[nodiscard]] float get_parameter(std::uint32_t parameter);  // Panic on failure
  [[nodiscard]] Outcome set_parameter(std::uint32_t parameter, float value);
  [[nodiscard]] std::size_t audio_delay();  // Panic on failure

 private:
  Handle<ZelProcessorContextHandle, zel_processor_context_destroy> handle_;
};

// The energy-based detector of one processor, read and tuned from any thread.
class EnergyVadContext {
 public:
  explicit EnergyVadContext(ZelEnergyVadContextHandle* handle) noexcept : handle_(handle) {}

  void reset();
  [[nodiscard]] float get_parameter(std::uint32_t parameter);
  [[nodiscard]] Outcome set_parameter(std::uint32_t parameter, float value);
  [[nodiscard]] bool is_speech_detected();
  [[nodiscard]] std::size_t prediction_delay();

 private:
  Handle<ZelEnergyVadContextHandle, zel_energy_vad_context_destroy> handle_;
};

class Processor {
 public:
  // Sets wrapper id 2 (ignored once another id is stored), then creates the C processor with the
  // telemetry settings, or with none so that the environment decides.
  [[nodiscard]] static Result<Processor> create(const ZelModelHandle* model,
                                                const std::optional<OtelSettings>& otel);

  // Sets the initialised flag on success; a failure leaves it as it was.
  [[nodiscard]] Outcome initialize(std::uint32_t sample_rate, std::size_t block_size,
                                   bool variable_block_size);
  // Enhances `audio` in place. NotInitialized, without calling C, before a successful initialize.
  [[nodiscard]] Outcome process(float* audio, std::size_t num_frames);
  // May block while the library waits for the telemetry thread; Panic on failure.
  void terminate_session();

  [[nodiscard]] ProcessorContext context();
  [[nodiscard]] EnergyVadContext energy_vad_context();

  [[nodiscard]] bool initialized() const noexcept { return initialized_; }
  [[nodiscard]] ZelProcessorHandle* handle() const noexcept { return handle_.get(); }

 private:
  explicit Processor(ZelProcessorHandle* handle) noexcept : handle_(handle) {}
  Handle<ZelProcessorHandle, zel_processor_destroy> handle_;
  bool initialized_ = false;
};

}  // namespace sdk
