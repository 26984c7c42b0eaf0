#pragma once
// sdk::Vad (a model-based voice-activity detector and its initialised flag) and its context.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sdk/error.h"
#include "sdk/handle.h"
#include "sdk/otel.h"
#include "zel.h"

namespace sdk {

// The detector's decisions and parameters, from any thread; may outlive the detector.
class VadContext {
 public:
  explicit VadContext(ZelVadContextHandle* handle) noexcept : handle_(handle) {}

  void reset();
  [[nodiscard]] float get_parameter(std::uint32_t parameter);
  // The same read under its older name; kept apart because it is a separate entry of the layer.
  [[nodiscard]] float parameter(std::uint32_t parameter) { return get_parameter(parameter); }
  [[nodiscard]] Outcome set_parameter(std::uint32_t parameter, float value);
  [[nodiscard]] bool is_speech_detected();
  [[nodiscard]] float raw_vad_probability();
  [[nodiscard]] std::size_t prediction_delay();

 private:
  Handle<ZelVadContextHandle, zel_vad_context_destroy> handle_;
};

class Vad {
 public:
  // Sets wrapper id 2 (ignored once another id is stored), then creates the C detector.
  [[nodiscard]] static Result<Vad> create(const ZelModelHandle* model,
                                          const std::optional<OtelSettings>& otel);

  [[nodiscard]] Outcome initialize(std::uint32_t sample_rate, std::size_t block_size,
                                   bool variable_block_size);
  // Detects on `audio` (only read). NotInitialized, without calling C, before a successful
  // initialize.
  [[nodiscard]] Outcome process(const float* audio, std::size_t num_frames);
  void terminate_session();

  [[nodiscard]] VadContext context();

  [[nodiscard]] bool initialized() const noexcept { return initialized_; }
  [[nodiscard]] ZelVadHandle* handle() const noexcept { return handle_.get(); }

 private:
  explicit Vad(ZelVadHandle* handle) noexcept : handle_(handle) {}
  Handle<ZelVadHandle, zel_vad_destroy> handle_;
  bool initialized_ = false;
};

}  // namespace sdk
