/*
 * Fills record structs by reading their fields one after another from a shared CountingReader. The
 * overloads nest: a network record calls decode on its layer records, which end in tensors and
 * scalars, while small helpers cover optional values, slot lists and number pairs. The order of
 * statements is the file format, since nothing in the data names a field, so swapping two reads
 * misplaces what follows. After a failure the remaining reads return neutral values, so a record's
 * contents count only while the reader is still ok.
 */
#include "zelmodel/container/deserialization/records.h"

#include "zelmodel/container/deserialization/tensor_reference.h"

namespace zelmodel::container::deserialization {
namespace {

// An optional record or value: the tag, then the value when present. The
// name is what BadVariant reports for a tag above 1.
template <typename T>
void opt(CountingReader& r, std::optional<T>& out, const char* name) noexcept {
  // emplace builds a default T in place and decode fills it, so a failure inside the value leaves
  // the optional engaged but incomplete. An absent tag, or a reader that has already failed,
  // leaves out as it was.
  if (r.optional_tag(name)) decode(r, out.emplace());
}

// Plain overloads win over the template for size_t and float, which have no decode overload of
// their own.
void opt(CountingReader& r, std::optional<std::size_t>& out, const char* name) noexcept {
  if (r.optional_tag(name)) out = r.usize();
}

void opt(CountingReader& r, std::optional<float>& out, const char* name) noexcept {
  if (r.optional_tag(name)) out = r.f32();
}

// Every slot of a slot list is decoded, whatever the count says.
template <typename T, std::size_t N>
void slots(CountingReader& r, std::array<std::optional<T>, N>& out, const char* name) noexcept {
  // The array length N fixes how many tags the file holds, and an absent slot still costs its one
  // tag byte. With N = 4 and two layers present, four tags are read; stopping at the count would
  // leave two tags to be taken for the next field.
  for (auto& slot : out) opt(r, slot, name);
}

void pair(CountingReader& r, UsizePair& out) noexcept {
  // Two separate statements fix the order of the reads; as arguments of one call they could be
  // evaluated in either order.
  out.first = r.usize();
  out.second = r.usize();
}

template <typename Tag>
void decode_weight_bias(CountingReader& r, WeightBiasParams<Tag>& out) noexcept {
  decode(r, out.weight);
  opt(r, out.bias, "Option<Tensor>");
}

template <typename Tag>
void decode_batch_norm(CountingReader& r, BatchNormParams<Tag>& out) noexcept {
  decode(r, out.weight);
  decode(r, out.bias);
  decode(r, out.running_mean);
  decode(r, out.running_var);
}

// One layout for the VadConfig types of both the deep_filter_net and dfn_vad namespaces; a change
// here alters both formats.
void decode_speech_head(CountingReader& r, SpeechHeadConfig& out) noexcept {
  out.spare_size = r.usize();
  out.channels = r.usize();
  pair(r, out.kernel);
  out.blocks = r.usize();
  out.lookahead = r.usize();
}

}  // namespace

// On failure the reference decoder returns a default Tensor, which replaces whatever out held.
void decode(CountingReader& r, Tensor& out) noexcept { out = decode_reference(r); }

void decode(CountingReader& r, Activation& out) noexcept {
  // Indices 0 to 6 are accepted. A refused index comes back as 0, so the cast still gets a number
  // in range and the error stays in the reader.
  out = static_cast<Activation>(r.variant(kActivationName, 6));
}

void decode(CountingReader& r, UpsampleConv& out) noexcept {
  out = static_cast<UpsampleConv>(r.variant(kUpsampleConvName, 1));
}

// ---- Layer records ----

void decode(CountingReader& r, LinearParams& out) noexcept { decode_weight_bias(r, out); }
void decode(CountingReader& r, Conv2dParams& out) noexcept { decode_weight_bias(r, out); }
void decode(CountingReader& r, Conv1dParams& out) noexcept { decode_weight_bias(r, out); }
void decode(CountingReader& r, BatchNorm1dParams& out) noexcept { decode_batch_norm(r, out); }
void decode(CountingReader& r, BatchNorm2dParams& out) noexcept { decode_batch_norm(r, out); }

void decode(CountingReader& r, LayerNormParams& out) noexcept {
  opt(r, out.weight, "Option<Tensor>");
  opt(r, out.bias, "Option<Tensor>");
}

// Both weights come before both biases, unlike the weight-then-bias order of the linear and
// convolution records, so decode_weight_bias cannot be reused.
void decode(CountingReader& r, GruLayerParams& out) noexcept {
  decode(r, out.w_ih);
  decode(r, out.w_hh);
  opt(r, out.b_ih, "Option<Tensor>");
  opt(r, out.b_hh, "Option<Tensor>");
}

void decode(CountingReader& r, GruParams& out) noexcept {
  // The count does not steer the slot loop: it is stored as read and is not compared with the
  // slots that turn out to be present.
  out.num_layers = r.usize();
  slots(r, out.layers, "Option<GruLayerParams>");
}

void decode(CountingReader& r, Conv2dNormActParams& out) noexcept {
  decode(r, out.conv);
  opt(r, out.pointwise, "Option<Conv2dParams>");
  opt(r, out.norm, "Option<BatchNorm2dParams>");
}

void decode(CountingReader& r, GroupedLinearParams& out) noexcept {
  out.num_groups = r.usize();
  slots(r, out.group_layers, "Option<LinearParams>");
}

void decode(CountingReader& r, SqueezedGruParams& out) noexcept {
  decode(r, out.input_layer);
  decode(r, out.gru);
  opt(r, out.output_layer, "Option<GroupedLinearParams>");
}

void decode(CountingReader& r, dfn::EncoderParams& out) noexcept {
  decode(r, out.band_conv0);
  decode(r, out.band_conv1);
  decode(r, out.band_conv2);
  decode(r, out.band_conv3);
  decode(r, out.spectrum_conv0);
  decode(r, out.spectrum_conv1);
  decode(r, out.spectrum_projection);
  decode(r, out.embedding_gru);
}

void decode(CountingReader& r, VadDecoderParams& out) noexcept {
  decode(r, out.first_block);
  decode(r, out.frequency_projection);
  decode(r, out.channel_projection);
  out.num_blocks = r.usize();
  slots(r, out.blocks, "Option<Conv2dNormActParams>");
}

void decode(CountingReader& r, AttentionPoolParams& out) noexcept {
  decode(r, out.norm);
  decode(r, out.attention);
  out.num_hidden = r.usize();
  slots(r, out.hidden, "Option<LinearParams>");
  decode(r, out.output);
}

void decode(CountingReader& r, UnetBlockParams& out) noexcept {
  decode(r, out.conv1);
  decode(r, out.norm1);
  decode(r, out.conv2);
  decode(r, out.norm2);
}

void decode(CountingReader& r, deep_filter_net::VadConfig& out) noexcept { decode_speech_head(r, out); }
void decode(CountingReader& r, dfn_vad::VadConfig& out) noexcept { decode_speech_head(r, out); }

void decode(CountingReader& r, SpeakerFusionConfig& out) noexcept {
  out.feature_size = r.usize();
  out.embedding_size = r.usize();
  opt(r, out.hidden_size, "Option<usize>");
}

void decode(CountingReader& r, SondrelCrnnHeadConfig& out) noexcept {
  // Each size has its own tag and no count precedes them: an absent slot is the byte 0, whereas a
  // present size of 0 is the bytes 1, 0.
  slots(r, out.hidden_sizes, "Option<usize>");
  decode(r, out.hidden_activation);
  decode(r, out.output_activation);
  out.temperature = r.f32();
}

// ---- Network records ----

void decode(CountingReader& r, DeepFilterNetConfig& out) noexcept {
  // Sizes are varints, so the record has no fixed byte length and no field can be reached by
  // offset: 200 takes one byte, while 512 takes three (251, 0, 2).
  out.fft_size = r.usize();
  out.hop_size = r.usize();
  out.erb_bands = r.usize();
  out.df_bins = r.usize();
  out.df_order = r.usize();
  out.df_lookahead = r.usize();
  out.feature_lookahead = r.usize();
  pair(r, out.input_kernel);
  pair(r, out.conv_kernel);
  out.conv_channels = r.usize();
  out.separable = r.boolean();
  decode(r, out.upsample);
  out.hidden_size = r.usize();
  out.encoder_layers = r.usize();
  out.erb_decoder_layers = r.usize();
  out.df_decoder_layers = r.usize();
  out.linear_groups = r.usize();
  opt(r, out.mask_activation, "Option<Activation>");
  opt(r, out.filter_activation, "Option<Activation>");
  opt(r, out.vad, "Option<deep_filter_net::VadConfig>");
  opt(r, out.speaker_fusion, "Option<SpeakerFusionConfig>");
}

void decode(CountingReader& r, ErbDecoderParams& out) noexcept {
  decode(r, out.gru);
  // Pathway stages run from 3 down to 0, with middle_conv and the upsample blocks between them, so
  // these lines cannot be regrouped by name.
  decode(r, out.pathway_conv3);
  decode(r, out.middle_conv);
  decode(r, out.pathway_conv2);
  decode(r, out.upsample_block2);
  decode(r, out.pathway_conv1);
  decode(r, out.upsample_block1);
  decode(r, out.pathway_conv0);
  decode(r, out.mask_conv);
}

void decode(CountingReader& r, DfDecoderParams& out) noexcept {
  decode(r, out.gru);
  decode(r, out.pathway_conv);
  decode(r, out.output_layer);
}

void decode(CountingReader& r, FilmFusionParams& out) noexcept {
  decode(r, out.first);
  decode(r, out.second);
}

void decode(CountingReader& r, DeepFilterNetParams& out) noexcept {
  decode(r, out.erb_filterbank);
  decode(r, out.encoder);
  decode(r, out.erb_decoder);
  decode(r, out.df_decoder);
  opt(r, out.vad_decoder, "Option<VadDecoderParams>");
  opt(r, out.film, "Option<FilmFusionParams>");
  decode(r, out.erb_inverse);
}

void decode(CountingReader& r, DeepFilterNetConfigAndParams& out) noexcept {
  decode(r, out.config);
  decode(r, out.params);
}

void decode(CountingReader& r, DfnVadParams& out) noexcept {
  // Resembles the start of DeepFilterNetConfig, but has no upsample, erb_decoder_layers or
  // df_decoder_layers, so the two field lists are not interchangeable.
  out.fft_size = r.usize();
  out.hop_size = r.usize();
  out.erb_bands = r.usize();
  out.df_bins = r.usize();
  out.df_order = r.usize();
  out.df_lookahead = r.usize();
  out.feature_lookahead = r.usize();
  pair(r, out.input_kernel);
  pair(r, out.conv_kernel);
  out.conv_channels = r.usize();
  out.separable = r.boolean();
  out.hidden_size = r.usize();
  out.encoder_layers = r.usize();
  out.linear_groups = r.usize();
  decode(r, out.vad);
  decode(r, out.erb_filterbank);
  decode(r, out.encoder);
  decode(r, out.vad_decoder);
}

void decode(CountingReader& r, fast_enhancer::EncoderParams& out) noexcept {
  out.num_blocks = r.usize();
  decode(r, out.input_block);
  slots(r, out.blocks, "Option<Conv2dNormActParams>");
}

void decode(CountingReader& r, RnnFormerBlockParams& out) noexcept {
  decode(r, out.gru);
  decode(r, out.gru_out);
  decode(r, out.mlp_in);
  decode(r, out.mlp_out);
  decode(r, out.output);
}

void decode(CountingReader& r, RnnFormerParams& out) noexcept {
  decode(r, out.freq_in);
  decode(r, out.freq_out);
  decode(r, out.channel_in);
  decode(r, out.channel_out);
  out.num_blocks = r.usize();
  slots(r, out.blocks, "Option<RnnFormerBlockParams>");
}

void decode(CountingReader& r, DecoderLayerParams& out) noexcept {
  decode(r, out.merge_conv);
  decode(r, out.conv);
}

void decode(CountingReader& r, fast_enhancer::DecoderParams& out) noexcept {
  // The count is read first, but its slots come last; the two convolutions lie between them in the
  // file.
  out.num_layers = r.usize();
  decode(r, out.merge_conv);
  decode(r, out.upsample_conv);
  slots(r, out.layers, "Option<DecoderLayerParams>");
}

void decode(CountingReader& r, FastEnhancerParams& out) noexcept {
  out.fft_size = r.usize();
  out.channels = r.usize();
  out.input_kernel = r.usize();
  out.freq_stride = r.usize();
  out.decoder_kernel = r.usize();
  out.decoder_layers = r.usize();
  out.encoder_kernel = r.usize();
  out.lookahead = r.usize();
  out.encoder_layers = r.usize();
  out.lookahead_layers = r.usize();
  out.filter_order = r.usize();
  out.rnn_former_blocks = r.usize();
  out.rnn_width = r.usize();
  out.subbands = r.usize();
  out.freq_hidden = r.usize();
  decode(r, out.activation);
  decode(r, out.encoder);
  decode(r, out.rnn_former);
  decode(r, out.decoder);
}

void decode(CountingReader& r, FrameEncoderParams& out) noexcept {
  // Convolution and norm alternate in the file (conv 0, norm 0, conv 1, norm 1), though they live
  // in two arrays. The loop is bounded by conv alone, so norm needs at least as many entries.
  for (std::size_t i = 0; i < out.conv.size(); ++i) {
    decode(r, out.conv[i]);
    decode(r, out.norm[i]);
  }
}

void decode(CountingReader& r, SondrelCrnnParams& out) noexcept {
  out.segment_frames = r.usize();
  out.segment_hop = r.usize();
  out.conv1_channels = r.usize();
  out.conv2_channels = r.usize();
  out.conv_channels = r.usize();
  out.kernel_h = r.usize();
  out.kernel_w = r.usize();
  pair(r, out.pool1_size);
  pair(r, out.pool2_size);
  pair(r, out.pool3_size);
  out.gru_layers = r.usize();
  out.gru_hidden = r.usize();
  out.head1_outputs = r.usize();
  out.head2_outputs = r.usize();
  decode(r, out.head1);
  decode(r, out.head2);
  decode(r, out.frame_encoder);
  decode(r, out.gru);
  decode(r, out.pool1);
  decode(r, out.pool2);
}

void decode(CountingReader& r, UnetEncoderStageParams& out) noexcept { decode(r, out.block); }

void decode(CountingReader& r, ObservabilityUnetParams& out) noexcept {
  out.fft_size = r.usize();
  out.spare_size = r.usize();
  out.base_channels = r.usize();
  pair(r, out.kernel);
  out.num_stages = r.usize();
  out.head1_outputs = r.usize();
  out.head2_outputs = r.usize();
  decode(r, out.head1);
  decode(r, out.head2);
  // A second value besides num_stages; both must be read even when they are equal, or the stage
  // tags that follow would be misread.
  out.stage_count = r.usize();
  slots(r, out.stages, "Option<UnetEncoderStageParams>");
  decode(r, out.bottleneck);
  decode(r, out.projection);
  decode(r, out.pool1);
  decode(r, out.pool2);
}

void decode(CountingReader& r, JasperConvBlockParams& out) noexcept {
  decode(r, out.depthwise);
  decode(r, out.pointwise);
  decode(r, out.norm);
}

void decode(CountingReader& r, JasperResidualParams& out) noexcept {
  decode(r, out.conv);
  decode(r, out.norm);
}

void decode(CountingReader& r, JasperBlockParams& out) noexcept {
  out.num_repeats = r.usize();
  // Slots can nest: when this block is itself a slot of ConvAsrEncoderParams and is absent, it
  // takes one tag byte and none of these repeat tags exist in the file.
  slots(r, out.repeats, "Option<JasperConvBlockParams>");
  decode(r, out.se_conv1);
  decode(r, out.se_conv2);
  opt(r, out.residual, "Option<JasperResidualParams>");
}

void decode(CountingReader& r, ConvAsrEncoderParams& out) noexcept {
  out.num_blocks = r.usize();
  slots(r, out.blocks, "Option<JasperBlockParams>");
}

void decode(CountingReader& r, TitaNetParams& out) noexcept {
  decode(r, out.mel_filterbank);
  decode(r, out.encoder);
  decode(r, out.attention_conv1);
  decode(r, out.attention_norm);
  decode(r, out.attention_conv2);
  decode(r, out.pooled_norm);
  decode(r, out.output_conv);
}

// ---- Metadata records ----

void decode(CountingReader& r, MemoryRequirements& out) noexcept {
  out.state_bytes = r.usize();
  out.stack_bytes = r.usize();
  out.heap_bytes = r.usize();
}

void decode(CountingReader& r, StftConfig& out) noexcept {
  // Read as a u32, so a 253 marker is refused here while the usize fields below accept it.
  out.sample_rate = r.u32();
  out.fft_size = r.usize();
  out.window_size = r.usize();
  out.window_type = static_cast<WindowType>(r.variant(kWindowTypeName, 0));
  // Stored as an enum index, not a bool: index 1 means symmetric. The varint form 251, 1, 0 is
  // therefore accepted here, where boolean would refuse the byte 251.
  out.symmetric = r.variant(kWindowSymmetryName, 1) == 1;
  out.hop_size = r.usize();
}

void decode(CountingReader& r, VadConfig& out) noexcept {
  out.sensitivity = r.f32();
  out.minimum_speech_duration = r.duration();
  out.speech_hold_duration = r.duration();
}

void decode(CountingReader& r, DynamicOaConfig& out) noexcept {
  // Durations and floats are mixed: mixer_time_d follows four floats rather than the other times.
  // A float is four raw bytes and a duration two varints, so a swap would misplace what comes
  // after it.
  out.smoothing_time = r.duration();
  out.mixer_time_b = r.duration();
  out.mixer_time_c = r.duration();
  out.vad_threshold_low_clip = r.f32();
  out.vad_threshold_max = r.f32();
  out.max_dry_wet = r.f32();
  out.mixer_value_d = r.f32();
  out.mixer_time_d = r.duration();
}

void decode(CountingReader& r, AnalysisPostprocessingConfig& out) noexcept {
  // No count is stored; the length of weights decides how many floats are read, so resizing it
  // changes the file format.
  for (auto& w : out.weights) w = r.f32();
}

void decode(CountingReader& r, StreamingConfig& out) noexcept {
  out.streaming_a = r.usize();
  out.streaming_b = r.usize();
}

namespace {

// The level fields and optional records shared by both enhancement kinds.
template <typename M>
void decode_enhancement_tail(CountingReader& r, M& m) noexcept {
  // Read last in both kinds, after the fields that differ. Each value has its own tag, so with
  // nothing present this tail is four zero bytes.
  opt(r, m.default_enhancement_level, "Option<f32>");
  opt(r, m.enhancement_level_factor, "Option<f32>");
  opt(r, m.vad_config, "Option<VadConfig>");
  opt(r, m.mixer_config, "Option<DynamicOaConfig>");
}

}  // namespace

void decode(CountingReader& r, ModelMetadata& out) noexcept {
  // Indices up to 5 are accepted, for the six kinds below. After a refusal variant yields 0, and
  // whichever case that selects reads only neutral values from the failed reader, so no separate
  // exit is needed.
  switch (static_cast<MetadataKind>(r.variant(kModelMetadataName, 5))) {
    case MetadataKind::Enhancement: {
      // Each kind with fields fills a local alternative and then assigns it to out, even after a
      // failed read, so callers have to test the reader and not out.
      ModelMetadata::Enhancement m;
      decode(r, m.stft);
      m.lookahead = r.usize();
      decode_enhancement_tail(r, m);
      out = ModelMetadata(m);
      return;
    }
    case MetadataKind::TseEnhancement: {
      ModelMetadata::TseEnhancement m;
      decode(r, m.stft);
      m.lookahead = r.usize();
      // The one field that sets this layout apart from Enhancement; it must be read before the
      // shared tail.
      m.voiceprint_id = r.usize();
      decode_enhancement_tail(r, m);
      out = ModelMetadata(m);
      return;
    }
    case MetadataKind::Vad: {
      ModelMetadata::Vad m;
      decode(r, m.stft);
      m.lookahead = r.usize();
      // Mandatory here: no tag is read, unlike the vad_config in the enhancement tail.
      decode(r, m.vad_config);
      out = ModelMetadata(m);
      return;
    }
    case MetadataKind::Analysis: {
      ModelMetadata::Analysis m;
      decode(r, m.stft);
      m.max_frames = r.usize();
      m.min_frames = r.usize();
      decode(r, m.postprocessing);
      opt(r, m.streaming, "Option<StreamingConfig>");
      out = ModelMetadata(m);
      return;
    }
    case MetadataKind::DefaultEnhancement:
      out = ModelMetadata(ModelMetadata::DefaultEnhancement{});
      return;
    case MetadataKind::Enrollment: {
      ModelMetadata::Enrollment m;
      decode(r, m.stft);
      m.frames = r.usize();
      m.enrollment_size_b = r.usize();
      m.enrollment_size_c = r.usize();
      m.enrollment_size_d = r.usize();
      out = ModelMetadata(m);
      return;
    }
  }
}

}  // namespace zelmodel::container::deserialization
