/*
 * Checks the sizes of one GRU time step, works out how many whole rows the spans hold, and hands
 * raw pointers to the gate kernel of the chosen SIMD level, which updates h in place. The members
 * rely on these checks, so they all come before the call.
 */
#include "tarvo/simd/gru_gates.h"

#include <algorithm>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/simd/gru_gates_levels.h"

namespace tarvo {
namespace {

using Member = void (*)(const gru_kernels::GruGatesArgs&) noexcept;
constexpr simd::PerLevel<Member> kMembers{gru_kernels::scalar::gru_gates, gru_kernels::sse42::gru_gates,
                                          gru_kernels::avx2::gru_gates, gru_kernels::avx512::gru_gates};

}  // namespace

void gru_gates_at(SimdLevel level, std::span<const float> gx, std::span<const float> gh,
                  std::optional<GruBiasPair> bias, std::span<float> h, std::size_t hidden) noexcept {
  if (hidden == 0) common::stop("attempt to divide by zero");
  // A wrapped product would make gates too small and the row count below too large.
  const auto gates = common::checked_mul<std::size_t>(3, hidden);
  if (!gates) common::stop("GRU hidden size out of range");
  // Partial rows are dropped: hidden 4 gives gates 12, so gx, gh and h of 30, 24 and 12 values
  // give min(2, 2, 3) = 2 rows.
  const std::size_t rows = std::min({gx.size() / *gates, gh.size() / *gates, h.size() / hidden});
  if (rows == 0) return;
  if (bias && (bias->ih.size() < *gates || bias->hh.size() < *gates))
    common::stop("GRU bias shorter than three gates");
  const gru_kernels::GruGatesArgs args{gx.data(),
                                       gh.data(),
                                       bias ? bias->ih.data() : nullptr,
                                       bias ? bias->hh.data() : nullptr,
                                       h.data(),
                                       static_cast<std::ptrdiff_t>(rows),
                                       static_cast<std::ptrdiff_t>(hidden)};
  kMembers.at(level)(args);
}

void gru_gates(std::span<const float> gx, std::span<const float> gh, std::optional<GruBiasPair> bias,
               std::span<float> h, std::size_t hidden) noexcept {
  gru_gates_at(simd::level(), gx, gh, bias, h, hidden);
}

}  // namespace tarvo
