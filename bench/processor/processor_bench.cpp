// Real-time factor of the processor: processing time / audio duration, over the
// signal chain alone (a Passthrough model: STFT, inverse STFT, energy VAD,
// mixing). The counter "rtf" is that ratio (lower is better).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "../../tests/processor/admitted.h"
#include "../../tests/processor/fake_runners.h"
#include "processor/realtime_processor.h"

namespace {

// Times an engine built around a passthrough runner, one block of a quiet sine per iteration. Each
// BM_ wrapper picks STFT settings, a sample rate and a block size; run_engine creates and
// initializes the engine from them before the timed loop starts. A refused configuration skips the
// case. The iteration count then gives the audio duration behind the rtf counter.
void run_engine(benchmark::State& state, processor::StftSettings stft, std::uint32_t rate,
                std::size_t block) {
  processor::PipelineSpec spec;
  spec.kind = zelmodel::MetadataKind::Enhancement;
  spec.stft = stft;
  auto created = support::engine_of(spec, support::passthrough_runner(), std::nullopt);
  if (!created || !(*created)->initialize(rate, block, false)) {
    state.SkipWithError("processor refused the configuration");
    return;
  }
  auto& p = *created;
  std::vector<float> audio(block);
  std::size_t t = 0;
  for (auto _ : state) {
    // t runs on across blocks and wraps at 100000, so the sine's argument stays below 1000.
    for (float& v : audio) v = 0.1f * std::sin(0.01f * static_cast<float>(t++ % 100000));
    benchmark::DoNotOptimize(p->process(audio));
    benchmark::ClobberMemory();
  }
  const double audio_seconds = static_cast<double>(block) / rate;
  // kIsRate divides the audio seconds by the measured time and kInvert flips the result: 1000
  // blocks of 480 at 48000 Hz are 10 s of audio, so 1 s of work reads 0.1.
  state.counters["rtf"] = benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const processor::StftSettings kDfn48{960, 960, 480, 48000, false};
const processor::StftSettings kFe16{512, 512, 256, 16000, false};

void BM_Passthrough_48k_480(benchmark::State& s) { run_engine(s, kDfn48, 48000, 480); }
// 441 samples at 44100 Hz last 10 ms, like 480 at 48000 Hz, under the same STFT settings.
void BM_Passthrough_44k1_441(benchmark::State& s) { run_engine(s, kDfn48, 44100, 441); }
void BM_Passthrough_16k_256(benchmark::State& s) { run_engine(s, kFe16, 16000, 256); }

BENCHMARK(BM_Passthrough_48k_480);
BENCHMARK(BM_Passthrough_44k1_441);
BENCHMARK(BM_Passthrough_16k_256);

}  // namespace
