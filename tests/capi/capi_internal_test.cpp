// Internals of the C interface: the status table, UTF-8 validation and the shared model storage.

#include <gtest/gtest.h>
#include <unistd.h>

#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "capi/container_status.h"
#include "capi/model_handle.h"
#include "capi/processor_error_table.h"
#include "capi/shield.h"
#include "capi/status.h"
#include "common/status_table.h"
#include "model_runner/runtime_model.h"
#include "model_runner/test_container.h"

namespace {

// Each table row turns into checks of its own. Inserting into a set reports false for a repeat, so
// two rows sharing a value or an exception class fail with the name of the later row or with the
// class.
TEST(StatusTable, ValuesAreUniqueAndNamed) {
  std::set<unsigned> values;
  std::set<std::string> classes;
// An empty py_class passes only for the values 0 and 1. Any other row needs a class that no
// earlier row used and a message that is not empty. py_doc is taken because a row has five
// columns, and is not checked.
#define ZEL_COLLECT(name, value, py_class, message, py_doc)    \
  EXPECT_TRUE(values.insert(value).second) << #name;           \
  EXPECT_EQ(zel::status_name(value), #name);                   \
  if (std::string(py_class).empty()) {                         \
    EXPECT_LE(value, 1u) << #name " needs an exception class"; \
  } else {                                                     \
    EXPECT_TRUE(classes.insert(py_class).second) << py_class;  \
    EXPECT_FALSE(std::string(message).empty()) << #name;       \
  }
  ZEL_STATUS_TABLE(ZEL_COLLECT)
#undef ZEL_COLLECT
  EXPECT_EQ(values, (std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103, 104, 105}));
  // 8 is the first value in the gap between 7 and 100, and 42 lies inside it. An unlisted value
  // must give an empty name, not that of a neighbour.
  EXPECT_TRUE(zel::status_name(8).empty());
  EXPECT_TRUE(zel::status_name(42).empty());
}

// An engine error enumeration expanded from the table, as the engine declares its own.
enum class EngineError {
// The status column is dropped here; status_of expands the same rows again and pairs each kind
// with its status.
#define ZEL_KIND(kind, status) kind,
  ZEL_PROCESSOR_ERROR_TABLE(ZEL_KIND)
#undef ZEL_KIND
};

ZelErrorCode status_of(EngineError e) {
  switch (e) {
// Pastes the second column onto the ZelErrorCode_ prefix, so a row naming an undeclared status
// does not compile.
#define ZEL_MAP(kind, status) \
  case EngineError::kind:     \
    return ZelErrorCode_##status;
    ZEL_PROCESSOR_ERROR_TABLE(ZEL_MAP)
#undef ZEL_MAP
  }
  // Reached only by a value that is no enumerator, since each row of the table supplies a case
  // that returns.
  return ZelErrorCode_Internal;
}

// Compares with plain numbers so that a renumbered status fails here too. Internal and
// VoiceprintMissing share 7, so a caller cannot tell them apart by status.
TEST(StatusTable, ProcessorErrorKindsMapAsTabled) {
  EXPECT_EQ(status_of(EngineError::ParameterOutOfRange), 2u);
  EXPECT_EQ(status_of(EngineError::NotInitialized), 3u);
  EXPECT_EQ(status_of(EngineError::AudioConfigUnsupported), 4u);
  EXPECT_EQ(status_of(EngineError::AudioConfigMismatch), 5u);
  EXPECT_EQ(status_of(EngineError::ProcessingNotAllowed), 6u);
  EXPECT_EQ(status_of(EngineError::Internal), 7u);
  EXPECT_EQ(status_of(EngineError::ModelTypeUnsupported), 105u);
  EXPECT_EQ(status_of(EngineError::VoiceprintMissing), 7u);
}

// No exception leaves a zel_ function: an initialisation turns what an allocation for the
// caller's configuration throws into 4, everything else stops the process with a fixed message.
TEST(Shield, InitialisationRefusesWhatItCouldNotAllocate) {
  struct Case {
    // Printed when the row fails, as the bodies themselves have no readable form.
    const char* what;
    std::function<ZelErrorCode()> body;
    ZelErrorCode expected;
  };
  // A lambda that only throws would deduce a void return type, which does not fit the
  // std::function member, hence the explicit arrow on the bad_alloc row.
  const Case cases[] = {
      {"no exception", [] { return ZelErrorCode{ZelErrorCode_Success}; }, ZelErrorCode_Success},
      {"a status", [] { return ZelErrorCode{ZelErrorCode_AudioConfigUnsupported}; },
       ZelErrorCode_AudioConfigUnsupported},
      {"bad_alloc", []() -> ZelErrorCode { throw std::bad_alloc(); }, ZelErrorCode_AudioConfigUnsupported},
      {"a vector asked for too much",
       [] {
         std::vector<float> v;
         // One element above max_size makes resize throw std::length_error before it allocates, so
         // the return below is not reached. This covers the second kind of exception that becomes
         // a status.
         v.resize(v.max_size() + 1);
         return ZelErrorCode{ZelErrorCode_Success};
       },
       ZelErrorCode_AudioConfigUnsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(zel::capi::shielded_initialize(c.body), c.expected) << c.what;
}

TEST(ShieldDeathTest, EverythingElseStopsWithAFixedMessage) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of carrying on from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<ZelErrorCode()> body;
    const char* message;
  };
  // The patterns are anchored at both ends, so the child may write nothing to stderr besides the
  // one message and its newline.
  const Case cases[] = {
      {"bad_alloc", []() -> ZelErrorCode { throw std::bad_alloc(); }, "^memory allocation failed\n$"},
      {"length_error", []() -> ZelErrorCode { throw std::length_error("vector"); }, "^capacity overflow\n$"},
      {"anything else", []() -> ZelErrorCode { throw std::runtime_error("?"); },
       "^internal error: an exception reached the C interface\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH((void)zel::capi::shielded(c.body), c.message) << c.what;
  }
  // The initialising variant converts allocation failures only; a runtime_error stops the process
  // there just as in shielded.
  EXPECT_DEATH((void)zel::capi::shielded_initialize([]() -> ZelErrorCode { throw std::runtime_error("?"); }),
               "^internal error: an exception reached the C interface\n$");
  // A body that does not throw has its result handed through unchanged, here a plain int and not a
  // status.
  EXPECT_EQ(zel::capi::shielded([] { return 42; }), 42);
}

TEST(ContainerStatus, DecidedByTheErrorKindAlone) {
  using zelmodel::error::DecodeErrorKind;
  using zelmodel::error::Error;
  struct Case {
    Error error;
    ZelErrorCode status;
  };
  // Three kinds have a status of their own: unsupported version, misalignment and I/O. The other
  // six rows all collapse into ModelInvalid.
  const Case cases[] = {
      {Error::encode("x"), ZelErrorCode_ModelInvalid},
      {Error::decode_error(DecodeErrorKind::truncated(3)), ZelErrorCode_ModelInvalid},
      {Error::invalid_magic(), ZelErrorCode_ModelInvalid},
      {Error::unsupported_version(8), ZelErrorCode_ModelVersionUnsupported},
      {Error::length_mismatch(10, 11), ZelErrorCode_ModelInvalid},
      {Error::header_checksum_mismatch(), ZelErrorCode_ModelInvalid},
      {Error::body_checksum_mismatch(), ZelErrorCode_ModelInvalid},
      {Error::misaligned(64), ZelErrorCode_ModelDataUnaligned},
      {Error::io(2, "/missing"), ZelErrorCode_FileSystem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zel::container_status(c.error), c.status) << zelmodel::error::to_string(c.error);
  }
}

}  // namespace

// --- The loaded model outlives its handle ---------------------------------------------------

namespace {

TEST(DecodedModel, OutlivesTheHandleItWasLoadedThrough) {
  test_container::Spec spec;
  spec.id = "shared-model";
  const auto bytes = test_container::build(spec);
  char tmpl[] = "/tmp/zel_capi_internal_XXXXXX";
  // mkstemp writes the chosen name over the X characters, so tmpl must be a writable array and
  // holds the real path from here on.
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);

  auto loaded = zel::load_model_file(tmpl);
  ::unlink(tmpl);  // the mapping keeps the contents reachable
  ASSERT_TRUE(loaded.ok());
  // Moves the handle out of the result, so that the reset further down really drops the last owner
  // of the handle.
  auto handle = std::move(loaded).value();
  std::shared_ptr<const zel::DecodedModel> storage = handle->storage;
  EXPECT_EQ(storage->form(), zel::DecodedModel::Form::Mapped);
  // One share belongs to the handle and one to the local variable.
  EXPECT_EQ(storage.use_count(), 2);

  auto built = model_runner::RuntimeModel::from_model(storage->model());
  ASSERT_TRUE(built.ok());
  // The count falls from 2 to 1, which shows that the runtime built above took no share. Whoever
  // builds a RuntimeModel from a storage has to hold that storage separately.
  handle.reset();  // as zel_model_destroy right after creating a processor
  EXPECT_EQ(storage.use_count(), 1);

  auto& runtime = built.value();
  EXPECT_EQ(runtime.info().id(), "shared-model");
  std::vector<std::complex<float>> frame(481, {0.5f, -0.5f});
  EXPECT_EQ(runtime.get<model_runner::EnhancementModelInterface>()->process(frame), std::nullopt);
  // The mapped bytes are still readable: the first header bytes are unchanged.
  EXPECT_EQ(storage->bytes()[2], 0x9D);
  EXPECT_EQ(std::memcmp(storage->bytes().data(), bytes.data(), bytes.size()), 0);
}

TEST(DecodedModel, BorrowedFormKeepsTheCallersBytesInPlace) {
  const auto bytes = test_container::build({});
  std::vector<std::uint8_t> buffer(bytes.size() + 64);
  // Rounds the address up to a multiple of 64. An address 16 past a boundary gives (64 - 16) % 64
  // = 48; an aligned one gives 64 % 64 = 0. At most 63 bytes are skipped, which the 64 spare bytes
  // cover.
  auto* data = buffer.data() + (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;
  std::memcpy(data, bytes.data(), bytes.size());
  auto loaded = zel::load_model_buffer(data, bytes.size());
  ASSERT_TRUE(loaded.ok());
  // The storage points into buffer, which is declared before loaded and therefore destroyed after
  // it.
  const auto& handle = loaded.value();
  EXPECT_EQ(handle->storage->form(), zel::DecodedModel::Form::Borrowed);
  EXPECT_EQ(handle->storage->bytes().data(), data);  // not copied
}

}  // namespace
