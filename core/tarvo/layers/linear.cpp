#include "tarvo/layers/linear.h"

#include <algorithm>
#include <utility>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"
#include "tarvo/simd/elementwise.h"
#include "tarvo/tensor/ops/matmul.h"

namespace tarvo {
namespace {

// out = bias + out on every whole row of numel(bias) values of a dense output (the bias read
// as its first min(numel, len) values).
void add_bias_rows(const Tensor& bias, TensorMut& output) {
  const std::size_t n = bias.numel();
  if (n == 0) common::stop("chunk size must be non-zero");
  const std::size_t width = std::min(n, bias.len());
  elementwise::kernels().add_vector_to_rows(bias.data(), output.data(), output.numel() / n, width, n);
}

}  // namespace

Built<Linear> Linear::create(Tensor weight, std::size_t in_features, std::size_t out_features,
                             std::optional<Tensor> bias) {
  if (weight.rank() < 2 || weight.dim(0) != in_features || weight.dim(1) != out_features)
    return build_error("linear weight is not [%zu, %zu]", in_features, out_features);
  // Strides are signed element steps to the product; a stored stride above the signed range
  // would reach before the data.
  for (std::size_t d = 0; d < 2; ++d)
    if (weight.dim(d) > 1 && static_cast<std::ptrdiff_t>(weight.stride(d)) < 0)
      return build_error("linear weight stride out of range");
  if (!layer_support::within_data(weight))
    return build_error("linear weight addresses elements outside its data");
  if (bias && (bias->numel() != out_features || out_features == 0 || !layer_support::within_data(*bias)))
    return build_error("linear bias does not hold %zu values inside its data", out_features);
  return Linear(std::move(weight), in_features, out_features, std::move(bias));
}

TensorMut Linear::forward(Arenas& arenas, TensorMut input) const {
  const std::size_t rank = input.rank();
  if (rank <= 2) {
    // The input itself is the matrix (a rank-1 input stops at the product).
    if (rank == 2 && input.dim(1) != in_features_)
      common::stop("Linear input features do not match the layer");
    const std::size_t rows = input.dim(0);
    TensorMut output = TensorMut::heap_uninit(arenas, {rows, out_features_});
    matmul(input, weight_, output);
    if (bias_) add_bias_rows(*bias_, output);
    { TensorMut released = std::move(input); }
    return output;
  }

  // Rank 3 or 4: the dense matrix [rows, in_features] over the input or its standard-layout copy.
  const auto dims = input.dims();
  if (dims.back() != in_features_) common::stop("Linear input features do not match the layer");
  std::size_t rows = 1;
  for (std::size_t d = 0; d + 1 < rank; ++d) rows *= dims[d];  // a tensor's element count cannot overflow
  std::optional<TensorMut> copy;
  if (!input.is_standard_layout()) {
    copy.emplace(TensorMut::temporary_uninit(arenas, dims));
    copy->copy_from_tensor(input);
  }
  const Tensor& dense_source = copy ? static_cast<const Tensor&>(*copy) : static_cast<const Tensor&>(input);
  const Tensor x =
      Tensor::from_raw_parts(dense_source.data(), dense_source.len(), 2, Shape{{1, 1, rows, in_features_}},
                             Shape{{rows * in_features_, rows * in_features_, in_features_, 1}});

  std::array<std::size_t, 4> out_dims{};
  for (std::size_t d = 0; d + 1 < rank; ++d) out_dims[d] = dims[d];
  out_dims[rank - 1] = out_features_;
  TensorMut output = TensorMut::heap_uninit(arenas, std::span<const std::size_t>(out_dims.data(), rank));
  TensorMut matrix =
      TensorMut::from_raw_parts(output.data(), output.len(), 2, Shape{{1, 1, rows, out_features_}},
                                Shape{{rows * out_features_, rows * out_features_, out_features_, 1}});
  matmul(x, weight_, matrix);
  if (bias_) add_bias_rows(*bias_, output);
  // The matrix goes first: the dense copy's slot when one was made, else the input itself.
  if (copy) copy.reset();
  { TensorMut released = std::move(input); }
  return output;
}

namespace {
[[noreturn]] void unsupported_rank(std::size_t rank) {
  switch (rank) {
    case 1:
      common::stop("1-dimensional inputs are not supported");
    case 3:
      common::stop("3-dimensional inputs are not supported");
    default:
      common::stop("4-dimensional inputs are not supported");
  }
}
}  // namespace

void Linear::forward_into(TensorMut input, TensorMut& output) const {
  if (input.rank() != 2) unsupported_rank(input.rank());
  if (input.dim(1) != in_features_) common::stop("Linear input features do not match the layer");
  matmul(input, weight_, output);
  if (bias_) {
    if (output.rank() < 2) common::stop("index out of range");
    const std::size_t rows = output.dim(0), cols = output.dim(1);
    const std::size_t rs = output.stride(0), cs = output.stride(1);
    const std::size_t bias_stride = bias_->stride(bias_->rank() - 1);
    if (rows != 0 && cols != 0) {
      // Offsets grow with the row and the column, so the last element of the bias and of each
      // output row bound the whole range: checked once a row, then read and written directly.
      const auto bias_last = common::checked_mul(cols - 1, bias_stride);
      const auto col_last = common::checked_mul(cols - 1, cs);
      if (!bias_last || !col_last) common::stop("index out of range");
      if (*bias_last >= bias_->len()) common::stop("element index out of range");
      const float* bias = bias_->data();
      float* out = output.data();
      for (std::size_t r = 0; r < rows; ++r) {
        const auto row = common::checked_mul(r, rs);
        const auto last = row ? common::checked_add(*row, *col_last) : std::nullopt;
        if (!last) common::stop("index out of range");
        if (*last >= output.len()) common::stop("element index out of range");
        float* o = out + *row;
        for (std::size_t c = 0; c < cols; ++c) o[c * cs] = o[c * cs] + bias[c * bias_stride];
      }
    }
  }
  { TensorMut released = std::move(input); }
}

}  // namespace tarvo
