// Validating and decoding a ~9 MB model (both CRC-32 passes included), and
// our CRC-32 against zlib's and against a one-byte-per-step table loop.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>

#include "zelmodel/container_bytes.h"
#include "zelmodel/crc32.h"
#include "zelmodel/model.h"

namespace {

using zelmodel_test::Writer;

// The division by 4 turns 9 MB into a count of floats: 9,437,184 bytes make 2,359,296 elements.
// That count must stay a multiple of 1024, because the filterbank shape below divides by it (2304
// rows of 1024).
constexpr std::size_t kElements = 9 * 1024 * 1024 / 4;

// A TitaNet-shaped model whose mel filterbank spans the 9 MB data region and
// whose other layers point into it: the size of a large enhancement model.
const zelmodel_test::AlignedBytes& model_bytes() {
  // Built on the first call and kept for the process, so the benchmarks share one container. Each
  // benchmark calls this before its timing loop, which keeps the building out of the measured
  // time.
  static const zelmodel_test::AlignedBytes bytes = [] {
    Writer w;
    w.string("bench-9mb").u(4096).u(1 << 20).u(1 << 22).u(6);
    // The last list holds row-major strides for the shape 1 x 1 x 2304 x 1024: a step along the
    // rows skips 1024 elements, and the two outer dimensions span the whole region.
    w.tensor(0, 4 * kElements, 2, {1, 1, kElements / 1024, 1024}, {kElements, kElements, 1024, 1});
    w.u(5);
    // The bound must agree with the 5 written just before it, as the inner loop must agree with
    // its 3; otherwise the fields that follow would be read out of place.
    for (int b = 0; b < 5; ++b) {
      w.tag(true).u(3);
      for (int r = 0; r < 3; ++r) w.tag(true).t1(1).tag(true).t1(2).t1(3).tag(false).t1(4).t1(5).t1(6).t1(7);
      w.t1(8).tag(true).t1(9).t1(10).tag(false).tag(true).t1(11).tag(false).t1(12).t1(13).t1(14).t1(15);
    }
    auto conv = [&] { w.t1(16).tag(true).t1(17); };
    auto norm = [&] { w.t1(18).t1(19).t1(20).t1(21); };
    // The comma operator runs its operands left to right, so the five groups are written in
    // exactly this order.
    conv(), norm(), conv(), norm(), conv();
    w.u(5).u(16000).u(512).u(400).u(0).u(0).u(160).u(500).u(1).u(2).u(3);
    zelmodel_test::ContainerSpec s;
    s.metadata = w.out;
    s.data.resize(kElements);
    // The values repeat every 977 elements, from 0 up to 0.976, so the data is finite and not
    // constant.
    for (std::size_t i = 0; i < kElements; ++i) s.data[i] = static_cast<float>(i % 977) * 0.001f;
    return zelmodel_test::AlignedBytes(zelmodel_test::build_container(s));
  }();
  return bytes;
}

void BM_FromSlice(benchmark::State& state) {
  const auto& bytes = model_bytes();
  for (auto _ : state) {
    auto model = zelmodel::Model::from_slice(bytes.span());
    // A refused container would otherwise be timed as a very fast decode.
    if (!model.ok()) state.SkipWithError("model refused");
    benchmark::DoNotOptimize(model);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size));
}
BENCHMARK(BM_FromSlice)->Unit(benchmark::kMillisecond);

void BM_Crc32Ours(benchmark::State& state) {
  const auto& bytes = model_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(zelmodel::crc32(bytes.data(), bytes.size));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size));
}
BENCHMARK(BM_Crc32Ours)->Unit(benchmark::kMillisecond);

void BM_Crc32Zlib(benchmark::State& state) {
  const auto& bytes = model_bytes();
  for (auto _ : state) {
    // The leading :: selects zlib's function rather than zelmodel's. The length is narrowed to
    // uInt, which holds 9 MB with ease.
    benchmark::DoNotOptimize(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size));
}
BENCHMARK(BM_Crc32Zlib)->Unit(benchmark::kMillisecond);

// The textbook loop: one table lookup per byte.
void BM_Crc32BytewiseTable(benchmark::State& state) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t c = b;
      // Reflected form: the low bit leaves first. For b = 128, seven plain shifts give 1 and the
      // eighth step applies the polynomial, so t[128] is 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1U) ? (c >> 1) ^ 0xEDB88320U : c >> 1;
      t[b] = c;
    }
    return t;
  }();
  const auto& bytes = model_bytes();
  for (auto _ : state) {
    // Starting from all ones and complementing at the end is the CRC-32 convention, which zlib's
    // function applies internally; without both, the results would differ.
    std::uint32_t c = 0xFFFFFFFFU;
    const std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size; ++i) c = (c >> 8) ^ table[(c ^ p[i]) & 0xFFU];
    benchmark::DoNotOptimize(~c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size));
}
BENCHMARK(BM_Crc32BytewiseTable)->Unit(benchmark::kMillisecond);

}  // namespace
