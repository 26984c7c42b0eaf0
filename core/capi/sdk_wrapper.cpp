#include "capi/sdk_wrapper.h"

#include <atomic>
#include <limits>

namespace zel {
namespace {

constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

// One compare-and-exchange from kEmpty decides the winner: concurrent first calls are
// serialised by the hardware and reads never take a lock.
std::atomic<std::uint32_t> g_wrapper_id{kEmpty};

}  // namespace

void set_sdk_wrapper_id(std::uint32_t id) noexcept {
  if (id > kMaxSdkWrapperId) return;
  std::uint32_t expected = kEmpty;
  g_wrapper_id.compare_exchange_strong(expected, id, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
}

std::optional<std::uint32_t> sdk_wrapper_id() noexcept {
  const std::uint32_t id = g_wrapper_id.load(std::memory_order_acquire);
  if (id == kEmpty) return std::nullopt;
  return id;
}

}  // namespace zel
