#pragma once
// Tensors of f32 with one to four dimensions.
//
// A `Tensor` (read-only use) or `TensorMut` (writable use) is a pointer into memory that its
// `TensorStorage` provides, the number of elements `len` it may address from there, a rank and a
// right-aligned four-slot shape and strides (tarvo/tensor/shape.h: dimension d of a rank-r tensor
// is slot 4 - r + d, and only the last `rank` slots are read).
//
//   Arenas arenas(state, stack, heap);
//   TensorMut x = TensorMut::temporary_uninit(arenas, {2, 3});  // StackArena slot, contents unspecified
//   Tensor row = x.view({Range::single(1), Range::all()});      // borrowed [1, 3] view of row 1
//   TensorMut w = TensorMut::boxed({3, 4});                      // owned, zero-filled (not on the audio
//   path) Tensor weight = Tensor::from_raw_parts(ptr, len, rank, shape, strides);  // borrowed weight
//
// Tensors are move-only and release their memory exactly once, when dropped (an arena slot goes
// back to its arena, an owned buffer is freed, borrowed memory is left alone). A borrowed view
// does not keep its source alive: the source (and an arena behind it) must outlive the view.
// A `TensorMut` is a `Tensor`, so every read-only operation accepts both; moving a `TensorMut`
// into a `Tensor` keeps its storage.
//
// Weights point into the mapped model file: they are only 4-byte aligned, are never copied and
// are never written. Every element index and copied range is checked against `len`; a broken
// invariant stops the process with a fixed message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "tarvo/tensor/shape.h"
#include "tarvo/tensor/tensor_storage.h"
#include "tarvo/tensor/view.h"

namespace tarvo {

class Arenas;
class TensorMut;
enum class Activation : std::uint32_t;

// Zero-padding amounts: left, right (last dimension), top, bottom (second-to-last dimension).
using PadAmounts = std::array<std::size_t, 4>;

class Tensor {
 public:
  // An empty borrowed rank-1 tensor of 0 elements (also the state of a moved-from tensor).
  Tensor() noexcept : data_(nullptr), len_(0), rank_(1), shape_{{1, 1, 1, 0}}, strides_{{0, 0, 0, 1}} {}
  // Inline: tensors move between layers many times a hop.
  Tensor(Tensor&& other) noexcept
      : storage_(std::move(other.storage_)),
        data_(std::exchange(other.data_, nullptr)),
        len_(std::exchange(other.len_, 0)),
        rank_(std::exchange(other.rank_, 1)),
        shape_(std::exchange(other.shape_, Shape{{1, 1, 1, 0}})),
        strides_(std::exchange(other.strides_, Shape{{0, 0, 0, 1}})) {}
  Tensor& operator=(Tensor&& other) noexcept {
    if (this != &other) {
      storage_ = std::move(other.storage_);
      data_ = std::exchange(other.data_, nullptr);
      len_ = std::exchange(other.len_, 0);
      rank_ = std::exchange(other.rank_, 1);
      shape_ = std::exchange(other.shape_, Shape{{1, 1, 1, 0}});
      strides_ = std::exchange(other.strides_, Shape{{0, 0, 0, 1}});
    }
    return *this;
  }
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor() = default;

  // A borrowed tensor over someone else's memory (the container reader builds weights this way).
  // `data` needs only 4-byte alignment; `len` is the number of elements addressable from it;
  // rank 1 to 4 (else the process stops); shape and strides are stored as given, all four slots.
  // Nothing is checked against `len` here: the caller has checked that the last `rank` slots
  // stay inside it.
  [[nodiscard]] static Tensor from_raw_parts(const float* data, std::size_t len, std::size_t rank,
                                             const Shape& shape, const Shape& strides) noexcept;

  // ---- accessors
  [[nodiscard]] const float* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t len() const noexcept { return len_; }
  [[nodiscard]] std::size_t rank() const noexcept { return rank_; }
  // All four slots as stored; only the last `rank` are meaningful.
  [[nodiscard]] const Shape& shape() const noexcept { return shape_; }
  [[nodiscard]] const Shape& strides() const noexcept { return strides_; }
  // The last `rank` slots of shape and strides, in dimension order.
  [[nodiscard]] std::span<const std::size_t> dims() const { return shape_.with_dim(rank_); }
  [[nodiscard]] std::span<const std::size_t> dim_strides() const { return strides_.with_dim(rank_); }
  // Size and stride of dimension d of the rank (d >= rank stops the process).
  [[nodiscard]] std::size_t dim(std::size_t d) const;
  [[nodiscard]] std::size_t stride(std::size_t d) const;
  // Product of the last `rank` shape slots.
  [[nodiscard]] std::size_t numel() const;
  [[nodiscard]] bool is_standard_layout() const { return tarvo::is_standard_layout(shape_, strides_, rank_); }
  [[nodiscard]] const TensorStorage& storage() const noexcept { return storage_; }
  // Element at `offset` from data (checked against len; plain 4-byte load).
  [[nodiscard]] float at(std::size_t offset) const;

  // ---- views (borrowed; tied to this tensor's lifetime)
  // One range per dimension of the rank. The span [start offset, end offset) must lie within
  // `len`; the view keeps this tensor's strides and has `len` = end - start.
  [[nodiscard]] Tensor view(std::span<const Range> ranges) const;
  [[nodiscard]] Tensor view(std::initializer_list<Range> ranges) const;
  // The whole tensor as a borrowed view (same shape, strides and len).
  [[nodiscard]] Tensor as_view() const noexcept;
  // This tensor's elements seen with other dimensions (1 to 4 of them, contiguous strides): a
  // borrowed view. Needs standard layout and at most `len` elements, else the process stops.
  [[nodiscard]] Tensor view_as(std::span<const std::size_t> dims) const;
  [[nodiscard]] Tensor view_as(std::initializer_list<std::size_t> dims) const;

  // ---- copies (tarvo/tensor/ops/copy.h, pad.h)
  // An owned copy with contiguous strides; allocates, never called on the audio path.
  [[nodiscard]] TensorMut copy_into_boxed() const;
  // A StackArena temporary: this tensor (standard layout) zero-padded by [left, right, top, bottom].
  [[nodiscard]] TensorMut pad_copy(const PadAmounts& pads, Arenas& arenas) const;

 protected:
  Tensor(TensorStorage storage, float* data, std::size_t len, std::size_t rank, const Shape& shape,
         const Shape& strides) noexcept
      : storage_(std::move(storage)), data_(data), len_(len), rank_(rank), shape_(shape), strides_(strides) {}
  [[nodiscard]] std::size_t slot_of(std::size_t d) const;
  // Shape-only changes shared by TensorMut.
  void unsqueeze_in_place(std::size_t position);
  void flatten_range_in_place();
  void reshape_infer_in_place(std::int64_t t0, std::int64_t t1, std::int64_t t2, std::int64_t t3);

  // Fields in the order of the tensor record.
  TensorStorage storage_;
  float* data_;
  std::size_t len_;
  std::size_t rank_;
  Shape shape_;
  Shape strides_;
};

class TensorMut : public Tensor {
 public:
  TensorMut() noexcept = default;
  TensorMut(TensorMut&&) noexcept = default;
  TensorMut& operator=(TensorMut&&) noexcept = default;
  TensorMut(const TensorMut&) = delete;
  TensorMut& operator=(const TensorMut&) = delete;
  ~TensorMut() = default;

  // A borrowed writable tensor over someone else's memory (see `Tensor::from_raw_parts`).
  [[nodiscard]] static TensorMut from_raw_parts(float* data, std::size_t len, std::size_t rank,
                                                const Shape& shape, const Shape& strides) noexcept;

  // ---- creation (dims: 1 to 4 entries, rank = their count, contiguous strides)
  // A new StackArena slot, 64-byte aligned, contents unspecified; released when dropped.
  [[nodiscard]] static TensorMut temporary_uninit(Arenas& arenas, std::span<const std::size_t> dims);
  [[nodiscard]] static TensorMut temporary_uninit(Arenas& arenas, std::initializer_list<std::size_t> dims);
  // A new HeapArena block (a layer output), 64-byte aligned, contents unspecified.
  [[nodiscard]] static TensorMut heap_uninit(Arenas& arenas, std::span<const std::size_t> dims);
  [[nodiscard]] static TensorMut heap_uninit(Arenas& arenas, std::initializer_list<std::size_t> dims);
  // Zeroed memory of the StateArena (a recurrent state), borrowed: it lives as long as the arenas.
  [[nodiscard]] static TensorMut state_zeroed(Arenas& arenas, std::span<const std::size_t> dims);
  [[nodiscard]] static TensorMut state_zeroed(Arenas& arenas, std::initializer_list<std::size_t> dims);
  // An owned zero-filled buffer of exactly the product of dims (none for 0). Allocates.
  [[nodiscard]] static TensorMut boxed(std::span<const std::size_t> dims);
  [[nodiscard]] static TensorMut boxed(std::initializer_list<std::size_t> dims);

  // ---- accessors
  using Tensor::data;
  [[nodiscard]] float* data() noexcept { return data_; }
  // Element at `offset` from data, writable (checked against len).
  [[nodiscard]] float& at_mut(std::size_t offset);

  // ---- views (borrowed, writable; tied to this tensor's lifetime)
  [[nodiscard]] TensorMut view_mut(std::span<const Range> ranges);
  [[nodiscard]] TensorMut view_mut(std::initializer_list<Range> ranges);
  [[nodiscard]] TensorMut as_view_mut() noexcept;
  [[nodiscard]] TensorMut view_as_mut(std::span<const std::size_t> dims);
  [[nodiscard]] TensorMut view_as_mut(std::initializer_list<std::size_t> dims);

  // ---- shape changes without moving data (standard layout required)
  // Inserts a size-1 dimension at position 0 or 1; rank 4 stops the process.
  TensorMut& unsqueeze(std::size_t position) &;
  [[nodiscard]] TensorMut unsqueeze(std::size_t position) &&;
  // Merges dimensions 2 .. rank-1 into one (rank becomes 3); a rank below 3 stops the process.
  TensorMut& flatten_range() &;
  [[nodiscard]] TensorMut flatten_range() &&;
  // Rank 4 with the target shape; at most one -1, inferred from the element count.
  TensorMut& reshape_infer(std::int64_t t0, std::int64_t t1, std::int64_t t2, std::int64_t t3) &;
  [[nodiscard]] TensorMut reshape_infer(std::int64_t t0, std::int64_t t1, std::int64_t t2,
                                        std::int64_t t3) &&;

  // ---- data movement (tarvo/tensor/ops/copy.h, transpose.h, permute.h)
  // Overwrites this tensor's elements with the source's, paired by row-major position.
  void copy_from_tensor(const Tensor& source);
  // A StackArena temporary with dimensions dim1 and dim2 exchanged.
  [[nodiscard]] static TensorMut transpose_copy(const Tensor& source, Arenas& arenas, std::size_t dim1,
                                                std::size_t dim2);
  // Rank-4 permutation: result dimension m is source dimension order[m]. StackArena temporary.
  [[nodiscard]] static TensorMut permute_copy(const Tensor& source, Arenas& arenas,
                                              const std::array<std::size_t, 4>& order);
  // The same into a HeapArena block (a layer output).
  [[nodiscard]] static TensorMut permute_copy_into_output(const Tensor& source, Arenas& arenas,
                                                          const std::array<std::size_t, 4>& order);

  // ---- element-wise, in place (tarvo/tensor/ops/activations.h, math.h)
  void relu();
  void leaky_relu();
  void sigmoid();
  void silu();
  void tanh();
  void apply_activation(Activation activation);
  // this[i] = other[i] + this[i], paired by row-major position; no broadcasting.
  void add(const Tensor& other);

 private:
  friend class Tensor;
  TensorMut(TensorStorage storage, float* data, std::size_t len, std::size_t rank, const Shape& shape,
            const Shape& strides) noexcept
      : Tensor(std::move(storage), data, len, rank, shape, strides) {}
};

}  // namespace tarvo
