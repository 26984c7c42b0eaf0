#pragma once
// ModelNetwork: which network a model carries, with its boxed parameter record.

#include <cstdint>
#include <memory>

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
// ModelNetwork lives. One box at most is set, the one of `kind()`.
class ModelNetwork {
 public:
  ModelNetwork() = default;  // Passthrough
  explicit ModelNetwork(std::unique_ptr<SondrelCrnnParams> r) noexcept
      : kind_(NetworkKind::SondrelCrnn), sondrel_crnn_(std::move(r)) {}
  explicit ModelNetwork(std::unique_ptr<DeepFilterNetRecord> r) noexcept
      : kind_(NetworkKind::DeepFilterNet), deep_filter_net_(std::move(r)) {}
  explicit ModelNetwork(std::unique_ptr<DfnVadParams> r) noexcept
      : kind_(NetworkKind::DfnVad), dfn_vad_(std::move(r)) {}
  explicit ModelNetwork(std::unique_ptr<FastEnhancerParams> r) noexcept
      : kind_(NetworkKind::FastEnhancer), fast_enhancer_(std::move(r)) {}
  explicit ModelNetwork(std::unique_ptr<ObservabilityUnetParams> r) noexcept
      : kind_(NetworkKind::ObservabilityUnet), observability_unet_(std::move(r)) {}
  explicit ModelNetwork(std::unique_ptr<TitaNetParams> r) noexcept
      : kind_(NetworkKind::TitaNet), titanet_(std::move(r)) {}

  // Reads the network item: the kind index (u32 varint, 0 to 6), then the
  // kind's record, decoded into one box allocated up front.
  static Result<ModelNetwork> decode(container::deserialization::CountingReader& r);

  [[nodiscard]] NetworkKind kind() const noexcept { return kind_; }

  // The record of the network, or nullptr when the model carries another kind.
  [[nodiscard]] const SondrelCrnnParams* sondrel_crnn() const noexcept { return sondrel_crnn_.get(); }
  [[nodiscard]] const DeepFilterNetRecord* deep_filter_net() const noexcept { return deep_filter_net_.get(); }
  [[nodiscard]] const DfnVadParams* dfn_vad() const noexcept { return dfn_vad_.get(); }
  [[nodiscard]] const FastEnhancerParams* fast_enhancer() const noexcept { return fast_enhancer_.get(); }
  [[nodiscard]] const ObservabilityUnetParams* observability_unet() const noexcept {
    return observability_unet_.get();
  }
  [[nodiscard]] const TitaNetParams* titanet() const noexcept { return titanet_.get(); }

 private:
  NetworkKind kind_ = NetworkKind::Passthrough;
  std::unique_ptr<SondrelCrnnParams> sondrel_crnn_;
  std::unique_ptr<DeepFilterNetRecord> deep_filter_net_;
  std::unique_ptr<DfnVadParams> dfn_vad_;
  std::unique_ptr<FastEnhancerParams> fast_enhancer_;
  std::unique_ptr<ObservabilityUnetParams> observability_unet_;
  std::unique_ptr<TitaNetParams> titanet_;
};

}  // namespace zelmodel
