/*
 * Packs enhancement into an operation for the pool, while the context getters take the processor's
 * lock and run on the calling thread.
 */
#include "sdk/processor_async.h"

namespace sdk {

std::shared_ptr<Operation> ProcessorAsync::process(SampleBuffer samples,
                                                   std::unique_ptr<OpReceiver> receiver) const {
  // The closure owns the samples, so they outlive this call; mutable lets it move them into the
  // outcome. On an error they are not sent back and go with the closure.
  auto call = [samples = std::move(samples)](Processor& processor) mutable -> OpOutcome {
    if (auto error = processor.process(samples.data.get(), samples.length)) return std::move(*error);
    return std::move(samples);
  };
  return make_operation(cell(), std::move(call), std::move(receiver));
}

ProcessorContext ProcessorAsync::context() const {
  return with_lock([](Processor& processor) { return processor.context(); });
}

EnergyVadContext ProcessorAsync::energy_vad_context() const {
  return with_lock([](Processor& processor) { return processor.energy_vad_context(); });
}

}  // namespace sdk
