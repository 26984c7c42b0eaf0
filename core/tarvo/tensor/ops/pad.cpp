#include "tarvo/tensor/ops/pad.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/strided_walk.h"

namespace tarvo {
namespace {

// The four shape slots with the leading ones (beyond the rank) read as 1.
std::array<std::size_t, 4> dense_dims(const Tensor& t) {
  std::array<std::size_t, 4> dims{1, 1, 1, 1};
  for (std::size_t s = kMaxRank - t.rank(); s < kMaxRank; ++s) dims[s] = t.shape()[s];
  return dims;
}

std::size_t grown(std::size_t size, std::size_t before, std::size_t after) {
  const auto out = common::checked_add(size, before);
  const auto total = out ? common::checked_add(*out, after) : std::nullopt;
  if (!total) common::stop("capacity overflow");
  return *total;
}

void copy_row(const float* src, std::size_t src_at, std::size_t src_len, float* dst, std::size_t dst_at,
              std::size_t dst_len, std::size_t count) {
  detail::check_range(src_at, count, src_len);
  detail::check_range(dst_at, count, dst_len);
  if (count != 0) std::memcpy(dst + dst_at, src + src_at, count * sizeof(float));
}

void zero_range(float* dst, std::size_t at, std::size_t count, std::size_t len) {
  detail::check_range(at, count, len);
  std::fill_n(dst + at, count, 0.0f);
}

// A few zeros are plain stores: the usual one or two a row are not worth a memset call.
inline void zero_few(float* p, std::size_t n) {
  if (n > 4) {
    std::fill_n(p, n, 0.0f);
    return;
  }
  if (n > 0) p[0] = 0.0f;
  if (n > 1) p[1] = 0.0f;
  if (n > 2) p[2] = 0.0f;
  if (n > 3) p[3] = 0.0f;
}

// Padding of the last dimension only, with the bounds checked once: rows start at r * w_src and
// r * w_dst, so the last row reaches furthest on both sides and its ranges bound every other
// row's (every failure is "element range out of range", whichever row the plain loop would
// have stopped at). The rows are then written in the plain loop's order. False (the plain loop
// runs) when the offsets leave the size_t range.
bool pad_rows_checked_once(const float* src, std::size_t src_len, float* dst, std::size_t dst_len,
                           std::size_t rows, std::size_t w_src, std::size_t w_dst, std::size_t left,
                           std::size_t right) {
  if (rows == 0) return true;
  const auto from = common::checked_mul(rows - 1, w_src);
  const auto to = common::checked_mul(rows - 1, w_dst);
  const auto width = common::checked_add(left, w_src);
  const auto row_width = width ? common::checked_add(*width, right) : std::nullopt;
  const auto to_end = to && row_width ? common::checked_add(*to, *row_width) : std::nullopt;
  if (!from || !to_end || !common::checked_add(*from, w_src)) return false;
  detail::check_range(*from, w_src, src_len);
  detail::check_range(*to, *row_width, dst_len);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = dst + r * w_dst;
    zero_few(row, left);
    if (w_src != 0) std::memcpy(row + left, src + r * w_src, w_src * sizeof(float));
    zero_few(row + left + w_src, right);
  }
  return true;
}

// Padding with rows above or below, in one pass over the destination: when the destination's
// dimensions are exactly the padded source's, each [H', W'] plane is its top rows of zeros, the
// source rows with their left and right zeros, then its bottom rows, and every element is
// written once (the plain form zeroes everything first, then copies the rows over it). A
// plane without left and right padding copies its rows as one block. False (the plain form
// runs) for any other destination shape.
bool pad_planes_in_one_pass(const float* src, std::size_t src_len, float* dst, std::size_t dst_len,
                            std::size_t total, const std::array<std::size_t, 4>& s,
                            const std::array<std::size_t, 4>& d, const PadAmounts& pads) {
  const auto [left, right, top, bottom] = pads;
  const auto width = common::checked_add(s[3], left);
  const auto height = common::checked_add(s[2], top);
  if (!width || !height || d[0] != s[0] || d[1] != s[1] || d[3] != *width + right || d[3] < *width ||
      d[2] != *height + bottom || d[2] < *height)
    return false;
  detail::check_range(0, total, dst_len);
  const std::size_t planes = s[0] * s[1], h = s[2], w = s[3], w_dst = d[3];
  if (planes != 0 && h != 0 && w != 0) detail::check_range(0, planes * h * w, src_len);
  const std::size_t inner = h * w;
  for (std::size_t p = 0; p < planes; ++p) {
    float* out = dst + p * d[2] * w_dst;
    const float* in = src + p * inner;
    std::fill_n(out, top * w_dst, 0.0f);
    out += top * w_dst;
    if (left == 0 && right == 0) {
      if (inner != 0) std::memcpy(out, in, inner * sizeof(float));
      out += inner;
    } else {
      for (std::size_t y = 0; y < h; ++y, out += w_dst) {
        zero_few(out, left);
        if (w != 0) std::memcpy(out + left, in + y * w, w * sizeof(float));
        zero_few(out + left + w, right);
      }
    }
    std::fill_n(out, bottom * w_dst, 0.0f);
  }
  return true;
}

}  // namespace

void pad_into_tensor_with(const Tensor& source, TensorMut& destination, const PadAmounts& pads) {
  const auto [left, right, top, bottom] = pads;
  const auto [n_src, c_src, h_src, w_src] = dense_dims(source);
  const auto [n_dst, c_dst, h_dst, w_dst] = dense_dims(destination);
  (void)n_dst;
  const float* src = source.data();
  float* dst = destination.data();
  const std::size_t src_len = source.len();
  const std::size_t dst_len = destination.len();

  if (top != 0 || bottom != 0) {
    const auto total = common::checked_product(n_dst, c_dst, h_dst, w_dst);
    if (!total) common::stop("capacity overflow");
    if (pad_planes_in_one_pass(src, src_len, dst, dst_len, *total, dense_dims(source),
                               dense_dims(destination), pads))
      return;
    zero_range(dst, 0, *total, dst_len);
    if (n_src == 0 || c_src == 0 || h_src == 0 || w_src == 0) return;
    for (std::size_t n = 0; n < n_src; ++n) {
      for (std::size_t c = 0; c < c_src; ++c) {
        for (std::size_t y = 0; y < h_src; ++y) {
          const std::size_t from = ((n * c_src + c) * h_src + y) * w_src;
          const std::size_t to = ((n * c_dst + c) * h_dst + y + top) * w_dst + left;
          copy_row(src, from, src_len, dst, to, dst_len, w_src);
        }
      }
    }
    return;
  }

  // Only the last dimension grows: row by row, each destination row at r * W'.
  const auto rows = common::checked_product(n_src, c_src, h_src);
  if (!rows) common::stop("capacity overflow");
  if (pad_rows_checked_once(src, src_len, dst, dst_len, *rows, w_src, w_dst, left, right)) return;
  for (std::size_t r = 0; r < *rows; ++r) {
    const std::size_t from = r * w_src;
    const std::size_t to = r * w_dst;
    if (left == 1 && right == 1) {
      detail::check_range(to, w_src + 2, dst_len);
      dst[to] = 0.0f;
      copy_row(src, from, src_len, dst, to + 1, dst_len, w_src);
      dst[to + 1 + w_src] = 0.0f;
    } else if (left > 0) {
      zero_range(dst, to, left, dst_len);
      copy_row(src, from, src_len, dst, to + left, dst_len, w_src);
      if (right > 0) zero_range(dst, to + left + w_src, right, dst_len);
    } else if (right > 0) {
      copy_row(src, from, src_len, dst, to, dst_len, w_src);
      zero_range(dst, to + w_src, right, dst_len);
    } else {
      copy_row(src, from, src_len, dst, to, dst_len, w_src);
    }
  }
}

TensorMut Tensor::pad_copy(const PadAmounts& pads, Arenas& arenas) const {
  Shape shape = shape_;
  for (std::size_t s = 0; s < kMaxRank - rank_; ++s) shape[s] = 1;
  shape[3] = grown(shape[3], pads[0], pads[1]);
  shape[2] = grown(shape[2], pads[2], pads[3]);
  TensorMut out = TensorMut::temporary_uninit(arenas, shape.with_dim(rank_));
  pad_into_tensor_with(as_view(), out, pads);
  return out;
}

}  // namespace tarvo
