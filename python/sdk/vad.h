#pragma once
// sdk::Vad (a model-based voice-activity detector and its initialised flag) and its context.

#include <cstdint>

#include "sdk/context.h"
#include "sdk/stream_record.h"
#include "zel.h"

namespace sdk {

// The C functions of the two kinds (see sdk/stream_record.h and sdk/context.h); a named call is one
// whose failure the panic text names.
struct VadContextCalls {
  using Handle = ZelVadContextHandle;
  static constexpr auto create = &zel_vad_context_create;
  static constexpr auto destroy = &zel_vad_context_destroy;
  static constexpr auto reset = ZEL_SDK_NAMED_CALL(zel_vad_context_reset);
  static constexpr auto get_parameter = ZEL_SDK_NAMED_CALL(zel_vad_context_get_parameter);
  static constexpr auto set_parameter = &zel_vad_context_set_parameter;
  static constexpr auto is_speech_detected = &zel_vad_context_is_speech_detected;
  static constexpr auto get_prediction_delay = ZEL_SDK_NAMED_CALL(zel_vad_context_get_prediction_delay);
};

struct VadCalls {
  using Handle = ZelVadHandle;
  using Sample = const float;  // only read
  static constexpr auto create = &zel_vad_create;
  static constexpr auto destroy = &zel_vad_destroy;
  static constexpr auto initialize = &zel_vad_initialize;
  static constexpr auto process = &zel_vad_process;
  static constexpr auto terminate_session = ZEL_SDK_NAMED_CALL(zel_vad_terminate_session);
};

// The detector's decisions and parameters, from any thread; may outlive the detector.
class VadContext : public DetectorContext<VadContextCalls> {
 public:
  using DetectorContext::DetectorContext;

  // The same read under its older name; kept apart because it is a separate entry of the layer.
  [[nodiscard]] float parameter(std::uint32_t parameter) { return get_parameter(parameter); }
  [[nodiscard]] float raw_vad_probability();  // Panic on failure
};

class Vad : public StreamRecord<Vad, VadCalls> {
 public:
  [[nodiscard]] VadContext context() { return make_context<VadContext>(); }

 private:
  friend StreamRecord;
  using StreamRecord::StreamRecord;
};

}  // namespace sdk
