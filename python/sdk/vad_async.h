#pragma once
// sdk::VadAsync: an sdk::Vad behind the FifoMutex of an AsyncObject; its initialisation,
// detection and session end run on the processing pool.

#include <memory>

#include "sdk/async_object.h"
#include "sdk/vad.h"

namespace sdk {

class VadAsync : public AsyncObject<Vad> {
 public:
  using AsyncObject::AsyncObject;

  // Detects on `samples` on the pool, then frees them; sends done, or the ZelError.
  [[nodiscard]] std::shared_ptr<Operation> process(SampleBuffer samples,
                                                   std::unique_ptr<OpReceiver> receiver) const;

  // Blocking, on the calling thread; Panic when the library refuses.
  [[nodiscard]] VadContext context() const;
};

}  // namespace sdk
