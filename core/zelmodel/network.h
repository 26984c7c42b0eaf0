#pragma once
// ModelNetwork: which network a model carries, with its boxed parameter record.

#include <cstdint>
#include <memory>
#include <variant>

#include "zelmodel/network_records.h"
#include "zelmodel/result.h"

namespace zelmodel::container::deserialization {
class CountingReader;
}  // namespace zelmodel::container::deserialization

namespace zelmodel {

enum class NetworkKind : std::uint32_t {
  SondrelCrnn = 0,
  Passthrough = 1,
  DeepFilterNet = 2,
  DfnVad = 3,
  FastEnhancer = 4,
  ObservabilityUnet = 5,
  TitaNet = 6,
};

[[nodiscard]] const char* to_string(NetworkKind kind) noexcept;

// Move-only. The network of the model file: nothing for Passthrough, else the kind's record,
// allocated once and never copied or moved after decoding, so references to it (and to its
// tensors) stay valid while the ModelNetwork lives.
class ModelNetwork {
 public:
  struct Passthrough {};
  // The alternatives in the order of the file's network index: index() is the NetworkKind.
  using Value = std::variant<std::unique_ptr<SondrelCrnnParams>, Passthrough,
                             std::unique_ptr<DeepFilterNetConfigAndParams>, std::unique_ptr<DfnVadParams>,
                             std::unique_ptr<FastEnhancerParams>, std::unique_ptr<ObservabilityUnetParams>,
                             std::unique_ptr<TitaNetParams>>;

  ModelNetwork() = default;  // Passthrough
  explicit ModelNetwork(Value value) noexcept : value_(std::move(value)) {}

  // Reads the network item: the kind index (u32 varint, one of NetworkKind), then the
  // kind's record, decoded into one box allocated up front.
  static Result<ModelNetwork> decode(container::deserialization::CountingReader& r);

  [[nodiscard]] NetworkKind kind() const noexcept { return static_cast<NetworkKind>(value_.index()); }
  [[nodiscard]] const Value& value() const noexcept { return value_; }
  // The record when the model carries that network, else nullptr.
  template <typename Record>
  [[nodiscard]] const Record* get() const noexcept {
    const auto* box = std::get_if<std::unique_ptr<Record>>(&value_);
    return box != nullptr ? box->get() : nullptr;
  }

 private:
  Value value_{Passthrough{}};
};

}  // namespace zelmodel
