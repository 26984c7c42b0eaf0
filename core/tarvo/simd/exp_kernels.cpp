/*
 * Runs exp, sigmoid, SiLU or tanh over a span of floats with the bits that the process's own expf
 * would give. The first request for the form probes expf at a few known inputs and keeps the
 * answer for the life of the process. apply_exp_function passes that form and the current SIMD
 * level to apply_exp_function_at, which trims the run to the shorter span. From there the Platform
 * form goes to plain loops over the scalar formulas, and the other two go to the level's member.
 */
#include "tarvo/simd/exp_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "tarvo/simd/activation_fn.h"
#include "tarvo/simd/exp_kernels_levels.h"

namespace tarvo {
namespace {

// The bits of the process's expf at x. The volatile read keeps the compiler from evaluating
// the call itself (it would round correctly, which libm does not always do).
std::uint32_t platform_exp_bits(std::uint32_t x) noexcept {
  volatile float in = std::bit_cast<float>(x);
  return std::bit_cast<std::uint32_t>(std::exp(static_cast<float>(in)));
}

// Both flags start true and a form survives only by matching at both splits: a result of
// 0x56fc9f1c for input 0x4202422f keeps fused and clears unfused. Since the two values differ at
// each split, at most one flag is left.
ExpForm probe_form() noexcept {
  bool fused = true;
  bool unfused = true;
  for (const auto& split : exp_kernels::kFormSplits) {
    const std::uint32_t got = platform_exp_bits(split.x);
    fused = fused && got == split.fused;
    unfused = unfused && got == split.unfused;
  }
  // Tested ahead of the flags, so a mismatch here gives Platform even when one form matched at
  // both splits.
  const auto& shared = exp_kernels::kSharedMisround;
  if (platform_exp_bits(shared.x) != shared.fused) return ExpForm::Platform;
  if (fused) return ExpForm::Fused;
  return unfused ? ExpForm::Unfused : ExpForm::Platform;
}

using Member = void (*)(ExpFunction, ExpForm, const float*, float*, std::ptrdiff_t) noexcept;
constexpr simd::PerLevel<Member> kMembers{exp_kernels::scalar::run, exp_kernels::sse42::run,
                                          exp_kernels::avx2::run, exp_kernels::avx512::run};

// The scalar formulas, one expf call per value (twice for tanh).
void run_platform(ExpFunction f, const float* x, float* y, std::size_t n) noexcept {
  switch (f) {
    case ExpFunction::Exp:
      for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
      return;
    case ExpFunction::Sigmoid:
      for (std::size_t i = 0; i < n; ++i) y[i] = activation_fn::sigmoid(x[i]);
      return;
    case ExpFunction::SiLU:
      for (std::size_t i = 0; i < n; ++i) y[i] = activation_fn::silu(x[i]);
      return;
    case ExpFunction::Tanh:
      for (std::size_t i = 0; i < n; ++i) y[i] = activation_fn::tanh(x[i]);
      return;
  }
}

}  // namespace

std::string_view exp_function_name(ExpFunction f) noexcept {
  switch (f) {
    case ExpFunction::Exp:
      return "exp";
    case ExpFunction::Sigmoid:
      return "sigmoid";
    case ExpFunction::SiLU:
      return "silu";
    case ExpFunction::Tanh:
      return "tanh";
  }
  return "unknown";
}

std::string_view exp_form_name(ExpForm form) noexcept {
  switch (form) {
    case ExpForm::Fused:
      return "fused";
    case ExpForm::Unfused:
      return "unfused";
    case ExpForm::Platform:
      return "platform";
  }
  return "unknown";
}

ExpForm simd::exp_form() noexcept {
  static const ExpForm form = probe_form();
  return form;
}

void apply_exp_function_at(SimdLevel level, ExpForm form, ExpFunction f, std::span<const float> x,
                           std::span<float> y) noexcept {
  const std::size_t n = std::min(x.size(), y.size());
  if (n == 0) return;
  // Has to come before the table lookup, because the members take only Fused or Unfused; level
  // plays no part on this path.
  if (form == ExpForm::Platform) return run_platform(f, x.data(), y.data(), n);
  // A span's length fits in ptrdiff_t.
  const auto count = static_cast<std::ptrdiff_t>(n);
  kMembers.at(level)(f, form, x.data(), y.data(), count);
}

void apply_exp_function(ExpFunction f, std::span<const float> x, std::span<float> y) noexcept {
  apply_exp_function_at(simd::level(), simd::exp_form(), f, x, y);
}

}  // namespace tarvo
