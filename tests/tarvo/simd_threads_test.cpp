// Concurrent first readers of the SIMD level and of the exponential's form all see one detection;
// products, gate kernels and exponential kernels on several threads at once (each product with
// its own packing buffer) give the single-thread results.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tarvo/gemm/sgemm.h"
#include "tarvo/simd/exp_kernels.h"
#include "tarvo/simd/gru_gates.h"
#include "tarvo/simd/level.h"

namespace {

// Starts six threads that wait for each other, read the SIMD level and the exponential's form, and
// then run the same products, gates and activations. The helpers build their inputs from index
// formulas, so every call with the same sizes computes on the same data. After the join the main
// thread repeats the work alone and compares for exact equality.
std::vector<float> product(std::size_t m, std::size_t k, std::size_t n) {
  std::vector<float> a(m * k), b(k * n), c(m * n);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 13) * 0.25f - 1.0f;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 7) * 0.5f - 1.5f;
  const auto K = static_cast<std::ptrdiff_t>(k), N = static_cast<std::ptrdiff_t>(n);
  // The operands are swapped to get a row-major product from column strides: b and a are read as
  // their transposes, and the transpose of a * b with column stride n is a * b stored by rows.
  tarvo::gemm::sgemm({n, m, k, c.data(), 1, N, {b.data(), 1, N}, {a.data(), 1, K}});
  return c;
}

std::vector<float> gates(std::size_t H) {
  std::vector<float> gx(3 * H), gh(3 * H), h(H, 0.5f);
  for (std::size_t i = 0; i < gx.size(); ++i) {
    gx[i] = static_cast<float>(i % 11) - 5.0f;
    gh[i] = static_cast<float>(i % 5) * 0.3f;
  }
  tarvo::gru_gates(gx, gh, std::nullopt, h, H);
  return h;
}

std::vector<float> silu() {
  std::vector<float> x(100);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) * 0.37f - 20.0f;
  // Input and output are the same vector, so this also covers the in-place use.
  tarvo::apply_exp_function(tarvo::ExpFunction::SiLU, x, x);
  return x;
}

TEST(SimdThreads, OneLevelAndIndependentProducts) {
  constexpr int kThreads = 6;
  std::vector<tarvo::SimdLevel> seen(kThreads);
  std::vector<tarvo::ExpForm> forms(kThreads);
  std::vector<std::vector<float>> big(kThreads), small(kThreads), gate(kThreads), exps(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread spins until all six have arrived, which makes the first reads below overlap as
      // much as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      // Each thread writes only its own element of vectors sized beforehand, so no lock is needed;
      // join makes the results visible to the main thread.
      seen[static_cast<std::size_t>(t)] = tarvo::simd::level();
      forms[static_cast<std::size_t>(t)] = tarvo::simd::exp_form();
      big[static_cast<std::size_t>(t)] = product(64, 144, 96);
      small[static_cast<std::size_t>(t)] = product(4, 256, 77);
      gate[static_cast<std::size_t>(t)] = gates(37);
      exps[static_cast<std::size_t>(t)] = silu();
    });
  for (auto& th : threads) th.join();
  const auto ref_big = product(64, 144, 96), ref_small = product(4, 256, 77), ref_gate = gates(37),
             ref_exp = silu();
  for (int t = 0; t < kThreads; ++t) {
    const auto i = static_cast<std::size_t>(t);
    EXPECT_EQ(seen[i], tarvo::simd::detected_level());
    EXPECT_EQ(big[i], ref_big);
    EXPECT_EQ(small[i], ref_small);
    EXPECT_EQ(gate[i], ref_gate);
    EXPECT_EQ(forms[i], tarvo::simd::exp_form());
    EXPECT_EQ(exps[i], ref_exp);
  }
}

}  // namespace
