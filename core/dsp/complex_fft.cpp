#include "dsp/complex_fft.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace dsp {
namespace {

// exp(-2 pi i num / den) from an exactly reduced angle, evaluated in double.
Cpx root(std::size_t num, std::size_t den) {
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(num % den) / static_cast<double>(den);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

inline Cpx add(Cpx a, Cpx b) { return {a.re + b.re, a.im + b.im}; }
inline Cpx sub(Cpx a, Cpx b) { return {a.re - b.re, a.im - b.im}; }
inline Cpx conj(Cpx a) { return {a.re, -a.im}; }
inline Cpx mul(Cpx a, Cpx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
// a times w (forward) or times conj(w) (backward).
template <bool Fwd>
inline Cpx twiddle(Cpx a, Cpx w) {
  if constexpr (Fwd) {
    return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re};
  } else {
    return {a.re * w.re + a.im * w.im, a.im * w.re - a.re * w.im};
  }
}
// a times -i (forward) or +i (backward).
template <bool Fwd>
inline Cpx rot90(Cpx a) {
  if constexpr (Fwd) {
    return {a.im, -a.re};
  } else {
    return {-a.im, a.re};
  }
}

// One pass of a self-sorting (Stockham) decimation-in-frequency FFT. The input is
// viewed as cc[i + ido * (m + radix * k)], the output as ch[i + ido * (k + l1 * m)];
// output m is twiddled by w[(m - 1) * ido + i] = exp(-2 pi i m i l1 / n).
struct PassArgs {
  std::size_t ido;
  std::size_t l1;
  const Cpx* cc;
  Cpx* ch;
  const Cpx* tw;
};

template <bool Fwd>
void pass2(const PassArgs& p) {
  const std::size_t ido = p.ido;
  for (std::size_t k = 0; k < p.l1; ++k) {
    const Cpx* c0 = p.cc + ido * (2 * k);
    const Cpx* c1 = c0 + ido;
    Cpx* h0 = p.ch + ido * k;
    Cpx* h1 = h0 + ido * p.l1;
    if (ido == 1) {
      h0[0] = add(c0[0], c1[0]);
      h1[0] = sub(c0[0], c1[0]);
      continue;
    }
    for (std::size_t i = 0; i < ido; ++i) {
      h0[i] = add(c0[i], c1[i]);
      h1[i] = twiddle<Fwd>(sub(c0[i], c1[i]), p.tw[i]);
    }
  }
}

template <bool Fwd>
void pass3(const PassArgs& p) {
  constexpr float kHalf = 0.5f;
  const float s3 = Fwd ? -0.8660254037844386f : 0.8660254037844386f;
  const std::size_t ido = p.ido;
  const std::size_t hs = ido * p.l1;
  for (std::size_t k = 0; k < p.l1; ++k) {
    const Cpx* c0 = p.cc + ido * (3 * k);
    const Cpx* c1 = c0 + ido;
    const Cpx* c2 = c1 + ido;
    Cpx* h0 = p.ch + ido * k;
    for (std::size_t i = 0; i < ido; ++i) {
      const Cpx a0 = c0[i], a1 = c1[i], a2 = c2[i];
      const Cpx t = add(a1, a2);
      const Cpx d = sub(a1, a2);
      const Cpx c = {a0.re - kHalf * t.re, a0.im - kHalf * t.im};
      // i * s3 * d
      const Cpx s = {-s3 * d.im, s3 * d.re};
      h0[i] = add(a0, t);
      if (ido == 1) {
        h0[hs] = add(c, s);
        h0[2 * hs] = sub(c, s);
      } else {
        h0[hs + i] = twiddle<Fwd>(add(c, s), p.tw[i]);
        h0[2 * hs + i] = twiddle<Fwd>(sub(c, s), p.tw[ido + i]);
      }
    }
  }
}

template <bool Fwd>
void pass4(const PassArgs& p) {
  const std::size_t ido = p.ido;
  const std::size_t hs = ido * p.l1;
  for (std::size_t k = 0; k < p.l1; ++k) {
    const Cpx* c0 = p.cc + ido * (4 * k);
    const Cpx* c1 = c0 + ido;
    const Cpx* c2 = c1 + ido;
    const Cpx* c3 = c2 + ido;
    Cpx* h0 = p.ch + ido * k;
    if (ido == 1) {
      const Cpx t0 = add(c0[0], c2[0]), t1 = sub(c0[0], c2[0]);
      const Cpx t2 = add(c1[0], c3[0]), t3 = rot90<Fwd>(sub(c1[0], c3[0]));
      h0[0] = add(t0, t2);
      h0[hs] = add(t1, t3);
      h0[2 * hs] = sub(t0, t2);
      h0[3 * hs] = sub(t1, t3);
      continue;
    }
    for (std::size_t i = 0; i < ido; ++i) {
      const Cpx t0 = add(c0[i], c2[i]), t1 = sub(c0[i], c2[i]);
      const Cpx t2 = add(c1[i], c3[i]), t3 = rot90<Fwd>(sub(c1[i], c3[i]));
      h0[i] = add(t0, t2);
      h0[hs + i] = twiddle<Fwd>(add(t1, t3), p.tw[i]);
      h0[2 * hs + i] = twiddle<Fwd>(sub(t0, t2), p.tw[ido + i]);
      h0[3 * hs + i] = twiddle<Fwd>(sub(t1, t3), p.tw[2 * ido + i]);
    }
  }
}

template <bool Fwd>
void pass5(const PassArgs& p) {
  // cos and -sin of 2 pi / 5 and 4 pi / 5; the sines flip sign backward.
  constexpr float c1 = 0.30901699437494745f, c2 = -0.8090169943749473f;
  const float s1 = Fwd ? -0.9510565162951535f : 0.9510565162951535f;
  const float s2 = Fwd ? -0.5877852522924732f : 0.5877852522924732f;
  const std::size_t ido = p.ido;
  const std::size_t hs = ido * p.l1;
  for (std::size_t k = 0; k < p.l1; ++k) {
    const Cpx* cb = p.cc + ido * (5 * k);
    Cpx* h0 = p.ch + ido * k;
    for (std::size_t i = 0; i < ido; ++i) {
      const Cpx a0 = cb[i], a1 = cb[ido + i], a2 = cb[2 * ido + i], a3 = cb[3 * ido + i], a4 = cb[4 * ido + i];
      const Cpx t1 = add(a1, a4), t4 = sub(a1, a4), t2 = add(a2, a3), t3 = sub(a2, a3);
      const Cpx ca = {a0.re + c1 * t1.re + c2 * t2.re, a0.im + c1 * t1.im + c2 * t2.im};
      const Cpx cb2 = {a0.re + c2 * t1.re + c1 * t2.re, a0.im + c2 * t1.im + c1 * t2.im};
      // i * (s1 t4 + s2 t3) and i * (s2 t4 - s1 t3)
      const Cpx sa = {-(s1 * t4.im + s2 * t3.im), s1 * t4.re + s2 * t3.re};
      const Cpx sb = {-(s2 * t4.im - s1 * t3.im), s2 * t4.re - s1 * t3.re};
      h0[i] = {a0.re + t1.re + t2.re, a0.im + t1.im + t2.im};
      if (ido == 1) {
        h0[hs] = add(ca, sa);
        h0[2 * hs] = add(cb2, sb);
        h0[3 * hs] = sub(cb2, sb);
        h0[4 * hs] = sub(ca, sa);
      } else {
        h0[hs + i] = twiddle<Fwd>(add(ca, sa), p.tw[i]);
        h0[2 * hs + i] = twiddle<Fwd>(add(cb2, sb), p.tw[ido + i]);
        h0[3 * hs + i] = twiddle<Fwd>(sub(cb2, sb), p.tw[2 * ido + i]);
        h0[4 * hs + i] = twiddle<Fwd>(sub(ca, sa), p.tw[3 * ido + i]);
      }
    }
  }
}

// Any odd radix up to kMaxGenericRadix: outputs j and radix - j share the sums and
// differences of inputs m and radix - m, which halves the multiplications.
template <bool Fwd>
void pass_generic(const PassArgs& p, std::size_t radix, const Cpx* roots) {
  const std::size_t ido = p.ido;
  const std::size_t hs = ido * p.l1;
  const std::size_t half = (radix - 1) / 2;
  Cpx sums[ComplexFft::kMaxGenericRadix / 2];
  Cpx difs[ComplexFft::kMaxGenericRadix / 2];
  for (std::size_t k = 0; k < p.l1; ++k) {
    const Cpx* cb = p.cc + ido * (radix * k);
    Cpx* h0 = p.ch + ido * k;
    for (std::size_t i = 0; i < ido; ++i) {
      const Cpx a0 = cb[i];
      Cpx y0 = a0;
      for (std::size_t m = 1; m <= half; ++m) {
        const Cpx am = cb[m * ido + i], an = cb[(radix - m) * ido + i];
        sums[m - 1] = add(am, an);
        difs[m - 1] = sub(am, an);
        y0 = add(y0, sums[m - 1]);
      }
      h0[i] = y0;
      for (std::size_t j = 1; j <= half; ++j) {
        Cpx c = a0;
        Cpx s = {0.0f, 0.0f};
        std::size_t jm = 0;
        for (std::size_t m = 1; m <= half; ++m) {
          jm += j;
          if (jm >= radix) jm -= radix;
          const Cpx r = roots[jm];
          c.re += sums[m - 1].re * r.re;
          c.im += sums[m - 1].im * r.re;
          s.re += difs[m - 1].re * r.im;
          s.im += difs[m - 1].im * r.im;
        }
        // roots hold forward angles; backward conjugates them, flipping i * s.
        const Cpx is = Fwd ? Cpx{-s.im, s.re} : Cpx{s.im, -s.re};
        const Cpx yj = add(c, is), yn = sub(c, is);
        if (ido == 1) {
          h0[j * hs] = yj;
          h0[(radix - j) * hs] = yn;
        } else {
          h0[j * hs + i] = twiddle<Fwd>(yj, p.tw[(j - 1) * ido + i]);
          h0[(radix - j) * hs + i] = twiddle<Fwd>(yn, p.tw[(radix - j - 1) * ido + i]);
        }
      }
    }
  }
}

std::vector<std::size_t> factorize(std::size_t n) {
  std::vector<std::size_t> f;
  while (n % 4 == 0) {
    f.push_back(4);
    n /= 4;
  }
  if (n % 2 == 0) {
    f.push_back(2);
    n /= 2;
  }
  for (std::size_t p = 3; p * p <= n; p += 2) {
    while (n % p == 0) {
      f.push_back(p);
      n /= p;
    }
  }
  if (n > 1) f.push_back(n);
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

  explicit Bluestein(std::size_t n) : m(smooth_length(2 * n - 1)), inner(m), chirp(n), kernel(m, Cpx{0.0f, 0.0f}) {
    for (std::size_t k = 0; k < n; ++k) chirp[k] = root((k * k) % (2 * n), 2 * n);
    kernel[0] = conj(chirp[0]);
    for (std::size_t k = 1; k < n; ++k) kernel[k] = kernel[m - k] = conj(chirp[k]);
    std::vector<Cpx> scratch(inner.scratch_len());
    inner.forward(kernel.data(), scratch.data());
    const float scale = static_cast<float>(1.0 / static_cast<double>(m));
    for (Cpx& v : kernel) v = {v.re * scale, v.im * scale};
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
    Pass pass{radix, l1, ido, twiddles_.size(), roots_.size()};
    for (std::size_t m = 1; m < radix; ++m) {
      for (std::size_t i = 0; i < ido; ++i) twiddles_.push_back(root(m * i * l1, n));
    }
    if (radix > 5) {
      for (std::size_t j = 0; j < radix; ++j) roots_.push_back(root(j, radix));
    }
    passes_.push_back(pass);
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
    const PassArgs args{pass.ido, pass.l1, src, dst, twiddles_.data() + pass.twiddle_offset};
    switch (pass.radix) {
      case 2:
        fwd ? pass2<true>(args) : pass2<false>(args);
        break;
      case 3:
        fwd ? pass3<true>(args) : pass3<false>(args);
        break;
      case 4:
        fwd ? pass4<true>(args) : pass4<false>(args);
        break;
      case 5:
        fwd ? pass5<true>(args) : pass5<false>(args);
        break;
      default:
        fwd ? pass_generic<true>(args, pass.radix, roots_.data() + pass.root_offset)
            : pass_generic<false>(args, pass.radix, roots_.data() + pass.root_offset);
        break;
    }
    std::swap(src, dst);
  }
  if (src != data) std::memcpy(data, src, n_ * sizeof(Cpx));
}

}  // namespace dsp
