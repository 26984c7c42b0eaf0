#include "tarvo/tensor/ops/permute.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/tensor/ops/strided_walk.h"
#include "tarvo/tensor/ops/transpose_block.h"

namespace tarvo {
namespace {

// The fast paths need a dense source of exactly their rank, and both flat blocks of its size.
std::size_t checked_fast_path(const Tensor& source, std::span<float> destination, std::size_t rank) {
  if (source.rank() != rank) common::stop("internal error: entered unreachable code");
  const std::size_t n = source.numel();
  detail::check_range(0, n, source.len());
  detail::check_range(0, n, destination.size());
  return n;
}

// Each fast path is a batch of dense 2-D transposes: `batch` matrices of rows x cols.
void batched_transpose(const float* src, float* dst, std::size_t batch, std::size_t rows, std::size_t cols) {
  const std::size_t block = rows * cols;
  for (std::size_t b = 0; b < batch; ++b)
    detail::transpose_dense(src + b * block, dst + b * block, rows, cols);
}

std::array<std::size_t, 4> permuted_dims(const Tensor& source, const std::array<std::size_t, 4>& order) {
  for (std::size_t o : order) {
    if (o >= 4) common::stop("dimension index out of range");
  }
  if (source.rank() != 4) common::stop("dimension index out of range");
  return {source.dim(order[0]), source.dim(order[1]), source.dim(order[2]), source.dim(order[3])};
}

// The general walk in its compact form (tarvo/tensor/ops/strided_walk.h): an order that only
// moves size-1 dimensions becomes one block copy, rows that are contiguous in the source are
// block copies, and a walk whose innermost source step is not 1 but the next one's is becomes
// tiled transposes. False (the plain walk runs) when the walk does not compact or the source
// overlaps the destination. The source is checked once, on its largest offset.
bool permute_compact(const std::array<std::size_t, 4>& dims, const std::array<std::size_t, 4>& steps,
                     const Tensor& source, float* dst, std::size_t total) {
  const auto c = detail::compact<1>(dims, {steps});
  if (!c) return false;
  detail::check_index(c->last[0], source.len());
  const float* src = source.data();
  if (!detail::disjoint(src, c->last[0] + 1, dst, total)) return false;
  const auto& step = c->strides[0];
  const std::size_t count = c->dims[3];
  const bool transposed = step[3] != 1 && step[2] == 1 && c->dims[2] > 1;
  std::size_t at = 0;
  for (std::size_t i0 = 0; i0 < c->dims[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < c->dims[1]; ++i1) {
      const std::size_t base = i0 * step[0] + i1 * step[1];
      if (transposed) {
        // dst[at + i2 * count + i3] = src[base + i2 + i3 * step[3]]
        detail::transpose_tiled<32>(src + base, step[3], dst + at, count, count, c->dims[2]);
        at += c->dims[2] * count;
        continue;
      }
      for (std::size_t i2 = 0; i2 < c->dims[2]; ++i2) {
        detail::copy_run(src + base + i2 * step[2], step[3], dst + at, 1, count);
        at += count;
      }
    }
  }
  return true;
}

}  // namespace

void permute_3d_021_std_layout(const Tensor& source, std::span<float> destination) {
  // (a, b, c) -> (a*C + c)*B + b: per a, a B x C transpose.
  if (checked_fast_path(source, destination, 3) == 0) return;
  batched_transpose(source.data(), destination.data(), source.dim(0), source.dim(1), source.dim(2));
}

void permute_4d_0132_std_layout(const Tensor& source, std::span<float> destination) {
  // (n, c, h, w) -> ((n*C + c)*W + w)*H + h: per (n, c), an H x W transpose.
  if (checked_fast_path(source, destination, 4) == 0) return;
  batched_transpose(source.data(), destination.data(), source.dim(0) * source.dim(1), source.dim(2),
                    source.dim(3));
}

void permute_4d_0231_std_layout(const Tensor& source, std::span<float> destination) {
  // (n, c, h, w) -> ((n*H + h)*W + w)*C + c: per n, a C x (H*W) transpose.
  if (checked_fast_path(source, destination, 4) == 0) return;
  batched_transpose(source.data(), destination.data(), source.dim(0), source.dim(1),
                    source.dim(2) * source.dim(3));
}

void permute_4d_0312_std_layout(const Tensor& source, std::span<float> destination) {
  // (n, c, h, w) -> ((n*W + w)*C + c)*H + h: per n, a (C*H) x W transpose.
  if (checked_fast_path(source, destination, 4) == 0) return;
  batched_transpose(source.data(), destination.data(), source.dim(0), source.dim(1) * source.dim(2),
                    source.dim(3));
}

void permute_into_tensor(const Tensor& source, TensorMut& destination, std::span<const std::size_t> order) {
  const std::size_t rank = source.rank();
  if (rank < 1 || rank > 4)
    common::stop("internal error: entered unreachable code: ndim must be between 1 and 4");
  const std::span<float> flat(destination.data(), destination.len());
  if (source.is_standard_layout()) {
    const auto is = [&order](std::initializer_list<std::size_t> expected) {
      return std::equal(order.begin(), order.end(), expected.begin(), expected.end());
    };
    if (rank == 3 && is({0, 2, 1})) return permute_3d_021_std_layout(source, flat);
    if (rank == 4 && is({0, 1, 3, 2})) return permute_4d_0132_std_layout(source, flat);
    if (rank == 4 && is({0, 2, 3, 1})) return permute_4d_0231_std_layout(source, flat);
    if (rank == 4 && is({0, 3, 1, 2})) return permute_4d_0312_std_layout(source, flat);
  }

  const float* src = source.data();
  float* dst = destination.data();
  if (rank == 1) {
    const std::size_t n = destination.dim(0);
    const std::size_t step = source.stride(0);
    if (n == 0) return;
    detail::check_range(0, n, destination.len());
    const auto last = common::checked_mul(n - 1, step);
    if (!last) common::stop("element index out of range");
    detail::check_index(*last, source.len());
    for (std::size_t k = 0; k < n; ++k) dst[k] = src[k * step];
    return;
  }

  // General walk: loops over the destination's dimensions; source index[order[m]] = counter m.
  if (order.size() < rank) common::stop("dimension index out of range");
  std::array<std::size_t, 4> dims{1, 1, 1, 1};
  std::array<std::size_t, 4> steps{0, 0, 0, 0};  // source stride that follows destination dimension m
  const std::size_t first = kMaxRank - rank;
  for (std::size_t m = 0; m < rank; ++m) {
    if (order[m] >= rank) common::stop("dimension index out of range");
    dims[first + m] = destination.dim(m);
    steps[first + m] = source.stride(order[m]);
  }
  if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0 || dims[3] == 0) return;
  const std::size_t total = dims[0] * dims[1] * dims[2] * dims[3];
  detail::check_range(0, total, destination.len());
  if (permute_compact(dims, steps, source, dst, total)) return;
  std::size_t at = 0;
  for (std::size_t i0 = 0; i0 < dims[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < dims[1]; ++i1) {
      for (std::size_t i2 = 0; i2 < dims[2]; ++i2) {
        const std::size_t row = i0 * steps[0] + i1 * steps[1] + i2 * steps[2];
        // The row's last source offset bounds the others (offsets grow with the counter).
        detail::check_index(row + (dims[3] - 1) * steps[3], source.len());
        for (std::size_t i3 = 0; i3 < dims[3]; ++i3) dst[at++] = src[row + i3 * steps[3]];
      }
    }
  }
}

TensorMut TensorMut::permute_copy(const Tensor& source, Arenas& arenas,
                                  const std::array<std::size_t, 4>& order) {
  const std::array<std::size_t, 4> dims = permuted_dims(source, order);
  TensorMut out = temporary_uninit(arenas, dims);
  permute_into_tensor(source.as_view(), out, order);
  return out;
}

TensorMut TensorMut::permute_copy_into_output(const Tensor& source, Arenas& arenas,
                                              const std::array<std::size_t, 4>& order) {
  const std::array<std::size_t, 4> dims = permuted_dims(source, order);
  TensorMut out = heap_uninit(arenas, dims);
  permute_into_tensor(source.as_view(), out, order);
  return out;
}

}  // namespace tarvo
