#pragma once
// The exponential and the activations built on it (sigmoid, SiLU, tanh) over runs of f32, with
// exactly the bits of the scalar forms: `expf` of the C library, and `activation_fn::sigmoid`,
// `silu` and `tanh` (activation_fn.h) on top of it, for every input.
//
// Why this can be exact: glibc's expf (2.27 onwards) computes in double precision and rounds
// once to f32: with z = x * 32/ln2, k = z rounded to the nearest integer and r = z - k,
// exp(x) = 2^(k/32) * 2^(r/32), the first factor from a 32-entry table and an exponent shift,
// the second a degree-3 polynomial in r. The kernels run the same operations, in the same order
// and in double precision, in SIMD lanes, so every lane rounds to the same f32, and they give the
// out-of-range inputs libm's answers (+inf above 0x1.62e42ep6, +0 below -0x1.9fe368p6, the
// smallest subnormal between that and -0x1.9d1d9ep6, x + x for NaN and +inf, +0 for -inf).
//
// On x86-64 libm holds two compilations of expf and picks one when it is loaded: one with fused
// multiply-adds (on processors with FMA and AVX2) and one with separate multiplies and adds.
// Over all 2^32 inputs they differ on two. The form the process got is found once, by calling
// expf at those inputs (`simd::exp_form`); an expf that matches neither form is called once per
// value instead (`ExpForm::Platform`), so the results are the platform's on any C library.
//
// Unlike expf, the kernels never set errno (expf sets ERANGE on overflow and underflow).
//
// The members: AVX-512 (16 lanes) and AVX2 (8 lanes) evaluate either form directly. SSE4.2 and
// the scalar form (4 lanes each, the latter in the baseline SSE2 instructions) have no fused
// multiply-add: they evaluate the separate form and put in the fused form's value at the two
// inputs where the forms differ.

#include <array>
#include <span>
#include <string_view>

#include "tarvo/simd/level.h"

namespace tarvo {

enum class ExpFunction : unsigned char {
  Exp,      // expf(x)
  Sigmoid,  // 1 / (expf(-x) + 1)
  SiLU,     // (1 / (expf(-x) + 1)) * x; NaN gives the NaN of the quotient
  Tanh,     // (expf(x) - expf(-x)) / (expf(x) + expf(-x)); 1 where expf(x) is +inf, else -1 where
            // expf(-x) is +inf
};

constexpr std::array<ExpFunction, 4> kExpFunctions{ExpFunction::Exp, ExpFunction::Sigmoid, ExpFunction::SiLU,
                                                   ExpFunction::Tanh};

[[nodiscard]] std::string_view exp_function_name(ExpFunction f) noexcept;

// Which compilation of expf the process calls.
enum class ExpForm : unsigned char {
  Fused,     // libm's form with fused multiply-adds
  Unfused,   // libm's form with separate multiplies and adds
  Platform,  // neither: the kernels call expf once per value
};

[[nodiscard]] std::string_view exp_form_name(ExpForm form) noexcept;

namespace simd {
// The form of the process's expf: found on the first call (concurrent first callers wait for the
// one probe), a plain read afterwards.
[[nodiscard]] ExpForm exp_form() noexcept;
}  // namespace simd

// y[i] = f(x[i]) for i below min(|x|, |y|), at the process-wide SIMD level and in the process's
// form. x and y are the same values (in place) or do not overlap. Allocates nothing.
void apply_exp_function(ExpFunction f, std::span<const float> x, std::span<float> y) noexcept;

// The member of a given level and form (tests and benchmarks; a level the machine has). Only
// the process's own form gives the platform's values.
void apply_exp_function_at(SimdLevel level, ExpForm form, ExpFunction f, std::span<const float> x,
                           std::span<float> y) noexcept;

}  // namespace tarvo
