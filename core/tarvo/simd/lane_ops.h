#pragma once
// The lane operations of every SIMD level, in one place: each kernel family's `Ops` is one of
// these types, or derives from one and adds only what is its own (a table look-up, a way of
// reading memory). `I` is the family's index type.
//
//   Scalar    1 lane of plain f32 (families whose lanes never depend on each other)
//   Sse2      4 lanes in the baseline x86-64 instructions (the scalar level of 4-lane families)
//   Sse42     4 lanes with SSE4.1 and SSE4.2 (blends, rounding, lane extraction)
//   Avx2      8 lanes with FMA
//   Avx2Quad  4 lanes with FMA, for the narrow steps of the AVX2 and AVX-512 members
//   Avx512    16 lanes of AVX-512F with FMA
//
// Each type exists only where the including translation unit's instruction set has it. Every
// type offers (the `LaneOps` shape):
//   V, L lanes, kFused; zero, set1, load, store; load_first(p, n) (the first n lanes from p, the
//   others 0), store_first(p, v, n) (the first n lanes of v to p, nothing else written);
//   add, sub, mul, div, sqrt, each rounded on its own; muladd(a, b, c) = a b + c, fused (one
//   rounding) where kFused, else a rounded multiply then a rounded add; max and min (the second
//   operand where the first is NaN, like MAXPS and MINPS); pow2(t), 2^t for integral t in the
//   normal range, built in the exponent bits; all but Sse2 (which has no vector rounding):
//   round_even (ties to even).
// The vector types (not Scalar) also offer (the `VectorLaneOps` shape):
//   masks M: neg (sign flipped), select(m, a, b) (a where m), is_nan, eq, gt, lt (ordered),
//   bits_eq(v, u) (lane bits equal u), any_abs_bits_at_least(v, u) (a lane whose bits without
//   the sign are at least u); load_even(p) (values 0, 2, .. 2L - 2 from p), deinterleave(p, even,
//   odd) (2L values into the even- and odd-indexed ones); double vectors D of L / 2 lanes:
//   dset1, dadd, dsub, dmul and, on Avx2 and Avx512, dmuladd(a, b, c) = a b + c and
//   dmulsub(a, b, c) = a b - c, each rounded once; on Sse2, Sse42 and Avx512, halves(x, f) (f
//   applied to the lower and the upper lanes widened to double, each rounded back to f32).
//
// Everything here has internal linkage: translation units built for different instruction sets
// must never share a copy of these functions through the linker.

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "common/checked.h"

namespace tarvo::simd_lanes {
namespace {

template <typename O>
concept LaneOps = requires(const float* p, float* q, typename O::V v, float x, decltype(O::L) n) {
  { O::kFused } -> std::convertible_to<bool>;
  { O::zero() } -> std::same_as<typename O::V>;
  { O::set1(x) } -> std::same_as<typename O::V>;
  { O::load(p) } -> std::same_as<typename O::V>;
  O::store(q, v);
  { O::load_first(p, n) } -> std::same_as<typename O::V>;
  O::store_first(q, v, n);
  { O::add(v, v) } -> std::same_as<typename O::V>;
  { O::sub(v, v) } -> std::same_as<typename O::V>;
  { O::mul(v, v) } -> std::same_as<typename O::V>;
  { O::div(v, v) } -> std::same_as<typename O::V>;
  { O::sqrt(v) } -> std::same_as<typename O::V>;
  { O::muladd(v, v, v) } -> std::same_as<typename O::V>;
  { O::max(v, v) } -> std::same_as<typename O::V>;
  { O::min(v, v) } -> std::same_as<typename O::V>;
  { O::pow2(v) } -> std::same_as<typename O::V>;
};

template <typename O>
concept VectorLaneOps = LaneOps<O> &&
    requires(const float* p, typename O::V v, typename O::M m, typename O::D d, std::uint32_t u) {
  { O::neg(v) } -> std::same_as<typename O::V>;
  { O::select(m, v, v) } -> std::same_as<typename O::V>;
  { O::is_nan(v) } -> std::same_as<typename O::M>;
  { O::eq(v, v) } -> std::same_as<typename O::M>;
  { O::gt(v, v) } -> std::same_as<typename O::M>;
  { O::lt(v, v) } -> std::same_as<typename O::M>;
  { O::bits_eq(v, u) } -> std::same_as<typename O::M>;
  { O::any_abs_bits_at_least(v, u) } -> std::same_as<bool>;
  { O::load_even(p) } -> std::same_as<typename O::V>;
  O::deinterleave(p, v, v);
  { O::dset1(1.0) } -> std::same_as<typename O::D>;
  { O::dadd(d, d) } -> std::same_as<typename O::D>;
  { O::dsub(d, d) } -> std::same_as<typename O::D>;
  { O::dmul(d, d) } -> std::same_as<typename O::D>;
};

template <typename I>
struct Scalar {
  using V = float;
  static constexpr I L = 1;
  static constexpr bool kFused = false;
  static V zero() { return 0.0f; }
  static V set1(float x) { return x; }
  static V load(const float* p) { return *p; }
  static void store(float* p, V v) { *p = v; }
  static V load_first(const float* p, I n) { return n > 0 ? *p : 0.0f; }
  static void store_first(float* p, V v, I n) {
    if (n > 0) *p = v;
  }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static V sqrt(V a) { return std::sqrt(a); }
  static V muladd(V a, V b, V c) { return a * b + c; }  // -ffp-contract=off: never fused
  static V max(V a, V b) { return a > b ? a : b; }
  static V min(V a, V b) { return a < b ? a : b; }
  static V round_even(V a) { return std::nearbyint(a); }  // the default rounding mode: ties to even
  static V pow2(V t) {
    const auto i = static_cast<std::uint32_t>(common::saturating_cast<std::int32_t>(t));
    return std::bit_cast<float>((i << 23) + 0x3F800000u);
  }
};

template <typename I>
struct Sse2 {
  using V = __m128;
  using M = __m128;
  using D = __m128d;
  static constexpr I L = 4;
  static constexpr bool kFused = false;
  static V zero() { return _mm_setzero_ps(); }
  static V set1(float x) { return _mm_set1_ps(x); }
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_storeu_ps(p, v); }
  // The loops run over all 4 lanes so that the compiler sees the bound of tmp.
  static V load_first(const float* p, I n) {
    alignas(16) float tmp[4] = {};
    for (I i = 0; i < 4; ++i)
      if (i < n) tmp[i] = p[i];
    return _mm_load_ps(tmp);
  }
  static void store_first(float* p, V v, I n) {
    alignas(16) float tmp[4];
    _mm_store_ps(tmp, v);
    for (I i = 0; i < 4; ++i)
      if (i < n) p[i] = tmp[i];
  }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V div(V a, V b) { return _mm_div_ps(a, b); }
  static V sqrt(V a) { return _mm_sqrt_ps(a); }
  static V muladd(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
  static V max(V a, V b) { return _mm_max_ps(a, b); }
  static V min(V a, V b) { return _mm_min_ps(a, b); }
  static V pow2(V t) {
    return _mm_castsi128_ps(
        _mm_add_epi32(_mm_slli_epi32(_mm_cvtps_epi32(t), 23), _mm_set1_epi32(0x3F800000)));
  }
  static V neg(V a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
  static V select(M m, V a, V b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
  static M is_nan(V a) { return _mm_cmpunord_ps(a, a); }
  static M eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
  static M gt(V a, V b) { return _mm_cmpgt_ps(a, b); }
  static M lt(V a, V b) { return _mm_cmplt_ps(a, b); }
  static M bits_eq(V a, std::uint32_t u) {
    return _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_set1_epi32(static_cast<int>(u))));
  }
  static bool any_abs_bits_at_least(V a, std::uint32_t u) {
    const __m128i abs = _mm_and_si128(_mm_castps_si128(a), _mm_set1_epi32(INT32_MAX));
    const __m128i below = _mm_cmplt_epi32(abs, _mm_set1_epi32(static_cast<int>(u)));
    return _mm_movemask_ps(_mm_castsi128_ps(below)) != 0xf;
  }
  static V load_even(const float* p) {
    return _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
  }
  static void deinterleave(const float* p, V& even, V& odd) {
    const V a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
  template <typename F>
  static V halves(V x, F f) {
    const __m128 lo = _mm_cvtpd_ps(f(_mm_cvtps_pd(x)));
    const __m128 hi = _mm_cvtpd_ps(f(_mm_cvtps_pd(_mm_movehl_ps(x, x))));
    return _mm_movelh_ps(lo, hi);
  }
  static D dset1(double x) { return _mm_set1_pd(x); }
  static D dadd(D a, D b) { return _mm_add_pd(a, b); }
  static D dsub(D a, D b) { return _mm_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm_mul_pd(a, b); }
  // The bits of the upper double.
  static std::uint64_t upper_bits(D a) {
    const __m128i i = _mm_castpd_si128(a);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(i, i)));
  }
};

#if defined(__SSE4_2__)
template <typename I>
struct Sse42 : Sse2<I> {
  using typename Sse2<I>::V;
  using typename Sse2<I>::M;
  using typename Sse2<I>::D;
  static V round_even(V a) { return _mm_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V select(M m, V a, V b) { return _mm_blendv_ps(b, a, m); }
  static std::uint64_t upper_bits(D a) {
    return static_cast<std::uint64_t>(_mm_extract_epi64(_mm_castpd_si128(a), 1));
  }
};
#endif

#if defined(__AVX2__) && defined(__FMA__)
template <typename I>
struct Avx2Quad : Sse42<I> {
  using typename Sse42<I>::V;
  static constexpr bool kFused = true;
  static V muladd(V a, V b, V c) { return _mm_fmadd_ps(a, b, c); }
};

template <typename I>
struct Avx2 {
  using V = __m256;
  using M = __m256;
  using D = __m256d;
  static constexpr I L = 8;
  static constexpr bool kFused = true;
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static __m256i first(I n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static V load_first(const float* p, I n) { return _mm256_maskload_ps(p, first(n)); }
  static void store_first(float* p, V v, I n) { _mm256_maskstore_ps(p, first(n), v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_ps(a); }
  static V muladd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V min(V a, V b) { return _mm256_min_ps(a, b); }
  static V round_even(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V pow2(V t) {
    return _mm256_castsi256_ps(
        _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(t), 23), _mm256_set1_epi32(0x3F800000)));
  }
  static V neg(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static V select(M m, V a, V b) { return _mm256_blendv_ps(b, a, m); }
  static M is_nan(V a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
  static M eq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
  static M gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static M lt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static M bits_eq(V a, std::uint32_t u) {
    return _mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_castps_si256(a), _mm256_set1_epi32(static_cast<int>(u))));
  }
  static bool any_abs_bits_at_least(V a, std::uint32_t u) {
    const __m256i abs = _mm256_and_si256(_mm256_castps_si256(a), _mm256_set1_epi32(INT32_MAX));
    const __m256i below = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(u)), abs);
    return _mm256_movemask_ps(_mm256_castsi256_ps(below)) != 0xff;
  }
  static V load_even(const float* p) {
    const V pairs = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), _MM_SHUFFLE(3, 1, 2, 0)));
  }
  static void deinterleave(const float* p, V& even, V& odd) {
    const V a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    // Within each 128-bit half: a0 a2 b0 b2 | a4 a6 b4 b6; then the 64-bit quarters reordered.
    even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
    odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
  }
  static D dset1(double x) { return _mm256_set1_pd(x); }
  static D dadd(D a, D b) { return _mm256_add_pd(a, b); }
  static D dsub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D dmuladd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  static D dmulsub(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
};
#endif

#if defined(__AVX512F__) && defined(__FMA__)
template <typename I>
struct Avx512 {
  using V = __m512;
  using M = __mmask16;
  using D = __m512d;
  static constexpr I L = 16;
  static constexpr bool kFused = true;
  static V zero() { return _mm512_setzero_ps(); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static __mmask16 first(I n) { return static_cast<__mmask16>((1u << n) - 1u); }
  static V load_first(const float* p, I n) { return _mm512_maskz_loadu_ps(first(n), p); }
  static void store_first(float* p, V v, I n) { _mm512_mask_storeu_ps(p, first(n), v); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V sqrt(V a) { return _mm512_sqrt_ps(a); }
  static V muladd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  static V min(V a, V b) { return _mm512_min_ps(a, b); }
  static V round_even(V a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V pow2(V t) {
    return _mm512_castsi512_ps(
        _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvtps_epi32(t), 23), _mm512_set1_epi32(0x3F800000)));
  }
  // AVX-512F has no f32 xor: the sign flipped in the integer domain.
  static V neg(V a) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
  }
  static V select(M m, V a, V b) { return _mm512_mask_blend_ps(m, b, a); }
  static M is_nan(V a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
  static M eq(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
  static M gt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M lt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M bits_eq(V a, std::uint32_t u) {
    return _mm512_cmpeq_epi32_mask(_mm512_castps_si512(a), _mm512_set1_epi32(static_cast<int>(u)));
  }
  static bool any_abs_bits_at_least(V a, std::uint32_t u) {
    const __m512i abs = _mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MAX));
    return _mm512_cmpge_epi32_mask(abs, _mm512_set1_epi32(static_cast<int>(u))) != 0;
  }
  static V load_even(const float* p) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    return _mm512_permutex2var_ps(_mm512_loadu_ps(p), even, _mm512_loadu_ps(p + 16));
  }
  static void deinterleave(const float* p, V& even, V& odd) {
    const V a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
    const __m512i even_idx = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd_idx = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    even = _mm512_permutex2var_ps(a, even_idx, b);
    odd = _mm512_permutex2var_ps(a, odd_idx, b);
  }
  template <typename F>
  static V halves(V x, F f) {
    const __m256 lo = _mm512_cvtpd_ps(f(_mm512_cvtps_pd(_mm512_castps512_ps256(x))));
    const __m256 hi =
        _mm512_cvtpd_ps(f(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)))));
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
  }
  static D dset1(double x) { return _mm512_set1_pd(x); }
  static D dadd(D a, D b) { return _mm512_add_pd(a, b); }
  static D dsub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D dmuladd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  static D dmulsub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
};
#endif

// The widest lanes of the translation unit's instruction set.
#if defined(__AVX512F__) && defined(__FMA__)
template <typename I>
using Widest = Avx512<I>;
#elif defined(__AVX2__) && defined(__FMA__)
template <typename I>
using Widest = Avx2<I>;
#elif defined(__SSE4_2__)
template <typename I>
using Widest = Sse42<I>;
#else
template <typename I>
using Widest = Sse2<I>;
#endif

static_assert(LaneOps<Scalar<std::ptrdiff_t>>);
static_assert(VectorLaneOps<Sse2<std::ptrdiff_t>>);
static_assert(VectorLaneOps<Widest<std::ptrdiff_t>>);
#if defined(__AVX2__) && defined(__FMA__)
static_assert(VectorLaneOps<Avx2Quad<std::ptrdiff_t>>);
#endif

}  // namespace
}  // namespace tarvo::simd_lanes
