#pragma once
// Construction-time checks of borrowed weight tensors against the sizes a layer will use.
//
// The layers read their weights without per-element checks on the audio path; these checks make
// sure, once, that every index they will form lies inside the tensor. Each answers like a build
// that gives nothing back: a true result when the tensor fits, else the BuildError naming the
// first defect.
//
//   if (auto check = weight_checks::vector(bias, channels, name); !check) return check.error();

#include <cstddef>

#include "tarvo/layers/built.h"
#include "tarvo/tensor/tensor.h"

namespace networks::weight_checks {

using Check = tarvo::Built<void>;

// A matrix read through its strides (the right operand of a matrix product): rank 2,
// the last two dimensions equal to [rows, cols], every addressed element inside the tensor.
[[nodiscard]] Check matrix(const tarvo::Tensor& t, std::size_t rows, std::size_t cols, const char* what);

// A matrix read as a dense block in storage order (convolution kernels): rank 2, [rows, cols],
// standard layout, inside the tensor.
[[nodiscard]] Check dense_matrix(const tarvo::Tensor& t, std::size_t rows, std::size_t cols,
                                 const char* what);

// A vector of n values (biases, normalisation statistics): n elements in standard layout, inside
// the tensor, so that a flat run and the index c * last stride both address them.
[[nodiscard]] Check vector(const tarvo::Tensor& t, std::size_t n, const char* what);

}  // namespace networks::weight_checks

namespace networks {
// Stops unless `window` is the runner's history [1, 2, bins, frames] the network was built for
// ("Spectrum window does not match the network").
void check_window(const tarvo::Tensor& window, std::size_t bins, std::size_t frames);
}  // namespace networks
