// Which products obtain memory: the shared allocation counter around the GEMM routine, Linear
// and the GRU. A thread's first packed product takes its packing buffer (and a larger product
// would grow it once); after that warm-up nothing on these paths allocates.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"
#include "tarvo/arena/arenas.h"
#include "tarvo/gemm/sgemm.h"
#include "tarvo/layers/gru.h"
#include "tarvo/layers/linear.h"

namespace {

using tarvo::Shape;
using tarvo::Tensor;
using tarvo::TensorMut;

std::size_t count(const std::function<void()>& f) {
  alloc_counter::arm();
  f();
  return alloc_counter::disarm();
}

struct Product {
  std::size_t m, k, n;
  std::vector<float> a, b, c;
  Product(std::size_t m_, std::size_t k_, std::size_t n_)
      : m(m_), k(k_), n(n_), a(m_ * k_, 0.5f), b(k_ * n_, 0.25f), c(m_ * n_) {}
  void run() {  // row-major destination, the way matmul hands it over
    const auto K = static_cast<std::ptrdiff_t>(k), N = static_cast<std::ptrdiff_t>(n);
    tarvo::gemm::sgemm({n, m, k, c.data(), 1, N, {b.data(), 1, N}, {a.data(), 1, K}});
  }
};

TEST(GemmAllocations, OnlyTheThreadsFirstProductsAllocate) {
  const std::size_t shapes[][3] = {{1, 256, 768}, {1, 512, 1536},  {4, 256, 768},
                                   {64, 144, 96}, {96, 32, 320},   {16, 481, 32},
                                   {32, 288, 64}, {256, 256, 256}, {512, 1024, 512}};
  for (const auto& s : shapes) {
    Product p(s[0], s[1], s[2]);
    std::size_t first = 0, again = 0;
    std::thread([&] {  // a fresh thread: no packing buffer yet
      first = count([&] { p.run(); });
      again = count([&] { p.run(); });
    })
        .join();
    std::printf("M=%zu K=%zu N=%zu: first product on a thread %zu allocation call(s), repeated %zu\n", s[0],
                s[1], s[2], first, again);
    EXPECT_EQ(again, 0u);
    // At most the packing buffer and the registration of its per-thread destructor; the skinny
    // and vector products need no packing at all.
    EXPECT_LE(first, 3u);
  }
}

TEST(GemmAllocations, LinearAndGruAllocateNothingAfterWarmUp) {
  const std::size_t H = 64, F = 32;
  std::vector<float> wih(F * 3 * H, 0.01f), whh(H * 3 * H, 0.02f), bias(3 * H, 0.1f), w(F * H, 0.03f);
  auto mat = [](const std::vector<float>& v, std::size_t r, std::size_t c) {
    return Tensor::from_raw_parts(v.data(), v.size(), 2, Shape{{1, 1, r, c}}, Shape{{r * c, r * c, c, 1}});
  };
  auto vec = [](const std::vector<float>& v) {
    return std::optional<Tensor>(Tensor::from_raw_parts(v.data(), v.size(), 1, Shape{{1, 1, 1, v.size()}},
                                                        Shape{{v.size(), v.size(), v.size(), 1}}));
  };
  tarvo::GruParams params;
  params.layers[0] = tarvo::GruLayerParams{mat(wih, F, 3 * H), mat(whh, H, 3 * H), vec(bias), vec(bias)};
  params.layers[1] = tarvo::GruLayerParams{mat(whh, H, 3 * H), mat(whh, H, 3 * H), vec(bias), vec(bias)};
  // Set up (allocates) before counting.
  const tarvo::Gru gru = *tarvo::Gru::create({F, H, 2, false, true}, params);
  const tarvo::Linear linear = *tarvo::Linear::create(mat(w, F, H), F, H, std::nullopt);
  tarvo::Arenas arenas(1 << 14, 1 << 18, 1 << 18);
  std::optional<TensorMut> state;
  auto step = [&] {
    TensorMut x = TensorMut::temporary_uninit(arenas, {1, F});
    for (std::size_t i = 0; i < F; ++i) x.data()[i] = 0.1f * static_cast<float>(i);
    auto [out, st] = gru.forward(arenas, std::move(x), std::move(state));
    state = std::move(st);
    TensorMut x2 = TensorMut::temporary_uninit(arenas, {4, F});
    for (std::size_t i = 0; i < 4 * F; ++i) x2.data()[i] = 0.5f;
    TensorMut y = linear.forward(arenas, std::move(x2));
  };
  step();  // warm-up: the state and this thread's packing buffer
  EXPECT_EQ(count([&] {
              for (int i = 0; i < 10; ++i) step();
            }),
            0u);
}

}  // namespace
