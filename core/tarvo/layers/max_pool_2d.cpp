/*
 * Turns a pooling configuration into output sizes and runs the pooling plane by plane. The size
 * formula lives in one checked helper, and create, output_size_for_dim and output_size differ in
 * how they treat its failure: an error value, a process stop or nullopt. forward asks output_size
 * for the shape, takes a heap block, checks the input's extent once and then hands each channel
 * plane to the shared loop, which does no range checks against the buffers.
 */
#include "tarvo/layers/max_pool_2d.h"

#include <limits>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"
#include "tarvo/layers/pool_loops.h"

namespace tarvo {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Euclidean quotient for a positive divisor: the remainder is never negative.
std::int64_t euclid_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so a negative remainder means the quotient is one too
  // high. For -3 / 2 it gives -1 with remainder -1, corrected to -2. Without this, a kernel of 5
  // on an input of 2 with stride 2 (e = -3) would yield size 0 instead of -1 and would not be
  // refused.
  std::int64_t q = a / b;
  if (a % b < 0) --q;
  return q;
}

// The size arithmetic of one axis in checked signed integers; nullopt on overflow.
std::optional<std::int64_t> checked_output_size(bool ceil_mode, std::int64_t input, std::int64_t kernel,
                                                std::int64_t stride, std::int64_t padding,
                                                std::int64_t dilation) {
  using common::checked_add;
  using common::checked_mul;
  using common::checked_sub;
  const auto two_pad = checked_mul<std::int64_t>(2, padding);
  // The distance from the first to the last tap of a dilated window: kernel 3 with dilation 2
  // reaches 4 elements further.
  const auto reach = checked_mul<std::int64_t>(dilation, kernel - 1);
  if (!two_pad || !reach) return std::nullopt;
  const auto padded = checked_add(input, *two_pad);
  if (!padded) return std::nullopt;
  const auto e1 = checked_sub(*padded, *reach);
  if (!e1) return std::nullopt;
  const auto e = checked_sub<std::int64_t>(*e1, 1);
  if (!e) return std::nullopt;
  // Input 8, kernel 3, stride 2, no padding, dilation 1 gives e = 8 - 2 - 1 = 5, so 5 / 2 + 1 = 3
  // windows.
  if (!ceil_mode) return euclid_div(*e, stride) + 1;
  const auto top = checked_add(*e, stride - 1);
  if (!top) return std::nullopt;
  const std::int64_t q = euclid_div(*top, stride);
  const auto reached = checked_mul(q, stride);
  const auto limit = checked_add(input, padding);
  if (!reached || !limit) return std::nullopt;
  // Window q starts at q * stride - padding, so it is added only when it starts before the input's
  // end. With input 8, kernel 3, stride 2, q is 3 and 6 < 8 gives 4 windows; with input 3, kernel
  // 1, stride 3, q is 1 and 3 < 3 fails, leaving 1.
  return *reached < *limit ? q + 1 : q;
}

// Guards the casts to signed: a larger value would turn negative and pass through the size formula
// as a plausible number.
bool fits_i64(std::size_t v) { return v <= static_cast<std::size_t>(kInt64Max); }

}  // namespace

Built<MaxPool2d> MaxPool2d::create(UsizePair kernel_size, UsizePair stride, UsizePair padding,
                                   UsizePair dilation, bool ceil_mode, std::optional<UsizePair> input_hw) {
  // Has to precede the trial computation below, which divides by the stride.
  if (stride.first == 0 || stride.second == 0) return ConvConfigError::ZeroStride;
  // Every parameter must take part in signed 64-bit size arithmetic; with an
  // input of 0 the terms are as large as they get apart from the input itself.
  for (const UsizePair& p : {kernel_size, stride, padding, dilation}) {
    if (!fits_i64(p.first) || !fits_i64(p.second)) return ConvConfigError::SizeOverflow;
  }
  const auto axis_ok = [&](std::size_t k, std::size_t s, std::size_t p, std::size_t d) {
    return checked_output_size(ceil_mode, 0, static_cast<std::int64_t>(k), static_cast<std::int64_t>(s),
                               static_cast<std::int64_t>(p), static_cast<std::int64_t>(d))
        .has_value();
  };
  if (!axis_ok(kernel_size.first, stride.first, padding.first, dilation.first) ||
      !axis_ok(kernel_size.second, stride.second, padding.second, dilation.second)) {
    return ConvConfigError::SizeOverflow;
  }
  const MaxPool2d layer{kernel_size, stride, padding, dilation, ceil_mode};
  // Only a negative size counts as too small here. Kernel 3 on an unpadded input of 2 with stride
  // 1 gives e = -1 and size 0, which is accepted and later produces an empty output.
  if (input_hw && !layer.output_size(input_hw->first, input_hw->second))
    return ConvConfigError::KernelLargerThanInput;
  return layer;
}

std::int64_t MaxPool2d::output_size_for_dim(bool ceil_mode, std::int64_t input, std::int64_t kernel,
                                            std::int64_t stride, std::int64_t padding,
                                            std::int64_t dilation) {
  if (stride == 0) common::stop("attempt to divide by zero");
  const auto size = checked_output_size(ceil_mode, input, kernel, stride, padding, dilation);
  if (!size) common::stop("MaxPool2d output size overflows");
  return *size;
}

std::optional<UsizePair> MaxPool2d::output_size(std::size_t h, std::size_t w) const {
  // The fields are public and a layer can be built without create, so the stride is tested again
  // before the division.
  if (stride.first == 0 || stride.second == 0 || !fits_i64(h) || !fits_i64(w)) return std::nullopt;
  const auto axis = [&](std::size_t in, std::size_t k, std::size_t s, std::size_t p,
                        std::size_t d) -> std::optional<std::size_t> {
    const auto size = checked_output_size(ceil_mode, static_cast<std::int64_t>(in),
                                          static_cast<std::int64_t>(k), static_cast<std::int64_t>(s),
                                          static_cast<std::int64_t>(p), static_cast<std::int64_t>(d));
    if (!size || *size < 0) return std::nullopt;
    return static_cast<std::size_t>(*size);
  };
  const auto hout = axis(h, kernel_size.first, stride.first, padding.first, dilation.first);
  const auto wout = axis(w, kernel_size.second, stride.second, padding.second, dilation.second);
  if (!hout || !wout) return std::nullopt;
  return UsizePair{*hout, *wout};
}

TensorMut MaxPool2d::forward(Arenas& arenas, const Tensor& input) const {
  const std::size_t rank = input.rank();
  if (rank != 3 && rank != 4)
    common::stop("internal error: entered unreachable code: input dimensionality was checked above");
  const std::size_t n = rank == 4 ? input.dim(0) : 1;
  const std::size_t c = input.dim(rank - 3), h = input.dim(rank - 2), w = input.dim(rank - 1);
  // Tested ahead of output_size, whose nullopt for a zero stride would otherwise be reported as a
  // kernel that is too large.
  if (stride.first == 0 || stride.second == 0) common::stop("attempt to divide by zero");
  const auto out = output_size(h, w);
  if (!out) common::stop("MaxPool2d kernel larger than the padded input");
  const auto [hout, wout] = *out;
  TensorMut output = rank == 4 ? TensorMut::heap_uninit(arenas, {n, c, hout, wout})
                               : TensorMut::heap_uninit(arenas, {c, hout, wout});
  const std::size_t planes = n * c;
  const std::size_t out_plane = hout * wout;
  if (planes == 0 || out_plane == 0) return output;
  // Every window reads inside the input once its extent does.
  if (h != 0 && w != 0) {
    // With h or w zero the plane loop skips each candidate and writes -inf without reading, so the
    // extent matters only for a non-empty plane.
    const auto end = layer_support::extent(input);
    if (!end || *end > input.len()) common::stop("index out of bounds: MaxPool2d input");
  }
  // Filled by position: height before width within each pair, in the order kernel, stride,
  // padding, dilation.
  const pool_loops::PoolWindow window{kernel_size.first, kernel_size.second, stride.first,   stride.second,
                                      padding.first,     padding.second,     dilation.first, dilation.second};
  // A rank-3 input has no batch axis; its single pass has s = 0, so the zero stride adds no
  // offset.
  const std::size_t sn = rank == 4 ? input.stride(0) : 0;
  const std::size_t sc = input.stride(rank - 3), sh = input.stride(rank - 2), sw = input.stride(rank - 1);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t ch = 0; ch < c; ++ch) {
      // The input is addressed through its own strides and may be non-contiguous, while the output
      // is dense: with c = 3, batch 1 and channel 2 write plane 5.
      pool_loops::max_pool_plane(input.data() + s * sn + ch * sc, sh, sw, h, w, window, hout, wout,
                                 output.data() + (s * c + ch) * out_plane);
    }
  }
  return output;
}

}  // namespace tarvo
