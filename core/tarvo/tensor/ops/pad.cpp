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
