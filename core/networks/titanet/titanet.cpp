/*
 * Assembles the network from its parameter record and runs it from mel features to an embedding.
 * create validates the filterbank, then builds the encoder blocks, the pooling and the two output
 * layers, returning the first error before a network is allocated. forward passes the features
 * through the encoder, and the pooling removes the dependence on T, so the last two layers see a
 * single time step.
 */
#include "networks/titanet/titanet.h"

#include "common/stop.h"
#include "networks/common/layers.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/layers/layer_support.h"
#include "tarvo/layers/linear.h"

namespace networks {
using tarvo::Arenas;
using tarvo::BuildError;
using tarvo::Built;
using tarvo::Conv1dAlgorithm;
using tarvo::Shape;
using tarvo::Tensor;
using tarvo::TensorMut;

Built<std::unique_ptr<TitaNet>> TitaNet::create(const TitaNetParams& params) {
  // The filterbank: [1, 80, B], every element inside its data.
  const Tensor& fb = params.mel_filterbank;
  // The rank is tested first because the dim calls after it rely on three dimensions.
  if (fb.rank() != 3 || fb.dim(0) != 1 || fb.dim(1) != kMelBands || fb.dim(2) == 0 ||
      !tarvo::layer_support::within_data(fb)) {
    return BuildError{"TitaNet: the mel filterbank is not [1, 80, bins]"};
  }
  ConvAsrEncoder encoder;
  for (std::size_t i = 0; i < ConvAsrEncoder::kBlocks; ++i) {
    if (!params.encoder.blocks[i]) {
      return BuildError{"Params should exist"};
    }
    auto block = JasperBlock::create(kBlockConfigs[i], *params.encoder.blocks[i]);
    if (!block) return block.error();
    encoder.blocks_[i] = std::move(*block);
  }
  auto pool = AttentivePoolLayer::create(kOutChannels, kAttentionChannels, params.attention_conv1,
                                         params.attention_norm, params.attention_conv2);
  if (!pool) return pool.error();
  auto pooled_norm =
      checked::batch_norm_1d(params.pooled_norm, kPooledChannels, 1e-5f, "TitaNet pooled_norm");
  if (!pooled_norm) return pooled_norm.error();
  auto output_conv = checked::conv1d(params.output_conv, kPooledChannels, kEmbeddingSize, 1, 1, 0,
                                     Conv1dAlgorithm::Plain, "TitaNet output_conv");
  if (!output_conv) return output_conv.error();

  std::unique_ptr<TitaNet> net(
      new TitaNet(std::move(*pool), std::move(*pooled_norm), std::move(*output_conv)));
  // The [M, B] slice with the file's own strides (the product takes any strides).
  Shape shape;
  // Rows and columns of the rank-2 view go in entries 2 and 3. The dropped leading dimension is 1,
  // so no element is lost.
  shape[2] = kMelBands;
  shape[3] = fb.dim(2);
  Shape strides;
  strides[2] = fb.stride(1);
  strides[3] = fb.stride(2);
  // Built on the record's own data pointer with no copy made here, so that memory must outlive the
  // network.
  net->mel_filterbank_ = Tensor::from_raw_parts(fb.data(), fb.len(), 2, shape, strides);
  net->encoder_ = std::move(encoder);
  // compute_features compares the spectrum's bin count with this value before its matrix product.
  net->bins_ = fb.dim(2);
  return net;
}

TensorMut TitaNet::forward(Arenas& arenas, TensorMut features) const {
  if (features.rank() != 3 || features.dim(1) != kMelBands)
    common::stop("TitaNet features must be [1, 80, T]");
  // The pooling would turn zero frames into constant statistics, and so into an embedding that
  // says nothing of the input.
  if (features.dim(2) == 0) common::stop("TitaNet needs at least one frame");
  TensorMut x = encoder_.forward(arenas, std::move(features));
  x = pool_.forward(arenas, std::move(x));
  x = pooled_norm_.forward(arenas, std::move(x));
  return output_conv_.forward(arenas, std::move(x));
}

}  // namespace networks
