// Metadata, layer and network records: field order, optional values, slot
// lists and what their decoders refuse.

#include "zelmodel/container/deserialization/records.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelmodel/container/deserialization/decode_context.h"
#include "zelmodel/model.h"
#include "zelmodel/record_bytes.h"

namespace {

using zelmodel::Model;
using zelmodel::ModelMetadata;
using zelmodel::NetworkKind;
using zelmodel::Tensor;
using zelmodel::container::deserialization::CountingReader;
using zelmodel::container::deserialization::DataRegion;
using zelmodel::container::deserialization::DecodeContextGuard;
using zelmodel::error::DecodeErrorKind;
using zelmodel::error::IntegerWidth;
using zelmodel_test::AlignedBytes;
using zelmodel_test::Bytes;
using zelmodel_test::RecordWriter;
using zelmodel_test::Writer;
namespace des = zelmodel::container::deserialization;

// ---- Network records through the whole reader ----

struct Decoded {
  // Owns the bytes that the decoded tensors and region point into. Members are destroyed in
  // reverse order, so declaring it first keeps the bytes alive until the model is gone.
  AlignedBytes buf;
  zelmodel::Result<Model> model;
  const float* region;
};

// A container holding `network` bytes (index included) and DefaultEnhancement
// metadata, with a data region of kRegionElements floats 0, 1, 2, ...
Decoded decode_network(const Bytes& network) {
  Writer w;
  // The name and three numbers come before the network record, and the metadata kind 4 follows it
  // directly. A network record that is too short therefore runs on into that 4.
  w.string("net").u(11).u(22).u(33).raw(network).u(4);
  zelmodel_test::ContainerSpec s;
  s.metadata = w.out;
  for (std::uint64_t i = 0; i < zelmodel_test::kRegionElements; ++i) s.data.push_back(static_cast<float>(i));
  const Bytes b = zelmodel_test::build_container(s);
  AlignedBytes buf(b);
  auto model = Model::from_slice(buf.span());
  // The data region is the tail of the container, so its start is found by stepping back
  // kRegionElements floats from the end. This holds only while build_container puts nothing after
  // the data.
  const float* region =
      reinterpret_cast<const float*>(buf.data() + b.size()) - zelmodel_test::kRegionElements;
  // region and the model's tensors were taken before this move, so they stay valid only if moving
  // buf leaves its bytes at the same address.
  return {std::move(buf), std::move(model), region};
}

// Gives the element a tensor starts at, which is the number RecordWriter gave it. The subtraction
// is defined only for a tensor that points into the same region, so it relies on decoding without
// a copy.
std::size_t index_of(const Tensor& t, const float* region) {
  return static_cast<std::size_t>(t.data() - region);
}

struct NetworkCase {
  const char* name;
  NetworkKind kind;
  // Writes the record without its kind index; the test writes that first.
  std::function<void(RecordWriter&)> write;
  // Checks of the decoded record given the region, whether every optional was
  // present, and the index of the last tensor written.
  std::function<void(const zelmodel::ModelNetwork&, const float*, bool, std::size_t)> check;
};

std::vector<NetworkCase> network_cases() {
  return {
      {"DeepFilterNet", NetworkKind::DeepFilterNet, [](RecordWriter& w) { w.deep_filter_net(); },
       [](const zelmodel::ModelNetwork& n, const float* region, bool full, std::size_t last) {
         const auto* r = n.get<zelmodel::DeepFilterNetConfigAndParams>();
         ASSERT_NE(r, nullptr);
         // Plain settings count up from 10 in file order, so the seventh is 16 and the two kernels
         // take 17 to 20. Settings checked in both modes come before the first optional number,
         // which keeps their values the same whether sparse or full.
         EXPECT_EQ(r->config.fft_size, 10u);
         EXPECT_EQ(r->config.feature_lookahead, 16u);
         EXPECT_EQ(r->config.input_kernel, (zelmodel::UsizePair{17, 18}));
         EXPECT_EQ(r->config.conv_channels, 21u);
         EXPECT_TRUE(r->config.separable);
         EXPECT_EQ(r->config.upsample, zelmodel::UpsampleConv::SubPixel);
         EXPECT_EQ(r->config.linear_groups, 26u);
         EXPECT_EQ(r->config.mask_activation.has_value(), full);
         EXPECT_EQ(r->config.vad.has_value(), full);
         EXPECT_EQ(r->config.speaker_fusion.has_value(), full);
         // The vad settings take 27 to 32 and the fusion settings 33 to 35, so lookahead and
         // hidden_size are the last number of their groups.
         if (full) {
           EXPECT_EQ(*r->config.mask_activation, zelmodel::Activation::Sigmoid);
           EXPECT_EQ(*r->config.filter_activation, zelmodel::Activation::Tanh);
           EXPECT_EQ(r->config.vad->lookahead, 32u);
           EXPECT_EQ(r->config.speaker_fusion->hidden_size, 35u);
         }
         EXPECT_EQ(index_of(r->params.erb_filterbank, region), 0u);
         // The last tensor is number 16 when sparse and 345 when full. A tensor skipped or read
         // twice anywhere before it would shift this index, so one comparison covers the whole
         // record.
         EXPECT_EQ(index_of(r->params.erb_inverse, region), last);
         EXPECT_EQ(r->params.vad_decoder.has_value(), full);
         EXPECT_EQ(r->params.film.has_value(), full);
         EXPECT_EQ(r->params.erb_decoder.mask_conv.norm.has_value(), full);
       }},
      {"DfnVad", NetworkKind::DfnVad, [](RecordWriter& w) { w.dfn_vad(); },
       [](const zelmodel::ModelNetwork& n, const float* region, bool full, std::size_t last) {
         const auto* r = n.get<zelmodel::DfnVadParams>();
         ASSERT_NE(r, nullptr);
         // Seven settings take 10 to 16 and the first pair 17 and 18, which leaves 19 and 20 for
         // this one.
         EXPECT_EQ(r->conv_kernel, (zelmodel::UsizePair{19, 20}));
         EXPECT_FALSE(r->separable);
         EXPECT_EQ(r->linear_groups, 24u);
         EXPECT_EQ(r->vad.spare_size, 25u);
         EXPECT_EQ(r->vad.kernel, (zelmodel::UsizePair{27, 28}));
         EXPECT_EQ(r->vad.lookahead, 30u);
         EXPECT_EQ(index_of(r->erb_filterbank, region), 0u);
         // The record ends in the last optional block when full, at tensor 156, and otherwise in
         // the last mandatory linear, at tensor 9. Dereferencing the optionals is allowed only on
         // the full branch.
         const auto& tail =
             full ? r->vad_decoder.blocks[3]->norm->running_var : r->vad_decoder.channel_projection.weight;
         EXPECT_EQ(index_of(tail, region), last);
       }},
      {"FastEnhancer", NetworkKind::FastEnhancer, [](RecordWriter& w) { w.fast_enhancer(); },
       [](const zelmodel::ModelNetwork& n, const float* region, bool full, std::size_t last) {
         const auto* r = n.get<zelmodel::FastEnhancerParams>();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->fft_size, 10u);
         EXPECT_EQ(r->freq_hidden, 24u);
         EXPECT_EQ(r->activation, zelmodel::Activation::SiLU);
         // Follows the 15 leading settings, 10 to 24. The activation between them is a fixed index
         // and takes no counter value.
         EXPECT_EQ(r->encoder.num_blocks, 25u);
         EXPECT_EQ(r->encoder.blocks[7].has_value(), full);
         EXPECT_EQ(r->rnn_former.blocks[7].has_value(), full);
         if (full) {
           // The GRU sits inside an optional block, so its own slots can be looked at only when
           // full.
           EXPECT_TRUE(r->rnn_former.blocks[7]->gru.layers[3].has_value());
         }
         // Sparse leaves seven tensors, the last being the weight of the second decoder
         // convolution; full reaches tensor 427 in the eighth layer.
         const auto& tail =
             full ? r->decoder.layers[7]->conv.norm->running_var : r->decoder.upsample_conv.conv.weight;
         EXPECT_EQ(index_of(tail, region), last);
       }},
      {"SondrelCrnn", NetworkKind::SondrelCrnn, [](RecordWriter& w) { w.sondrel_crnn(); },
       [](const zelmodel::ModelNetwork& n, const float* region, bool full, std::size_t last) {
         const auto* r = n.get<zelmodel::SondrelCrnnParams>();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->kernel_h, 15u);
         EXPECT_EQ(r->kernel_w, 16u);
         // The pool sizes are six numbers read as three pairs: 17 and 18, 19 and 20, 21 and 22.
         // Checking the first and third pair pins the one between.
         EXPECT_EQ(r->pool1_size, (zelmodel::UsizePair{17, 18}));
         EXPECT_EQ(r->pool3_size, (zelmodel::UsizePair{21, 22}));
         EXPECT_EQ(r->head2_outputs, 26u);
         EXPECT_EQ(r->head1.hidden_sizes[2].has_value(), full);
         // The second head is checked because it shows that the first one consumed exactly its own
         // bytes.
         EXPECT_EQ(r->head2.hidden_activation, zelmodel::Activation::LeakyReLU);
         EXPECT_EQ(r->head2.output_activation, zelmodel::Activation::Linear);
         EXPECT_EQ(r->head2.temperature, 0.5f);
         EXPECT_EQ(index_of(r->frame_encoder.conv[0].weight, region), 0u);
         // Each of the six steps holds a convolution and a four-tensor norm. With a bias that is 6
         // * 6 - 1 = 35, without one 6 * 5 - 1 = 29.
         EXPECT_EQ(index_of(r->frame_encoder.norm[5].running_var, region), full ? 6 * 6 - 1 : 6 * 5 - 1u);
         const auto& tail = full ? *r->pool2.output.bias : r->pool2.output.weight;
         EXPECT_EQ(index_of(tail, region), last);
       }},
      {"ObservabilityUnet", NetworkKind::ObservabilityUnet, [](RecordWriter& w) { w.observability_unet(); },
       [](const zelmodel::ModelNetwork& n, const float* region, bool full, std::size_t last) {
         const auto* r = n.get<zelmodel::ObservabilityUnetParams>();
         ASSERT_NE(r, nullptr);
         // This is the second setting, so it holds 11; the refusal test that ends inside this
         // record depends on that position.
         EXPECT_EQ(r->spare_size, 11u);
         EXPECT_EQ(r->kernel, (zelmodel::UsizePair{13, 14}));
         EXPECT_EQ(r->head2_outputs, 17u);
         EXPECT_EQ(r->stages[2].has_value(), full);
         const auto& tail = full ? *r->pool2.output.bias : r->pool2.output.weight;
         EXPECT_EQ(index_of(tail, region), last);
       }},
      {"TitaNet", NetworkKind::TitaNet, [](RecordWriter& w) { w.titanet(); },
       [](const zelmodel::ModelNetwork& n, const float* region, bool full, std::size_t last) {
         const auto* r = n.get<zelmodel::TitaNetParams>();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(index_of(r->mel_filterbank, region), 0u);
         // The filterbank before it is a tensor and uses the other counter, so this is still the
         // first plain number, 10.
         EXPECT_EQ(r->encoder.num_blocks, 10u);
         EXPECT_EQ(r->encoder.blocks[4].has_value(), full);
         if (full) {
           // Repeats and residual have tags of their own within a block. Looking at the last block
           // and its last repeat shows that no slot list stopped early.
           EXPECT_TRUE(r->encoder.blocks[4]->repeats[2].has_value());
           EXPECT_TRUE(r->encoder.blocks[4]->residual.has_value());
         }
         const auto& tail = full ? *r->output_conv.bias : r->output_conv.weight;
         EXPECT_EQ(index_of(tail, region), last);
       }},
  };
}

TEST(NetworkRecords, EveryKindSparseAndFull) {
  for (const auto& c : network_cases()) {
    // Sparse proves that an absent slot takes only its tag, full that each present payload is read
    // in order.
    for (bool full : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (full ? " full" : " sparse"));
      RecordWriter w;
      w.full = full;
      w.w.u(static_cast<std::uint64_t>(c.kind));
      c.write(w);
      // Past this limit the written element index wraps and no longer equals the tensor number,
      // which would make the index checks meaningless.
      ASSERT_LT(w.next_tensor, zelmodel_test::kRegionElements);
      const auto d = decode_network(w.w.out);
      ASSERT_TRUE(d.model.ok()) << zelmodel::error::to_string(d.model.error());
      EXPECT_EQ(d.model->network().kind(), c.kind);
      // The third number decode_network writes after the name. Its neighbours are 11 and 22, so a
      // shifted read would show.
      EXPECT_EQ(d.model->memory_requirements().heap_bytes, 33u);
      // next_tensor is one past the last number handed out, hence the minus one. It must be read
      // after write has run.
      c.check(d.model->network(), d.region, full, w.next_tensor - 1);
    }
  }
}

TEST(NetworkRecords, PassthroughIsOneByte) {
  // The kind index is the whole record. The metadata byte comes next, so the kind check at the end
  // shows that decoding went on at the right place.
  const auto d = decode_network({1});
  ASSERT_TRUE(d.model.ok());
  EXPECT_EQ(d.model->network().kind(), NetworkKind::Passthrough);
  // Asking for another kind's record gives null, not a reinterpretation of what is held.
  EXPECT_EQ(d.model->network().get<zelmodel::DeepFilterNetConfigAndParams>(), nullptr);
  EXPECT_EQ(d.model->metadata().kind(), zelmodel::MetadataKind::DefaultEnhancement);
}

// Refusals inside network records reach the caller of from_slice unchanged.
TEST(NetworkRecords, RefusalsInsideRecords) {
  struct Case {
    const char* name;
    std::function<void(RecordWriter&)> write;
    DecodeErrorKind error;
  };
  const Case cases[] = {
      {"separable byte 2",
       [](RecordWriter& w) {
         w.w.u(2);
         // Twelve settings come before the boolean: seven single ones, two pairs and the channel
         // count. One more or less would put the bad byte in another field.
         for (int i = 0; i < 12; ++i) w.usize();
         w.w.raw({2});
       },
       DecodeErrorKind::bad_bool(2)},
      {"upsample index 2",
       [](RecordWriter& w) {
         w.w.u(2);
         for (int i = 0; i < 12; ++i) w.usize();
         // A valid boolean has to come first, or the decoder would refuse there and never reach
         // the upsample index.
         w.w.boolean(false).u(2);
       },
       DecodeErrorKind::bad_variant("UpsampleConv", 0, 1, 2)},
      {"FastEnhancer activation 7",
       [](RecordWriter& w) {
         w.w.u(4);
         // The activation is the first value after these 15 settings. Index 6 is the highest
         // accepted, so 7 is the nearest refusal.
         for (int i = 0; i < 15; ++i) w.usize();
         w.w.u(7);
       },
       DecodeErrorKind::bad_variant("Activation", 0, 6, 7)},
      {"Jasper block slot tag 2",
       [](RecordWriter& w) {
         w.w.u(6);
         w.tensor();
         w.usize();
         // The first slot is absent and the second has the bad tag, so the refusal comes from
         // within the slot list, not from its first element.
         w.w.raw({0, 2});
       },
       DecodeErrorKind::bad_variant("Option<JasperBlockParams>", 0, 1, 2)},
      {"section ends inside a record",
       [](RecordWriter& w) {
         w.w.u(5);
         w.usize();
       },
       // The metadata kind byte 4 is read as spare_size, then base_channels
       // finds the section ended.
       DecodeErrorKind::truncated(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordWriter w;
    c.write(w);
    const auto d = decode_network(w.w.out);
    ASSERT_FALSE(d.model.ok());
    // Checks the outer kind first, because the decode detail is compared only for errors that come
    // from decoding.
    ASSERT_EQ(d.model.error().kind, zelmodel::error::Error::Decode);
    EXPECT_EQ(d.model.error().decode, c.error) << zelmodel::error::to_string(d.model.error());
  }
}

// ---- Layer records on their own, over a registered region ----

class LayerRecords : public ::testing::Test {
 protected:
  // The bytes under test name elements of this array by index, so indices must stay below 64. It
  // is static, so it outlives each fixture's guard.
  alignas(64) static inline float region_[64] = {};
  // Registers the region for as long as the fixture lives, which covers the whole test body.
  // Records with tensors need it to turn an element index into a pointer.
  DecodeContextGuard guard_{DataRegion{reinterpret_cast<const std::uint8_t*>(region_), sizeof region_}};
};

// Runs one decoder over bare bytes with no container around them. The reader keeps the failure, so
// an empty result means success. Pass consumed to learn how far the decoder got, as leftover bytes
// are not reported here.
template <typename T>
std::optional<DecodeErrorKind> decode_bytes(const Bytes& b, T& out, std::size_t* consumed = nullptr) {
  CountingReader r(b.data(), b.size());
  des::decode(r, out);
  if (consumed) *consumed = r.consumed();
  return r.failure();
}

TEST_F(LayerRecords, LayerNormBothAbsentIsTwoZeroBytes) {
  zelmodel::LayerNormParams p;
  std::size_t consumed = 0;
  // The 99 is a trailing byte. Stopping at two shows that the decoder reads one tag per field and
  // leaves what follows to the next record.
  EXPECT_FALSE(decode_bytes({0, 0, 99}, p, &consumed));
  EXPECT_EQ(consumed, 2u);
  EXPECT_FALSE(p.weight || p.bias);
}

TEST_F(LayerRecords, GruKeepsCountAndReadsEverySlot) {
  Writer w;
  // The count says one layer although four slots are present below. The decoder has to keep the
  // number as written and still read all four, or the next record would begin in the wrong place.
  w.u(1);
  // In each slot the two weights point at elements 0 and 1, the first bias at 2, and the second
  // bias is absent. Mixed tags show that the biases are decoded separately.
  for (int i = 0; i < 4; ++i) w.tag(true).t1(0).t1(1).tag(true).t1(2).tag(false);
  zelmodel::GruParams p;
  std::size_t consumed = 0;
  ASSERT_FALSE(decode_bytes(w.out, p, &consumed));
  EXPECT_EQ(consumed, w.size());
  EXPECT_EQ(p.num_layers, 1u);
  for (const auto& layer : p.layers) {
    ASSERT_TRUE(layer.has_value());
    // Compares addresses, not values: the region is all zeros, so only the pointer tells which
    // element was meant.
    EXPECT_EQ(layer->w_hh.data(), region_ + 1);
    EXPECT_TRUE(layer->b_ih.has_value());
    EXPECT_FALSE(layer->b_hh.has_value());
  }
}

TEST_F(LayerRecords, RefusedEncodings) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<std::optional<DecodeErrorKind>(const Bytes&)> decode;
    DecodeErrorKind error;
  };
  auto gru = [](const Bytes& b) {
    zelmodel::GruParams p;
    return decode_bytes(b, p);
  };
  auto head = [](const Bytes& b) {
    zelmodel::SondrelCrnnHeadConfig p;
    return decode_bytes(b, p);
  };
  auto batch_norm = [](const Bytes& b) {
    zelmodel::BatchNorm2dParams p;
    return decode_bytes(b, p);
  };
  auto fusion = [](const Bytes& b) {
    zelmodel::SpeakerFusionConfig p;
    return decode_bytes(b, p);
  };
  // Each input is valid up to the byte that has to be refused. A truncated error carries the
  // number of bytes still needed: a four-byte float with two bytes present gives 2.
  const Case cases[] = {
      {"GRU second slot tag 2", Writer().u(2).tag(false).raw({2}).out, gru,
       DecodeErrorKind::bad_variant("Option<GruLayerParams>", 0, 1, 2)},
      {"head temperature cut after two bytes", Writer().raw({0, 0, 0}).u(0).u(0).raw({1, 2}).out, head,
       DecodeErrorKind::truncated(2)},
      {"head activation 7", Writer().raw({0, 0, 0}).u(7).out, head,
       DecodeErrorKind::bad_variant("Activation", 0, 6, 7)},
      {"batch norm has no tags", Writer().raw({0}).out, batch_norm, DecodeErrorKind::truncated(1)},
      {"fusion hidden tag 3", Writer().u(1).u(2).raw({3}).out, fusion,
       DecodeErrorKind::bad_variant("Option<usize>", 0, 1, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = c.decode(c.bytes);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, c.error) << zelmodel::error::to_string(*err);
  }
}

TEST_F(LayerRecords, EnumerationsDecodeEveryVariant) {
  // Runs to the highest accepted index. Comparing the raw number checks that the enumerators keep
  // the numbering used in the file.
  for (std::uint32_t i = 0; i <= 6; ++i) {
    zelmodel::Activation a{};
    ASSERT_FALSE(decode_bytes(Writer().u(i).out, a));
    EXPECT_EQ(static_cast<std::uint32_t>(a), i);
  }
  zelmodel::UpsampleConv u{};
  ASSERT_FALSE(decode_bytes({1}, u));
  EXPECT_EQ(u, zelmodel::UpsampleConv::Transposed);
}

TEST_F(LayerRecords, HeadConfigKeepsGapsAndZeroTemperature) {
  Writer w;
  // Sizes 64 and 16 surround an absent slot, followed by the two activations and the temperature.
  w.tag(true).u(64).tag(false).tag(true).u(16).u(0).u(3).f32(0.0f);
  zelmodel::SondrelCrnnHeadConfig p;
  ASSERT_FALSE(decode_bytes(w.out, p));
  EXPECT_EQ(p.hidden_sizes[0], 64u);
  // The gap stays in the middle. If present sizes were packed together, 16 would move to index 1.
  EXPECT_FALSE(p.hidden_sizes[1]);
  EXPECT_EQ(p.hidden_sizes[2], 16u);
  EXPECT_EQ(p.output_activation, zelmodel::Activation::Sigmoid);
  // A stored zero is kept as it is and not replaced by a default.
  EXPECT_EQ(p.temperature, 0.0f);
}

// ---- Metadata ----

void stft(Writer& w, std::uint32_t rate, std::uint64_t fft, std::uint64_t window, std::uint32_t symmetry,
          std::uint64_t hop) {
  // The fixed 0 is the window type, the one index the decoder accepts. It sits between the window
  // length and the symmetry flag.
  w.u(rate).u(fft).u(window).u(0).u(symmetry).u(hop);
}

struct MetadataCase {
  const char* name;
  std::function<void(Writer&)> write;
  std::function<void(const ModelMetadata&)> check;
};

// Works without a registered region because metadata holds no tensors. consumed may be null.
std::optional<DecodeErrorKind> decode_metadata(const Bytes& b, ModelMetadata& m, std::size_t* consumed) {
  return decode_bytes(b, m, consumed);
}

TEST(Metadata, EveryKind) {
  const MetadataCase cases[] = {
      {"DefaultEnhancement", [](Writer& w) { w.u(4); },
       [](const ModelMetadata& m) {
         EXPECT_EQ(m.kind(), zelmodel::MetadataKind::DefaultEnhancement);
         // This kind stores nothing but its index, so the values below are built into the library
         // and not read from the bytes.
         const auto s = m.stft_config();
         EXPECT_EQ(s.sample_rate, 48000u);
         EXPECT_EQ(s.fft_size, 960u);
         EXPECT_EQ(s.window_size, 960u);
         EXPECT_EQ(s.hop_size, 480u);
         EXPECT_FALSE(s.symmetric);
         EXPECT_EQ(m.native_sample_rate(), 48000u);
         // The block size is the hop scaled to the asked rate: 480 * 16000 / 48000 = 160, and for
         // 44100 it is 441.
         EXPECT_EQ(m.optimal_block_size(16000), 160u);
         EXPECT_EQ(m.optimal_block_size(44100), 441u);
         EXPECT_EQ(m.lookahead(), 0u);
         EXPECT_EQ(m.default_enhancement_level(), 1.0f);
         EXPECT_EQ(m.enhancement_level_factor(), 1.0f);
       }},
      {"Enhancement without options",
       [](Writer& w) {
         w.u(0);
         stft(w, 16000, 512, 400, 1, 256);
         // The lookahead, then four absent tags in order: level, level factor, vad and mixer.
         w.u(2).tag(false).tag(false).tag(false).tag(false);
       },
       [](const ModelMetadata& m) {
         const auto* e = m.get<ModelMetadata::Enhancement>();
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(m.stft_config().window_size, 400u);
         EXPECT_TRUE(m.stft_config().symmetric);
         EXPECT_EQ(m.native_sample_rate(), 16000u);
         // Scaling goes upwards too: 256 * 48000 / 16000 = 768.
         EXPECT_EQ(m.optimal_block_size(48000), 768u);
         EXPECT_EQ(m.lookahead(), 2u);
         // With no stored level the getter falls back to 1.0.
         EXPECT_EQ(m.default_enhancement_level(), 1.0f);
         EXPECT_FALSE(e->vad_config || e->mixer_config);
       }},
      {"Enhancement with every option",
       [](Writer& w) {
         w.u(0);
         stft(w, 48000, 960, 960, 0, 480);
         w.u(1).tag(true).f32(0.5f).tag(true).f32(0.9f);
         // The second duration has 1,500,000,000 nanoseconds, more than one second, to exercise
         // the carry checked below.
         w.tag(true).f32(7.0f).duration(0, 250'000'000).duration(1, 1'500'000'000);
         // Three times come before the three mixing values; the last value and its own time follow
         // separately on the next line.
         w.tag(true).duration(0, 100'000'000).duration(1, 0).duration(2, 0).f32(0.2f).f32(0.8f).f32(0.7f);
         w.f32(-1.0f).duration(3, 3);
       },
       [](const ModelMetadata& m) {
         const auto* e = m.get<ModelMetadata::Enhancement>();
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(m.default_enhancement_level(), 0.5f);
         EXPECT_EQ(m.enhancement_level_factor(), 0.9f);
         ASSERT_TRUE(e->vad_config.has_value());
         EXPECT_EQ(e->vad_config->sensitivity, 7.0f);
         EXPECT_EQ(e->vad_config->minimum_speech_duration, (zelmodel::Duration{0, 250'000'000}));
         // Whole seconds in the nanosecond part are carried over: 1 s plus 1.5 s becomes 2 s and
         // 500,000,000 ns.
         EXPECT_EQ(e->vad_config->speech_hold_duration, (zelmodel::Duration{2, 500'000'000}));
         ASSERT_TRUE(e->mixer_config.has_value());
         EXPECT_EQ(e->mixer_config->mixer_time_c, (zelmodel::Duration{2, 0}));
         EXPECT_EQ(e->mixer_config->max_dry_wet, 0.7f);
         EXPECT_EQ(e->mixer_config->mixer_value_d, -1.0f);
         EXPECT_EQ(e->mixer_config->mixer_time_d, (zelmodel::Duration{3, 3}));
         // One second at 48000 samples per second and 480 per hop is 100 hops.
         EXPECT_EQ(zelmodel::duration_to_hops(e->mixer_config->mixer_time_b, 48000, 480), 100u);
       }},
      {"TseEnhancement",
       [](Writer& w) {
         w.u(1);
         stft(w, 48000, 960, 960, 0, 480);
         // The voiceprint number stands between the lookahead and the optional level, so the
         // options start one field later than in Enhancement.
         w.u(2).u(77).tag(true).f32(0.25f).tag(false).tag(false).tag(false);
       },
       [](const ModelMetadata& m) {
         const auto* t = m.get<ModelMetadata::TseEnhancement>();
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->lookahead, 2u);
         EXPECT_EQ(t->voiceprint_id, 77u);
         EXPECT_EQ(m.default_enhancement_level(), 0.25f);
       }},
      {"Vad",
       [](Writer& w) {
         w.u(2);
         stft(w, 16000, 320, 320, 0, 160);
         // The vad settings have no tag here: they are mandatory for this kind, while Enhancement
         // makes them optional.
         w.u(1).f32(3.0f).duration(0, 0).duration(0, 5);
       },
       [](const ModelMetadata& m) {
         const auto* v = m.get<ModelMetadata::Vad>();
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(m.lookahead(), 1u);
         EXPECT_EQ(v->vad_config.sensitivity, 3.0f);
         EXPECT_EQ(v->vad_config.speech_hold_duration.nanoseconds, 5u);
         EXPECT_EQ(m.default_enhancement_level(), 1.0f);
       }},
      {"Analysis",
       [](Writer& w) {
         w.u(3);
         stft(w, 16000, 512, 512, 0, 256);
         // 300 does not fit in one byte, so this also covers a longer integer encoding. The three
         // weights follow without a count.
         w.u(300).u(20).f32(0.1f).f32(0.2f).f32(0.7f).tag(true).u(5).u(6);
       },
       [](const ModelMetadata& m) {
         const auto* a = m.get<ModelMetadata::Analysis>();
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->max_frames, 300u);
         EXPECT_EQ(a->min_frames, 20u);
         EXPECT_EQ(a->postprocessing.weights[2], 0.7f);
         ASSERT_TRUE(a->streaming.has_value());
         EXPECT_EQ(a->streaming->streaming_b, 6u);
         // This kind stores no lookahead, and the getter reports zero.
         EXPECT_EQ(m.lookahead(), 0u);
       }},
      {"Enrollment",
       [](Writer& w) {
         w.u(5);
         stft(w, 16000, 512, 400, 0, 160);
         w.u(500).u(1).u(2).u(3);
       },
       [](const ModelMetadata& m) {
         const auto* e = m.get<ModelMetadata::Enrollment>();
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(e->frames, 500u);
         EXPECT_EQ(e->enrollment_size_d, 3u);
         // 160 * 8000 / 16000 = 80. The hop is used here, not the 400-sample window.
         EXPECT_EQ(m.optimal_block_size(8000), 80u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.write(w);
    ModelMetadata m;
    std::size_t consumed = 0;
    const auto err = decode_metadata(w.out, m, &consumed);
    ASSERT_FALSE(err) << zelmodel::error::to_string(*err);
    // Decoding without an error is not enough: a decoder that ignored a trailing field would pass
    // the checks but leave bytes behind.
    EXPECT_EQ(consumed, w.size());
    c.check(m);
  }
}

TEST(Metadata, Refusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeErrorKind error;
  };
  // Builds a complete vad record in which only the window type and symmetry vary, so a refusal can
  // be traced to one of those two values.
  auto with_stft = [](std::uint32_t window_type, std::uint32_t symmetry) {
    Writer w;
    w.u(2)
        .u(16000)
        .u(320)
        .u(320)
        .u(window_type)
        .u(symmetry)
        .u(160)
        .u(0)
        .f32(1.0f)
        .duration(0, 0)
        .duration(0, 0);
    return w.out;
  };
  // The 253 prefix announces a 64-bit integer where the rate allows 32 bits. No payload follows
  // it, so the width has to be refused before more bytes are asked for. In the duration case, one
  // carried second no longer fits on top of UINT64_MAX, and the error keeps both values as
  // written.
  const Case cases[] = {
      {"window type 1", with_stft(1, 0), DecodeErrorKind::bad_variant("WindowType", 0, 0, 1)},
      {"window symmetry 2", with_stft(0, 2), DecodeErrorKind::bad_variant("WindowSymmetry", 0, 1, 2)},
      {"sample rate with u64 prefix", Writer().u(2).raw({253}).out,
       DecodeErrorKind::bad_integer_width(IntegerWidth::U32, IntegerWidth::U64)},
      {"kind 6", Writer().u(6).out, DecodeErrorKind::bad_variant("ModelMetadata", 0, 5, 6)},
      {"level tag 2", Writer().u(0).u(1).u(2).u(2).u(0).u(0).u(1).u(0).raw({2}).out,
       DecodeErrorKind::bad_variant("Option<f32>", 0, 1, 2)},
      {"duration carry overflow",
       Writer()
           .u(2)
           .u(1)
           .u(2)
           .u(2)
           .u(0)
           .u(0)
           .u(1)
           .u(0)
           .f32(1.0f)
           .varint(UINT64_MAX)
           .varint(1'000'000'000)
           .out,
       DecodeErrorKind::bad_duration(UINT64_MAX, 1'000'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelMetadata m;
    const auto err = decode_metadata(c.bytes, m, nullptr);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, c.error) << zelmodel::error::to_string(*err);
  }
  ModelMetadata ok;
  // The same builder with accepted values decodes, which shows that the refusals above were not
  // caused by the rest of the record.
  ASSERT_FALSE(decode_metadata(with_stft(0, 1), ok, nullptr));
  EXPECT_TRUE(ok.stft_config().symmetric);
}

TEST(Metadata, ZeroSampleRateHasNoBlockSize) {
  Writer w;
  w.u(5);
  // Decoding accepts a zero rate, so the getter has to deal with it.
  stft(w, 0, 512, 512, 0, 256);
  w.u(1).u(1).u(1).u(1);
  ModelMetadata m;
  ASSERT_FALSE(decode_metadata(w.out, m, nullptr));
  // Scaling would divide by the stored rate. The result is 0 instead, which callers must treat as
  // no usable block size.
  EXPECT_EQ(m.optimal_block_size(48000), 0u);
}

}  // namespace
