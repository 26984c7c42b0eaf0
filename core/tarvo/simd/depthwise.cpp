/*
 * Validates a depthwise convolution request and dispatches it to the kernel built for one SIMD
 * level. depthwise supplies the process-wide level to depthwise_at, which derives the tap counts
 * and the number of planes to write, proves that sizes and the last input plane are in range, and
 * packs everything into one argument block of raw pointers and signed sizes. The order of the
 * checks decides which stop message a bad shape gets.
 */
#include "tarvo/simd/depthwise.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/simd/depthwise_levels.h"

namespace tarvo::conv2d {
namespace {

// Index arithmetic inside the members runs in ptrdiff_t; every size and every intermediate
// (oy * stride + ky, ox * stride + kx, plane offsets) must fit.
constexpr std::size_t kIndexLimit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max() / 4);

// An overflowed product or sum arrives as nullopt and is treated like a size above the limit.
bool fits(std::optional<std::size_t> v) { return v && *v <= kIndexLimit; }

using Member = void (*)(const DepthwiseArgs&) noexcept;
// Entries are positional, from scalar up to AVX-512, and are looked up by level.
constexpr simd::PerLevel<Member> kMembers{scalar::depthwise, sse42::depthwise, avx2::depthwise,
                                          avx512::depthwise};

}  // namespace

void depthwise_at(SimdLevel level, DepthwiseKernel kernel, std::span<const float> input, Chw in,
                  std::span<const float> weight, std::span<float> output, Chw out, Hw stride,
                  Hw padding) noexcept {
  const std::size_t kh = kernel == DepthwiseKernel::K3x3 ? 3 : 1;
  const std::size_t kw = kernel == DepthwiseKernel::K1x1 ? 1 : 3;
  if (in.c == 0) common::stop("attempt to divide by zero");
  const auto plane_out = common::checked_mul(out.h, out.w);
  if (!plane_out) common::stop("depthwise geometry out of range");
  if (*plane_out == 0) common::stop("chunk size must be non-zero");
  const std::size_t m = out.c / in.c;
  // The shorter of the two buffers sets the plane count: room for 6 output planes but taps for
  // only 4 gives n = 4.
  const std::size_t n = std::min(output.size() / *plane_out, weight.size() / (kh * kw));
  // Comes before the test of m, so a call with nothing to write returns quietly even when there
  // are fewer output than input channels.
  if (n == 0) return;
  if (m == 0) common::stop("attempt to divide by zero");

  const auto plane_in = common::checked_mul(in.h, in.w);
  // An overflowed product is replaced by SIZE_MAX; adding the kernel size, at least 1, then
  // overflows again, so the failure carries through to fits.
  if (!fits(plane_in) ||
      !fits(common::checked_add(common::checked_mul(out.h, stride.h).value_or(SIZE_MAX), kh)) ||
      !fits(common::checked_add(common::checked_mul(out.w, stride.w).value_or(SIZE_MAX), kw)) ||
      padding.h > kIndexLimit || padding.w > kIndexLimit || !fits(common::checked_add(in.w, padding.w)) ||
      output.size() > kIndexLimit)
    common::stop("depthwise geometry out of range");
  // The last plane read must lie inside the input.
  const auto end = common::checked_mul((n - 1) / m + 1, *plane_in);
  // Output plane o reads input plane o / m, so n = 5 with m = 3 needs 4 / 3 + 1 = 2 input planes.
  if (!end || *end > input.size()) common::stop("depthwise input plane out of range");

  const DepthwiseArgs args{input.data(),
                           static_cast<std::ptrdiff_t>(in.h),
                           static_cast<std::ptrdiff_t>(in.w),
                           weight.data(),
                           output.data(),
                           static_cast<std::ptrdiff_t>(out.h),
                           static_cast<std::ptrdiff_t>(out.w),
                           static_cast<std::ptrdiff_t>(stride.h),
                           static_cast<std::ptrdiff_t>(stride.w),
                           static_cast<std::ptrdiff_t>(padding.h),
                           static_cast<std::ptrdiff_t>(padding.w),
                           static_cast<std::ptrdiff_t>(n),
                           static_cast<std::ptrdiff_t>(m),
                           static_cast<int>(kh),
                           static_cast<int>(kw)};
  // The level is not tested against the machine here, so the caller must pass one it supports.
  kMembers.at(level)(args);
}

void depthwise(DepthwiseKernel kernel, std::span<const float> input, Chw input_shape,
               std::span<const float> weight, std::span<float> output, Chw output_shape, Hw stride,
               Hw padding) noexcept {
  depthwise_at(simd::level(), kernel, input, input_shape, weight, output, output_shape, stride, padding);
}

}  // namespace tarvo::conv2d
