/*
 * Holds one optional data region per thread, set by a guard's constructor and cleared by its
 * destructor.
 */
#include "zelmodel/container/deserialization/decode_context.h"

#include "common/stop.h"

namespace zelmodel::container::deserialization {
namespace {

thread_local std::optional<DataRegion> tls_region;

}  // namespace

std::optional<DataRegion> current_data_region() noexcept { return tls_region; }

DecodeContextGuard::DecodeContextGuard(DataRegion region) noexcept {
  // Tested before the assignment, so a nested guard cannot replace the outer region.
  if (tls_region.has_value()) common::stop("tensor decode context already in use");
  tls_region = region;
}

DecodeContextGuard::~DecodeContextGuard() { tls_region.reset(); }

}  // namespace zelmodel::container::deserialization
