#pragma once
// Test helper: a model file read into a 64-byte-aligned buffer and decoded. The buffer lives
// as long as the model that borrows it.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "support/npy.h"
#include "zelmodel/model.h"

namespace runner_test {

struct LoadedModel {
  common::AlignedBlock bytes;
  std::unique_ptr<zelmodel::Model> model;

  const zelmodel::Model& operator*() const { return *model; }
  const zelmodel::Model* operator->() const { return model.get(); }
};

// Reads and decodes a fixture file (path relative to $ZEL_FIXTURES); a refused file throws.
inline LoadedModel load_model(const std::string& relative) {
  const std::string path = support::fixture_path(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadedModel loaded{common::AlignedBlock::zeroed(data.size()), nullptr};
  std::memcpy(loaded.bytes.data(), data.data(), data.size());
  auto result = zelmodel::Model::from_slice({loaded.bytes.data(), data.size()});
  if (!result) throw std::runtime_error("model refused: " + path);
  loaded.model = std::make_unique<zelmodel::Model>(std::move(*result));
  return loaded;
}

}  // namespace runner_test
