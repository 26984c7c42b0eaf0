#pragma once
// No C++ exception leaves a zel_ function: zel.h declares every one of them noexcept for C++
// callers, and their bodies run inside one of these two shields.
//
// Sizes that a model file or a caller chose are checked, and their allocations made fallibly,
// where they are made: those become the statuses zel.h names (105 at creation, 4 at
// initialisation). What reaches a shield is what is left: an allocation of the library's own
// small records failing, which stops the process as zel.h says, and at initialisation an
// allocation for the caller's rate and block size, which refuses the configuration.

#include <new>
#include <stdexcept>

#include "common/stop.h"
#include "zel.h"

namespace zel::capi {

template <typename Body>
[[nodiscard]] auto shielded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    common::stop("memory allocation failed");
  } catch (const std::length_error&) {
    common::stop("capacity overflow");
  } catch (...) {
    common::stop("internal error: an exception reached the C interface");
  }
}

// Initialise functions: an allocation the configuration asked for refuses it (status 4).
template <typename Body>
[[nodiscard]] ZelErrorCode shielded_initialize(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ZelErrorCode_AudioConfigUnsupported;
  } catch (const std::length_error&) {
    return ZelErrorCode_AudioConfigUnsupported;
  } catch (...) {
    common::stop("internal error: an exception reached the C interface");
  }
}

}  // namespace zel::capi
