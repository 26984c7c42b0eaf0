/*
 * Turns per-dimension ranges into the shape and the element offsets of a view. A first pass
 * resolves and checks the bounds, a second sums offsets with overflow checks, since both the start
 * and the furthest element depend on products of caller-supplied strides. For dims {4, 6}, strides
 * {6, 1} and ranges [1, 3) and [-2, end), start is 1*6 + 4*1 = 10 and end is 10 + (6 + 1) + 1 =
 * 18.
 */
#include "tarvo/tensor/view.h"

#include <limits>
#include <optional>

#include "common/checked.h"
#include "common/stop.h"

namespace tarvo::view {
namespace {

// Resolves one bound against a dimension of size d (d < 2^63 for any addressable tensor).
std::int64_t resolve(std::int64_t bound, std::int64_t d) {
  if (bound == kRangeEnd) return d;
  if (bound < 0) return bound + d;  // bound >= INT64_MIN, d >= 0: no overflow
  return bound;
}

}  // namespace

ViewInfo calculate_view_info(std::span<const std::size_t> dims, std::span<const Range> ranges,
                             std::span<const std::size_t> strides) {
  const std::size_t k = ranges.size();
  if (k == 0 || k > kMaxRank || dims.size() < k || strides.size() < k) {
    common::stop("view needs one range per dimension");
  }
  std::array<std::size_t, kMaxRank> starts{};
  std::array<std::size_t, kMaxRank> lens{};
  bool empty = false;
  for (std::size_t i = 0; i < k; ++i) {
    // Checked before the cast below, which would otherwise turn a huge size into a negative one.
    if (dims[i] > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
      common::stop("view range outside the dimension");
    }
    const auto d = static_cast<std::int64_t>(dims[i]);
    const std::int64_t s = resolve(ranges[i].start, d);
    const std::int64_t e = resolve(ranges[i].end, d);
    if (s < 0 || s > e || e > d) common::stop("view range outside the dimension");
    starts[i] = static_cast<std::size_t>(s);
    lens[i] = static_cast<std::size_t>(e - s);
    empty = empty || lens[i] == 0;
  }

  ViewInfo info{Shape{}, 0, 0};
  // An overflow leaves the optional empty, and it stays empty through the remaining dimensions.
  std::optional<std::size_t> start = std::size_t{0};
  std::optional<std::size_t> last = std::size_t{0};  // offset of the last element from start
  for (std::size_t i = 0; i < k; ++i) {
    info.shape[kMaxRank - k + i] = lens[i];
    const auto step = common::checked_mul(starts[i], strides[i]);
    start = start && step ? common::checked_add(*start, *step) : std::nullopt;
    // In an empty view some length is 0, and lens[i] - 1 would wrap around.
    if (!empty) {
      const auto reach = common::checked_mul(strides[i], lens[i] - 1);
      last = last && reach ? common::checked_add(*last, *reach) : std::nullopt;
    }
  }
  std::optional<std::size_t> end = start;
  if (!empty) {
    end = start && last ? common::checked_add(*start, *last) : std::nullopt;
    end = end ? common::checked_add(*end, std::size_t{1}) : std::nullopt;
  }
  // Reached with an empty optional only after overflow; the source's length is not an input here.
  if (!start || !end) common::stop("view outside its source tensor");
  info.start = *start;
  info.end = *end;
  return info;
}

}  // namespace tarvo::view
