// Per-hop time of the reference-size enhancement networks on one thread, as a real-time factor
// (time per hop / hop duration): DFN-48k (hop 480 at 48 kHz) and FE-16k (hop 256 at 16 kHz).
// The model files come from the writer (fixtures/networks_bench_models).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "networks/dfn/deep_filter_net.h"
#include "networks/fast_enhancer/fast_enhancer.h"
#include "tarvo/arena/arenas.h"
#include "zelmodel/model.h"

namespace {

using namespace tarvo;
using namespace networks;

// Loads a stored model, builds its network and times one forward pass per iteration on a fixed
// random window. load() puts the file's bytes in an aligned block and parses them there; the model
// is declared after the block and is therefore destroyed before it. Each benchmark sizes its
// arenas from the requirements stored in the model and keeps them for the whole loop. report() and
// peaks() then turn the run into counters.
struct Loaded {
  common::AlignedBlock bytes;
  std::optional<zelmodel::Model> model;
};

std::unique_ptr<Loaded> load(const std::string& name) {
  // The environment variable, when set, replaces the built-in model directory.
  const char* dir = std::getenv("ZEL_BENCH_MODELS");
  const std::string path = std::string(dir ? dir : ZEL_BENCH_MODELS_DIR) + "/" + name + ".zelmodel";
  // A file that cannot be opened simply yields no bytes. If from_slice refuses the content, load()
  // returns null and the benchmark is skipped as a missing model.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto out = std::make_unique<Loaded>();
  // A vector of char promises no useful alignment for tensor data, hence the second copy. Parsing
  // must use this block and not raw, which is gone when load() returns.
  out->bytes = common::AlignedBlock::zeroed(raw.size());
  // memcpy must not be given null pointers even for zero bytes, and an empty vector may have one.
  if (!raw.empty()) std::memcpy(out->bytes.data(), raw.data(), raw.size());
  auto model = zelmodel::Model::from_slice(std::span<const std::byte>(out->bytes.data(), raw.size()));
  if (!model) return nullptr;
  out->model.emplace(std::move(model).value());
  return out;
}

std::vector<float> history(std::size_t bins, std::size_t frames) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> h(2 * bins * frames);
  for (float& v : h) v = u(rng);
  return h;
}

// The view borrows h, which must outlive it. Element (0, c, b, f) lies at c * bins * frames + b *
// frames + f: with 481 bins and 4 frames, (0, 1, 3, 2) is at 1924 + 12 + 2 = 1938.
TensorMut view(std::vector<float>& h, std::size_t bins, std::size_t frames) {
  return TensorMut::from_raw_parts(h.data(), h.size(), 4, {1, 2, bins, frames},
                                   {2 * bins * frames, bins * frames, frames, 1});
}

// Measured arena peaks of the run beside the sizes the model file stores (upper bounds).
void peaks(benchmark::State& state, const Arenas& arenas, const zelmodel::MemoryRequirements& stored) {
  state.counters["state_B"] = static_cast<double>(arenas.state().used());
  state.counters["stack_B"] = static_cast<double>(arenas.stack().peak());
  state.counters["heap_B"] = static_cast<double>(arenas.heap().peak());
  state.counters["stored_stack_B"] = static_cast<double>(stored.stack_bytes);
  state.counters["stored_heap_B"] = static_cast<double>(stored.heap_bytes);
}

// With a 10 ms hop, 1000 iterations in 2 s cover 10 s of audio: the rate 5 inverts to 0.2.
void report(benchmark::State& state, double hop_seconds) {
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * hop_seconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DFN48k(benchmark::State& state) {
  auto loaded = load("DFN-48k");
  if (!loaded) return state.SkipWithError("DFN-48k model missing");
  // The record is held by the loaded model, so `loaded` has to stay alive while it is read.
  const auto* record = loaded->model->network().get<zelmodel::DeepFilterNetConfigAndParams>();
  auto built = DeepFilterNet::create(record->config, record->params);
  if (!built) return state.SkipWithError(built.error().message.c_str());
  auto& net = *built.value();
  const auto& m = loaded->model->memory_requirements();
  Arenas arenas(m.state_bytes, m.stack_bytes, m.heap_bytes);
  // A real transform of fft_size points has fft_size / 2 + 1 bins; history() and view() must get
  // the same count.
  const std::size_t bins = record->config.fft_size / 2 + 1;
  auto h = history(bins, net.frames());
  for (auto _ : state) {
    auto out = net.forward(arenas, view(h, bins, net.frames()));
    benchmark::DoNotOptimize(out.frame.data());
  }
  const auto stft = loaded->model->metadata().stft_config();
  report(state, static_cast<double>(stft.hop_size) / static_cast<double>(stft.sample_rate));
  // Read after the loop, so the peaks cover all iterations.
  peaks(state, arenas, m);
}

void BM_FE16k(benchmark::State& state) {
  auto loaded = load("FE-16k");
  if (!loaded) return state.SkipWithError("FE-16k model missing");
  const auto* record = loaded->model->network().get<zelmodel::FastEnhancerParams>();
  auto built = FastEnhancer::create(*record);
  if (!built) return state.SkipWithError(built.error().message.c_str());
  auto& net = *built.value();
  const auto& m = loaded->model->memory_requirements();
  Arenas arenas(m.state_bytes, m.stack_bytes, m.heap_bytes);
  const std::size_t bins = record->fft_size / 2 + 1;
  auto h = history(bins, net.frames());
  const auto stft = loaded->model->metadata().stft_config();
  // Hop duration in seconds: 256 / 16000 = 0.016.
  const double hop = static_cast<double>(stft.hop_size) / static_cast<double>(stft.sample_rate);
  for (auto _ : state) {
    TensorMut out = net.forward(arenas, view(h, bins, net.frames()));
    benchmark::DoNotOptimize(out.data());
  }
  report(state, hop);
  peaks(state, arenas, m);
}

}  // namespace

// One hop lasts 10,000 microseconds here and 16,000 for FE-16k; a time below that keeps up with
// real time.
BENCHMARK(BM_DFN48k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FE16k)->Unit(benchmark::kMicrosecond);
