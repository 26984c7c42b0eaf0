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

// Move-only. The record is allocated once and never copied or moved after
// decoding, so references to it (and to its tensors) stay valid while the
// ModelNetwork lives.
class ModelNetwork {
 public:
  struct Passthrough {};
  using Value = std::variant<std::unique_ptr<SondrelCrnnParams>, Passthrough, std::unique_ptr<DeepFilterNetRecord>,
                             std::unique_ptr<DfnVadParams>, std::unique_ptr<FastEnhancerParams>,
                             std::unique_ptr<ObservabilityUnetParams>, std::unique_ptr<TitaNetParams>>;

  ModelNetwork() = default;  // Passthrough
  explicit ModelNetwork(Value value) noexcept : value_(std::move(value)) {}

  // Reads the network item: the kind index (u32 varint, 0 to 6), then the
  // kind's record, decoded into one box allocated up front.
  static Result<ModelNetwork> decode(container::deserialization::CountingReader& r);

  [[nodiscard]] NetworkKind kind() const noexcept { return static_cast<NetworkKind>(value_.index()); }

  // The record of the network, or nullptr when the model carries another kind.
  [[nodiscard]] const SondrelCrnnParams* sondrel_crnn() const noexcept { return record<0>(); }
  [[nodiscard]] const DeepFilterNetRecord* deep_filter_net() const noexcept { return record<2>(); }
  [[nodiscard]] const DfnVadParams* dfn_vad() const noexcept { return record<3>(); }
  [[nodiscard]] const FastEnhancerParams* fast_enhancer() const noexcept { return record<4>(); }
  [[nodiscard]] const ObservabilityUnetParams* observability_unet() const noexcept { return record<5>(); }
  [[nodiscard]] const TitaNetParams* titanet() const noexcept { return record<6>(); }

 private:
  template <std::size_t I>
  [[nodiscard]] const typename std::variant_alternative_t<I, Value>::element_type* record() const noexcept {
    const auto* box = std::get_if<I>(&value_);
    return box ? box->get() : nullptr;
  }

  Value value_ = Passthrough{};
};

}  // namespace zelmodel
