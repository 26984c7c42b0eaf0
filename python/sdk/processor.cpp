/*
 * Fetches the audio delay through an out-parameter; the named call lets a panic say which C
 * function failed.
 */
#include "sdk/processor.h"

namespace sdk {

std::size_t ProcessorContext::audio_delay() {
  std::size_t delay = 0;
  expect_success(ZEL_SDK_NAMED_CALL(zel_processor_context_get_audio_delay), handle_.get(), &delay);
  return delay;
}

}  // namespace sdk
