#pragma once
// The weight tensor type of decoded records: a borrowed view into the
// container's data region.
//
// TEMPORARY stand-in with the fields of the engine's tensor, replaced by the
// engine's own type once it exists; only make_weight_view builds one.

#include <array>
#include <cstddef>

namespace zelmodel {

struct Tensor {
  float* data = nullptr;
  std::size_t len = 0;
  std::size_t rank = 0;
  std::array<std::size_t, 4> shape{};
  std::array<std::size_t, 4> strides{};

  Tensor() = default;
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
};

// A borrowed view of `len` f32 elements at `data` (4-byte aligned, read-only
// memory owned by the container bytes).
[[nodiscard]] inline Tensor make_weight_view(const float* data, std::size_t len, std::size_t rank,
                                             const std::array<std::size_t, 4>& shape,
                                             const std::array<std::size_t, 4>& strides) noexcept {
  Tensor t;
  t.data = const_cast<float*>(data);
  t.len = len;
  t.rank = rank;
  t.shape = shape;
  t.strides = strides;
  return t;
}

}  // namespace zelmodel
