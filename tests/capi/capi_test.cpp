// The C interface, reached only through zel.h and libzel.so.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model_runner/test_container.h"
#include "zel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ProcessFunctions, Versions) {
  // EXPECT_STREQ compares the text, while EXPECT_EQ on two char pointers compares the addresses.
  EXPECT_STREQ(zel_get_sdk_version(), "0.25.1");
  EXPECT_EQ(zel_get_sdk_version(), zel_get_sdk_version());  // static, never reallocated
  EXPECT_EQ(zel_get_compatible_model_version(), 7u);
}

// Caller memory placed `misalign` bytes past a 64-byte boundary.
class PlacedBuffer {
 public:
  // The start moves by at most 63 + misalign bytes, so the extra misalign + 128 leaves room for
  // the whole content. It also keeps storage_ from being empty, so data() is not null even for an
  // empty input.
  PlacedBuffer(const Bytes& bytes, std::size_t misalign) : storage_(bytes.size() + misalign + 128) {
    auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
    // The first term reaches the next 64-byte boundary and misalign steps past it. With an address
    // 16 past a boundary and misalign 4 the offset is 48 + 4 = 52, which lands 4 bytes after the
    // boundary.
    const std::size_t offset = (64 - addr % 64) % 64 + misalign;
    data_ = storage_.data() + offset;
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of 0.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Scribbles over the bytes, as a caller would when reusing its buffer.
  void scribble() { std::memset(data_, 0xA5, size_); }

 private:
  std::vector<std::uint8_t> storage_;
  // Points into storage_, which is not resized after construction, so the address stays valid as
  // long as the object lives.
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A scratch directory for model files, removed with its contents.
class TempDir {
 public:
  // mkdtemp fills in the name inside tmpl and returns that same array, so the path is copied into
  // path_ before the local array goes away.
  TempDir() {
    char tmpl[] = "/tmp/zel_capi_test_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
  }
  // Two copies would both try to remove the same directory and files, so there is one owner.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // rmdir removes only empty directories, so the files go first, then the subdirectories, then the
  // root. Walking dirs_ backwards takes a nested directory before the parent created ahead of it.
  // Entries made by other means than write and mkdir are not recorded and must be removed by the
  // test.
  ~TempDir() {
    for (const auto& f : files_) ::unlink(f.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
    ::rmdir(path_.c_str());
  }
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string p = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // file is complete when the caller gets its path.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    files_.push_back(p);
    return p;
  }
  std::string mkdir(const std::string& name) {
    const std::string p = path_ + "/" + name;
    ::mkdir(p.c_str(), 0700);
    dirs_.push_back(p);
    return p;
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

// The last number of the metadata is the hop, 256 samples at the model's own rate of 16000. The
// block sizes expected from this model derive from these two.
Bytes passthrough_model(const std::string& id = "test-model") {
  test_container::Spec spec;
  spec.id = id;
  spec.metadata = test_container::enhancement({16000, 512, 512, 256});
  return test_container::build(spec);
}

TEST(ModelFromFile, LoadsAndReportsIdRateAndBlockSize) {
  TempDir dir;
  const std::string path = dir.write("m.zelmodel", passthrough_model("file-model"));
  ZelModelHandle* model = nullptr;
  ASSERT_EQ(zel_model_create_from_file(&model, path.c_str()), ZelErrorCode_Success);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(zel_model_get_id(model), "file-model");
  EXPECT_EQ(zel_model_get_id(model), zel_model_get_id(model));  // owned by the handle
  std::uint32_t rate = 0;
  ASSERT_EQ(zel_model_get_optimal_sample_rate(model, &rate), ZelErrorCode_Success);
  EXPECT_EQ(rate, 16000u);
  std::size_t block = 0;
  // The hop is scaled to the caller's rate: 256 * 48000 / 16000 = 768 samples.
  ASSERT_EQ(zel_model_get_optimal_block_size(model, 48000, &block), ZelErrorCode_Success);
  EXPECT_EQ(block, 768u);
  zel_model_destroy(model);
}

TEST(ModelFromFile, FailureStatusesLeaveOutUntouched) {
  TempDir dir;
  const std::string empty = dir.write("empty.zelmodel", {});
  const std::string directory = dir.mkdir("dir.zelmodel");
  // The lambda is called on the spot, so the spec can be altered while the result still
  // initialises a const string.
  const std::string version6 = dir.write("v6.zelmodel", [] {
    test_container::Spec spec;
    spec.version = 6;
    return test_container::build(spec);
  }());
  // The length 3 is given because building the string from the literal alone would stop at the NUL
  // and leave just "a".
  const std::string nul_id = dir.write("nul.zelmodel", passthrough_model(std::string("a\0b", 3)));
  // In UTF-8 the byte E9 opens a three-byte sequence, and the dot after it is no continuation
  // byte, so the path is malformed.
  const std::string not_utf8 = dir.path() + "/caf\xE9.zelmodel";
  // The path is refused before the file system is asked: create the file under that name.
  dir.write("caf\xE9.zelmodel", passthrough_model());
  struct Case {
    const char* what;
    std::string path;
    ZelErrorCode status;
  };
  const Case cases[] = {
      {"path not UTF-8 (file exists)", not_utf8, ZelErrorCode_FilePathInvalid},
      {"missing file", dir.path() + "/missing.zelmodel", ZelErrorCode_FileSystem},
      {"directory", directory, ZelErrorCode_FileSystem},
      {"empty file", empty, ZelErrorCode_ModelInvalid},
      {"format version 6", version6, ZelErrorCode_ModelVersionUnsupported},
      {"id containing NUL", nul_id, ZelErrorCode_ModelInvalid},
  };
  for (const auto& c : cases) {
    // An arbitrary marker that is compared but never dereferenced. Starting from null would not
    // reveal a failing call that stores null into the out parameter.
    ZelModelHandle* model = reinterpret_cast<ZelModelHandle*>(std::uintptr_t{0x1234});
    EXPECT_EQ(zel_model_create_from_file(&model, c.path.c_str()), c.status) << c.what;
    EXPECT_EQ(model, reinterpret_cast<ZelModelHandle*>(std::uintptr_t{0x1234})) << c.what;
  }
}

TEST(ModelFromFile, FifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo.zelmodel";
  // Opening a FIFO for reading normally blocks until a writer appears, and this test has none, so
  // a loader that waited would hang here. TempDir does not know about the FIFO, so the test
  // unlinks it itself before the directory is removed.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ZelModelHandle* model = nullptr;
  EXPECT_EQ(zel_model_create_from_file(&model, fifo.c_str()), ZelErrorCode_FileSystem);
  EXPECT_EQ(model, nullptr);
  ::unlink(fifo.c_str());
}

TEST(ModelFromBuffer, LoadsWithoutCopying) {
  // Declared ahead of the handle and alive until after zel_model_destroy, since a model made from
  // a buffer keeps using the caller's bytes.
  PlacedBuffer buffer(passthrough_model("buffer-model"), 0);
  ZelModelHandle* model = nullptr;
  ASSERT_EQ(zel_model_create_from_buffer(&model, buffer.data(), buffer.size()), ZelErrorCode_Success);
  EXPECT_STREQ(zel_model_get_id(model), "buffer-model");
  zel_model_destroy(model);
}

TEST(ModelFromBuffer, FailureStatusesLeaveOutUntouched) {
  const Bytes valid = passthrough_model();
  test_container::Spec v8;
  v8.version = 8;
  Bytes bad_crc = valid;
  // Flipping all eight bits changes the byte whatever value it had.
  bad_crc.back() ^= 0xFF;  // the body checksum no longer matches
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t misalign;
    ZelErrorCode status;
  };
  // The row at 32 bytes shows that half the required alignment is not enough. The empty row passes
  // a non-null pointer with size 0, so it is refused for its content and not as a null argument.
  const Case cases[] = {
      {"valid model 4 bytes past a boundary", valid, 4, ZelErrorCode_ModelDataUnaligned},
      {"valid model 32 bytes past a boundary", valid, 32, ZelErrorCode_ModelDataUnaligned},
      {"empty buffer", {}, 0, ZelErrorCode_ModelInvalid},
      {"format version 8", test_container::build(v8), 0, ZelErrorCode_ModelVersionUnsupported},
      {"body checksum mismatch", bad_crc, 0, ZelErrorCode_ModelInvalid},
      {"id containing NUL", passthrough_model(std::string("\0", 1)), 0, ZelErrorCode_ModelInvalid},
  };
  for (const auto& c : cases) {
    PlacedBuffer buffer(c.bytes, c.misalign);
    ZelModelHandle* model = nullptr;
    EXPECT_EQ(zel_model_create_from_buffer(&model, buffer.data(), buffer.size()), c.status) << c.what;
    EXPECT_EQ(model, nullptr) << c.what;
  }
}

TEST(ModelGetters, NullArgumentsAndOptimalBlockSizes) {
  // Null is handled in three ways: the id getter answers null, destroy does nothing, and the
  // getters with an out parameter return NullPointer.
  EXPECT_EQ(zel_model_get_id(nullptr), nullptr);
  zel_model_destroy(nullptr);
  std::uint32_t rate = 5;
  std::size_t block = 5;
  EXPECT_EQ(zel_model_get_optimal_sample_rate(nullptr, &rate), ZelErrorCode_NullPointer);
  EXPECT_EQ(zel_model_get_optimal_block_size(nullptr, 48000, &block), ZelErrorCode_NullPointer);

  struct Case {
    const char* what;
    Bytes metadata;
    std::uint32_t native_rate;
    std::uint32_t caller_rate;
    std::size_t block;
  };
  // The expected block is hop * caller rate / native rate, rounded down. 480 * 44100 / 48000 is
  // exactly 441, while 256 * 22050 / 16000 is 352.8 and gives 352. A caller rate of 0 is not an
  // error and yields 0. The VAD, analysis and enrollment models follow the same formula as
  // enhancement.
  const Case cases[] = {
      {"48k hop 480 at 48k", test_container::enhancement({48000, 960, 960, 480}), 48000, 48000, 480},
      {"48k hop 480 at 16k", test_container::enhancement({48000, 960, 960, 480}), 48000, 16000, 160},
      {"48k hop 480 at 44.1k", test_container::enhancement({48000, 960, 960, 480}), 48000, 44100, 441},
      {"rounded down", test_container::enhancement({16000, 512, 512, 256}), 16000, 22050, 352},
      {"rate 0 accepted here", test_container::enhancement({16000, 512, 512, 256}), 16000, 0, 0},
      {"default enhancement at 16k", test_container::default_enhancement(), 48000, 16000, 160},
      {"default enhancement at 8k", test_container::default_enhancement(), 48000, 8000, 80},
      {"vad", test_container::vad({16000, 512, 400, 160}), 16000, 48000, 480},
      {"analysis", test_container::analysis({24000, 512, 512, 240}, 100, 10), 24000, 48000, 480},
      {"enrollment", test_container::enrollment({16000, 512, 512, 160}, 50), 16000, 8000, 80},
      {"tse", test_container::tse_enhancement({48000, 960, 960, 480}), 48000, 32000, 320},
      // u64 arithmetic: 4e9 x 2^32 would wrap in 64 bits.
      {"product beyond 64 bits", test_container::enhancement({4000000000u, 512, 512, std::uint64_t{1} << 32}),
       4000000000u, 4000000000u, std::size_t{1} << 32},
  };
  for (const auto& c : cases) {
    test_container::Spec spec;
    spec.metadata = c.metadata;
    // Must outlive the model created from it, so it is a named variable of the loop body and not a
    // temporary.
    PlacedBuffer buffer(test_container::build(spec), 0);
    ZelModelHandle* model = nullptr;
    ASSERT_EQ(zel_model_create_from_buffer(&model, buffer.data(), buffer.size()), ZelErrorCode_Success)
        << c.what;
    // A valid model does not excuse a null out parameter; both getters check it as well.
    EXPECT_EQ(zel_model_get_optimal_sample_rate(model, nullptr), ZelErrorCode_NullPointer);
    EXPECT_EQ(zel_model_get_optimal_block_size(model, 48000, nullptr), ZelErrorCode_NullPointer);
    ASSERT_EQ(zel_model_get_optimal_sample_rate(model, &rate), ZelErrorCode_Success) << c.what;
    EXPECT_EQ(rate, c.native_rate) << c.what;
    ASSERT_EQ(zel_model_get_optimal_block_size(model, c.caller_rate, &block), ZelErrorCode_Success) << c.what;
    EXPECT_EQ(block, c.block) << c.what;
    zel_model_destroy(model);
  }
}

// Such a model still loads; the stored numbers are refused only when a block size is computed from
// them.
TEST(ModelGetters, UnusableStoredRatesAnswerModelInvalid) {
  struct Case {
    const char* what;
    test_container::Stft stft;
  };
  // A native rate of 0 leaves nothing to divide by. In the second row the result would be 2^63 *
  // 48000 / 1, far above the largest 64-bit value.
  const Case cases[] = {
      {"native rate 0", {0, 512, 512, 256}},
      {"block does not fit 64 bits", {1, 512, 512, std::uint64_t{1} << 63}},
  };
  for (const auto& c : cases) {
    test_container::Spec spec;
    spec.metadata = test_container::enhancement(c.stft);
    PlacedBuffer buffer(test_container::build(spec), 0);
    ZelModelHandle* model = nullptr;
    ASSERT_EQ(zel_model_create_from_buffer(&model, buffer.data(), buffer.size()), ZelErrorCode_Success)
        << c.what;
    // A marker that shows the out parameter is not written on failure.
    std::size_t block = 77;
    EXPECT_EQ(zel_model_get_optimal_block_size(model, 48000, &block), ZelErrorCode_ModelInvalid) << c.what;
    EXPECT_EQ(block, 77u) << c.what;
    zel_model_destroy(model);
  }
}

// --- The catalogue of odd and broken files written by the model-file writer ----------------

std::string fixture(const std::string& relative) {
  // getenv returns null for an unset variable, and a std::string must not be built from null. The
  // empty fallback gives a path starting at the file system root; when no catalogue is there, the
  // test below skips.
  const char* root = std::getenv("ZEL_FIXTURES");
  return std::string(root != nullptr ? root : "") + "/zelmodel_catalogue/" + relative;
}

// A file that cannot be opened yields an empty result and no error, so its case goes on with a
// buffer of size 0.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The status each container error kind becomes.
ZelErrorCode status_of(const nlohmann::json& c) {
  // A container can be well formed and still be refused here: an id with a NUL inside cannot be
  // returned as a C string, so it is expected to give ModelInvalid.
  if (c["expect"] == "ok") {
    const std::string id = c["fields"]["id"];
    return id.find('\0') == std::string::npos ? ZelErrorCode_Success : ZelErrorCode_ModelInvalid;
  }
  const std::string kind = c["error"];
  if (kind == "UnsupportedVersion") return ZelErrorCode_ModelVersionUnsupported;
  if (kind == "Misaligned") return ZelErrorCode_ModelDataUnaligned;
  if (kind == "Io") return ZelErrorCode_FileSystem;
  return ZelErrorCode_ModelInvalid;  // Encode, Decode, magic, lengths, checksums
}

TEST(ModelCatalogue, EveryCaseGivesItsStatusFromBufferAndFile) {
  std::ifstream in(fixture("catalogue.json"));
  // An absent catalogue skips the test, whereas one that is present but lists no cases fails it.
  if (!in) GTEST_SKIP() << "catalogue fixture absent";
  const auto catalogue = nlohmann::json::parse(in);
  ASSERT_FALSE(catalogue["cases"].empty());
  for (const auto& c : catalogue["cases"]) {
    const std::string name = c["name"];
    const std::string path = fixture(c["file"]);
    const ZelErrorCode expected = status_of(c);
    PlacedBuffer buffer(read_file(path), c["misalign"].get<std::size_t>());
    ZelModelHandle* model = nullptr;
    EXPECT_EQ(zel_model_create_from_buffer(&model, buffer.data(), buffer.size()), expected) << name;
    // The expectation above does not end the test when it fails, so the id is read only if a model
    // really was created.
    if (expected == ZelErrorCode_Success && model != nullptr) {
      EXPECT_EQ(std::string(zel_model_get_id(model)), c["fields"]["id"].get<std::string>()) << name;
    }
    zel_model_destroy(model);

    // A mapped file always starts on a page: the misaligned cases are aligned there.
    if (c["misalign"].get<int>() != 0) continue;
    // The old handle was destroyed above, and a failing call leaves the out parameter untouched.
    // Without this reset the second destroy would receive the stale pointer again.
    model = nullptr;
    EXPECT_EQ(zel_model_create_from_file(&model, path.c_str()), expected) << name << " (file)";
    zel_model_destroy(model);
  }
}

}  // namespace
