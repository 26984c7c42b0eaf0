// Every f32 input through the exponential kernels: for each SIMD level the machine has and each
// function (exp, sigmoid, SiLU, tanh), the kernel's bits against the scalar form's (the C
// library's expf, and the formulas of tarvo/tensor/ops on it) for all 2^32 bit patterns, NaN
// payloads and signs included. Too long for the default test run (a few minutes on 4 cores);
// run it by hand, once as is and once with libm's other compilation of expf:
//
//   build/release/tests/tarvo/tarvo_exp_exhaustive [--threads N]
//   GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 build/release/tests/tarvo/tarvo_exp_exhaustive
//
// Prints which expf the process calls, the form the kernels found, and per level and function
// the number of inputs whose bits differ; exits with 1 when any does.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarvo/simd/activation_fn.h"
#include "tarvo/simd/exp_kernels.h"
#include "tarvo/simd/level.h"
#include "tarvo/tensor/ops/activations.h"

namespace {

using tarvo::ExpFunction;
using tarvo::SimdLevel;

constexpr std::uint64_t kInputs = std::uint64_t{1} << 32;
constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr std::size_t kFunctions = tarvo::kExpFunctions.size();
constexpr std::size_t kLevels = 4;

float scalar_form(ExpFunction f, float x) {
  switch (f) {
    case ExpFunction::Exp:
      return std::exp(x);
    case ExpFunction::Sigmoid:
      return tarvo::activation_fn::sigmoid(x);
    case ExpFunction::SiLU:
      return tarvo::activation_fn::silu(x);
    case ExpFunction::Tanh:
      return tarvo::activation_fn::tanh(x);
  }
  return 0.0f;
}

// Where the dynamic linker resolved expf (libm picks its compilation when it is loaded).
void print_resolved_expf() {
  void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
  void* sym = libm ? dlsym(libm, "expf") : nullptr;
  Dl_info info{};
  if (sym && dladdr(sym, &info) && info.dli_fbase) {
    std::printf("expf resolves to %s + 0x%zx\n", info.dli_fname,
                static_cast<std::size_t>(static_cast<char*>(sym) - static_cast<char*>(info.dli_fbase)));
  }
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) std::printf("GLIBC_TUNABLES=%s\n", tunables);
}

struct Counts {
  std::uint64_t differ[kLevels][kFunctions] = {};
  std::uint64_t first[kLevels][kFunctions] = {};  // the smallest differing input, valid when differ > 0
};

void run_chunks(std::atomic<std::uint64_t>& next, const std::vector<SimdLevel>& levels, tarvo::ExpForm form,
                Counts& counts) {
  std::vector<float> x(kChunk), want(kChunk), got(kChunk);
  for (std::uint64_t base = next.fetch_add(kChunk); base < kInputs; base = next.fetch_add(kChunk)) {
    for (std::size_t i = 0; i < kChunk; ++i)
      x[i] = std::bit_cast<float>(static_cast<std::uint32_t>(base + i));
    for (std::size_t fi = 0; fi < kFunctions; ++fi) {
      const ExpFunction f = tarvo::kExpFunctions[fi];
      for (std::size_t i = 0; i < kChunk; ++i) want[i] = scalar_form(f, x[i]);
      for (const SimdLevel level : levels) {
        const auto li = static_cast<std::size_t>(level);
        tarvo::apply_exp_function_at(level, form, f, x, got);
        for (std::size_t i = 0; i < kChunk; ++i) {
          if (std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(want[i])) continue;
          if (counts.differ[li][fi]++ == 0) counts.first[li][fi] = base + i;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
    } else {
      std::fprintf(stderr, "usage: %s [--threads N]\n", argv[0]);
      return 2;
    }
  }
  print_resolved_expf();
  const tarvo::ExpForm form = tarvo::simd::exp_form();
  std::printf("kernel form: %s; SIMD level detected: %s; %u threads\n",
              std::string(tarvo::exp_form_name(form)).c_str(),
              std::string(tarvo::simd::level_name(tarvo::simd::detected_level())).c_str(), threads);

  std::vector<SimdLevel> levels;
  for (const SimdLevel l : {SimdLevel::None, SimdLevel::Sse42, SimdLevel::Avx2, SimdLevel::Avx512})
    if (static_cast<int>(l) <= static_cast<int>(tarvo::simd::detected_level())) levels.push_back(l);

  std::atomic<std::uint64_t> next{0};
  std::vector<Counts> counts(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { run_chunks(next, levels, form, counts[t]); });
  for (auto& th : pool) th.join();

  bool clean = true;
  std::printf("%-8s %-8s %12s  %s\n", "level", "function", "inputs", "differing bits");
  for (const SimdLevel level : levels) {
    const auto li = static_cast<std::size_t>(level);
    for (std::size_t fi = 0; fi < kFunctions; ++fi) {
      std::uint64_t differ = 0;
      std::uint64_t first = kInputs;
      for (const Counts& c : counts) {
        differ += c.differ[li][fi];
        if (c.differ[li][fi] > 0) first = std::min(first, c.first[li][fi]);
      }
      std::printf("%-8s %-8s %12llu  %llu", std::string(tarvo::simd::level_name(level)).c_str(),
                  std::string(tarvo::exp_function_name(tarvo::kExpFunctions[fi])).c_str(),
                  static_cast<unsigned long long>(kInputs), static_cast<unsigned long long>(differ));
      if (differ > 0) std::printf(" (first at bits 0x%08llx)", static_cast<unsigned long long>(first));
      std::printf("\n");
      clean = clean && differ == 0;
    }
  }
  return clean ? 0 : 1;
}
