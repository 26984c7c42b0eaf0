// The exponential kernels against the scalar forms they replace (the C library's expf and the
// activation formulas on it), bit for bit, at every SIMD level the machine has: the edge values
// of expf, a dense sample of all f32 bit patterns with every stretch where expf changes regime,
// every lane position and tail length, in place and out of place. CTest runs this binary twice:
// as is, and with GLIBC_TUNABLES making libm pick its expf without fused multiply-adds. The whole
// input range is covered by tarvo_exp_exhaustive (run by hand).

#include "tarvo/simd/exp_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tarvo/level_support.h"
#include "tarvo/simd/activation_fn.h"
#include "tarvo/tensor/ops/activations.h"
#include "tarvo/tensor/tensor.h"

namespace tarvo {
namespace {

using tarvo_test::available_levels;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
float from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

float scalar_form(ExpFunction f, float x) {
  switch (f) {
    case ExpFunction::Exp:
      return std::exp(x);
    case ExpFunction::Sigmoid:
      return activation_fn::sigmoid(x);
    case ExpFunction::SiLU:
      return activation_fn::silu(x);
    case ExpFunction::Tanh:
      return activation_fn::tanh(x);
  }
  return 0.0f;
}

// The process's form and the per-value fallback: both must give the platform's bits.
std::vector<ExpForm> forms() { return {simd::exp_form(), ExpForm::Platform}; }

std::string where(SimdLevel level, ExpForm form, ExpFunction f) {
  return std::string(simd::level_name(level)) + " " + std::string(exp_form_name(form)) + " " +
         std::string(exp_function_name(f));
}

// Runs f over xs at every level and form; reports the first few inputs whose bits differ from
// the scalar form's.
void expect_scalar_bits(const std::vector<float>& xs) {
  std::vector<float> got(xs.size());
  for (const ExpFunction f : kExpFunctions) {
    std::vector<float> want(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) want[i] = scalar_form(f, xs[i]);
    for (const SimdLevel level : available_levels()) {
      for (const ExpForm form : forms()) {
        apply_exp_function_at(level, form, f, xs, got);
        int reported = 0;
        for (std::size_t i = 0; i < xs.size() && reported < 5; ++i) {
          if (bits(got[i]) == bits(want[i])) continue;
          ++reported;
          ADD_FAILURE() << where(level, form, f) << std::hex << ": x bits 0x" << bits(xs[i]) << " gave 0x"
                        << bits(got[i]) << ", scalar form 0x" << bits(want[i]);
        }
      }
    }
  }
}

// x, and `reach` neighbouring bit patterns on either side.
void add_around(std::vector<float>& xs, std::uint32_t x, std::uint32_t reach) {
  for (std::uint32_t d = 0; d <= reach; ++d) {
    xs.push_back(from_bits(x + d));
    xs.push_back(from_bits(x - d));
  }
}

TEST(ExpKernels, FormIsTheOneLibmPicked) {
  tarvo_test::print_levels_once();
  // libm picks its fused compilation when the processor has FMA and AVX2, unless the test
  // environment masks them (see CMakeLists.txt).
  const char* expect = std::getenv("ZEL_EXPECT_EXP_FORM");
  const bool fused_hardware = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  const std::string want = expect ? expect : (fused_hardware ? "fused" : "unfused");
  EXPECT_EQ(exp_form_name(simd::exp_form()), want);
  // The probe's inputs: the two where the forms differ, and one both round the same wrong way.
  const std::uint32_t probe[] = {0x4202422f, 0xc27c65d9, 0x39798866};
  for (const std::uint32_t x : probe) {
    for (const SimdLevel level : available_levels()) {
      float y = 0.0f;
      const float in = from_bits(x);
      apply_exp_function_at(level, simd::exp_form(), ExpFunction::Exp, {&in, 1}, {&y, 1});
      EXPECT_EQ(bits(y), bits(std::exp(in))) << simd::level_name(level) << std::hex << " 0x" << x;
    }
  }
}

TEST(ExpKernels, EdgeValues) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> xs = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           kInf,
                           -kInf,
                           std::numeric_limits<float>::denorm_min(),
                           -std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min(),
                           -std::numeric_limits<float>::min(),
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::lowest(),
                           from_bits(0x007fffff),  // the largest subnormal
                           from_bits(0x807fffff)};
  // NaN: quiet and signalling, both signs, small and large payloads.
  for (const std::uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff800001u, 0x7fc12345u,
                                  0xffbfffffu, 0x7fffffffu, 0xffffffffu, 0x7fa00000u})
    xs.push_back(from_bits(nan));
  // Where expf changes regime (|x| = 88; overflow above ~88.72; +0 below ~-103.97; the
  // smallest subnormal down to ~-103.28), where the results become subnormal (~-87.34), where
  // tanh's exponentials overflow, where the table index wraps, and the inputs where libm's two
  // compilations differ.
  for (const std::uint32_t x : {0x42b00000u, 0xc2b00000u, 0x42b17217u, 0x42b17218u, 0xc2cff1b4u, 0xc2ce8ecfu,
                                0xc2aeac50u, 0x42b17200u, 0xc2b17200u, 0x3cb17218u, 0xbcb17218u, 0x4202422fu,
                                0xc27c65d9u, 0x39798866u, 0x33800000u, 0xb3800000u})
    add_around(xs, x, 64);
  expect_scalar_bits(xs);
}

// Every 4099th bit pattern (a prime step: every exponent and sign, mantissas spread out), and
// every input of the stretches where expf's result leaves the normal range: 88 to the overflow
// threshold, the subnormal results below about -87.3, the smallest-subnormal stretch.
TEST(ExpKernels, DenseSample) {
  std::vector<float> xs;
  for (std::uint64_t u = 0; u < (std::uint64_t{1} << 32); u += 4099)
    xs.push_back(from_bits(static_cast<std::uint32_t>(u)));
  for (std::uint32_t u = 0x42b00000; u <= 0x42b17220; ++u) xs.push_back(from_bits(u));
  for (std::uint32_t u = 0xc2ae0000; u <= 0xc2d00000; u += 3) xs.push_back(from_bits(u));
  expect_scalar_bits(xs);
}

// Each lane position in pairs of vectors, single vectors and tails of every length (up to four
// vectors of 16 lanes and 6 more), at unaligned offsets, in place and out of place; values
// outside [offset, offset + n) stay untouched.
TEST(ExpKernels, LengthsOffsetsAndInPlace) {
  constexpr float kGuard = 12345.0f;
  const std::vector<float> pattern = {-0.0f,   100.0f,
                                      -100.0f, std::numeric_limits<float>::quiet_NaN(),
                                      0.3f,    -7.5f,
                                      88.8f,   -103.5f,
                                      1e-30f,  from_bits(0x4202422f)};
  for (const ExpFunction f : kExpFunctions) {
    for (const SimdLevel level : available_levels()) {
      for (const ExpForm form : forms()) {
        for (std::size_t n = 0; n <= 70; ++n) {
          for (std::size_t offset = 0; offset < 3; ++offset) {
            for (const bool in_place : {false, true}) {
              std::vector<float> x(n + 6), y(n + 6, kGuard);
              for (std::size_t i = 0; i < x.size(); ++i) x[i] = pattern[(i * 7 + n) % pattern.size()];
              const std::vector<float> x0 = x;
              std::span<float> out =
                  in_place ? std::span<float>(x).subspan(offset, n) : std::span<float>(y).subspan(offset, n);
              apply_exp_function_at(level, form, f, std::span<const float>(x).subspan(offset, n), out);
              const std::vector<float>& target = in_place ? x : y;
              for (std::size_t i = 0; i < target.size(); ++i) {
                const bool inside = i >= offset && i < offset + n;
                const float want = inside ? scalar_form(f, x0[i]) : (in_place ? x0[i] : kGuard);
                ASSERT_EQ(bits(target[i]), bits(want)) << where(level, form, f) << " n " << n << " offset "
                                                       << offset << " in place " << in_place << " at " << i;
              }
              for (std::size_t i = 0; i < x.size() && !in_place; ++i) {
                ASSERT_EQ(bits(x[i]), bits(x0[i])) << "input changed at " << i;
              }
            }
          }
        }
      }
    }
  }
}

// What the functions make of NaN, spelled out (the scalar forms' bits on x86-64): exp keeps the
// sign and payload (quietened), sigmoid and SiLU give the NaN of exp(-x) (sign flipped), tanh
// that of exp(x).
TEST(ExpKernels, NaNPayloadsAndSigns) {
  struct Case {
    std::uint32_t x;
    std::uint32_t exp, sigmoid, silu, tanh;
  };
  const Case cases[] = {
      {0x7fc00000, 0x7fc00000, 0xffc00000, 0xffc00000, 0x7fc00000},
      {0xff800001, 0xffc00001, 0x7fc00001, 0x7fc00001, 0xffc00001},
      {0x7fa12345, 0x7fe12345, 0xffe12345, 0xffe12345, 0x7fe12345},
  };
  for (const Case& c : cases) {
    std::vector<float> x(37, from_bits(c.x));  // full vectors and a tail at every level
    const std::uint32_t want[] = {c.exp, c.sigmoid, c.silu, c.tanh};
    for (std::size_t fi = 0; fi < kExpFunctions.size(); ++fi) {
      const ExpFunction f = kExpFunctions[fi];
      EXPECT_EQ(bits(scalar_form(f, x[0])), want[fi]) << exp_function_name(f) << std::hex << " 0x" << c.x;
      for (const SimdLevel level : available_levels()) {
        for (const ExpForm form : forms()) {
          std::vector<float> y(x.size());
          apply_exp_function_at(level, form, f, x, y);
          for (const float v : y) {
            ASSERT_EQ(bits(v), want[fi]) << where(level, form, f) << std::hex << " 0x" << c.x;
          }
        }
      }
    }
  }
}

// The tensor operations at every level: a dense run through the kernels, a strided view through
// the scalar forms, the same bits.
TEST(ExpKernels, TensorOperationsAtEveryLevel) {
  std::vector<float> base(60);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<float>(i) * 3.1f - 93.0f;
  struct Op {
    ExpFunction f;
    void (TensorMut::*apply)();
  };
  const Op ops[] = {{ExpFunction::Sigmoid, &TensorMut::sigmoid},
                    {ExpFunction::SiLU, &TensorMut::silu},
                    {ExpFunction::Tanh, &TensorMut::tanh}};
  for (const SimdLevel level : available_levels()) {
    tarvo_test::ForcedLevel forced(level);
    for (const Op& op : ops) {
      std::vector<float> dense = base;
      TensorMut d =
          TensorMut::from_raw_parts(dense.data(), 60, 2, Shape{{1, 1, 6, 10}}, Shape{{60, 60, 10, 1}});
      (d.*op.apply)();
      std::vector<float> strided = base;  // the transposed view covers every element
      TensorMut s =
          TensorMut::from_raw_parts(strided.data(), 60, 2, Shape{{1, 1, 10, 6}}, Shape{{60, 60, 1, 10}});
      ASSERT_FALSE(s.is_standard_layout());
      (s.*op.apply)();
      for (std::size_t i = 0; i < base.size(); ++i) {
        const std::uint32_t want = bits(scalar_form(op.f, base[i]));
        ASSERT_EQ(bits(dense[i]), want)
            << simd::level_name(level) << " " << exp_function_name(op.f) << " " << i;
        ASSERT_EQ(bits(strided[i]), want)
            << simd::level_name(level) << " " << exp_function_name(op.f) << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo
