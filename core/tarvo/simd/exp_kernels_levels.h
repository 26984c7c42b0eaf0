#pragma once
// The per-level members of the exponential kernels (one translation unit each, see
// exp_kernels.inc) and the constants of glibc's expf that they share. Arguments are checked by
// the dispatcher.

#include <cstddef>
#include <cstdint>

#include "tarvo/simd/exp_kernels.h"

// Plain constexpr (not inline): each level's translation unit keeps its own, internal copy.
namespace tarvo::exp_kernels {

// The constants of glibc's expf (x86-64, 2.27 onwards), as its code reads them:
// z = kInvLn2N x; k = the integer nearest to z (the bits of z + kShift hold it in their low
// bits); r = z - k; s = 2^(k/32) = the bits kTable[k mod 32] + (k << 47);
// expf(x) = (f32) (((kC0 r + kC1) r^2 + (kC2 r + 1)) s).
constexpr double kInvLn2N = 0x1.71547652b82fep+5;  // 32 / ln 2
constexpr double kShift = 0x1.8p+52;
constexpr double kC0 = 0x1.c6af84b912394p-20;
constexpr double kC1 = 0x1.ebfce50fac4f3p-13;
constexpr double kC2 = 0x1.62e42ff0c52d6p-6;
// 2^(i/32) with i << 47 taken off its bits, so that adding k << 47 puts both the fraction and
// the integer part of k/32 in place.
alignas(64) constexpr std::uint64_t kTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// Inputs outside the polynomial's path: those whose bits, sign cleared, are at least
// kSpecialAbsBits (|x| >= 88, infinities and NaN). Among them -inf gives +0, NaN and +inf give
// x + x, x > kOverflowAbove gives +inf, x < kZeroBelow gives +0, x < kTinyBelow gives the
// smallest subnormal; the others (88 <= |x| <= ~88.72, -103.28 < x <= -88) take the
// polynomial's path like every other input.
constexpr std::uint32_t kSpecialAbsBits = 0x42b00000;  // 88.0f
constexpr std::uint32_t kNonFiniteAbsBits = 0x7f800000;
constexpr std::uint32_t kMinusInfBits = 0xff800000;
constexpr float kOverflowAbove = 0x1.62e42ep6f;  // ~88.72
constexpr float kZeroBelow = -0x1.9fe368p6f;     // ~-103.97
constexpr float kTinyBelow = -0x1.9d1d9ep6f;     // ~-103.28
constexpr float kTiny = 0x1p-149f;

// The inputs where the fused and the separate form differ (found by running both over all 2^32
// inputs), with each form's value. Both come from the fused r = kInvLn2N x - k; the other fused
// steps change no f32 result.
struct FormSplit {
  std::uint32_t x;
  std::uint32_t fused;
  std::uint32_t unfused;
};
constexpr FormSplit kFormSplits[2] = {
    {0x4202422f, 0x56fc9f1c, 0x56fc9f1b},  // 0x1.04845ep+5: 0x1.f93e38p+46, 0x1.f93e36p+46
    {0xc27c65d9, 0x11fa2993, 0x11fa2992},  // -0x1.f8cbb2p+5: 0x1.f45326p-92, 0x1.f45324p-92
};

// Both forms round this input away from the nearest f32 (0x1.000f98p+0): an expf that is
// correctly rounded here is not glibc's, whichever form it matches at the splits.
constexpr FormSplit kSharedMisround = {0x39798866, 0x3f8007cd, 0x3f8007cd};  // 0x1.f310ccp-13

}  // namespace tarvo::exp_kernels

// One entry point per level: f over n values, in `form` (Fused or Unfused).
namespace tarvo::exp_kernels::scalar {
void run(ExpFunction f, ExpForm form, const float* x, float* y, std::ptrdiff_t n) noexcept;
}
namespace tarvo::exp_kernels::sse42 {
void run(ExpFunction f, ExpForm form, const float* x, float* y, std::ptrdiff_t n) noexcept;
}
namespace tarvo::exp_kernels::avx2 {
void run(ExpFunction f, ExpForm form, const float* x, float* y, std::ptrdiff_t n) noexcept;
}
namespace tarvo::exp_kernels::avx512 {
void run(ExpFunction f, ExpForm form, const float* x, float* y, std::ptrdiff_t n) noexcept;
}
