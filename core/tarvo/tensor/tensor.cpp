/*
 * Creates tensors over arena, owned or borrowed memory and derives views and new shapes from them
 * without moving elements. The allocating factories right-align the dimensions, count the elements
 * with an overflow check, obtain the memory and pair its pointer with a storage handle that
 * settles what a drop releases. Views point into the source's memory and carry borrowed storage,
 * so dropping one releases nothing. Writable views go through the read-only versions for their
 * checks and then rewrap the result. Shape changes rewrite shape, rank and strides and leave
 * pointer, length and storage alone.
 */
#include "tarvo/tensor/tensor.h"

#include <utility>

#include "common/checked.h"
#include "common/stop.h"
#include "tarvo/arena/arenas.h"

namespace tarvo {
namespace {

// 2^61 - 1 elements: the largest owned buffer whose byte size stays a valid allocation size.
constexpr std::size_t kMaxOwnedElements = (std::size_t{1} << 61) - 1;

void check_rank(std::size_t rank) {
  // Rank 0 is refused here, although Shape::with_dim accepts it and returns an empty span.
  if (rank == 0 || rank > kMaxRank) common::stop("tensor rank must be 1 to 4");
}

// Element count of a padded shape; overflow stops the process.
std::size_t checked_count(const Shape& shape) {
  // Multiplying all four slots is right for every rank only because Shape::from_dims fills the
  // unused leading ones with 1.
  const auto n = common::checked_product(shape[0], shape[1], shape[2], shape[3]);
  if (!n) common::stop("capacity overflow");
  return *n;
}

// The same for a tensor of the arenas: a count that overflows is a request no arena can serve,
// reported to a trial like any other (tarvo/arena/arena_trial.h).
std::size_t arena_count(Arenas& arenas, const Shape& shape) {
  const auto n = common::checked_product(shape[0], shape[1], shape[2], shape[3]);
  if (!n) exhausted(arenas.active_trial(), "capacity overflow");
  return *n;
}

}  // namespace

// ---------------------------------------------------------------- Tensor

Tensor Tensor::from_raw_parts(const float* data, std::size_t len, std::size_t rank, const Shape& shape,
                              const Shape& strides) noexcept {
  check_rank(rank);
  // Never written through: a Tensor offers no writable access.
  return Tensor(TensorStorage::borrowed(), const_cast<float*>(data), len, rank, shape, strides);
}

std::size_t Tensor::slot_of(std::size_t d) const {
  if (d >= rank_) common::stop("dimension index out of range");
  // For rank 2, d = 0 gives slot 2 and d = 1 gives slot 3; the check above keeps the result below
  // 4.
  return kMaxRank - rank_ + d;
}

std::size_t Tensor::dim(std::size_t d) const { return shape_[slot_of(d)]; }
std::size_t Tensor::stride(std::size_t d) const { return strides_[slot_of(d)]; }

std::size_t Tensor::numel() const {
  // The product can be smaller than len_: a 6-element tensor seen through view_as({2}) has numel 2
  // but still len 6.
  std::size_t n = 1;
  for (std::size_t d : dims()) n *= d;
  return n;
}

float Tensor::at(std::size_t offset) const {
  // The offset is a position in memory with strides already applied, not a row-major element
  // number.
  if (offset >= len_) common::stop("element index out of range");
  return data_[offset];
}

Tensor Tensor::view(std::span<const Range> ranges) const {
  if (ranges.size() != rank_) common::stop("view needs one range per dimension");
  view::ViewInfo info = tarvo::view::calculate_view_info(dims(), ranges, dim_strides());
  // An empty view addresses nothing; keep its pointer inside (or one past) the source.
  if (info.start == info.end && info.start > len_) info.start = info.end = len_;
  // Rejecting end < start keeps the unsigned subtraction below from wrapping. The end is
  // exclusive, so end == len_ is still inside.
  if (info.end < info.start || info.end > len_) common::stop("view outside its source tensor");
  // The source's strides are kept so that steps between rows still skip what the ranges leave out.
  // Two columns of a {2, 3} tensor keep strides (3, 1), where a dense {2, 2} would have (2, 1), so
  // view_as refuses such a view.
  return Tensor(TensorStorage::borrowed(), data_ + info.start, info.end - info.start, rank_, info.shape,
                strides_);
}

Tensor Tensor::view(std::initializer_list<Range> ranges) const {
  return view(std::span<const Range>(ranges.begin(), ranges.size()));
}

Tensor Tensor::as_view() const noexcept {
  return Tensor(TensorStorage::borrowed(), data_, len_, rank_, shape_, strides_);
}

Tensor Tensor::view_as(std::span<const std::size_t> dims) const {
  const Shape shape = Shape::from_dims(dims);
  if (!is_standard_layout()) common::stop("view_as needs a tensor in standard layout");
  // Fewer elements than len_ are accepted, and the result still carries the whole len_.
  if (checked_count(shape) > len_) common::stop("view outside its source tensor");
  return Tensor(TensorStorage::borrowed(), data_, len_, dims.size(), shape, contiguous_strides(shape));
}

Tensor Tensor::view_as(std::initializer_list<std::size_t> dims) const {
  return view_as(std::span<const std::size_t>(dims.begin(), dims.size()));
}

void Tensor::unsqueeze_in_place(std::size_t position) {
  if (rank_ >= kMaxRank) common::stop("cannot unsqueeze a tensor of rank 4");
  if (position > 1) common::stop("unsqueeze position must be 0 or 1");
  const std::size_t new_rank = rank_ + 1;
  Shape shape;
  const std::size_t first = kMaxRank - new_rank;
  std::size_t from = kMaxRank - rank_;
  for (std::size_t d = 0; d < new_rank; ++d) {
    // The new dimension takes its slot without advancing `from`, so the old sizes keep their
    // order. From {2, 3}, position 0 gives {1, 2, 3} and position 1 gives {2, 1, 3}.
    shape[first + d] = d == position ? 1 : shape_[from++];
  }
  shape_ = shape;
  rank_ = new_rank;
  // Strides are derived afresh from the sizes, so the tensor must be dense beforehand; the gaps of
  // a strided view would be forgotten.
  strides_ = contiguous_strides(shape_);
}

void Tensor::flatten_range_in_place() {
  if (rank_ < 3) common::stop("flatten_range needs a tensor of rank 3 or more");
  if (rank_ == 3) return;
  const auto merged = common::checked_mul(shape_[2], shape_[3]);
  if (!merged) common::stop("capacity overflow");
  // {2, 3, 4, 5} becomes {2, 3, 20} in the last three slots. Its strides turn from (60, 20, 5, 1)
  // into (60, 20, 1), so each element keeps its offset.
  shape_ = Shape{{1, shape_[0], shape_[1], *merged}};
  rank_ = 3;
  strides_ = contiguous_strides(shape_);
}

void Tensor::reshape_infer_in_place(std::int64_t t0, std::int64_t t1, std::int64_t t2, std::int64_t t3) {
  const std::array<std::int64_t, 4> targets{t0, t1, t2, t3};
  std::optional<std::size_t> wildcard;
  // The decrement sits in the condition so that the unsigned index ends after 0. Scanning from the
  // last target decides which message is given when several targets are invalid.
  for (std::size_t i = 4; i-- > 0;) {
    if (targets[i] >= 0) continue;
    if (targets[i] != -1) common::stop("Invalid reshape input");
    if (wildcard) common::stop("Cannot have multiple wildcards in reshape");
    wildcard = i;
  }
  Shape shape;
  std::size_t others = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    if (wildcard && *wildcard == i) continue;
    shape[i] = static_cast<std::size_t>(targets[i]);
    const auto product = common::checked_mul(others, shape[i]);
    if (!product) common::stop("capacity overflow");
    others = *product;
  }
  if (wildcard) {
    // With a zero among the other targets, no size could be inferred.
    if (others == 0) common::stop("attempt to divide by zero");
    // With 24 elements and targets (2, -1, 3, 1), others is 6 and the inferred size is 4. This
    // must run before shape_ and rank_ are replaced, because numel() reads the old ones.
    shape[*wildcard] = numel() / others;
  }
  shape_ = shape;
  rank_ = 4;
  strides_ = contiguous_strides(shape_);
}

// ---------------------------------------------------------------- TensorMut

TensorMut TensorMut::from_raw_parts(float* data, std::size_t len, std::size_t rank, const Shape& shape,
                                    const Shape& strides) noexcept {
  check_rank(rank);
  return TensorMut(TensorStorage::borrowed(), data, len, rank, shape, strides);
}

TensorMut TensorMut::temporary_uninit(Arenas& arenas, std::span<const std::size_t> dims) {
  const Shape shape = Shape::from_dims(dims);
  const std::size_t n = arena_count(arenas, shape);
  const StackArena::Slot slot = arenas.stack().push(n);
  // The rank comes from the caller's list, since the padded shape cannot tell {3} from {1, 3}. The
  // storage receives the arena and the slot index, which it needs to give the slot back.
  return TensorMut(TensorStorage::stack_slot(arenas.stack(), slot.index), slot.data, n, dims.size(), shape,
                   contiguous_strides(shape));
}

TensorMut TensorMut::temporary_uninit(Arenas& arenas, std::initializer_list<std::size_t> dims) {
  return temporary_uninit(arenas, std::span<const std::size_t>(dims.begin(), dims.size()));
}

TensorMut TensorMut::heap_uninit(Arenas& arenas, std::span<const std::size_t> dims) {
  const Shape shape = Shape::from_dims(dims);
  const std::size_t n = arena_count(arenas, shape);
  const HeapArena::Allocation block = arenas.heap().create_allocation(n);
  return TensorMut(TensorStorage::heap_block(arenas.heap(), block.slot), block.data, n, dims.size(), shape,
                   contiguous_strides(shape));
}

TensorMut TensorMut::heap_uninit(Arenas& arenas, std::initializer_list<std::size_t> dims) {
  return heap_uninit(arenas, std::span<const std::size_t>(dims.begin(), dims.size()));
}

TensorMut TensorMut::state_zeroed(Arenas& arenas, std::span<const std::size_t> dims) {
  const Shape shape = Shape::from_dims(dims);
  const std::size_t n = arena_count(arenas, shape);
  float* data = arenas.state().alloc_zeroed(n);
  // Borrowed storage means that dropping this tensor hands nothing back to the state arena.
  return TensorMut(TensorStorage::borrowed(), data, n, dims.size(), shape, contiguous_strides(shape));
}

TensorMut TensorMut::state_zeroed(Arenas& arenas, std::initializer_list<std::size_t> dims) {
  return state_zeroed(arenas, std::span<const std::size_t>(dims.begin(), dims.size()));
}

TensorMut TensorMut::boxed(std::span<const std::size_t> dims) {
  const Shape shape = Shape::from_dims(dims);
  const std::size_t n = checked_count(shape);
  // A count can fit in size_t while its byte size does not: 2^62 floats would need 2^64 bytes,
  // which wraps to 0. Hence this second limit after the overflow check.
  if (n > kMaxOwnedElements) common::stop("capacity overflow");
  float* buffer = TensorStorage::allocate_owned_buffer(n);
  return TensorMut(TensorStorage::owned(buffer, n), buffer, n, dims.size(), shape, contiguous_strides(shape));
}

TensorMut TensorMut::boxed(std::initializer_list<std::size_t> dims) {
  return boxed(std::span<const std::size_t>(dims.begin(), dims.size()));
}

float& TensorMut::at_mut(std::size_t offset) {
  if (offset >= len_) common::stop("element index out of range");
  return data_[offset];
}

TensorMut TensorMut::view_mut(std::span<const Range> ranges) {
  Tensor v = view(ranges);
  // v.data() is a const pointer, so its distance from data_ is applied to the writable pointer
  // instead; row 1 of a dense {2, 3} tensor lies at distance 3.
  return TensorMut(TensorStorage::borrowed(), data_ + (v.data() - data_), v.len(), v.rank(), v.shape(),
                   v.strides());
}

TensorMut TensorMut::view_mut(std::initializer_list<Range> ranges) {
  return view_mut(std::span<const Range>(ranges.begin(), ranges.size()));
}

TensorMut TensorMut::as_view_mut() noexcept {
  return TensorMut(TensorStorage::borrowed(), data_, len_, rank_, shape_, strides_);
}

TensorMut TensorMut::view_as_mut(std::span<const std::size_t> dims) {
  Tensor v = view_as(dims);
  // view_as never moves the start, so data_ serves unchanged.
  return TensorMut(TensorStorage::borrowed(), data_, v.len(), v.rank(), v.shape(), v.strides());
}

TensorMut TensorMut::view_as_mut(std::initializer_list<std::size_t> dims) {
  return view_as_mut(std::span<const std::size_t>(dims.begin(), dims.size()));
}

TensorMut& TensorMut::unsqueeze(std::size_t position) & {
  unsqueeze_in_place(position);
  return *this;
}
TensorMut TensorMut::unsqueeze(std::size_t position) && {
  unsqueeze_in_place(position);
  // Returning by value moves the storage into the result, so a chain such as
  // temporary_uninit(...).unsqueeze(0) keeps its slot; a reference would dangle once the temporary
  // is gone.
  return std::move(*this);
}
TensorMut& TensorMut::flatten_range() & {
  flatten_range_in_place();
  return *this;
}
TensorMut TensorMut::flatten_range() && {
  flatten_range_in_place();
  return std::move(*this);
}
TensorMut& TensorMut::reshape_infer(std::int64_t t0, std::int64_t t1, std::int64_t t2, std::int64_t t3) & {
  // Views taken earlier hold their own copies of shape and strides, so they keep the old
  // dimensions after this call.
  reshape_infer_in_place(t0, t1, t2, t3);
  return *this;
}
TensorMut TensorMut::reshape_infer(std::int64_t t0, std::int64_t t1, std::int64_t t2, std::int64_t t3) && {
  reshape_infer_in_place(t0, t1, t2, t3);
  return std::move(*this);
}

}  // namespace tarvo
