#include "tarvo/tensor/ops/copy.h"

#include <cstring>

#include "tarvo/tensor/ops/strided_walk.h"

namespace tarvo {

void TensorMut::copy_from_tensor(const Tensor& source) {
  const std::size_t n = numel();
  const bool dst_standard = is_standard_layout();
  const bool src_standard = source.is_standard_layout();
  if (dst_standard && src_standard) {
    detail::check_range(0, n, len_);
    detail::check_range(0, n, source.len());
    // memmove: a source may be a view of this very tensor.
    if (n != 0) std::memmove(data_, source.data(), n * sizeof(float));
    return;
  }
  const float* src = source.data();
  if (dst_standard) {
    detail::check_range(0, n, len_);
    std::size_t written = 0;
    for (detail::Cursor c(source); !c.done() && written < n; c.next()) {
      detail::check_index(c.offset(), source.len());
      data_[written++] = src[c.offset()];
    }
    return;
  }
  if (src_standard) {
    detail::check_range(0, n, source.len());
    std::size_t read = 0;
    for (detail::Cursor c(*this); !c.done() && read < n; c.next()) {
      detail::check_index(c.offset(), len_);
      data_[c.offset()] = src[read++];
    }
    return;
  }
  detail::Cursor s(source);
  for (detail::Cursor d(*this); !d.done() && !s.done(); d.next(), s.next()) {
    detail::check_index(s.offset(), source.len());
    detail::check_index(d.offset(), len_);
    data_[d.offset()] = src[s.offset()];
  }
}

TensorMut Tensor::copy_into_boxed() const {
  TensorMut out = TensorMut::boxed(dims());
  out.copy_from_tensor(as_view());
  return out;
}

}  // namespace tarvo
