/*
 * Computes a one-dimensional convolution as matrix products. create fixes the length of a weight
 * row, the channels one output reads times the kernel size, and refuses tensors that do not match.
 * forward works out the output length once, splits a batch into samples and hands each to
 * forward_single_sequence, which unfolds it with im2col, multiplies by the weight and then adds
 * the bias. The forward methods stop on some conditions that create also refuses, because a Conv1d
 * is a plain aggregate that can be filled in without create.
 */
#include "tarvo/layers/conv1d/conv1d.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"
#include "tarvo/tensor/ops/matmul.h"

namespace tarvo {
namespace {

using layer_support::release;

}  // namespace

// The order of the refusals matters: groups is tested for zero before it serves as a divisor, and
// the products are tested for overflow before the weight's shape is compared with them. A Plain
// layer's groups value is stored without being checked.
Built<Conv1d> Conv1d::create(const Conv1dConfig& config, const Tensor& weight, const Tensor* bias) {
  if (config.stride == 0) return ConvConfigError::ZeroStride;
  if (config.kernel_size == 0) return ConvConfigError::ZeroKernel;
  const std::size_t c = config.in_channels, o = config.out_channels;
  std::size_t channels_per_row = c;
  if (config.algorithm != Conv1dAlgorithm::Plain) {
    if (config.groups == 0) return ConvConfigError::ZeroGroups;
    if (c % config.groups != 0 || o % config.groups != 0) return ConvConfigError::GroupsDoNotDivide;
    channels_per_row = c / config.groups;
  }
  // Weight values per output channel: with C = 8, groups = 4 and K = 3 a Grouped row holds 2 * 3 =
  // 6 values, a Plain row 8 * 3 = 24. The second product bounds the whole weight, O such rows.
  const auto columns = common::checked_mul(channels_per_row, config.kernel_size);
  if (!columns || !common::checked_mul(o, *columns)) return ConvConfigError::SizeOverflow;
  // The weight is only viewed and multiplied: any strides, every value inside it.
  if (weight.rank() != 2 || weight.dim(0) != o || weight.dim(1) != *columns)
    return ConvConfigError::WeightShape;
  if (!layer_support::within_data(weight)) return ConvConfigError::WeightShape;
  if (bias != nullptr && (bias->numel() != o || bias->len() < o)) return ConvConfigError::BiasShape;
  const Conv1d layer{&weight,
                     c,
                     o,
                     config.groups,
                     config.padding,
                     config.dilation,
                     config.stride,
                     config.kernel_size,
                     bias,
                     config.algorithm};
  // Asking the finished layer makes this test use the same formula and fields as forward. Without
  // a known length, the fit is first tested in forward.
  if (config.input_length && !layer.output_size(*config.input_length))
    return ConvConfigError::KernelLargerThanInput;
  return layer;
}

std::optional<std::size_t> Conv1d::output_size(std::size_t t) const noexcept {
  return conv_output_size(t, kernel_size, stride, padding, dilation);
}

TensorMut Conv1d::forward(Arenas& arenas, TensorMut input) const {
  const std::size_t rank = input.rank();
  if (rank != 2 && rank != 3) common::stop("Conv1D only works for 2D and 3D inputs");
  if (stride == 0) common::stop("attempt to divide by zero");
  // The last axis is T for both ranks, and the samples of a batch share it, so one output length
  // serves them all.
  const auto lout = output_size(input.dim(rank - 1));
  if (!lout) common::stop("Conv1D kernel larger than the padded input");
  if (rank == 2) return forward_single_sequence(arenas, std::move(input), *lout);

  const std::size_t n = input.dim(0);
  // A batch of one needs no copy: the sample's own [O, Lout] block becomes [1, O, Lout]. The input
  // must outlast the computation because the sample is a view of it.
  if (n == 1) {
    TensorMut result = forward_single_sequence(
        arenas, layer_support::sample_view(input, 0, "range end index out of range for slice: Conv1D sample"),
        *lout);
    result.unsqueeze(0);
    release(input);
    return result;
  }
  const auto per_sample = common::checked_mul(out_channels, *lout);
  if (!per_sample) common::stop("capacity overflow");
  TensorMut result = TensorMut::heap_uninit(arenas, {n, out_channels, *lout});
  for (std::size_t i = 0; i < n; ++i) {
    // Samples are located by the input's own stride but stored densely: with O = 4 and Lout = 10,
    // sample 1 is copied to float 40 of the result.
    const auto offset = common::checked_mul(i, input.stride(0));
    if (!offset) common::stop("range end index out of range for slice: Conv1D sample");
    TensorMut one = forward_single_sequence(
        arenas,
        layer_support::sample_view(input, *offset, "range end index out of range for slice: Conv1D sample"),
        *lout);
    if (*per_sample != 0)
      std::memcpy(result.data() + i * *per_sample, one.data(), *per_sample * sizeof(float));
    release(one);
  }
  release(input);
  return result;
}

TensorMut Conv1d::forward_single_sequence(Arenas& arenas, TensorMut sequence, std::size_t lout) const {
  if (sequence.rank() != 2) common::stop("index out of bounds: Conv1D sequence must have rank 2");
  const std::size_t o = out_channels;
  TensorMut output = TensorMut::heap_uninit(arenas, {o, lout});
  // The weight's columns must match the sequence's channels, or the product
  // would read past the column matrix.
  const auto expect_columns = [&](std::size_t channels) {
    // The count comes from the sequence itself, not from in_channels: with K = 3, a weight of 6
    // columns accepts 2 channels and stops on 3, which would need 9.
    const auto columns = common::checked_mul(channels, kernel_size);
    if (!columns || *columns != weight->dim(1)) common::stop("Conv1D input channels do not match the weight");
  };
  if (algorithm == Conv1dAlgorithm::Plain) {
    expect_columns(sequence.dim(0));
    TensorMut columns =
        conv1d::im2col(arenas, std::move(sequence), kernel_size, stride, padding, dilation, lout);
    matmul(*weight, columns, output);
    release(columns);
  } else {
    if (groups == 0) common::stop("attempt to divide by zero");
    const std::size_t c = sequence.dim(0);
    if (c % groups != 0) common::stop("Conv1D input channels do not match the weight");
    expect_columns(c / groups);
    // With C = 4, O = 6 and groups = 2, cg is 2 and og is 3: group 1 reads channels 2 and 3, uses
    // weight rows 3 to 5 and fills the output from float 3 * lout.
    const std::size_t cg = c / groups, og = o / groups;
    for (std::size_t g = 0; g < groups; ++g) {
      TensorMut channels = sequence.view_mut(
          {Range{static_cast<std::int64_t>(g * cg), static_cast<std::int64_t>((g + 1) * cg)}, Range::all()});
      TensorMut columns =
          conv1d::im2col(arenas, std::move(channels), kernel_size, stride, padding, dilation, lout);
      const Tensor rows = weight->view(
          {Range{static_cast<std::int64_t>(g * og), static_cast<std::int64_t>((g + 1) * og)}, Range::all()});
      TensorMut product = TensorMut::temporary_uninit(arenas, {og, lout});
      matmul(rows, columns, product);
      if (og != 0 && lout != 0)
        std::memcpy(output.data() + g * og * lout, product.data(), og * lout * sizeof(float));
      release(product);
      release(columns);
    }
  }
  if (bias != nullptr) {
    const std::size_t biased = std::min(o, bias->len());
    for (std::size_t ch = 0; ch < biased; ++ch) {
      const float b = bias->data()[ch];
      float* dst = output.data() + ch * lout;
      for (std::size_t j = 0; j < lout; ++j) dst[j] = b + dst[j];
    }
  }
  // The Grouped path still holds the whole sequence here, since im2col received only views of it;
  // the Plain path has already handed it over.
  release(sequence);
  return output;
}

}  // namespace tarvo
