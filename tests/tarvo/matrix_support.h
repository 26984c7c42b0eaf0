#pragma once
// Test helpers: matrices of given layouts inside guard-padded buffers, as tensors.

#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarvo/tensor/tensor.h"

namespace tarvo_test {

enum class Layout { RowMajor, ColMajor, ColumnView, NoUnitStride };

inline const char* layout_name(Layout l) {
  switch (l) {
    case Layout::RowMajor:
      return "row";
    case Layout::ColMajor:
      return "col";
    case Layout::ColumnView:
      return "colview";
    case Layout::NoUnitStride:
      return "strided";
  }
  return "?";
}

// [rows, cols] at an odd offset of a NaN-filled buffer. ColumnView: columns 2 .. 2 + cols of a
// row-major matrix three columns wider (a strided column view); NoUnitStride: both steps above 1.
struct TestMatrix {
  std::size_t rows, cols, rs = 0, cs = 0, base = 3;
  std::vector<float> buf;

  TestMatrix(std::size_t r, std::size_t c, Layout layout) : rows(r), cols(c) {
    switch (layout) {
      case Layout::RowMajor:
        rs = c;
        cs = 1;
        break;
      case Layout::ColMajor:
        rs = 1;
        cs = r;
        break;
      case Layout::ColumnView:
        rs = c + 3;
        cs = 1;
        base += 2;
        break;
      case Layout::NoUnitStride:
        rs = 2 * c + 1;
        cs = 2;
        break;
    }
    const std::size_t span = (r == 0 || c == 0) ? 0 : (r - 1) * rs + (c - 1) * cs + 1;
    buf.assign(base + span + 4, std::numeric_limits<float>::quiet_NaN());
  }
  float& at(std::size_t i, std::size_t j) { return buf[base + i * rs + j * cs]; }
  [[nodiscard]] std::size_t len() const { return buf.size() - base; }
  tarvo::Shape shape() const { return tarvo::Shape{{1, 1, rows, cols}}; }
  tarvo::Shape strides() const { return tarvo::Shape{{rows * cols, rows * cols, rs, cs}}; }
  tarvo::Tensor tensor() const {
    return tarvo::Tensor::from_raw_parts(buf.data() + base, len(), 2, shape(), strides());
  }
  tarvo::TensorMut tensor_mut() {
    return tarvo::TensorMut::from_raw_parts(buf.data() + base, len(), 2, shape(), strides());
  }
  void fill(std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) at(i, j) = d(rng);
  }
};

}  // namespace tarvo_test
