#pragma once
// sdk::ProcessorAsync and sdk::VadAsync: an sdk::Processor or an sdk::Vad behind the FifoMutex of
// an AsyncObject; initialisation, processing and the session end run on the processing pool,
// context creation on the calling thread.

#include "sdk/async_object.h"
#include "sdk/processor.h"
#include "sdk/vad.h"

namespace sdk {

using ProcessorAsync = AsyncObject<Processor>;
using VadAsync = AsyncObject<Vad>;

}  // namespace sdk
