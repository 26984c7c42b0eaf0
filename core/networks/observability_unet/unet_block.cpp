/*
 * Builds and runs the two-convolution block and the encoder stage that pools its result. Creation
 * checks the four layers in the order they run and returns the first error; forward hands each
 * intermediate tensor on to the next layer.
 */
#include "networks/observability_unet/unet_block.h"

#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"

namespace networks {
using tarvo::Arenas;
using tarvo::Built;
using tarvo::MaxPool2d;
using tarvo::TensorMut;

Built<UnetBlock> UnetBlock::create(const UnetBlockParams& p, std::size_t in, std::size_t out, std::size_t kh,
                                   std::size_t kw) {
  // Only conv1 changes the channel count; conv2 maps out to out. Padding k/2 keeps an axis for an
  // odd kernel and adds one for an even one: 8 with k = 4 becomes 9.
  auto conv1 = checked::conv2d(p.conv1, in, out, kh, kw, kh / 2, kw / 2, "U-Net conv1");
  if (!conv1) return conv1.error();
  auto norm1 = checked::batch_norm_2d(p.norm1, out, 1e-5f, "U-Net norm1");
  if (!norm1) return norm1.error();
  auto conv2 = checked::conv2d(p.conv2, out, out, kh, kw, kh / 2, kw / 2, "U-Net conv2");
  if (!conv2) return conv2.error();
  auto norm2 = checked::batch_norm_2d(p.norm2, out, 1e-5f, "U-Net norm2");
  if (!norm2) return norm2.error();
  return UnetBlock(std::move(*norm1), std::move(*norm2), std::move(*conv1), std::move(*conv2));
}

TensorMut UnetBlock::forward(Arenas& arenas, TensorMut input) const {
  TensorMut x = norm1_.forward(arenas, conv1_.forward(arenas, std::move(input)));
  x.leaky_relu();
  x = norm2_.forward(arenas, conv2_.forward(arenas, std::move(x)));
  x.leaky_relu();
  return x;
}

// Kernel (2, 2), stride (2, 2), no padding, floor: halves both axes, rounding down.
UnetEncoderStage::UnetEncoderStage(UnetBlock block)
    : block_(std::move(block)), pool_(MaxPool2d{{2, 2}, {2, 2}, {0, 0}, {1, 1}, false}) {}

UnetEncoderStage::Output UnetEncoderStage::forward(Arenas& arenas, TensorMut input) const {
  TensorMut b = block_.forward(arenas, std::move(input));
  // Pooling borrows b, so it has to finish before b is moved into the result.
  TensorMut q = pool_.forward(arenas, b.as_view());
  return {std::move(b), std::move(q)};
}

}  // namespace networks
