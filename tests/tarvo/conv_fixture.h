#pragma once
// Test support for the convolution, normalisation and pooling layers: the
// reference fixtures written by gen_conv.py and tensors over test-owned memory.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "support/npy.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/simd/level.h"
#include "tarvo/tensor/shape.h"
#include "tarvo/tensor/tensor.h"

namespace conv_fixture {

inline support::NpyArray load(const std::string& layer, std::size_t index, const std::string& what) {
  char name[128];
  std::snprintf(name, sizeof name, "tarvo_conv/%s_%03zu_%s.npy", layer.c_str(), index, what.c_str());
  return support::load_npy(support::fixture_path(name));
}

inline std::size_t count(const std::string& layer) {
  return static_cast<std::size_t>(
      support::load_npy(support::fixture_path("tarvo_conv/" + layer + "_count.npy")).values.at(0));
}

inline std::vector<std::size_t> config(const std::string& layer, std::size_t index) {
  const auto a = load(layer, index, "config");
  std::vector<std::size_t> out;
  for (double v : a.values) out.push_back(static_cast<std::size_t>(v));
  return out;
}

// Model-like weights: a borrowed tensor over memory the test keeps.
struct Param {
  std::vector<float> values;
  std::vector<std::size_t> dims;

  explicit Param(const support::NpyArray& a) : values(a.as_f32()), dims(a.shape) {
    if (dims.empty()) dims.push_back(values.size());
  }
  Param(std::vector<float> v, std::vector<std::size_t> d) : values(std::move(v)), dims(std::move(d)) {}

  [[nodiscard]] tarvo::Tensor tensor() const {
    const tarvo::Shape shape = tarvo::Shape::from_dims(dims);
    return tarvo::Tensor::from_raw_parts(values.data(), values.size(), dims.size(), shape,
                                         tarvo::contiguous_strides(shape));
  }
};

// A HeapArena tensor holding the given values, as a previous layer's output would.
inline tarvo::TensorMut heap_tensor(tarvo::Arenas& arenas, const std::vector<float>& values,
                                    const std::vector<std::size_t>& dims) {
  tarvo::TensorMut t = tarvo::TensorMut::heap_uninit(arenas, std::span<const std::size_t>(dims));
  for (std::size_t i = 0; i < values.size(); ++i) t.data()[i] = values[i];
  return t;
}

inline tarvo::TensorMut heap_tensor(tarvo::Arenas& arenas, const support::NpyArray& a) {
  return heap_tensor(arenas, a.as_f32(), a.shape);
}

inline std::vector<std::size_t> dims_of(const tarvo::Tensor& t) { return {t.dims().begin(), t.dims().end()}; }

inline std::vector<float> values_of(const tarvo::Tensor& t) {
  return std::vector<float>(t.data(), t.data() + t.numel());
}

// Float equality that treats two NaNs as equal.
inline bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Both arenas hold nothing but `live_heap_blocks` heap blocks (the test's own tensors).
inline void expect_arenas_settled(const tarvo::Arenas& arenas) {
  EXPECT_EQ(arenas.stack().slot_count(), 0u);
  EXPECT_EQ(arenas.stack().used(), 0u);
}

// Runs `body` once at each SIMD level the machine has (the kernels' test-only
// override), then gives the level back to detection.
template <typename Body>
void at_every_simd_level(Body body) {
  for (const auto level :
       {tarvo::SimdLevel::None, tarvo::SimdLevel::Sse42, tarvo::SimdLevel::Avx2, tarvo::SimdLevel::Avx512}) {
    if (!tarvo::simd::testing::force_level(level)) continue;
    SCOPED_TRACE(std::string(tarvo::simd::level_name(level)));
    body();
  }
  tarvo::simd::testing::clear_forced_level();
}

inline constexpr std::size_t kArenaBytes = std::size_t{8} << 20;

}  // namespace conv_fixture
