/*
 * Declares one overload set named decode, so that a caller or an enclosing record picks the
 * decoder by the type of the destination alone. The destination is filled in place and the
 * functions return nothing, so success is known only from the reader. Records nest from layers up
 * to whole networks, and the helpers for optional fields and slot lists are kept out of this
 * interface.
 */
#pragma once
// Decoders of every record a model file holds, one overload per record type.
//
// Each reads exactly the record's fields in file order from the reader and
// checks nothing beyond what the primitive encodings refuse. Failures are
// recorded in the (sticky) reader; check `r.ok()` after the outermost call.
// Tensors are read as tensor references: inside Model::from_slice they are
// views into the data region, otherwise inline elements.

#include "zelmodel/container/deserialization/counting_reader.h"
#include "zelmodel/layer_records.h"
#include "zelmodel/metadata.h"
#include "zelmodel/network_records.h"

namespace zelmodel::container::deserialization {

// Whether offsets or inline elements are expected depends on the region registered for the thread,
// not on an argument, so a DecodeContextGuard must be in place before a container's tensors are
// read.
void decode(CountingReader& r, Tensor& out) noexcept;
// A refused index leaves the enumerator with value 0 in out, so a plausible result proves nothing
// by itself.
void decode(CountingReader& r, Activation& out) noexcept;
void decode(CountingReader& r, UpsampleConv& out) noexcept;

// Layer records.
void decode(CountingReader& r, LinearParams& out) noexcept;
void decode(CountingReader& r, Conv2dParams& out) noexcept;
void decode(CountingReader& r, Conv1dParams& out) noexcept;
void decode(CountingReader& r, BatchNorm1dParams& out) noexcept;
void decode(CountingReader& r, BatchNorm2dParams& out) noexcept;
void decode(CountingReader& r, LayerNormParams& out) noexcept;
void decode(CountingReader& r, GruLayerParams& out) noexcept;
// Keeps the stored layer count and the slots as two separate facts; they may disagree after a
// successful decode.
void decode(CountingReader& r, GruParams& out) noexcept;
void decode(CountingReader& r, Conv2dNormActParams& out) noexcept;
void decode(CountingReader& r, GroupedLinearParams& out) noexcept;
void decode(CountingReader& r, SqueezedGruParams& out) noexcept;
void decode(CountingReader& r, dfn::EncoderParams& out) noexcept;
void decode(CountingReader& r, VadDecoderParams& out) noexcept;
void decode(CountingReader& r, AttentionPoolParams& out) noexcept;
void decode(CountingReader& r, UnetBlockParams& out) noexcept;
// Shares its file layout with the dfn_vad type below, while the unqualified VadConfig among the
// metadata records is a different type with other fields; the namespace prefix selects the
// overload.
void decode(CountingReader& r, deep_filter_net::VadConfig& out) noexcept;
void decode(CountingReader& r, dfn_vad::VadConfig& out) noexcept;
void decode(CountingReader& r, SpeakerFusionConfig& out) noexcept;
void decode(CountingReader& r, SondrelCrnnHeadConfig& out) noexcept;

// Network records.
void decode(CountingReader& r, DeepFilterNetConfig& out) noexcept;
void decode(CountingReader& r, ErbDecoderParams& out) noexcept;
void decode(CountingReader& r, DfDecoderParams& out) noexcept;
void decode(CountingReader& r, FilmFusionParams& out) noexcept;
void decode(CountingReader& r, DeepFilterNetParams& out) noexcept;
void decode(CountingReader& r, DeepFilterNetConfigAndParams& out) noexcept;
void decode(CountingReader& r, DfnVadParams& out) noexcept;
void decode(CountingReader& r, fast_enhancer::EncoderParams& out) noexcept;
void decode(CountingReader& r, RnnFormerBlockParams& out) noexcept;
void decode(CountingReader& r, RnnFormerParams& out) noexcept;
void decode(CountingReader& r, DecoderLayerParams& out) noexcept;
void decode(CountingReader& r, fast_enhancer::DecoderParams& out) noexcept;
void decode(CountingReader& r, FastEnhancerParams& out) noexcept;
void decode(CountingReader& r, FrameEncoderParams& out) noexcept;
void decode(CountingReader& r, SondrelCrnnParams& out) noexcept;
// Adds no bytes of its own: the file layout equals that of the block it wraps.
void decode(CountingReader& r, UnetEncoderStageParams& out) noexcept;
void decode(CountingReader& r, ObservabilityUnetParams& out) noexcept;
void decode(CountingReader& r, JasperConvBlockParams& out) noexcept;
void decode(CountingReader& r, JasperResidualParams& out) noexcept;
void decode(CountingReader& r, JasperBlockParams& out) noexcept;
void decode(CountingReader& r, ConvAsrEncoderParams& out) noexcept;
void decode(CountingReader& r, TitaNetParams& out) noexcept;

// Metadata records.
void decode(CountingReader& r, MemoryRequirements& out) noexcept;
void decode(CountingReader& r, StftConfig& out) noexcept;
void decode(CountingReader& r, VadConfig& out) noexcept;
void decode(CountingReader& r, DynamicOaConfig& out) noexcept;
void decode(CountingReader& r, AnalysisPostprocessingConfig& out) noexcept;
void decode(CountingReader& r, StreamingConfig& out) noexcept;
// Starts with the index of the kind, then reads the fields of that kind alone and replaces out as
// a whole.
void decode(CountingReader& r, ModelMetadata& out) noexcept;

// Enumeration names reported by BadVariant.
inline constexpr const char* kModelNetworkName = "ModelNetwork";
// The text goes into the recorded failure, so it affects error reports and not which indices are
// accepted.
inline constexpr const char* kModelMetadataName = "ModelMetadata";
inline constexpr const char* kActivationName = "Activation";
inline constexpr const char* kUpsampleConvName = "UpsampleConv";
inline constexpr const char* kWindowTypeName = "WindowType";
inline constexpr const char* kWindowSymmetryName = "WindowSymmetry";

}  // namespace zelmodel::container::deserialization
