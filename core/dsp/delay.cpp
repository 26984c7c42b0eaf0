/*
 * Pushes the whole block before popping over it, so the input is stored before being overwritten.
 */
#include "dsp/delay.h"

#include "common/stop.h"

namespace dsp {

void Delay::process(std::span<float> samples) noexcept {
  if (!ring_.prepared() || !ring_.push(samples)) common::stop("assertion failed: self.rb.push(samples)");
  if (!ring_.pop(samples)) common::stop("assertion failed: self.rb.pop(samples)");
}

}  // namespace dsp
