#pragma once
// Test helpers of the analysis and speaker networks: the generated fixtures' index, .npy files
// as owned tensors, and the comparison rule of the fixtures (|got - want| <= atol + rtol * max|want|
// element by element; NaN expected means NaN required).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/npy.h"
#include "tarvo/tensor/tensor.h"

namespace analysis_test {

inline nlohmann::json load_index(const std::string& fixture) {
  std::ifstream in(support::fixture_path(fixture + "/index.json"));
  if (!in) throw std::runtime_error("no index for fixture " + fixture);
  return nlohmann::json::parse(in);
}

// An owned tensor holding the .npy file's values with its shape (rank 1 to 4).
inline tarvo::TensorMut owned(const support::NpyArray& a) {
  std::vector<std::size_t> dims = a.shape;
  if (dims.empty()) dims.push_back(1);
  tarvo::TensorMut t = tarvo::TensorMut::boxed(dims);
  for (std::size_t i = 0; i < a.size(); ++i) t.at_mut(i) = static_cast<float>(a.values[i]);
  return t;
}

inline tarvo::TensorMut owned_npy(const std::string& path) { return owned(support::load_npy(path)); }

// Compares a tensor's elements in row-major order with the expected values.
inline void expect_close(const tarvo::Tensor& got, const support::NpyArray& want, double atol, double rtol,
                         const std::string& what) {
  ASSERT_EQ(got.numel(), want.size()) << what;
  double scale = 0.0;
  for (double v : want.values)
    if (std::isfinite(v)) scale = std::max(scale, std::abs(v));
  const double tol = atol + rtol * scale;
  tarvo::TensorMut dense = got.copy_into_boxed();
  std::size_t bad = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double g = dense.at(i);
    const double w = want.values[i];
    const bool ok = std::isnan(w) ? std::isnan(g) : std::abs(g - w) <= tol;
    if (!ok && bad++ < 5) ADD_FAILURE() << what << " [" << i << "]: got " << g << ", want " << w << " (tol " << tol << ")";
  }
  EXPECT_EQ(bad, 0u) << what;
}

}  // namespace analysis_test
