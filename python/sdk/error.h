#pragma once
// Failures of the SDK layer: ZelError, the value every failing C call becomes, and Panic, the
// broken invariants that the Python layer raises as its panic exception.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/status_table.h"
#include "zel.h"

namespace sdk {

// A broken invariant of the wrapper or the library (a status that cannot occur, a null result
// reported as success). Never a user error.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure the caller can cause. Plain owned data: it may cross threads.
class ZelError {
 public:
  // One kind per status of the status table, in its order, then the two kinds no tabled status
  // gives. Success and NullPointer are never the kind of an error: status 1 is a Panic.
  // clang-format off
  enum class Kind : std::uint8_t {
#define ZEL_SDK_ERROR_KIND(name, value, py_class, message, py_doc) name,
    ZEL_STATUS_TABLE(ZEL_SDK_ERROR_KIND)
#undef ZEL_SDK_ERROR_KIND
    ModelDownload,  // a failed model download, with the downloader's text
    Unknown,        // any other status
  };
  // clang-format on

  // From a non-zero C status. Status 1 (a null required pointer) is the wrapper's own bug and
  // raises Panic instead.
  [[nodiscard]] static ZelError from(ZelErrorCode status);
  // A failed download, carrying the downloader's text.
  [[nodiscard]] static ZelError model_download(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The C status of a tabled kind or of Unknown; 0 for ModelDownload.
  [[nodiscard]] ZelErrorCode status() const noexcept { return status_; }
  // The downloader's text for ModelDownload; empty otherwise.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  ZelError(Kind kind, ZelErrorCode status, std::string text)
      : kind_(kind), status_(status), text_(std::move(text)) {}

  Kind kind_;
  ZelErrorCode status_;
  std::string text_;
};

// A value or the ZelError that prevented it.
template <class T>
using Result = common::Result<T, ZelError>;

// The outcome of a call that returns nothing on success: ok, or the ZelError.
using Outcome = common::Result<void, ZelError>;

// Status to Outcome: ok for 0, else ZelError::from.
[[nodiscard]] Outcome outcome_of(ZelErrorCode status);

// A C call that cannot fail for a valid handle: a non-zero status raises Panic with the
// equality assertion's text, "`<function>` failed. This is a bug, ..." with the status and 0.
void expect_success(ZelErrorCode status, const char* function);

// A C function together with the name that expect_success puts in its text; made by
// ZEL_SDK_NAMED_CALL, so that the two cannot differ.
template <class F>
struct NamedCall {
  F function;
  const char* name;
};
#define ZEL_SDK_NAMED_CALL(function) (::sdk::NamedCall{&(function), #function})

// expect_success for a named call.
template <class F, class... Args>
void expect_success(const NamedCall<F>& call, Args... args) {
  expect_success(call.function(args...), call.name);
}

// The other form of the same check (context creation, a few getters): status 1 raises the
// null-pointer Panic of ZelError::from, any other non-zero status the fixed assertion text.
void expect_ok(ZelErrorCode status);

// Creation that reported success with a null result.
[[noreturn]] void null_result(const char* what = "pointer");

// The Panic texts, for the tests and the few callers that raise them directly.
inline constexpr const char* kNullPointerText =
    "The C library reported a null pointer argument (status 1). This is a bug in the wrapper, please open "
    "an issue on GitHub for further investigation.";
inline constexpr const char* kHandleErrorText = "assertion failed: handle_error(error_code).is_ok()";

}  // namespace sdk
