#pragma once
// sdk::ProcessorAsync: an sdk::Processor behind the FifoMutex of an AsyncObject; its
// initialisation, processing and session end run on the processing pool.

#include <memory>

#include "sdk/async_object.h"
#include "sdk/processor.h"

namespace sdk {

class ProcessorAsync : public AsyncObject<Processor> {
 public:
  using AsyncObject::AsyncObject;

  // Enhances `samples` in place on the pool; sends them back, or the ZelError (NotInitialized
  // without a C call before a successful initialisation).
  [[nodiscard]] std::shared_ptr<Operation> process(SampleBuffer samples,
                                                   std::unique_ptr<OpReceiver> receiver) const;

  // Blocking, on the calling thread; Panic when the library refuses.
  [[nodiscard]] ProcessorContext context() const;
  [[nodiscard]] EnergyVadContext energy_vad_context() const;
};

}  // namespace sdk
