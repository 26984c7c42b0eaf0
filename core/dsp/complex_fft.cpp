#include "dsp/complex_fft.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "dsp/fft_lanes.h"

namespace dsp {
namespace {

using namespace fft_lanes;

// exp(-2 pi i num / den) from an exactly reduced angle, evaluated in double.
Cpx root(std::size_t num, std::size_t den) {
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(num % den) / static_cast<double>(den);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// Multiplies by -i (forward) or +i (backward): the radix-4 rotation.
template <bool Fwd, typename T>
inline T rot90(T a) {
  const T r = mul_i(a);
  if constexpr (Fwd) {
    return scale(r, -1.0f);
  } else {
    return r;
  }
}

// ---- Butterflies: in[m] -> out[j] = sum_m in[m] exp(-+2 pi i j m / radix) ----

template <bool Fwd, typename T>
inline void bfly2(const T* in, T* out) {
  out[0] = add(in[0], in[1]);
  out[1] = sub(in[0], in[1]);
}

template <bool Fwd, typename T>
inline void bfly3(const T* in, T* out) {
  const float s3 = Fwd ? -0.8660254037844386f : 0.8660254037844386f;
  const T t = add(in[1], in[2]);
  const T c = sub(in[0], scale(t, 0.5f));
  const T s = scale(mul_i(sub(in[1], in[2])), s3);
  out[0] = add(in[0], t);
  out[1] = add(c, s);
  out[2] = sub(c, s);
}

template <bool Fwd, typename T>
inline void bfly4(const T* in, T* out) {
  const T t0 = add(in[0], in[2]), t1 = sub(in[0], in[2]);
  const T t2 = add(in[1], in[3]), t3 = rot90<Fwd>(sub(in[1], in[3]));
  out[0] = add(t0, t2);
  out[1] = add(t1, t3);
  out[2] = sub(t0, t2);
  out[3] = sub(t1, t3);
}

// Two radix-4 butterflies (even and odd inputs) joined by the eighth roots of unity.
template <bool Fwd, typename T>
inline void bfly8(const T* in, T* out) {
  constexpr float r2 = 0.70710678118654752f;
  const T ev[4] = {in[0], in[2], in[4], in[6]};
  const T od[4] = {in[1], in[3], in[5], in[7]};
  T e[4], o[4];
  bfly4<Fwd>(ev, e);
  bfly4<Fwd>(od, o);
  // o[j] * exp(-+2 pi i j / 8): (1 -+ i) / sqrt 2, -+i, (-1 -+ i) / sqrt 2.
  const T o1 = scale(add(o[1], rot90<Fwd>(o[1])), r2);
  const T o2 = rot90<Fwd>(o[2]);
  const T o3 = scale(sub(rot90<Fwd>(o[3]), o[3]), r2);
  out[0] = add(e[0], o[0]);
  out[4] = sub(e[0], o[0]);
  out[1] = add(e[1], o1);
  out[5] = sub(e[1], o1);
  out[2] = add(e[2], o2);
  out[6] = sub(e[2], o2);
  out[3] = add(e[3], o3);
  out[7] = sub(e[3], o3);
}

template <bool Fwd, typename T>
inline void bfly5(const T* in, T* out) {
  // cos and -sin of 2 pi / 5 and 4 pi / 5; the sines flip sign backward.
  constexpr float c1 = 0.30901699437494745f, c2 = -0.8090169943749473f;
  const float s1 = Fwd ? -0.9510565162951535f : 0.9510565162951535f;
  const float s2 = Fwd ? -0.5877852522924732f : 0.5877852522924732f;
  const T t1 = add(in[1], in[4]), t4 = sub(in[1], in[4]), t2 = add(in[2], in[3]), t3 = sub(in[2], in[3]);
  const T ca = add(in[0], add(scale(t1, c1), scale(t2, c2)));
  const T cb = add(in[0], add(scale(t1, c2), scale(t2, c1)));
  const T sa = mul_i(add(scale(t4, s1), scale(t3, s2)));
  const T sb = mul_i(sub(scale(t4, s2), scale(t3, s1)));
  out[0] = add(in[0], add(t1, t2));
  out[1] = add(ca, sa);
  out[2] = add(cb, sb);
  out[3] = sub(cb, sb);
  out[4] = sub(ca, sa);
}

// Any odd radix up to kMaxGenericRadix: outputs j and radix - j share the sums and
// differences of inputs m and radix - m, which halves the multiplications.
// roots[k] = exp(-2 pi i k / radix).
template <bool Fwd, typename T>
inline void bfly_generic(const T* in, T* out, std::size_t radix, const Cpx* roots) {
  const std::size_t half = (radix - 1) / 2;
  T sums[ComplexFft::kMaxGenericRadix / 2];
  T difs[ComplexFft::kMaxGenericRadix / 2];
  T y0 = in[0];
  for (std::size_t m = 1; m <= half; ++m) {
    sums[m - 1] = add(in[m], in[radix - m]);
    difs[m - 1] = sub(in[m], in[radix - m]);
    y0 = add(y0, sums[m - 1]);
  }
  out[0] = y0;
  for (std::size_t j = 1; j <= half; ++j) {
    T c = in[0];
    T s = scale(difs[0], roots[j].im);
    c = add(c, scale(sums[0], roots[j].re));
    std::size_t jm = j;
    for (std::size_t m = 2; m <= half; ++m) {
      jm += j;
      if (jm >= radix) jm -= radix;
      c = add(c, scale(sums[m - 1], roots[jm].re));
      s = add(s, scale(difs[m - 1], roots[jm].im));
    }
    // roots hold forward angles; backward conjugates them, which flips i * s.
    const T is = Fwd ? mul_i(s) : scale(mul_i(s), -1.0f);
    out[j] = add(c, is);
    out[radix - j] = sub(c, is);
  }
}

// ---- Passes of a self-sorting (Stockham) decimation-in-frequency FFT ----
//
// The input is viewed as cc[i + ido * (m + radix * k)], the output as
// ch[i + ido * (k + l1 * j)]; output j is twiddled by exp(-2 pi i j i l1 / n).
// Lanes pair neighbouring i when ido >= 2, and neighbouring k in the last pass
// (ido = 1, no twiddles).

struct PassArgs {
  std::size_t radix;
  std::size_t ido;
  std::size_t l1;
  const Cpx* cc;
  Cpx* ch;
  const Cpx* wr;
  const Cpx* wi;
  const Cpx* roots;
};

template <std::size_t R, bool Fwd, typename T>
inline void butterfly(const T* in, T* out, const PassArgs& p) {
  if constexpr (R == 2) {
    bfly2<Fwd>(in, out);
  } else if constexpr (R == 3) {
    bfly3<Fwd>(in, out);
  } else if constexpr (R == 4) {
    bfly4<Fwd>(in, out);
  } else if constexpr (R == 5) {
    bfly5<Fwd>(in, out);
  } else if constexpr (R == 8) {
    bfly8<Fwd>(in, out);
  } else {
    // A known radix lets the compiler unroll the generic butterfly.
    bfly_generic<Fwd>(in, out, R == 0 ? p.radix : R, p.roots);
  }
}

// R = 0 means the generic odd radix p.radix.
template <std::size_t R, bool Fwd>
void run_pass(const PassArgs& p) {
  constexpr std::size_t kMax = R == 0 ? ComplexFft::kMaxGenericRadix : R;
  const std::size_t radix = R == 0 ? p.radix : R;
  const std::size_t ido = p.ido, l1 = p.l1;
  if (ido == 1) {
    std::size_t k = 0;
#ifdef DSP_FFT_SSE2
    for (; k + 2 <= l1; k += 2) {
      V2 in[kMax] = {}, out[kMax] = {};
      for (std::size_t m = 0; m < radix; ++m) in[m] = load2_strided(p.cc + m + radix * k, radix);
      butterfly<R, Fwd>(in, out, p);
      for (std::size_t j = 0; j < radix; ++j) store2(p.ch + k + l1 * j, out[j]);
    }
#endif
    for (; k < l1; ++k) {
      Cpx in[kMax] = {}, out[kMax] = {};
      for (std::size_t m = 0; m < radix; ++m) in[m] = load1(p.cc + m + radix * k);
      butterfly<R, Fwd>(in, out, p);
      for (std::size_t j = 0; j < radix; ++j) store1(p.ch + k + l1 * j, out[j]);
    }
    return;
  }
  for (std::size_t k = 0; k < l1; ++k) {
    const Cpx* cc = p.cc + ido * radix * k;
    Cpx* ch = p.ch + ido * k;
    const std::size_t hs = ido * l1;
    std::size_t i = 0;
#ifdef DSP_FFT_SSE2
    for (; i + 2 <= ido; i += 2) {
      V2 in[kMax] = {}, out[kMax] = {};
      for (std::size_t m = 0; m < radix; ++m) in[m] = load2(cc + m * ido + i);
      butterfly<R, Fwd>(in, out, p);
      store2(ch + i, out[0]);
      for (std::size_t j = 1; j < radix; ++j) {
        const std::size_t w = (j - 1) * ido + i;
        store2(ch + j * hs + i, twiddle<Fwd>(out[j], p.wr + w, p.wi + w));
      }
    }
#endif
    for (; i < ido; ++i) {
      Cpx in[kMax] = {}, out[kMax] = {};
      for (std::size_t m = 0; m < radix; ++m) in[m] = load1(cc + m * ido + i);
      butterfly<R, Fwd>(in, out, p);
      store1(ch + i, out[0]);
      for (std::size_t j = 1; j < radix; ++j) {
        const std::size_t w = (j - 1) * ido + i;
        store1(ch + j * hs + i, twiddle<Fwd>(out[j], p.wr + w, p.wi + w));
      }
    }
  }
}

template <bool Fwd>
void dispatch_pass(const PassArgs& p) {
  switch (p.radix) {
    case 2:
      return run_pass<2, Fwd>(p);
    case 3:
      return run_pass<3, Fwd>(p);
    case 4:
      return run_pass<4, Fwd>(p);
    case 5:
      return run_pass<5, Fwd>(p);
    case 7:
      return run_pass<7, Fwd>(p);
    case 8:
      return run_pass<8, Fwd>(p);
    case 11:
      return run_pass<11, Fwd>(p);
    case 13:
      return run_pass<13, Fwd>(p);
    default:
      return run_pass<0, Fwd>(p);
  }
}

// Odd radices first, then radix 4 (an odd power of two starts with an 8 instead of
// ending with a 2): the early passes then have even ido and pair their lanes without
// a leftover. Radix 8 beyond that spills registers and measures slower.
std::vector<std::size_t> factorize(std::size_t n) {
  std::vector<std::size_t> twos;
  std::size_t log2 = 0;
  while (n % 2 == 0) {
    n /= 2;
    ++log2;
  }
  if (log2 % 2 == 1 && log2 >= 3) {
    twos.push_back(8);
    log2 -= 3;
  }
  for (; log2 >= 2; log2 -= 2) twos.push_back(4);
  if (log2 == 1) twos.push_back(2);
  std::vector<std::size_t> f;
  for (std::size_t p = 3; p * p <= n; p += 2) {
    while (n % p == 0) {
      f.push_back(p);
      n /= p;
    }
  }
  if (n > 1) f.push_back(n);
  f.insert(f.end(), twos.begin(), twos.end());
  return f;
}

// Smallest length >= n whose only prime factors are 2, 3 and 5.
std::size_t smooth_length(std::size_t n) {
  for (std::size_t m = n;; ++m) {
    std::size_t r = m;
    for (std::size_t p : {2u, 3u, 5u}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return m;
  }
}

}  // namespace

struct ComplexFft::Bluestein {
  std::size_t m;
  ComplexFft inner;
  std::vector<Cpx> chirp;   // exp(-i pi k^2 / n), k < n
  std::vector<Cpx> kernel;  // FFT of the conjugate chirp, wrapped to m, scaled by 1/m

  explicit Bluestein(std::size_t n)
      : m(smooth_length(2 * n - 1)), inner(m), chirp(n), kernel(m, Cpx{0.0f, 0.0f}) {
    for (std::size_t k = 0; k < n; ++k) chirp[k] = root((k * k) % (2 * n), 2 * n);
    kernel[0] = conj(chirp[0]);
    for (std::size_t k = 1; k < n; ++k) kernel[k] = kernel[m - k] = conj(chirp[k]);
    std::vector<Cpx> scratch(inner.scratch_len());
    inner.forward(kernel.data(), scratch.data());
    const float s = static_cast<float>(1.0 / static_cast<double>(m));
    for (Cpx& v : kernel) v = scale(v, s);
  }
};

ComplexFft::ComplexFft(std::size_t n) : n_(n) {
  if (n <= 1) return;
  const std::vector<std::size_t> factors = factorize(n);
  for (std::size_t f : factors) {
    if (f > kMaxGenericRadix) {
      bluestein_ = std::make_unique<Bluestein>(n);
      return;
    }
  }
  std::size_t l1 = 1;
  for (std::size_t radix : factors) {
    const std::size_t ido = n / (l1 * radix);
    passes_.push_back(Pass{radix, l1, ido, twiddle_re_.size(), roots_.size()});
    for (std::size_t m = 1; m < radix; ++m) {
      for (std::size_t i = 0; i < ido; ++i) {
        const Cpx w = root(m * i * l1, n);
        twiddle_re_.push_back({w.re, w.re});
        twiddle_im_.push_back({-w.im, w.im});
      }
    }
    if (radix > 5 && radix % 2 == 1) {
      for (std::size_t j = 0; j < radix; ++j) roots_.push_back(root(j, radix));
    }
    l1 *= radix;
  }
}

ComplexFft::~ComplexFft() = default;
ComplexFft::ComplexFft(ComplexFft&&) noexcept = default;
ComplexFft& ComplexFft::operator=(ComplexFft&&) noexcept = default;

std::size_t ComplexFft::scratch_len() const noexcept {
  if (bluestein_) return 2 * bluestein_->m;
  return n_;
}

void ComplexFft::run(Cpx* data, Cpx* scratch, bool fwd) const noexcept {
  if (!bluestein_) {
    run_passes(data, scratch, fwd);
    return;
  }
  const Bluestein& b = *bluestein_;
  Cpx* a = scratch;
  Cpx* inner_scratch = scratch + b.m;
  // Backward is the conjugate of forward on conjugated input.
  for (std::size_t k = 0; k < n_; ++k) a[k] = mul(fwd ? data[k] : conj(data[k]), b.chirp[k]);
  for (std::size_t k = n_; k < b.m; ++k) a[k] = {0.0f, 0.0f};
  b.inner.forward(a, inner_scratch);
  for (std::size_t k = 0; k < b.m; ++k) a[k] = mul(a[k], b.kernel[k]);
  b.inner.backward(a, inner_scratch);
  for (std::size_t k = 0; k < n_; ++k) {
    const Cpx y = mul(a[k], b.chirp[k]);
    data[k] = fwd ? y : conj(y);
  }
}

void ComplexFft::run_passes(Cpx* data, Cpx* scratch, bool fwd) const noexcept {
  if (passes_.empty()) return;
  Cpx* src = data;
  Cpx* dst = scratch;
  for (const Pass& pass : passes_) {
    const PassArgs args{pass.radix,
                        pass.ido,
                        pass.l1,
                        src,
                        dst,
                        twiddle_re_.data() + pass.twiddle_offset,
                        twiddle_im_.data() + pass.twiddle_offset,
                        roots_.data() + pass.root_offset};
    fwd ? dispatch_pass<true>(args) : dispatch_pass<false>(args);
    std::swap(src, dst);
  }
  if (src != data) std::memcpy(data, src, n_ * sizeof(Cpx));
}

}  // namespace dsp
