#pragma once
// The model-file records every block and network is built from (decoded by the container
// reader), brought into the networks' namespace. The GRU's records are the engine's own
// `tarvo::GruParams`.

#include <array>
#include <cstddef>
#include <utility>

#include "tarvo/layers/gru.h"
#include "tarvo/tensor/ops/activations.h"
#include "zelmodel/layer_records.h"
#include "zelmodel/network_records.h"

namespace networks {

using zelmodel::AttentionPoolParams;
using zelmodel::BatchNorm1dParams;
using zelmodel::BatchNorm2dParams;
using zelmodel::Conv1dParams;
using zelmodel::Conv2dNormActParams;
using zelmodel::Conv2dParams;
using zelmodel::ConvAsrEncoderParams;
using zelmodel::DecoderLayerParams;
using zelmodel::DeepFilterNetConfig;
using zelmodel::DeepFilterNetParams;
using zelmodel::DfDecoderParams;
using zelmodel::DfnVadParams;
using zelmodel::ErbDecoderParams;
using zelmodel::FastEnhancerParams;
using zelmodel::FilmFusionParams;
using zelmodel::FrameEncoderParams;
using zelmodel::GroupedLinearParams;
using zelmodel::JasperBlockParams;
using zelmodel::JasperConvBlockParams;
using zelmodel::JasperResidualParams;
using zelmodel::LayerNormParams;
using zelmodel::LinearParams;
using zelmodel::ObservabilityUnetParams;
using zelmodel::RnnFormerBlockParams;
using zelmodel::RnnFormerParams;
using zelmodel::SondrelCrnnHeadConfig;
using zelmodel::SondrelCrnnParams;
using zelmodel::SpeakerFusionConfig;
using zelmodel::SqueezedGruParams;
using zelmodel::TitaNetParams;
using zelmodel::UnetBlockParams;
using zelmodel::UnetEncoderStageParams;
using zelmodel::UpsampleConv;
using zelmodel::VadDecoderParams;

namespace dfn {
using zelmodel::dfn::EncoderParams;
}
namespace fast_enhancer {
using zelmodel::fast_enhancer::DecoderParams;
using zelmodel::fast_enhancer::EncoderParams;
}  // namespace fast_enhancer

}  // namespace networks
