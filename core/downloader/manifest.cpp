/*
 * Resolves a model id and format version in two exact lookups, with a separate error for each
 * miss.
 */
#include "downloader/manifest.h"

#include <string>

namespace zel_model_downloader {

Result<const manifest::ModelMetadata*> Manifest::metadata_for_model(std::string_view model_id,
                                                                    std::uint32_t version) const {
  // The map's transparent comparator takes the string_view as it is; only the error paths copy the
  // id.
  const auto model = models.find(model_id);
  if (model == models.end()) return Error::model_not_found(std::string(model_id));
  std::string key = "v";
  key += std::to_string(version);
  const auto entry = model->second.versions.find(key);
  if (entry == model->second.versions.end())
    return Error::missing_compatible_version(std::string(model_id), version);
  // Points into the map's own node, so erasing that entry leaves the caller's pointer dangling.
  return &entry->second;
}

}  // namespace zel_model_downloader
