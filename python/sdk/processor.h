#pragma once
// sdk::Processor (an enhancement processor and its initialised flag) and the two context
// handles a processor gives out. The awaitable processor keeps the same record behind its own
// mutex, so every operation here is a plain call on the calling thread.

#include <cstddef>

#include "sdk/context.h"
#include "sdk/error.h"
#include "sdk/stream_record.h"
#include "zel.h"

namespace sdk {

// The C functions of the three kinds (see sdk/stream_record.h and sdk/context.h); a named call is one
// whose failure the panic text names.
struct ProcessorContextCalls {
  using Handle = ZelProcessorContextHandle;
  static constexpr auto create = &zel_processor_context_create;
  static constexpr auto destroy = &zel_processor_context_destroy;
  static constexpr auto reset = ZEL_SDK_NAMED_CALL(zel_processor_context_reset);
  static constexpr auto get_parameter = ZEL_SDK_NAMED_CALL(zel_processor_context_get_parameter);
  static constexpr auto set_parameter = &zel_processor_context_set_parameter;
};

struct EnergyVadContextCalls {
  using Handle = ZelEnergyVadContextHandle;
  static constexpr auto create = &zel_energy_vad_context_create;
  static constexpr auto destroy = &zel_energy_vad_context_destroy;
  static constexpr auto reset = ZEL_SDK_NAMED_CALL(zel_energy_vad_context_reset);
  static constexpr auto get_parameter = ZEL_SDK_NAMED_CALL(zel_energy_vad_context_get_parameter);
  static constexpr auto set_parameter = &zel_energy_vad_context_set_parameter;
  static constexpr auto is_speech_detected = &zel_energy_vad_context_is_speech_detected;
  static constexpr auto get_prediction_delay =
      ZEL_SDK_NAMED_CALL(zel_energy_vad_context_get_prediction_delay);
};

struct ProcessorCalls {
  using Handle = ZelProcessorHandle;
  using Sample = float;  // enhanced in place
  static constexpr auto create = &zel_processor_create;
  static constexpr auto destroy = &zel_processor_destroy;
  static constexpr auto initialize = &zel_processor_initialize;
  static constexpr auto process = &zel_processor_process;
  static constexpr auto terminate_session = ZEL_SDK_NAMED_CALL(zel_processor_terminate_session);
};

// Parameter control of one processor from any thread; may outlive the processor.
class ProcessorContext : public ContextHandle<ProcessorContextCalls> {
 public:
  using ContextHandle::ContextHandle;

  [[nodiscard]] std::size_t audio_delay();  // Panic on failure
};

// The energy-based detector of one processor, read and tuned from any thread.
using EnergyVadContext = DetectorContext<EnergyVadContextCalls>;

class Processor : public StreamRecord<Processor, ProcessorCalls> {
 public:
  [[nodiscard]] ProcessorContext context() { return make_context<ProcessorContext>(); }
  [[nodiscard]] EnergyVadContext energy_vad_context() { return make_context<EnergyVadContext>(); }

 private:
  friend StreamRecord;
  using StreamRecord::StreamRecord;
};

}  // namespace sdk
