/*
 * Turns the network index stored in a model file into a ModelNetwork that owns the matching
 * parameter record. decode() reads the index and picks a function from a table built at compile
 * time out of the variant's alternatives; that function fills a heap box and moves it into the
 * variant. The reader carries the error state: decode() tests it after the index and again after
 * the record.
 */
#include "zelmodel/network.h"

#include <array>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "common/stop.h"
#include "zelmodel/container/deserialization/records.h"

namespace zelmodel {

using container::deserialization::CountingReader;

const char* to_string(NetworkKind kind) noexcept {
  switch (kind) {
    case NetworkKind::SondrelCrnn:
      return "SondrelCrnn";
    case NetworkKind::Passthrough:
      return "Passthrough";
    case NetworkKind::DeepFilterNet:
      return "DeepFilterNet";
    case NetworkKind::DfnVad:
      return "DfnVad";
    case NetworkKind::FastEnhancer:
      return "FastEnhancer";
    case NetworkKind::ObservabilityUnet:
      return "ObservabilityUnet";
    case NetworkKind::TitaNet:
      return "TitaNet";
  }
  return "?";
}

namespace {

using Value = ModelNetwork::Value;

// Finds the first position of Alternative in Value: for the DeepFilterNet box, positions 0 and 1
// do not match and 2 is returned. A type that is not in Value runs past the last alternative and
// stops the build.
template <typename Alternative, std::size_t I = 0>
constexpr std::size_t index_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Value>, Alternative>) {
    return I;
  } else {
    return index_of<Alternative, I + 1>();
  }
}

// The file's network index selects the alternative of the same index.
template <typename Alternative>
constexpr bool is_kind(NetworkKind kind) {
  return index_of<Alternative>() == static_cast<std::size_t>(kind);
}
// Without these checks a reordered enum or variant would still build and decode a record as
// another network's. A new kind needs its own line here.
static_assert(is_kind<std::unique_ptr<SondrelCrnnParams>>(NetworkKind::SondrelCrnn));
static_assert(is_kind<ModelNetwork::Passthrough>(NetworkKind::Passthrough));
static_assert(is_kind<std::unique_ptr<DeepFilterNetConfigAndParams>>(NetworkKind::DeepFilterNet));
static_assert(is_kind<std::unique_ptr<DfnVadParams>>(NetworkKind::DfnVad));
static_assert(is_kind<std::unique_ptr<FastEnhancerParams>>(NetworkKind::FastEnhancer));
static_assert(is_kind<std::unique_ptr<ObservabilityUnetParams>>(NetworkKind::ObservabilityUnet));
static_assert(is_kind<std::unique_ptr<TitaNetParams>>(NetworkKind::TitaNet));

// Decodes alternative I into `value`; nothing follows the index of Passthrough. A record is
// decoded in place in its box: records hold hundreds of tensors, too many to build on the stack
// and move.
template <std::size_t I>
void decode_alternative(CountingReader& r, Value& value) {
  using Alternative = std::variant_alternative_t<I, Value>;
  if constexpr (std::is_same_v<Alternative, ModelNetwork::Passthrough>) {
    value.emplace<I>();
  } else {
    using Record = typename Alternative::element_type;
    std::unique_ptr<Record> box(new (std::nothrow) Record());
    if (!box) common::stop("memory allocation failed");
    // A failure is not reported here: the partly filled box still moves into `value`, and the
    // caller finds the error in `r`.
    container::deserialization::decode(r, *box);
    value.emplace<I>(std::move(box));
  }
}

template <std::size_t... I>
constexpr auto decoders(std::index_sequence<I...>) {
  return std::array<void (*)(CountingReader&, Value&), sizeof...(I)>{&decode_alternative<I>...};
}

constexpr auto kDecoders = decoders(std::make_index_sequence<std::variant_size_v<Value>>());

}  // namespace

Result<ModelNetwork> ModelNetwork::decode(CountingReader& r) {
  const auto index = r.variant(container::deserialization::kModelNetworkName,
                               static_cast<std::uint32_t>(kDecoders.size() - 1));
  // Must come before the table lookup, since std::array's operator[] checks no bounds; the table's
  // highest index is 7 - 1 = 6.
  if (!r.ok()) return error::Error::decode_error(*r.failure());
  Value value;
  kDecoders[index](r, value);
  // A record that fails part-way is released with `value`: its weights are views.
  if (!r.ok()) return error::Error::decode_error(*r.failure());
  return ModelNetwork(std::move(value));
}

}  // namespace zelmodel
