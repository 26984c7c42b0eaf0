/*
 * Ends a request an arena cannot meet; a trial keeps its first message, cut to 159 characters, and
 * throws.
 */
#include "tarvo/arena/arena_trial.h"

#include <cstring>

#include "common/stop.h"

namespace tarvo {

void ArenaTrial::exhausted(const char* message) {
  if (!failed_) {
    failed_ = true;
    std::strncpy(message_.data(), message, message_.size() - 1);
  }
  throw ArenaExhausted();
}

void exhausted(ArenaTrial* trial, const char* message) {
  if (trial != nullptr) trial->exhausted(message);
  common::stop(message);
}

}  // namespace tarvo
