/*
 * Adds in place: two standard-layout tensors go to the elementwise kernel as flat spans, any other
 * pair is walked by two cursors.
 */
#include "tarvo/tensor/ops/math.h"

#include <algorithm>

#include "tarvo/simd/elementwise.h"
#include "tarvo/tensor/ops/strided_walk.h"

namespace tarvo {

void TensorMut::add(const Tensor& other) {
  const float* src = other.data();
  if (is_standard_layout() && other.is_standard_layout()) {
    // No shape comparison: the shorter span decides.
    const std::size_t n = std::min(len_, other.len());
    elementwise::kernels().add(src, data_, n);
    return;
  }
  detail::Cursor o(other);
  // The shorter walk ends the loop: adding [4] to [2, 3] leaves the last two elements unchanged.
  for (detail::Cursor s(*this); !s.done() && !o.done(); s.next(), o.next()) {
    detail::check_index(o.offset(), other.len());
    detail::check_index(s.offset(), len_);
    data_[s.offset()] = src[o.offset()] + data_[s.offset()];
  }
}

}  // namespace tarvo
