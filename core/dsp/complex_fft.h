#pragma once
// Complex FFT of any length: the engine under the real FFT.
//
// A plan is made once (factors, per-pass twiddles, Bluestein chirp) and then run
// any number of times through a const execute on caller buffers, so one plan can
// serve several threads and a run never allocates. Twiddles are computed in double
// precision from exactly reduced angles; passes run in f32.
//
// Lengths factor into self-sorting passes of radix 2, 3, 4, 5, 8 and a generic
// odd-prime pass (unrolled for 7, 11 and 13), two complex values per SSE2 lane; a
// length with a prime factor above kMaxGenericRadix is computed by Bluestein's
// chirp-z algorithm over a 2/3/5-smooth inner length of at least 2n - 1.

#include <cstddef>
#include <memory>
#include <vector>

namespace dsp {

// One complex f32 value, laid out like std::complex<float> (real, imaginary).
struct Cpx {
  float re;
  float im;
};

class ComplexFft {
 public:
  static constexpr std::size_t kMaxGenericRadix = 31;

  // n = 0 gives a plan that does nothing.
  explicit ComplexFft(std::size_t n);
  ~ComplexFft();
  ComplexFft(ComplexFft&&) noexcept;
  ComplexFft& operator=(ComplexFft&&) noexcept;
  ComplexFft(const ComplexFft&) = delete;
  ComplexFft& operator=(const ComplexFft&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return n_; }
  // Complex values of scratch that forward and backward need.
  [[nodiscard]] std::size_t scratch_len() const noexcept;
  [[nodiscard]] bool uses_bluestein() const noexcept { return bluestein_ != nullptr; }

  // In place on n values: forward uses exp(-2 pi i jk / n), backward exp(+2 pi i jk / n);
  // neither normalises. scratch holds scratch_len() values and must not overlap data.
  void forward(Cpx* data, Cpx* scratch) const noexcept { run(data, scratch, true); }
  void backward(Cpx* data, Cpx* scratch) const noexcept { run(data, scratch, false); }

 private:
  struct Pass {
    std::size_t radix;
    std::size_t l1;   // product of the radices of earlier passes
    std::size_t ido;  // n / (l1 * radix)
    std::size_t twiddle_offset;
    std::size_t root_offset;  // generic passes: radix roots of unity
  };
  struct Bluestein;

  void run(Cpx* data, Cpx* scratch, bool forward) const noexcept;
  void run_passes(Cpx* data, Cpx* scratch, bool forward) const noexcept;

  std::size_t n_ = 0;
  std::vector<Pass> passes_;
  // Twiddles w = exp(-2 pi i m i l1 / n) of every pass, stored as {w.re, w.re} and
  // {-w.im, w.im} so that a two-lane complex product is two multiplies and an add.
  std::vector<Cpx> twiddle_re_;
  std::vector<Cpx> twiddle_im_;
  std::vector<Cpx> roots_;
  std::unique_ptr<Bluestein> bluestein_;
};

}  // namespace dsp
