/*
 * Builds the bytes of one record from small writers that call each other: network methods call
 * layer methods, and these end in tensor(), usize() and tag(), which append to w. Both counters
 * run through the whole record, so the order of calls fixes the bytes as well as the numbers a
 * test expects, and swapping two calls shifts the expectations after them. Set full before the
 * first write and start a fresh writer for each record. The call order has to match the decoder's
 * read order, because the values carry no field names.
 */
#pragma once
// Test-only writer of layer and network records, field by field in file
// order. `full` writes every optional value and slot present, otherwise all
// absent. Tensors are one-element references numbered in file order
// (element index = number mod kRegionElements), so a test can tell which
// field a decoded tensor came from.

#include <cstdint>

#include "zelmodel/container_bytes.h"

namespace zelmodel_test {

// Also the length of the float region the network tests decode against. Tensor number and element
// index agree only below this limit: tensor 4097 would point at element 1.
inline constexpr std::uint64_t kRegionElements = 4096;

struct RecordWriter {
  Writer w;
  bool full = false;
  std::uint64_t next_tensor = 0;
  std::uint64_t next_value = 10;  // distinct usize values for settings

  std::uint64_t tensor() {
    const std::uint64_t n = next_tensor++;
    w.t1(n % kRegionElements);
    return n;
  }
  std::uint64_t usize() {
    const std::uint64_t v = next_value++;
    w.u(v);
    return v;
  }
  // Returns what it wrote, so `if (tag()) linear();` keeps tag and payload in step: a sparse
  // record gets the absent tag and nothing after it.
  bool tag() {
    w.tag(full);
    return full;
  }
  void opt_tensor() {
    if (tag()) tensor();
  }
  void activation(std::uint32_t a) { w.u(a); }

  // ---- layer records ----
  void linear() {  // also Conv2dParams, Conv1dParams
    tensor();
    opt_tensor();
  }
  void batch_norm() {
    for (int i = 0; i < 4; ++i) tensor();
  }
  void layer_norm() {
    opt_tensor();
    opt_tensor();
  }
  void gru_layer() {
    tensor();
    tensor();
    opt_tensor();
    opt_tensor();
  }
  // The leading count is just the next counter value and does not limit the slots: four tags
  // follow whatever it says. Full adds 16 tensors, sparse none.
  void gru() {
    usize();
    for (int i = 0; i < 4; ++i)
      if (tag()) gru_layer();
  }
  void conv_norm_act() {
    linear();
    if (tag()) linear();
    if (tag()) batch_norm();
  }
  void grouped_linear() {
    usize();
    for (int i = 0; i < 8; ++i)
      if (tag()) linear();
  }
  void squeezed_gru() {
    grouped_linear();
    gru();
    if (tag()) grouped_linear();
  }
  void dfn_encoder() {
    for (int i = 0; i < 6; ++i) conv_norm_act();
    grouped_linear();
    squeezed_gru();
  }
  // A sparse record has three tensors and ends on the second plain linear; a full one has 44 and
  // ends inside the last slot.
  void vad_decoder() {
    conv_norm_act();
    linear();
    linear();
    usize();
    for (int i = 0; i < 4; ++i)
      if (tag()) conv_norm_act();
  }
  void attention_pool() {
    layer_norm();
    linear();
    usize();
    for (int i = 0; i < 3; ++i)
      if (tag()) linear();
    linear();
  }
  void unet_block() {
    linear();
    batch_norm();
    linear();
    batch_norm();
  }
  void speech_head_config() {
    usize();
    usize();
    usize();
    usize();
    usize();
    usize();
  }
  void head_config() {
    for (int i = 0; i < 3; ++i)
      if (tag()) usize();
    activation(1);
    activation(6);
    w.f32(0.5f);
  }

  // ---- network records (after the index) ----
  void deep_filter_net() {
    for (int i = 0; i < 7; ++i) usize();  // fft .. feature_lookahead
    usize(), usize();                     // input_kernel
    usize(), usize();                     // conv_kernel
    usize();                              // conv_channels
    w.boolean(true);                      // separable
    w.u(0);                               // upsample: SubPixel
    for (int i = 0; i < 5; ++i) usize();  // hidden .. linear_groups
    // Optional payloads take counter values only when full: the speech head then uses 27 to 32 and
    // the group after it 33 to 35.
    if (tag()) activation(3);
    if (tag()) activation(5);
    if (tag()) speech_head_config();
    if (tag()) {
      usize();
      usize();
      if (tag()) usize();
    }
    tensor();  // erb_filterbank
    dfn_encoder();
    squeezed_gru();  // erb decoder
    for (int i = 0; i < 8; ++i) conv_norm_act();
    squeezed_gru();  // df decoder
    conv_norm_act();
    grouped_linear();
    if (tag()) vad_decoder();
    if (tag()) {
      linear();
      linear();
    }
    tensor();  // erb_inverse
  }
  void dfn_vad() {
    for (int i = 0; i < 7; ++i) usize();
    usize(), usize(), usize(), usize();
    usize();
    // The opposite of deep_filter_net, so both boolean values get decoded.
    w.boolean(false);
    usize(), usize(), usize();
    speech_head_config();
    tensor();
    dfn_encoder();
    vad_decoder();
  }
  void fast_enhancer() {
    for (int i = 0; i < 15; ++i) usize();
    activation(4);
    usize();  // encoder
    conv_norm_act();
    for (int i = 0; i < 8; ++i)
      if (tag()) conv_norm_act();
    linear();  // rnn former
    linear();
    conv_norm_act();
    conv_norm_act();
    usize();
    // A full slot adds 24 tensors, 16 from the GRU and two from each of four linears.
    for (int i = 0; i < 8; ++i) {
      if (tag()) {
        gru();
        for (int k = 0; k < 4; ++k) linear();
      }
    }
    usize();  // decoder
    conv_norm_act();
    conv_norm_act();
    for (int i = 0; i < 8; ++i) {
      if (tag()) {
        conv_norm_act();
        conv_norm_act();
      }
    }
  }
  void sondrel_crnn() {
    for (int i = 0; i < 7; ++i) usize();
    for (int i = 0; i < 6; ++i) usize();  // three pool sizes
    for (int i = 0; i < 4; ++i) usize();
    head_config();
    head_config();
    // Each turn adds five tensors when sparse and six when full, since only the linear's second
    // tensor is optional.
    for (int i = 0; i < 6; ++i) {
      linear();
      batch_norm();
    }
    gru();
    attention_pool();
    attention_pool();
  }
  void observability_unet() {
    for (int i = 0; i < 3; ++i) usize();
    usize(), usize();
    for (int i = 0; i < 3; ++i) usize();
    head_config();
    head_config();
    usize();
    for (int i = 0; i < 3; ++i)
      if (tag()) unet_block();
    unet_block();
    linear();
    attention_pool();
    attention_pool();
  }
  void titanet() {
    tensor();
    usize();
    for (int b = 0; b < 5; ++b) {
      if (tag()) {
        usize();
        // The inner tags exist only inside a present block; an absent block is a single tag.
        for (int r = 0; r < 3; ++r) {
          if (tag()) {
            linear();
            linear();
            batch_norm();
          }
        }
        linear();
        linear();
        if (tag()) {
          linear();
          batch_norm();
        }
      }
    }
    linear();
    batch_norm();
    linear();
    batch_norm();
    linear();
  }
};

}  // namespace zelmodel_test
