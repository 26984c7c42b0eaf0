/*
 * Unfolds a [C, H, W] volume into a matrix with one row per channel and kernel tap and one column
 * per output position. im2col picks between a plain copy for the trivial 1x1 case, a dedicated 1x3
 * loop, and im2col_general for the rest. The last two work on a zero-padded copy when there is
 * padding, and compare the furthest read index with the source length once, because the unfolding
 * loops test nothing per element. The volume is consumed, and its storage goes back before the
 * matrix is returned.
 */
#include <cstring>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/conv2d/conv2d.h"
#include "tarvo/layers/conv2d/unfold_loops.h"
#include "tarvo/layers/layer_support.h"

namespace tarvo::conv2d {
namespace {

using layer_support::release;

// A zero-padded copy of a [C, H, W] volume when there is padding.
TensorMut padded_copy(Arenas& arenas, const Tensor& volume, std::size_t pad_h, std::size_t pad_w) {
  // The width amounts come first and the height amounts second, the reverse of this function's
  // parameter order.
  return volume.pad_copy(PadAmounts{pad_w, pad_w, pad_h, pad_h}, arenas);
}

// size + 2 * padding; the padded copy has already been made, so it fits.
std::size_t padded_extent(std::size_t size, std::size_t pad) {
  const auto two = common::checked_mul<std::size_t>(2, pad);
  const auto sum = two ? common::checked_add(size, *two) : std::nullopt;
  if (!sum) common::stop("capacity overflow");
  return *sum;
}

}  // namespace

TensorMut im2col(Arenas& arenas, TensorMut volume, std::size_t kh, std::size_t kw, std::size_t stride_h,
                 std::size_t stride_w, std::size_t pad_h, std::size_t pad_w, std::size_t dil_h,
                 std::size_t dil_w, std::size_t hout, std::size_t wout) {
  const bool unit_dilation = dil_h == 1 && dil_w == 1;
  // With one tap, unit stride and no padding, output position oy*wout + ox is element (oy, ox) of
  // the plane, so one memcpy replaces the unfolding.
  if (kh == 1 && kw == 1 && unit_dilation && stride_h == 1 && stride_w == 1 && pad_h == 0 && pad_w == 0) {
    // The output plane is the input plane: the column matrix is the volume.
    if (volume.rank() != 3) common::stop("index out of bounds: im2col needs a rank-3 volume");
    const std::size_t c = volume.dim(0);
    const auto n = common::checked_product(c, volume.dim(1), volume.dim(2));
    const auto p = common::checked_mul(hout, wout);
    if (!n || !p) common::stop("capacity overflow");
    TensorMut columns = TensorMut::temporary_uninit(arenas, {c, *p});
    // The copy length comes from the volume, but columns is sized from the caller's hout and wout,
    // so both ends are checked.
    if (*n > volume.len() || *n > columns.len())
      common::stop("range end index out of range for slice: im2col copy");
    if (*n != 0) std::memcpy(columns.data(), volume.data(), *n * sizeof(float));
    release(volume);
    return columns;
  }
  // Any stride and padding may take this path; only the dilation must be 1, because unfold_1x3
  // reads three adjacent elements.
  if (kh == 1 && kw == 3 && unit_dilation) {
    if (volume.rank() != 3) common::stop("index out of bounds: im2col needs a rank-3 volume");
    const std::size_t c = volume.dim(0);
    TensorMut padded;
    const bool pad = pad_h != 0 || pad_w != 0;
    if (pad) padded = padded_copy(arenas, volume, pad_h, pad_w);
    const Tensor& source = pad ? static_cast<const Tensor&>(padded) : volume;
    const std::size_t hp = padded_extent(volume.dim(1), pad_h), wp = padded_extent(volume.dim(2), pad_w);
    const auto rows = common::checked_mul<std::size_t>(3, c);
    const auto p = common::checked_mul(hout, wout);
    if (!rows || !p) common::stop("capacity overflow");
    TensorMut columns = TensorMut::temporary_uninit(arenas, {*rows, *p});
    // general_read_end subtracts 1 from c, hout and wout, so zeros must not reach it. With c = 2,
    // hp = 4, wp = 5, unit strides, hout = 4 and wout = 3, the last index is (1*4 + 3)*5 + 2 + 2 =
    // 39, giving 40, exactly the 2*4*5 elements present.
    if (c != 0 && *p != 0) {
      const auto end = loops::general_read_end(c, hp, wp, 1, 3, stride_h, stride_w, 1, 1, hout, wout);
      if (!end || *end > source.len())
        common::stop("index out of bounds: im2col read beyond the padded volume");
    }
    if (*p != 0) loops::unfold_1x3(source.data(), c, hp, wp, stride_h, stride_w, hout, wout, columns.data());
    release(padded);
    release(volume);
    return columns;
  }
  // Ownership of the volume passes on here, so the general path is the one that releases it.
  return im2col_general(arenas, std::move(volume), kh, kw, stride_h, stride_w, pad_h, pad_w, dil_h, dil_w,
                        hout, wout);
}

TensorMut im2col_general(Arenas& arenas, TensorMut volume, std::size_t kh, std::size_t kw,
                         std::size_t stride_h, std::size_t stride_w, std::size_t pad_h, std::size_t pad_w,
                         std::size_t dil_h, std::size_t dil_w, std::size_t hout, std::size_t wout) {
  if (volume.rank() != 3) common::stop("index out of bounds: im2col needs a rank-3 volume");
  const std::size_t c = volume.dim(0);
  TensorMut padded;
  const bool pad = pad_h != 0 || pad_w != 0;
  if (pad) padded = padded_copy(arenas, volume, pad_h, pad_w);
  const Tensor& source = pad ? static_cast<const Tensor&>(padded) : volume;
  const std::size_t hp = padded_extent(volume.dim(1), pad_h), wp = padded_extent(volume.dim(2), pad_w);
  const auto rows = common::checked_product(c, kh, kw);
  const auto p = common::checked_mul(hout, wout);
  if (!rows || !p) common::stop("capacity overflow");
  // Unlike the 1x3 path, which returns an empty matrix, an empty output plane stops here. This
  // also guarantees hout and wout are at least 1 for general_read_end.
  if (*p == 0) common::stop("chunk size must be non-zero");
  TensorMut columns = TensorMut::temporary_uninit(arenas, {*rows, *p});
  // A non-zero product means c, kh and kw are all at least 1, so the subtractions in
  // general_read_end cannot wrap.
  if (*rows != 0) {
    const auto end = loops::general_read_end(c, hp, wp, kh, kw, stride_h, stride_w, dil_h, dil_w, hout, wout);
    if (!end || *end > source.len())
      common::stop("index out of bounds: im2col read beyond the padded volume");
    loops::unfold_general(source.data(), c, hp, wp, kh, kw, stride_h, stride_w, dil_h, dil_w, hout, wout,
                          columns.data());
  }
  // Both go back only after the unfolding, since source refers to one of them.
  release(padded);
  release(volume);
  return columns;
}

}  // namespace tarvo::conv2d
