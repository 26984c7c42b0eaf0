/*
 * Computes a two-dimensional convolution by one of three routes chosen by the layer's algorithm.
 * create checks the tensors against the configuration and packs a Plain layer's weight; forward
 * derives the output extent once and passes each volume of a batch to forward_single_volume. There
 * a Plain layer first tries unfolded_product, which multiplies directly from the volume, and falls
 * back to im2col and matmul; Grouped repeats unfolding and product per group, and Depthwise works
 * channel by channel. The routes meet again at the bias, which is added last.
 */
#include "tarvo/layers/conv2d/conv2d.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/layers/layer_support.h"
#include "tarvo/simd/depthwise.h"
#include "tarvo/simd/elementwise.h"
#include "tarvo/simd/level.h"
#include "tarvo/tensor/ops/matmul.h"

namespace tarvo {
namespace {

using layer_support::release;

// A weight in the layout the forward pass reads: rank 2, [rows, cols], standard
// layout, every value inside the tensor.
bool is_matrix(const Tensor& t, std::size_t rows, std::size_t cols) {
  // The forward pass hands the weight's raw data pointer to kernels that receive no strides, so a
  // view with gaps or swapped axes has to be refused when the layer is built.
  return t.rank() == 2 && t.dim(0) == rows && t.dim(1) == cols && t.is_standard_layout() &&
         layer_support::within_data(t);
}

// A Plain layer's product straight from its volume, where the GEMM routine fills its packing
// panels from the volume instead of from the unfolded matrix (same values, same sums, same bits).
// It applies only where im2col would stop at nothing: a dense enough volume and the output extent
// the layer computes for it; false, with nothing done, elsewhere. The StackArena slots im2col
// takes (the padded copy, the column matrix) are taken all the same, unwritten, and everything is
// released in im2col's order, so that the arenas' peaks and placements do not change.
bool unfolded_product(const Conv2d& layer, Arenas& arenas, TensorMut& input, TensorMut& output,
                      std::size_t hout, std::size_t wout) {
  // The problem built below takes the values of a weight row as consecutive and leaves only the
  // distance between rows free, hence the test of stride(1). A layer without a packed weight is
  // left to the general route.
  const Tensor& weight = *layer.weight;
  if (!layer.packed_weight || weight.rank() != 2 || weight.dim(0) != layer.out_channels ||
      weight.stride(1) != 1)
    return false;
  // The extent is computed again because forward_single_volume accepts hout and wout from its
  // caller, and a pair that differs from the layer's own must not reach the routine. The dense
  // test ensures that c * h * w values really lie behind the data pointer.
  const std::size_t c = input.dim(0), h = input.dim(1), w = input.dim(2);
  const auto dense = common::checked_product(c, h, w);
  if (c == 0 || !dense || *dense > input.len() || layer.output_size(h, w) != UsizePair{hout, wout})
    return false;
  const std::size_t plane = hout * wout, k = weight.dim(1);  // both checked by the caller
  const auto col_stride = static_cast<std::ptrdiff_t>(plane);
  // The product is stated transposed: plane rows by O columns, with the weight as the right
  // factor. A step of 1 along the rows and of plane along the columns makes this the ordinary [O,
  // plane] output in memory: with a plane of 12, output channel 1 starts at float 12. The left
  // factor has a null pointer because its values come from the volume described below.
  const gemm::Problem problem{plane,
                              layer.out_channels,
                              k,
                              output.data(),
                              1,
                              col_stride,
                              {nullptr, 1, col_stride},
                              {weight.data(), 1, static_cast<std::ptrdiff_t>(weight.stride(0))}};
  // One level is read and used both for the question and for the run, so the routine that accepted
  // the problem is the one that executes it.
  const SimdLevel level = simd::level();
  if (plane < 2 || !gemm::reads_unfolded_at(level, problem)) return false;

  const auto [kh, kw] = layer.kernel_size;
  const auto [pad_h, pad_w] = layer.padding;
  TensorMut padded;
  if (pad_h != 0 || pad_w != 0)
    padded = TensorMut::temporary_uninit(arenas, {c, h + 2 * pad_h, w + 2 * pad_w});
  TensorMut columns = TensorMut::temporary_uninit(arenas, {k, plane});
  const gemm::UnfoldedVolume volume{input.data(),
                                    c,
                                    h,
                                    w,
                                    kh,
                                    kw,
                                    layer.stride.first,
                                    layer.stride.second,
                                    pad_h,
                                    pad_w,
                                    layer.dilation.first,
                                    layer.dilation.second,
                                    hout,
                                    wout};
  gemm::sgemm_unfolded_at(level, problem, volume, *layer.packed_weight);
  release(padded);
  release(input);
  release(columns);
  // On true the input has been released and the output holds the product, so the caller must touch
  // neither the input nor im2col again. Each false return comes before any slot is taken, which
  // leaves the input intact for the general route.
  return true;
}

}  // namespace

// Nothing is packed until every refusal has been passed, so a rejected configuration costs only
// the checks. As the products are tested for overflow here, the forward pass can multiply the
// kernel sides without testing again.
Built<Conv2d> Conv2d::create(const Conv2dConfig& config, const Tensor& weight, const Tensor* bias) {
  const auto [kh, kw] = config.kernel_size;
  if (config.stride.first == 0 || config.stride.second == 0) return ConvConfigError::ZeroStride;
  if (kh == 0 || kw == 0) return ConvConfigError::ZeroKernel;
  const auto taps = common::checked_mul(kh, kw);
  if (!taps) return ConvConfigError::SizeOverflow;
  const std::size_t c = config.in_channels, o = config.out_channels;
  std::size_t columns = 0;
  // Each case yields the number of weight values per output channel. For C = 8 and a 3x3 kernel
  // that is 8 * 9 = 72 for Plain, 2 * 9 = 18 for Grouped with 4 groups, and 9 for Depthwise, which
  // ignores groups.
  switch (config.algorithm) {
    case Conv2dAlgorithm::Plain: {
      const auto n = common::checked_mul(c, *taps);
      if (!n) return ConvConfigError::SizeOverflow;
      columns = *n;
      break;
    }
    case Conv2dAlgorithm::Grouped: {
      if (config.groups == 0) return ConvConfigError::ZeroGroups;
      if (c % config.groups != 0 || o % config.groups != 0) return ConvConfigError::GroupsDoNotDivide;
      const auto n = common::checked_mul(c / config.groups, *taps);
      if (!n) return ConvConfigError::SizeOverflow;
      columns = *n;
      break;
    }
    default:  // Depthwise: output channel o reads input channel o / m
      // O must be a positive multiple of C, for example C = 4 and O = 8 with two outputs per input
      // channel. The test o < c also catches O = 0, which the remainder alone would let through.
      if (c == 0 || o < c || o % c != 0) return ConvConfigError::DepthMultiplier;
      columns = *taps;
      break;
  }
  if (!common::checked_mul(o, columns)) return ConvConfigError::SizeOverflow;
  if (!is_matrix(weight, o, columns)) return ConvConfigError::WeightShape;
  if (bias != nullptr && (bias->numel() != o || bias->len() < o)) return ConvConfigError::BiasShape;
  Conv2d layer{&weight,
               c,
               o,
               config.groups,
               config.padding,
               config.dilation,
               config.stride,
               config.kernel_size,
               bias,
               config.algorithm,
               nullptr};
  // The test goes through the layer's own output_size, so building and running agree on what fits.
  // When no extent is given, an oversized kernel is found only in forward.
  if (config.input_hw && !layer.output_size(config.input_hw->first, config.input_hw->second)) {
    return ConvConfigError::KernelLargerThanInput;
  }
  // Only the Plain route multiplies by the whole weight at once, so only it gets a packed form;
  // Grouped takes a view of some rows for each product, and Depthwise reads the weight directly.
  if (config.algorithm == Conv2dAlgorithm::Plain) {
    layer.packed_weight = std::make_shared<const gemm::PackedRhs>(pack_left_factor(weight));
  }
  return layer;
}

std::optional<UsizePair> Conv2d::output_size(std::size_t h, std::size_t w) const noexcept {
  // Height and width are independent, and one axis that does not fit is enough to give nullopt.
  // For H = 8, kernel 3, stride 2, padding 1 and dilation 1 the height becomes (8 + 2 - 2 - 1) / 2
  // + 1 = 4.
  const auto hout = conv_output_size(h, kernel_size.first, stride.first, padding.first, dilation.first);
  const auto wout = conv_output_size(w, kernel_size.second, stride.second, padding.second, dilation.second);
  if (!hout || !wout) return std::nullopt;
  return UsizePair{*hout, *wout};
}

TensorMut Conv2d::forward(Arenas& arenas, TensorMut input) const {
  const std::size_t rank = input.rank();
  if (rank != 3 && rank != 4) common::stop("Conv2D only works for 3D and 4D inputs");
  if (stride.first == 0 || stride.second == 0) common::stop("attempt to divide by zero");
  // Counting from the end finds H and W for both ranks. The pair holds for the whole batch.
  const auto out = output_size(input.dim(rank - 2), input.dim(rank - 1));
  if (!out) common::stop("Conv2D kernel larger than the padded input");
  const auto [hout, wout] = *out;
  if (rank == 3) return forward_single_volume(arenas, std::move(input), hout, wout);

  const std::size_t n = input.dim(0);
  // A single sample keeps its own output block, which only gains a leading axis of 1, so the batch
  // allocation and the copy are avoided. The input is released afterwards because the sample is a
  // view into it.
  if (n == 1) {
    TensorMut result = forward_single_volume(
        arenas, layer_support::sample_view(input, 0, "range end index out of range for slice: Conv2D sample"),
        hout, wout);
    result.unsqueeze(0);
    release(input);
    return result;
  }
  const auto per_sample = common::checked_product(out_channels, hout, wout);
  if (!per_sample) common::stop("capacity overflow");
  // For n = 0 this gives an empty result with the right remaining axes, and the loop does not run.
  TensorMut result = TensorMut::heap_uninit(arenas, {n, out_channels, hout, wout});
  for (std::size_t i = 0; i < n; ++i) {
    // The input's stride locates sample i, while the result is packed: with O = 2 and a 3x4
    // output, per_sample is 24 and sample 2 starts at float 48.
    const auto offset = common::checked_mul(i, input.stride(0));
    if (!offset) common::stop("range end index out of range for slice: Conv2D sample");
    TensorMut one = forward_single_volume(
        arenas,
        layer_support::sample_view(input, *offset, "range end index out of range for slice: Conv2D sample"),
        hout, wout);
    if (*per_sample != 0)
      std::memcpy(result.data() + i * *per_sample, one.data(), *per_sample * sizeof(float));
    // Releasing each sample's block before the next one is computed keeps no more than one of them
    // beside the batch result.
    release(one);
  }
  release(input);
  return result;
}

TensorMut Conv2d::forward_single_volume(Arenas& arenas, TensorMut input, std::size_t hout,
                                        std::size_t wout) const {
  if (input.rank() != 3) common::stop("index out of bounds: Conv2D volume must have rank 3");
  const std::size_t o = out_channels;
  const auto plane = common::checked_mul(hout, wout);
  if (!plane) common::stop("capacity overflow");
  TensorMut output = TensorMut::heap_uninit(arenas, {o, hout, wout});
  // A second view of the same memory with the two spatial axes joined, the shape matmul writes.
  // What goes through it appears in output, so nothing is copied back.
  TensorMut output_matrix = output.view_as_mut({o, *plane});
  const auto [kh, kw] = kernel_size;
  const std::size_t c = input.dim(0);
  const std::size_t taps = kh * kw;  // checked when the layer was built
  // The weight's columns must match the input's channels, or the product would
  // read past the column matrix.
  const auto expect_columns = [&](std::size_t channels) {
    const auto columns = common::checked_mul(channels, taps);
    if (!columns || *columns != weight->dim(1)) common::stop("Conv2D input channels do not match the weight");
  };

  switch (algorithm) {
    case Conv2dAlgorithm::Plain: {
      expect_columns(c);
      // The input goes in by reference because it is given up only on success. The break then
      // leads straight to the bias, with the output already filled.
      if (unfolded_product(*this, arenas, input, output, hout, wout)) break;
      TensorMut columns =
          conv2d::im2col(arenas, std::move(input), kh, kw, stride.first, stride.second, padding.first,
                         padding.second, dilation.first, dilation.second, hout, wout);
      if (packed_weight) {
        matmul(*weight, columns, output_matrix, *packed_weight);
      } else {
        matmul(*weight, columns, output_matrix);
      }
      release(columns);
      break;
    }
    case Conv2dAlgorithm::Grouped: {
      if (groups == 0) common::stop("attempt to divide by zero");
      if (c % groups != 0) common::stop("Conv2D input channels do not match the weight");
      expect_columns(c / groups);
      // With C = 6, O = 4 and groups = 2, cg is 3 and og is 2: group 1 reads channels 3 to 5, uses
      // weight rows 2 and 3 and, for a plane of 12, fills the output from float 24.
      const std::size_t cg = c / groups, og = o / groups;
      for (std::size_t g = 0; g < groups; ++g) {
        const auto lo = static_cast<std::int64_t>(g * cg), hi = static_cast<std::int64_t>((g + 1) * cg);
        TensorMut channels = input.view_mut({Range{lo, hi}, Range::all(), Range::all()});
        TensorMut columns =
            conv2d::im2col(arenas, std::move(channels), kh, kw, stride.first, stride.second, padding.first,
                           padding.second, dilation.first, dilation.second, hout, wout);
        const Tensor rows =
            weight->view({Range{static_cast<std::int64_t>(g * og), static_cast<std::int64_t>((g + 1) * og)},
                          Range::all()});
        // Each group's product is formed in a temporary matrix of its own and then copied to the
        // group's rows of the output.
        TensorMut product = TensorMut::temporary_uninit(arenas, {og, *plane});
        matmul(rows, columns, product);
        release(columns);
        if (og != 0 && *plane != 0) {
          std::memcpy(output.data() + g * og * *plane, product.data(), og * *plane * sizeof(float));
        }
        release(product);
      }
      // The groups only borrowed views, so the volume has to stay alive until the last of them has
      // been unfolded.
      release(input);
      break;
    }
    default: {  // Depthwise
      if (c == 0) common::stop("attempt to divide by zero");
      // m is the number of outputs per input channel, taken from the volume's real channel count.
      // With C = 4 and O = 8, m is 2 and outputs 6 and 7 read channel 3.
      const std::size_t m = o / c;
      // Every output plane must have its input plane (o / m < C).
      if (m == 0) common::stop("attempt to divide by zero");
      if (o % c != 0) common::stop("Conv2D input channels do not match the weight");
      // The direct kernels are given stride and padding but no dilation, so a dilated layer must
      // take the unfolding route. A 1x1 kernel qualifies only without padding; a padded one is
      // unfolded like other sizes.
      const bool unit_dilation = dilation.first == 1 && dilation.second == 1;
      const bool kernel_1x1 =
          kh == 1 && kw == 1 && unit_dilation && padding.first == 0 && padding.second == 0;
      const bool kernel_1x3 = kh == 1 && kw == 3 && unit_dilation;
      const bool kernel_3x3 = kh == 3 && kw == 3 && unit_dilation;
      if (kernel_1x1 || kernel_1x3 || kernel_3x3) {
        const auto kind = kernel_1x1   ? conv2d::DepthwiseKernel::K1x1
                          : kernel_1x3 ? conv2d::DepthwiseKernel::K1x3
                                       : conv2d::DepthwiseKernel::K3x3;
        conv2d::depthwise(kind, std::span<const float>(input.data(), input.len()),
                          conv2d::Chw{c, input.dim(1), input.dim(2)},
                          std::span<const float>(weight->data(), weight->len()),
                          std::span<float>(output.data(), output.len()), conv2d::Chw{o, hout, wout},
                          conv2d::Hw{stride.first, stride.second},
                          kernel_1x1 ? conv2d::Hw{0, 0} : conv2d::Hw{padding.first, padding.second});
      } else {
        // Per-channel unfolding: each channel's column matrix serves its m outputs.
        const std::size_t w_row = weight->rank() >= 2 ? weight->stride(0) : 0;
        // For a rank-1 weight the row step is 0, so every output channel would read the same taps.
        // A layer from create has rank 2 and a row of its own for each output.
        const std::size_t w_col = weight->rank() >= 2 ? weight->stride(1) : weight->stride(0);
        if (weight->rank() > 2) common::stop("index out of bounds: depthwise weight must have rank 1 or 2");
        for (std::size_t ch = 0; ch < c; ++ch) {
          const auto i = static_cast<std::int64_t>(ch);
          TensorMut columns = conv2d::im2col(
              arenas, input.view_mut({Range{i, i + 1}, Range::all(), Range::all()}), kh, kw, stride.first,
              stride.second, padding.first, padding.second, dilation.first, dilation.second, hout, wout);
          for (std::size_t j = 0; j < m; ++j) {
            const std::size_t oc = ch * m + j;
            float* dst = output.data() + oc * *plane;
            // Index of the last tap this output reads, tested before the unchecked pointer reads
            // below. For a 1x5 kernel with dense rows, output 7 ends at 7 * 5 + 4 = 39, the last
            // value of an 8 x 5 weight.
            const auto last = common::checked_add(oc * w_row, taps == 0 ? 0 : (taps - 1) * w_col);
            if (taps != 0 && (!last || *last >= weight->len()))
              common::stop("index out of bounds: depthwise weight");
            const float* w = weight->data() + oc * w_row;
            for (std::size_t p = 0; p < *plane; ++p) {
              float s = 0.0f;
              // Tap k of output position p lies at k * plane + p, since each row of the column
              // matrix holds one tap for all positions. The taps are added in order, starting from
              // zero; another order could change the rounding.
              for (std::size_t k = 0; k < taps; ++k) s = s + w[k * w_col] * columns.data()[k * *plane + p];
              dst[p] = s;
            }
          }
          release(columns);
        }
      }
      release(input);
      break;
    }
  }

  // The output is dense, so row r of the addition is output channel r with plane values, and each
  // of them receives bias value r. The minimum keeps the read within the bias data.
  if (bias != nullptr) {
    const std::size_t biased = std::min(o, bias->len());
    elementwise::kernels().add_constants_to_rows(bias->data(), output.data(), biased, *plane);
  }
  return output;
}

}  // namespace tarvo
