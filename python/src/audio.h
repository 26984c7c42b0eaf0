#pragma once
// NumPy audio in and out. Input: a numpy.ndarray (or subclass) of native-order float32 with one
// dimension, any strides (negative and zero too), any length; it is only ever read. Output: a
// new array that owns a buffer the library filled, without a second copy.

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

namespace zel_sdk {

namespace py = pybind11;

// Where the samples of an input array lie. Plain pointers: usable without the GIL while the
// caller keeps the array alive.
struct AudioView {
  const char* data = nullptr;
  std::size_t length = 0;
  std::ptrdiff_t stride = 0;  // bytes

  // One block of aligned floats in order, usable as `const float*` where it lies.
  [[nodiscard]] bool contiguous() const noexcept;
  [[nodiscard]] const float* samples() const noexcept;  // only when contiguous()
  // Copies the samples in logical order to `out` (length floats): one block copy when they are
  // one block, else sample by sample.
  void gather(float* out) const noexcept;
};

// The array `value` as audio, else TypeError naming the argument. GIL held.
[[nodiscard]] AudioView audio_view(py::handle value, const char* name);

// A non-null pointer for calls with zero samples (the C functions refuse null audio).
[[nodiscard]] const float* empty_samples() noexcept;

// Samples of a call: the array's own memory when it is contiguous, else a gathered copy.
class AudioSamples {
 public:
  explicit AudioSamples(const AudioView& view);
  [[nodiscard]] const float* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  std::unique_ptr<float[]> copy_;
  const float* data_ = nullptr;
  std::size_t size_ = 0;
};

// A new buffer of `length` floats (at least one, so its pointer is never null).
[[nodiscard]] std::unique_ptr<float[]> new_buffer(std::size_t length);

// A new one-dimensional float32 array over `buffer`, which it takes over (a capsule base frees
// it with the array). GIL held.
[[nodiscard]] py::array array_owning(std::unique_ptr<float[]> buffer, std::size_t length);

}  // namespace zel_sdk
