// Runs Model::from_slice over the model-file writer's catalogue of good and
// broken files and compares every outcome with the catalogue's expectation.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "zelmodel/container_bytes.h"
#include "zelmodel/model.h"
#include "zelmodel/tensor_walk.h"

namespace {

namespace fs = std::filesystem;
using zelmodel::Model;
using zelmodel::error::Error;

// Finds the fixture directory, copies each case's file to the case's offset from a 64-byte
// boundary, decodes it and follows one of two paths. A case expecting ok has its tensors checked
// against the buffer, then whichever fields it lists; a case expecting an error is compared by
// kind, then by decode detail where given. The buffer is declared before the result, so it
// outlives the weights that borrow from it. Without fixtures the test is skipped, not failed.
std::optional<fs::path> catalogue_dir() {
  const char* fixtures = std::getenv("ZEL_FIXTURES");
  if (fixtures == nullptr) return std::nullopt;
  const fs::path dir = fs::path(fixtures) / "zelmodel_catalogue";
  if (!fs::exists(dir / "catalogue.json")) return std::nullopt;
  return dir;
}

// A file that cannot be opened gives an empty vector, so the caller checks that the path exists
// first.
zelmodel_test::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A kind given either as its index or as its name.
void expect_kind(const nlohmann::json& want, std::uint32_t index, const char* name) {
  if (want.is_number()) {
    EXPECT_EQ(index, want.get<std::uint32_t>());
  } else {
    EXPECT_EQ(std::string(name), want.get<std::string>());
  }
}

TEST(Catalogue, EveryCaseHasItsExpectedOutcome) {
  const auto dir = catalogue_dir();
  if (!dir) GTEST_SKIP() << "no zelmodel_catalogue fixtures in $ZEL_FIXTURES";
  std::ifstream in(*dir / "catalogue.json");
  const auto catalogue = nlohmann::json::parse(in);
  const auto& cases = catalogue.at("cases");
  // With no cases the loop would pass without having checked anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    const fs::path path = *dir / c.at("file").get<std::string>();
    // An ASSERT inside the loop ends the whole test, so the cases after a failing one do not run.
    ASSERT_TRUE(fs::exists(path)) << path;
    const std::size_t misalign = c.value("misalign", 0);
    const zelmodel_test::AlignedBytes buf(read_file(path), misalign);
    const auto result = Model::from_slice(buf.span());
    const std::string expect = c.at("expect").get<std::string>();
    if (expect == "ok") {
      ASSERT_TRUE(result.ok()) << zelmodel::error::to_string(result.error());
      // Every weight is a borrowed view inside the data region of the buffer.
      const auto* begin = buf.data();
      const auto* end = begin + buf.size;
      std::size_t tensors = 0;
      zelmodel_test::for_each_tensor(result->network(), [&](const zelmodel::Tensor& t) {
        ++tensors;
        EXPECT_EQ(t.storage().kind(), tarvo::TensorStorage::Kind::Borrowed);
        const auto* first = reinterpret_cast<const std::uint8_t*>(t.data());
        // Elements are 4-byte floats. An empty tensor may sit exactly at end, since first + 0 <=
        // end holds.
        EXPECT_TRUE(first >= begin && first + 4 * t.len() <= end);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 4, 0u);
      });
      // Passthrough may have no tensors. For other kinds a count of zero would mean that the
      // checks in the walk never ran.
      if (result->network().kind() != zelmodel::NetworkKind::Passthrough) {
        EXPECT_GT(tensors, 0u);
      }
      // An absent key becomes JSON null, which is no object, so such a case only has to decode.
      const auto fields = c.value("fields", nlohmann::json());
      if (fields.is_object()) {
        const Model& m = *result;
        if (fields.contains("id")) {
          EXPECT_EQ(m.id(), fields["id"].get<std::string>());
        }
        if (fields.contains("metadata_kind")) {
          expect_kind(fields["metadata_kind"], static_cast<std::uint32_t>(m.metadata().kind()),
                      zelmodel::to_string(m.metadata().kind()));
        }
        if (fields.contains("network_kind")) {
          expect_kind(fields["network_kind"], static_cast<std::uint32_t>(m.network().kind()),
                      zelmodel::to_string(m.network().kind()));
        }
        if (fields.contains("state_bytes")) {
          EXPECT_EQ(m.memory_requirements().state_bytes, fields["state_bytes"].get<std::size_t>());
        }
        if (fields.contains("stack_bytes")) {
          EXPECT_EQ(m.memory_requirements().stack_bytes, fields["stack_bytes"].get<std::size_t>());
        }
        if (fields.contains("heap_bytes")) {
          EXPECT_EQ(m.memory_requirements().heap_bytes, fields["heap_bytes"].get<std::size_t>());
        }
      }
      continue;
    }
    // A misspelt expectation fails here instead of being taken for an error case.
    ASSERT_EQ(expect, "error");
    ASSERT_FALSE(result.ok()) << "decoded a file the catalogue says is broken";
    const Error& e = result.error();
    EXPECT_EQ(zelmodel::error::to_string(e.kind), c.at("error").get<std::string>())
        << zelmodel::error::to_string(e);
    const auto decode_kind = c.value("decode_kind", nlohmann::json());
    // The kind check above lets the test go on after a mismatch, so the decode detail is read only
    // when the error really is a Decode.
    if (decode_kind.is_string() && e.kind == Error::Decode) {
      EXPECT_EQ(zelmodel::error::to_string(e.decode.tag), decode_kind.get<std::string>())
          << zelmodel::error::to_string(e);
    }
    const auto message = c.value("message", nlohmann::json());
    if (message.is_string() && e.kind == Error::Decode) {
      EXPECT_EQ(std::string(e.decode.message), message.get<std::string>());
    }
  }
}

}  // namespace
