#pragma once
// Test helpers of the analysis and speaker networks: the generated fixtures' index, .npy files
// as owned tensors, and the comparison rule of the fixtures (|got - want| <= atol + rtol * max|want|
// element by element; NaN expected means NaN required).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "support/npy.h"
#include "tarvo/tensor/tensor.h"
#include "zelmodel/layer_records.h"
#include "zelmodel/model.h"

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
    if (!ok && bad++ < 5)
      ADD_FAILURE() << what << " [" << i << "]: got " << g << ", want " << w << " (tol " << tol << ")";
  }
  EXPECT_EQ(bad, 0u) << what;
}

// A model file read into 64-byte-aligned memory and validated; the bytes outlive the model.
struct LoadedModel {
  common::AlignedBlock bytes;
  std::optional<zelmodel::Model> model;
};

inline LoadedModel load_model(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadedModel out;
  out.bytes = common::AlignedBlock::zeroed(raw.size());
  std::memcpy(out.bytes.data(), raw.data(), raw.size());
  auto r = zelmodel::Model::from_slice(std::span<const std::byte>(out.bytes.data(), raw.size()));
  if (!r) throw std::runtime_error("model refused: " + path);
  out.model.emplace(std::move(r).value());
  return out;
}

}  // namespace analysis_test

namespace analysis_test {

// Builds a network from its record; null with the refusal's text in `error`.
template <typename Net, typename Record>
std::unique_ptr<Net> build(const Record& record, std::string& error) {
  auto built = Net::create(record);
  if (!built) {
    error = built.error().message;
    return nullptr;
  }
  return std::move(built).value();
}

// An owned tensor of the given dimensions with values v0, v0 + step, ... (deterministic, small).
inline tarvo::TensorMut ramp(std::initializer_list<std::size_t> dims, float v0 = 0.1f, float step = 0.01f) {
  tarvo::TensorMut t = tarvo::TensorMut::boxed(dims);
  for (std::size_t i = 0; i < t.numel(); ++i) t.at_mut(i) = v0 + step * static_cast<float>(i % 17);
  return t;
}

template <typename Params>
Params weight_bias(std::size_t rows, std::size_t cols, bool bias = true) {
  Params p{tarvo::Tensor(ramp({rows, cols}, -0.05f, 0.013f)), std::nullopt};
  if (bias) p.bias = tarvo::Tensor(ramp({cols}, 0.01f, 0.002f));
  return p;
}

// A conv kernel matrix [out, fan_in] with an [out] bias.
template <typename Params>
Params conv_record(std::size_t out, std::size_t fan_in) {
  return Params{tarvo::Tensor(ramp({out, fan_in}, -0.05f, 0.013f)),
                tarvo::Tensor(ramp({out}, 0.01f, 0.002f))};
}

template <typename Params>
Params norm_record(std::size_t channels) {
  return Params{tarvo::Tensor(ramp({channels}, 1.0f, 0.01f)), tarvo::Tensor(ramp({channels}, 0.0f, 0.01f)),
                tarvo::Tensor(ramp({channels}, 0.0f, 0.005f)), tarvo::Tensor(ramp({channels}, 1.0f, 0.02f))};
}

// A head of no hidden layer: score layer [d, 1], output [d, out].
inline zelmodel::AttentionPoolParams head_record(std::size_t d, std::size_t out) {
  zelmodel::AttentionPoolParams p;
  p.attention = weight_bias<zelmodel::LinearParams>(d, 1);
  p.output = weight_bias<zelmodel::LinearParams>(d, out);
  return p;
}

inline zelmodel::SondrelCrnnHeadConfig head_config() {
  zelmodel::SondrelCrnnHeadConfig h;
  h.hidden_activation = tarvo::Activation::ReLU;
  h.output_activation = tarvo::Activation::Sigmoid;
  h.temperature = 1.0f;
  return h;
}

}  // namespace analysis_test
