/*
 * Packs detection into an operation for the pool, while the context getter locks the detector on
 * the calling thread.
 */
#include "sdk/vad_async.h"

namespace sdk {

std::shared_ptr<Operation> VadAsync::process(SampleBuffer samples,
                                             std::unique_ptr<OpReceiver> receiver) const {
  auto call = [samples = std::move(samples)](Vad& vad) mutable -> OpOutcome {
    auto error = vad.process(samples.data.get(), samples.length);
    // The closure owns the buffer, so without this reset the audio would stay allocated for as
    // long as the closure exists. Both outcomes below pass through here first.
    samples.data.reset();
    if (error) return std::move(*error);
    return std::monostate{};
  };
  return make_operation(cell(), std::move(call), std::move(receiver));
}

VadContext VadAsync::context() const {
  return with_lock([](Vad& vad) { return vad.context(); });
}

}  // namespace sdk
