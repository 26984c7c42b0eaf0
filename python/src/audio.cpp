/*
 * Turns a NumPy array into a checked view of its float32 samples, and a filled float buffer back
 * into an array. On the way in, audio_view validates and records pointer, length and byte stride,
 * then AudioSamples either borrows that memory or gathers it into its own buffer. On the way out,
 * array_owning ties the buffer's lifetime to a capsule. A view or borrowed pointer holds no
 * reference, so the caller must keep the array alive.
 */
#include "audio.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace zel_sdk {

namespace {

constexpr int kNpyFloat = 11;  // NPY_FLOAT
constexpr const char* kCapsuleName = "zel_sdk.audio";

// On a little-endian host '=', '|' and '<' pass and '>' is refused, since samples are read without
// byte swapping.
bool native_order(char byteorder) {
  constexpr char kNative = std::endian::native == std::endian::little ? '<' : '>';
  return byteorder == '=' || byteorder == '|' || byteorder == kNative;
}

[[noreturn]] void refuse(const char* name, const std::string& got) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected a one-dimensional float32 numpy.ndarray, got %s",
               name, got.c_str());
  throw py::error_already_set();
}

// Uses delete[] to match the new[] in new_buffer.
void free_buffer(PyObject* capsule) {
  delete[] static_cast<float*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace

// With fewer than two samples the stride is never used, so its value is ignored; alignment still
// matters because samples() casts to float*.
bool AudioView::contiguous() const noexcept {
  return (length < 2 || stride == static_cast<std::ptrdiff_t>(sizeof(float))) &&
         reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0;
}

const float* AudioView::samples() const noexcept {
  return length == 0 ? empty_samples() : reinterpret_cast<const float*>(data);
}

void AudioView::gather(float* out) const noexcept {
  if (length < 2 || stride == static_cast<std::ptrdiff_t>(sizeof(float))) {
    if (length > 0) std::memcpy(out, data, length * sizeof(float));
    return;
  }
  const char* p = data;
  // memcpy tolerates unaligned samples. With stride -4 and length 3, the reads are at data, data -
  // 4 and data - 8.
  for (std::size_t i = 0; i < length; ++i, p += stride) std::memcpy(out + i, p, sizeof(float));
}

AudioView audio_view(py::handle value, const char* name) {
  if (!py::isinstance<py::array>(value)) refuse(name, Py_TYPE(value.ptr())->tp_name);
  auto array = py::reinterpret_borrow<py::array>(value);
  const py::dtype dtype = array.dtype();
  if (dtype.num() != kNpyFloat || !native_order(dtype.byteorder()))
    refuse(name, "an array of dtype " + py::str(static_cast<py::handle>(dtype)).cast<std::string>());
  if (array.ndim() != 1) refuse(name, "an array of " + std::to_string(array.ndim()) + " dimensions");
  return AudioView{static_cast<const char*>(array.data()), static_cast<std::size_t>(array.shape(0)),
                   static_cast<std::ptrdiff_t>(array.strides(0))};
}

const float* empty_samples() noexcept {
  static const float none[1] = {0.0f};
  return none;
}

AudioSamples::AudioSamples(const AudioView& view) : size_(view.length) {
  if (view.contiguous()) {
    data_ = view.samples();
    return;
  }
  copy_ = new_buffer(view.length);
  view.gather(copy_.get());
  data_ = copy_.get();
}

std::unique_ptr<float[]> new_buffer(std::size_t length) {
  return std::unique_ptr<float[]>(new float[length == 0 ? 1 : length]);
}

py::array array_owning(std::unique_ptr<float[]> buffer, std::size_t length) {
  // If this fails, `buffer` still owns the memory and frees it during the throw.
  PyObject* capsule = PyCapsule_New(buffer.get(), kCapsuleName, &free_buffer);
  if (capsule == nullptr) throw py::error_already_set();
  buffer.release();  // the capsule owns it now
  auto base = py::reinterpret_steal<py::object>(capsule);
  auto* data = static_cast<float*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  // Passing `base` makes pybind11 reference the data instead of copying it.
  return py::array(py::dtype::of<float>(), {static_cast<py::ssize_t>(length)},
                   {static_cast<py::ssize_t>(sizeof(float))}, data, base);
}

}  // namespace zel_sdk
