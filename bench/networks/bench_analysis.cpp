// The analysis networks on 5 s of audio at 16 kHz (fft 512, hop 256: 313 frames of 257 bins) and
// a TitaNet embedding of 3 s (hop 160: 300 frames). Weights are seeded values at sizes of the
// shipped models' order. Counter `rtf` = processing time / audio duration (below 1: faster than
// real time).
//
// U-Net: K = 16, three stages, kernel 3x3. CRNN: segments of 40 frames every 20, channels
// 16/32/64, kernel 3x3, poolings (64, 20), (32, 10), (8, 5), a two-layer GRU of 128.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "networks/observability_unet/observability_unet.h"
#include "networks/sondrel_crnn/sondrel_crnn.h"
#include "networks/titanet/titanet.h"
#include "tarvo/arena/arenas.h"

namespace networks {
namespace {

using namespace tarvo;

// Builds three analysis networks from random parameters and times their forward passes on random
// input. The helpers produce parameter tensors of the needed shapes, create() turns the filled
// record into a network or an error that skips the benchmark, and the loop reuses one network, one
// input and one set of arenas. The random values come from one shared generator, so they depend on
// the order of the calls.
constexpr std::size_t kBins = 257;

// The seed is fixed but the generator lives for the whole process. The benchmark library may call
// a function several times while it settles the iteration count, and each call draws on from where
// the last one stopped.
std::mt19937& rng() {
  static std::mt19937 r(7);
  return r;
}

Tensor random(std::initializer_list<std::size_t> dims, float scale) {
  TensorMut t = TensorMut::boxed(dims);
  std::normal_distribution<float> normal(0.0f, scale);
  for (std::size_t i = 0; i < t.numel(); ++i) t.at_mut(i) = normal(rng());
  return t;
}

Tensor uniform(std::initializer_list<std::size_t> dims, float lo, float hi) {
  TensorMut t = TensorMut::boxed(dims);
  std::uniform_real_distribution<float> u(lo, hi);
  for (std::size_t i = 0; i < t.numel(); ++i) t.at_mut(i) = u(rng());
  return t;
}

// P must be brace-initializable from a matrix {out, fan_in} and a vector {out}, in that order. The
// spread sqrt(2 / fan_in) keeps the size of layer outputs roughly steady with depth: a fan-in of 9
// gives about 0.47, one of 144 about 0.12.
template <typename P>
P weights(std::size_t out, std::size_t fan_in) {
  return P{random({out, fan_in}, std::sqrt(2.0f / static_cast<float>(fan_in))), random({out}, 0.1f)};
}
// The matrix is {in, out} here, the reverse of the order in weights(), so the two helpers are not
// interchangeable.
template <typename P>
P linear(std::size_t in, std::size_t out) {
  return P{random({in, out}, 1.0f / std::sqrt(static_cast<float>(in))), random({out}, 0.1f)};
}
// Four vectors of c values each. The first and last are drawn between 0.5 and 1.5 and so stay
// positive; the middle two are centred on zero.
template <typename P>
P norm(std::size_t c) {
  return P{uniform({c}, 0.5f, 1.5f), random({c}, 0.1f), random({c}, 0.1f), uniform({c}, 0.5f, 1.5f)};
}

// Only hidden[0] is filled, which matches the single size set in head_config(). The hidden width
// passed here has to equal the one given there, 32 in both networks.
zelmodel::AttentionPoolParams head(std::size_t d, std::size_t hidden, std::size_t out) {
  zelmodel::AttentionPoolParams p;
  p.norm = {uniform({d}, 0.5f, 1.5f), random({d}, 0.1f)};
  p.attention = linear<zelmodel::LinearParams>(d, 1);
  p.hidden[0] = linear<zelmodel::LinearParams>(d, hidden);
  p.output = linear<zelmodel::LinearParams>(hidden, out);
  return p;
}

zelmodel::SondrelCrnnHeadConfig head_config(std::size_t hidden) {
  zelmodel::SondrelCrnnHeadConfig h;
  h.hidden_sizes = {hidden, std::nullopt, std::nullopt};
  h.hidden_activation = Activation::GELU;
  h.output_activation = Activation::Sigmoid;
  h.temperature = 1.0f;
  return h;
}

// Values are between 0 and 2, never negative, as suits magnitudes. For 313 frames the buffer holds
// 313 * 257 = 80,441 floats.
std::vector<float> magnitudes(std::size_t frames) {
  std::vector<float> v(frames * kBins);
  std::uniform_real_distribution<float> u(0.0f, 2.0f);
  for (float& x : v) x = u(rng());
  return v;
}

// For example, 100 iterations of 5 s audio done in 2 s give a rate of 250, which inverts to 0.004.
void set_rtf(benchmark::State& state, double audio_seconds) {
  // Rate of (iterations x audio seconds), inverted: seconds of processing per second of audio.
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * audio_seconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ObservabilityUnet5s(benchmark::State& state) {
  zelmodel::ObservabilityUnetParams r;
  const std::size_t k = 16;
  r.fft_size = 512;
  r.base_channels = k;
  r.kernel = {3, 3};
  r.num_stages = 3;
  r.head1_outputs = 3;
  r.head2_outputs = 7;
  r.head1 = head_config(32);
  r.head2 = head_config(32);
  const std::size_t widths[4] = {16, 32, 64, 128};
  std::size_t in = 1;
  // The kernel is flattened into the fan-in: i * 9 is i input channels times 3x3. The first block
  // takes 1 channel to 16, so its matrices are {16, 9} and {16, 144}.
  auto block = [](std::size_t i, std::size_t o) {
    return zelmodel::UnetBlockParams{
        weights<zelmodel::Conv2dParams>(o, i * 9), norm<zelmodel::BatchNorm2dParams>(o),
        weights<zelmodel::Conv2dParams>(o, o * 9), norm<zelmodel::BatchNorm2dParams>(o)};
  };
  // Each stage's output width becomes the next input, 1 to 16 to 32 to 64. The bottleneck then
  // takes the 64 left in `in` to 128.
  for (std::size_t i = 0; i < 3; ++i) {
    r.stages[i] = zelmodel::UnetEncoderStageParams{block(in, widths[i])};
    in = widths[i];
  }
  r.bottleneck = block(in, widths[3]);
  // 257 >> 3 is 32: three halvings, rounded down, in line with num_stages = 3. Changing the stage
  // count means changing this shift.
  r.projection = linear<zelmodel::LinearParams>(kBins >> 3, 1);
  // The final sizes 3 and 7 must agree with head1_outputs and head2_outputs above.
  r.pool1 = head(widths[3], 32, 3);
  r.pool2 = head(widths[3], 32, 7);
  auto built = ObservabilityUnet::create(r);
  if (!built) {
    state.SkipWithError(built.error().message.c_str());
    return;
  }
  auto net = std::move(built).value();
  const std::size_t frames = 313;
  auto x = magnitudes(frames);
  // The sizes are for state, stack and heap, in that order; this network is given no state bytes.
  Arenas arenas(0, 64u << 20, 64u << 20);
  const Shape shape{{1, 1, frames, kBins}};
  for (auto _ : state) {
    // The tensor is built over x itself, which is not refilled between iterations.
    auto out = net->forward(
        arenas, TensorMut::from_raw_parts(x.data(), x.size(), 4, shape, contiguous_strides(shape)));
    benchmark::DoNotOptimize(out.first.data());
  }
  set_rtf(state, 5.0);
}
BENCHMARK(BM_ObservabilityUnet5s)->Unit(benchmark::kMillisecond);

void BM_SondrelCrnn5s(benchmark::State& state) {
  zelmodel::SondrelCrnnParams r;
  r.segment_frames = 40;
  r.segment_hop = 20;
  r.conv1_channels = 16;
  r.conv2_channels = 32;
  r.conv_channels = 64;
  r.kernel_h = 3;
  r.kernel_w = 3;
  r.pool1_size = {64, 20};
  r.pool2_size = {32, 10};
  r.pool3_size = {8, 5};
  r.gru_layers = 2;
  r.gru_hidden = 128;
  r.head1_outputs = 3;
  r.head2_outputs = 7;
  r.head1 = head_config(32);
  r.head2 = head_config(32);
  const std::size_t in[6] = {1, 16, 32, 64, 64, 64};
  const std::size_t out[6] = {16, 32, 64, 64, 64, 64};
  for (std::size_t i = 0; i < 6; ++i) {
    // The fan-in is channels times kernel area. The first five layers use 3x3, the sixth 3x5, so
    // its fan-in is 64 * 15 = 960.
    r.frame_encoder.conv[i] = weights<zelmodel::Conv2dParams>(out[i], in[i] * 3 * (i == 5 ? 5 : 3));
    r.frame_encoder.norm[i] = norm<zelmodel::BatchNorm2dParams>(out[i]);
  }
  // 64 channels times 8, the first value of pool3_size, gives the 512 inputs of the first GRU
  // layer. The 5 in the sixth kernel equals the second value.
  const std::size_t e = 64 * 8;
  r.gru.num_layers = 2;
  for (std::size_t l = 0; l < 2; ++l) {
    const std::size_t k = l == 0 ? e : 128;
    // 384 is 3 * 128, one block of 128 for each of a GRU's reset, update and candidate parts. The
    // second layer reads the first one's 128 outputs instead of 512.
    r.gru.layers[l] = zelmodel::GruLayerParams{random({k, 384}, 1.0f / std::sqrt(static_cast<float>(k))),
                                               random({128, 384}, 1.0f / std::sqrt(128.0f)),
                                               random({384}, 0.1f), random({384}, 0.1f)};
  }
  r.pool1 = head(128, 32, 3);
  r.pool2 = head(128, 32, 7);
  auto built = SondrelCrnn::create(r);
  if (!built) {
    state.SkipWithError(built.error().message.c_str());
    return;
  }
  auto net = std::move(built).value();
  const std::size_t frames = 313;
  const auto x = magnitudes(frames);
  // Unlike the other two networks, this one gets state memory, 4096 bytes.
  Arenas arenas(1 << 12, 64u << 20, 64u << 20);
  const Shape shape{{1, 1, frames, kBins}};
  for (auto _ : state) {
    auto o =
        net->forward(arenas, Tensor::from_raw_parts(x.data(), x.size(), 4, shape, contiguous_strides(shape)));
    benchmark::DoNotOptimize(o.first.data());
  }
  set_rtf(state, 5.0);
}
BENCHMARK(BM_SondrelCrnn5s)->Unit(benchmark::kMillisecond);

zelmodel::Conv1dParams conv1d(std::size_t out, std::size_t fan_in) {
  return weights<zelmodel::Conv1dParams>(out, fan_in);
}
zelmodel::BatchNorm1dParams norm1d(std::size_t c) { return norm<zelmodel::BatchNorm1dParams>(c); }

void BM_TitaNet3s(benchmark::State& state) {
  zelmodel::TitaNetParams p;
  {
    // Entries average 1/514, so each of the 80 bands has weights that sum to about 0.5 over its
    // 257 bins.
    TensorMut fb = TensorMut::boxed({1, 80, kBins});
    std::uniform_real_distribution<float> u(0.0f, 1.0f / static_cast<float>(kBins));
    for (std::size_t i = 0; i < fb.numel(); ++i) fb.at_mut(i) = u(rng());
    p.mel_filterbank = std::move(fb);
  }
  for (std::size_t i = 0; i < 5; ++i) {
    // Shapes are read from the network's own table, so the parameters follow it when a block
    // changes.
    const auto& c = TitaNet::kBlockConfigs[i];
    zelmodel::JasperBlockParams b;
    std::size_t ch = c.in_channels;
    for (std::size_t k = 0; k < c.num_repeats; ++k) {
      // The first convolution has a fan-in of kernel_size alone, one kernel per channel; the
      // second mixes ch channels into out_channels. From the second repeat on, ch is already
      // out_channels.
      b.repeats[k] = zelmodel::JasperConvBlockParams{conv1d(ch, c.kernel_size), conv1d(c.out_channels, ch),
                                                     norm1d(c.out_channels)};
      ch = c.out_channels;
    }
    b.se_conv1 = linear<zelmodel::Conv1dParams>(c.out_channels, c.out_channels / 8);
    b.se_conv2 = linear<zelmodel::Conv1dParams>(c.out_channels / 8, c.out_channels);
    if (c.residual)
      b.residual =
          zelmodel::JasperResidualParams{conv1d(c.out_channels, c.in_channels), norm1d(c.out_channels)};
    p.encoder.blocks[i] = std::move(b);
  }
  // The widths have to chain: 3 * 3072 = 9216 inputs narrow to 128 and widen back to 3072. The
  // pooled width 6144 is 2 * 3072, and the embedding has 192 values.
  p.attention_conv1 = conv1d(128, 3 * 3072);
  p.attention_norm = norm1d(128);
  p.attention_conv2 = conv1d(3072, 128);
  p.pooled_norm = norm1d(6144);
  p.output_conv = conv1d(192, 6144);
  auto built = TitaNet::create(p);
  if (!built) {
    state.SkipWithError(built.error().message.c_str());
    return;
  }
  auto net = std::move(built).value();
  const std::size_t frames = 300;
  // Two floats per bin and frame: 2 * 257 * 300 = 154,200.
  std::vector<float> spectrum(2 * kBins * frames);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& v : spectrum) v = normal(rng());
  Arenas arenas(0, 256u << 20, 256u << 20);
  for (auto _ : state) {
    // forward() takes the features by move, so they are computed afresh in each iteration and are
    // part of the time.
    TensorMut f = net->compute_features(arenas, spectrum, kBins, frames);
    TensorMut e = net->forward(arenas, std::move(f));
    benchmark::DoNotOptimize(e.data());
  }
  set_rtf(state, 3.0);
}
BENCHMARK(BM_TitaNet3s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace networks
