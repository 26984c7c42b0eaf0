#pragma once
// Lane arithmetic shared by the FFT passes: one complex value (Cpx), or two in one
// SSE2 register (V2, {re0, im0, re1, im1}). Internal to the FFT.

#include <cstddef>

#include "dsp/complex_fft.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define DSP_FFT_SSE2 1
#endif

namespace dsp::fft_lanes {

// ---- One complex value (scalar lanes) ----

inline Cpx add(Cpx a, Cpx b) { return {a.re + b.re, a.im + b.im}; }
inline Cpx sub(Cpx a, Cpx b) { return {a.re - b.re, a.im - b.im}; }
inline Cpx conj(Cpx a) { return {a.re, -a.im}; }
inline Cpx mul(Cpx a, Cpx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cpx scale(Cpx a, float s) { return {a.re * s, a.im * s}; }
// i * a
inline Cpx mul_i(Cpx a) { return {-a.im, a.re}; }
inline Cpx load1(const Cpx* p) { return *p; }
inline void store1(Cpx* p, Cpx v) { *p = v; }
// a * w (forward) or a * conj(w) (backward), w given as {re, re} and {-im, im}.
template <bool Fwd>
inline Cpx twiddle(Cpx a, const Cpx* wr, const Cpx* wi) {
  const float re = wr->re, im = wi->im;
  if constexpr (Fwd) {
    return {a.re * re - a.im * im, a.re * im + a.im * re};
  } else {
    return {a.re * re + a.im * im, a.im * re - a.re * im};
  }
}

#ifdef DSP_FFT_SSE2
// ---- Two complex values in one SSE2 register: {re0, im0, re1, im1} ----

struct V2 {
  __m128 v;
};
inline V2 add(V2 a, V2 b) { return {_mm_add_ps(a.v, b.v)}; }
inline V2 sub(V2 a, V2 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline V2 scale(V2 a, float s) { return {_mm_mul_ps(a.v, _mm_set1_ps(s))}; }
inline __m128 swap_re_im(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
inline V2 mul_i(V2 a) { return {_mm_xor_ps(swap_re_im(a.v), _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f))}; }
inline V2 load2(const Cpx* p) { return {_mm_loadu_ps(&p->re)}; }
inline void store2(Cpx* p, V2 a) { _mm_storeu_ps(&p->re, a.v); }
inline V2 conj(V2 a) { return {_mm_xor_ps(a.v, _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f))}; }
// {x0, x1} -> {x1, x0}
inline V2 reverse(V2 a) { return {_mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(1, 0, 3, 2))}; }
// Two values that lie `stride` values apart.
inline V2 load2_strided(const Cpx* p, std::size_t stride) {
  const __m128d lo = _mm_load_sd(reinterpret_cast<const double*>(p));
  return {_mm_castpd_ps(_mm_loadh_pd(lo, reinterpret_cast<const double*>(p + stride)))};
}
template <bool Fwd>
inline V2 twiddle(V2 a, const Cpx* wr, const Cpx* wi) {
  const __m128 r = _mm_mul_ps(a.v, _mm_loadu_ps(&wr->re));
  const __m128 i = _mm_mul_ps(swap_re_im(a.v), _mm_loadu_ps(&wi->re));
  if constexpr (Fwd) {
    return {_mm_add_ps(r, i)};
  } else {
    return {_mm_sub_ps(r, i)};
  }
}
#endif

}  // namespace dsp::fft_lanes
