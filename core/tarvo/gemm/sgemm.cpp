#include "tarvo/gemm/sgemm.h"

#include <cstdint>
#include <cstdlib>

#include "common/stop.h"
#include "tarvo/gemm/sgemm_levels.h"

namespace tarvo::gemm {
namespace {

// A dimension of extent 1 (or 0) has no stride that matters.
bool has_unit_stride(const Operand& op, std::size_t rows, std::size_t cols) {
  return op.row_stride == 1 || op.col_stride == 1 || rows <= 1 || cols <= 1;
}

// Eigen writes a column-major destination (unit row stride, or a single row).
bool mappable(const Problem& p) {
  return (p.dst_row_stride == 1 || p.m == 1) && has_unit_stride(p.lhs, p.m, p.k) &&
         has_unit_stride(p.rhs, p.k, p.n);
}

struct ThreadScratch {
  float* data = nullptr;
  std::size_t capacity = 0;
  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ~ThreadScratch() { std::free(data); }
};

// First request on a thread: at least 256 KiB, enough for the packing panels of every product of
// the reference models, so later products on the thread normally find it large enough.
constexpr std::size_t kMinScratchFloats = 64 * 1024;

}  // namespace

float* thread_scratch(std::size_t floats) noexcept {
  thread_local ThreadScratch scratch;
  if (floats > scratch.capacity) {
    std::size_t capacity = scratch.capacity == 0 ? kMinScratchFloats : scratch.capacity;
    while (capacity < floats) {
      if (capacity > (static_cast<std::size_t>(-1) / sizeof(float)) / 4)
        common::stop("GEMM packing memory could not be allocated");
      capacity *= 2;
    }
    std::free(scratch.data);
    scratch.data = static_cast<float*>(std::aligned_alloc(64, capacity * sizeof(float)));
    scratch.capacity = scratch.data != nullptr ? capacity : 0;
    if (scratch.data == nullptr) common::stop("GEMM packing memory could not be allocated");
  }
  return scratch.data;
}

void sgemm_plain(const Problem& p) noexcept {
  for (std::size_t i = 0; i < p.m; ++i) {
    for (std::size_t j = 0; j < p.n; ++j) {
      const float* a = p.lhs.data + static_cast<std::ptrdiff_t>(i) * p.lhs.row_stride;
      const float* b = p.rhs.data + static_cast<std::ptrdiff_t>(j) * p.rhs.col_stride;
      float s = 0.0f;
      for (std::size_t q = 0; q < p.k; ++q) {
        const auto qi = static_cast<std::ptrdiff_t>(q);
        s = s + a[qi * p.lhs.col_stride] * b[qi * p.rhs.row_stride];
      }
      p.dst[static_cast<std::ptrdiff_t>(i) * p.dst_row_stride +
            static_cast<std::ptrdiff_t>(j) * p.dst_col_stride] = s;
    }
  }
}

namespace {

constexpr simd::PerLevel<const LevelKernels*> kLevels{&scalar::kKernels, &sse42::kKernels, &avx2::kKernels,
                                                      &avx512::kKernels};

void run(const LevelKernels& kernels, const Problem& p) noexcept {
  if (p.m == 0 || p.n == 0) return;
  if (p.k == 0 || !mappable(p)) {
    sgemm_plain(p);  // k = 0 writes zeros
    return;
  }
  kernels.sgemm_mapped(p, nullptr);
}

}  // namespace

void sgemm_at(SimdLevel level, const Problem& p) noexcept { run(*kLevels.at(level), p); }

void sgemm(const Problem& p) noexcept { run(*kLevels.active(), p); }

PackedRhs PackedRhs::pack(const Operand& rhs, std::size_t k, std::size_t n) {
  return pack_at(simd::level(), rhs, k, n);
}

PackedRhs PackedRhs::pack_at(SimdLevel level, const Operand& rhs, std::size_t k, std::size_t n) {
  PackedRhs packed;
  packed.level = level;
  packed.source = rhs;
  packed.k = k;
  packed.n = n;
  // Panels round n up to the kernels' column tile (at most 16): a size that would overflow
  // packs nothing, and the products read the operand in place.
  if (k == 0 || n == 0 || n > SIZE_MAX - 16 || k > SIZE_MAX / sizeof(float) / (n + 16)) return packed;
  const LevelKernels& kernels = *kLevels.at(level);
  packed.panels.resize(kernels.packed_rhs_floats(k, n));
  kernels.pack_rhs(rhs, k, n, packed.panels.data());
  return packed;
}

bool PackedRhs::packs(const Problem& p) const noexcept {
  return !panels.empty() && p.rhs.data == source.data && p.k == k && p.n == n &&
         p.rhs.row_stride == source.row_stride && p.rhs.col_stride == source.col_stride;
}

void sgemm_at(SimdLevel level, const Problem& p, const PackedRhs& rhs) noexcept {
  const LevelKernels& kernels = *kLevels.at(level);
  if (level == rhs.level && rhs.packs(p) && p.m != 0 && mappable(p) && kernels.uses_packed_rhs(p)) {
    kernels.sgemm_mapped(p, rhs.panels.data());
    return;
  }
  run(kernels, p);
}

// The panels belong to the level they were packed for: the product needs the level itself.
void sgemm(const Problem& p, const PackedRhs& rhs) noexcept { sgemm_at(simd::level(), p, rhs); }

bool reads_unfolded_at(SimdLevel level, const Problem& p) noexcept {
  if (p.dst_row_stride != 1 || !has_unit_stride(p.rhs, p.k, p.n)) return false;
  return kLevels.at(level)->reads_unfolded(p.m, p.n, p.k);
}

void sgemm_unfolded_at(SimdLevel level, const Problem& p, const UnfoldedVolume& lhs,
                       const PackedRhs& rhs) noexcept {
  if (!reads_unfolded_at(level, p)) return;
  // The panels sgemm_at(level, p, rhs) would read for the unfolded matrix.
  const float* panels = level == rhs.level && rhs.packs(p) ? rhs.panels.data() : nullptr;
  kLevels.at(level)->sgemm_unfolded(p, lhs, panels);
}

}  // namespace tarvo::gemm
