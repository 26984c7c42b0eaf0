/*
 * Walks a decoded network depth first and calls a callback on each tensor it reaches.
 * for_each_tensor unwraps the variant to the record it holds and hands that to Walk, whose call
 * operator is overloaded by type and calls itself on the fields. Optionals and arrays are
 * unwrapped on the way, and the descent ends at a Tensor, where the callback runs. The callback is
 * the only state, shared by reference through the whole walk, so it can count or collect.
 */
#pragma once
// Test-only: visits every tensor of a decoded network record, so that tests
// and the fuzzer can check that each weight lies inside the container bytes
// and addresses only its own elements.

#include <array>
#include <optional>
#include <type_traits>
#include <variant>

#include "zelmodel/network.h"

namespace zelmodel_test {

// Overload resolution picks the handler from a field's static type, so a field type without an
// overload fails to compile. A new field left out of its record's overload still compiles and is
// silently skipped.
template <typename F>
struct Walk {
  // Refers to the caller's callable, which must outlive the walk.
  F& f;

  // The recursion ends here, and nothing else calls f. Its result is dropped, so a callback can't
  // stop the walk by returning a value and has to record a failure itself.
  void operator()(const zelmodel::Tensor& t) { f(t); }
  template <typename T>
  void operator()(const std::optional<T>& o) {
    // An empty optional makes no call, so f never learns that a weight is absent. An engaged
    // optional of an array of two tensors makes two, through the array overload.
    if (o) (*this)(*o);
  }
  template <typename T, std::size_t N>
  void operator()(const std::array<T, N>& a) {
    for (const auto& x : a) (*this)(x);
  }
  template <typename Tag>
  void operator()(const zelmodel::WeightBiasParams<Tag>& p) {
    (*this)(p.weight), (*this)(p.bias);
  }
  template <typename Tag>
  void operator()(const zelmodel::BatchNormParams<Tag>& p) {
    (*this)(p.weight), (*this)(p.bias), (*this)(p.running_mean), (*this)(p.running_var);
  }
  void operator()(const zelmodel::LayerNormParams& p) { (*this)(p.weight), (*this)(p.bias); }
  void operator()(const zelmodel::GruLayerParams& p) {
    (*this)(p.w_ih), (*this)(p.w_hh), (*this)(p.b_ih), (*this)(p.b_hh);
  }
  void operator()(const zelmodel::GruParams& p) { (*this)(p.layers); }
  void operator()(const zelmodel::Conv2dNormActParams& p) {
    (*this)(p.conv), (*this)(p.pointwise), (*this)(p.norm);
  }
  void operator()(const zelmodel::GroupedLinearParams& p) { (*this)(p.group_layers); }
  void operator()(const zelmodel::SqueezedGruParams& p) {
    (*this)(p.input_layer), (*this)(p.gru), (*this)(p.output_layer);
  }
  // The namespace matters: fast_enhancer has its own EncoderParams, with other fields and its own
  // overload below.
  void operator()(const zelmodel::dfn::EncoderParams& p) {
    (*this)(p.band_conv0), (*this)(p.band_conv1), (*this)(p.band_conv2), (*this)(p.band_conv3);
    (*this)(p.spectrum_conv0), (*this)(p.spectrum_conv1), (*this)(p.spectrum_projection),
        (*this)(p.embedding_gru);
  }
  void operator()(const zelmodel::VadDecoderParams& p) {
    (*this)(p.first_block), (*this)(p.frequency_projection), (*this)(p.channel_projection), (*this)(p.blocks);
  }
  void operator()(const zelmodel::AttentionPoolParams& p) {
    (*this)(p.norm), (*this)(p.attention), (*this)(p.hidden), (*this)(p.output);
  }
  void operator()(const zelmodel::UnetBlockParams& p) {
    (*this)(p.conv1), (*this)(p.norm1), (*this)(p.conv2), (*this)(p.norm2);
  }
  void operator()(const zelmodel::ErbDecoderParams& p) {
    (*this)(p.gru), (*this)(p.pathway_conv3), (*this)(p.middle_conv), (*this)(p.pathway_conv2);
    (*this)(p.upsample_block2), (*this)(p.pathway_conv1), (*this)(p.upsample_block1),
        (*this)(p.pathway_conv0);
    (*this)(p.mask_conv);
  }
  void operator()(const zelmodel::DfDecoderParams& p) {
    (*this)(p.gru), (*this)(p.pathway_conv), (*this)(p.output_layer);
  }
  void operator()(const zelmodel::FilmFusionParams& p) { (*this)(p.first), (*this)(p.second); }
  // Takes the whole record but walks only its params.
  void operator()(const zelmodel::DeepFilterNetConfigAndParams& r) {
    const auto& p = r.params;
    (*this)(p.erb_filterbank), (*this)(p.encoder), (*this)(p.erb_decoder), (*this)(p.df_decoder);
    (*this)(p.vad_decoder), (*this)(p.film), (*this)(p.erb_inverse);
  }
  void operator()(const zelmodel::DfnVadParams& p) {
    (*this)(p.erb_filterbank), (*this)(p.encoder), (*this)(p.vad_decoder);
  }
  void operator()(const zelmodel::fast_enhancer::EncoderParams& p) {
    (*this)(p.input_block), (*this)(p.blocks);
  }
  void operator()(const zelmodel::RnnFormerBlockParams& p) {
    (*this)(p.gru), (*this)(p.gru_out), (*this)(p.mlp_in), (*this)(p.mlp_out), (*this)(p.output);
  }
  void operator()(const zelmodel::RnnFormerParams& p) {
    (*this)(p.freq_in), (*this)(p.freq_out), (*this)(p.channel_in), (*this)(p.channel_out), (*this)(p.blocks);
  }
  void operator()(const zelmodel::DecoderLayerParams& p) { (*this)(p.merge_conv), (*this)(p.conv); }
  void operator()(const zelmodel::fast_enhancer::DecoderParams& p) {
    (*this)(p.merge_conv), (*this)(p.upsample_conv), (*this)(p.layers);
  }
  void operator()(const zelmodel::FastEnhancerParams& p) {
    (*this)(p.encoder), (*this)(p.rnn_former), (*this)(p.decoder);
  }
  void operator()(const zelmodel::FrameEncoderParams& p) { (*this)(p.conv), (*this)(p.norm); }
  void operator()(const zelmodel::SondrelCrnnParams& p) {
    (*this)(p.frame_encoder), (*this)(p.gru), (*this)(p.pool1), (*this)(p.pool2);
  }
  void operator()(const zelmodel::UnetEncoderStageParams& p) { (*this)(p.block); }
  void operator()(const zelmodel::ObservabilityUnetParams& p) {
    (*this)(p.stages), (*this)(p.bottleneck), (*this)(p.projection), (*this)(p.pool1), (*this)(p.pool2);
  }
  void operator()(const zelmodel::JasperConvBlockParams& p) {
    (*this)(p.depthwise), (*this)(p.pointwise), (*this)(p.norm);
  }
  void operator()(const zelmodel::JasperResidualParams& p) { (*this)(p.conv), (*this)(p.norm); }
  void operator()(const zelmodel::JasperBlockParams& p) {
    (*this)(p.repeats), (*this)(p.se_conv1), (*this)(p.se_conv2), (*this)(p.residual);
  }
  void operator()(const zelmodel::ConvAsrEncoderParams& p) { (*this)(p.blocks); }
  void operator()(const zelmodel::TitaNetParams& p) {
    (*this)(p.mel_filterbank), (*this)(p.encoder), (*this)(p.attention_conv1), (*this)(p.attention_norm);
    (*this)(p.attention_conv2), (*this)(p.pooled_norm), (*this)(p.output_conv);
  }
};

// Tensors arrive in the order the overloads list their fields. f gets references into the record,
// so pointers it keeps are good only while that record lives.
template <typename F>
void for_each_tensor(const zelmodel::ModelNetwork& n, F&& f) {
  // For an lvalue argument F is itself a reference type and F& collapses to it; a temporary lives
  // until the call returns. Either way the callable is not copied.
  Walk<F> w{f};
  std::visit(
      [&](const auto& held) {
        // held is a const reference, so without decay_t the comparison would never match. if
        // constexpr keeps the dereference below from being compiled for Passthrough.
        if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, zelmodel::ModelNetwork::Passthrough>) {
          // A null holder is skipped, so f may not be called at all.
          if (held) w(*held);
        }
      },
      n.value());
}

}  // namespace zelmodel_test
