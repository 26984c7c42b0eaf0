#include "zelmodel/network.h"

#include <new>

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

// The record is decoded in place in its box: records hold hundreds of
// tensors, too many to build on the stack and move.
template <typename Record>
Result<ModelNetwork> decode_boxed(CountingReader& r) {
  std::unique_ptr<Record> box(new (std::nothrow) Record());
  if (!box) common::stop("memory allocation failed");
  container::deserialization::decode(r, *box);
  if (!r.ok()) return error::Error::decode_error(*r.failure());
  return ModelNetwork(std::move(box));
}

}  // namespace

Result<ModelNetwork> ModelNetwork::decode(CountingReader& r) {
  const auto index = r.variant(container::deserialization::kModelNetworkName, 6);
  if (!r.ok()) return error::Error::decode_error(*r.failure());
  switch (static_cast<NetworkKind>(index)) {
    case NetworkKind::SondrelCrnn:
      return decode_boxed<SondrelCrnnParams>(r);
    case NetworkKind::Passthrough:
      return ModelNetwork();
    case NetworkKind::DeepFilterNet:
      return decode_boxed<DeepFilterNetRecord>(r);
    case NetworkKind::DfnVad:
      return decode_boxed<DfnVadParams>(r);
    case NetworkKind::FastEnhancer:
      return decode_boxed<FastEnhancerParams>(r);
    case NetworkKind::ObservabilityUnet:
      return decode_boxed<ObservabilityUnetParams>(r);
    case NetworkKind::TitaNet:
      return decode_boxed<TitaNetParams>(r);
  }
  return ModelNetwork();  // unreachable: the index was checked
}

}  // namespace zelmodel
