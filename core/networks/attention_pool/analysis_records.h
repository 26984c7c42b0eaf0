#pragma once
// The decoded records the analysis and speaker networks are built from (the container reader's
// types), named in the engine's namespace where the networks use them.

#include "zelmodel/layer_records.h"
#include "zelmodel/network_records.h"

namespace tarvo {

using zelmodel::AttentionPoolParams;
using zelmodel::BatchNorm1dParams;
using zelmodel::BatchNorm2dParams;
using zelmodel::Conv1dParams;
using zelmodel::Conv2dParams;
using zelmodel::ConvAsrEncoderParams;
using zelmodel::FrameEncoderParams;
using zelmodel::JasperBlockParams;
using zelmodel::JasperConvBlockParams;
using zelmodel::JasperResidualParams;
using zelmodel::LayerNormParams;
using zelmodel::LinearParams;
using zelmodel::ObservabilityUnetParams;
using zelmodel::SondrelCrnnHeadConfig;
using zelmodel::SondrelCrnnParams;
using zelmodel::TitaNetParams;
using zelmodel::UnetBlockParams;
using zelmodel::UnetEncoderStageParams;

}  // namespace tarvo
