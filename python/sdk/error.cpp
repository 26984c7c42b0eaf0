/*
 * Turns C status codes into either a returned ZelError or a thrown Panic. outcome_of() treats 0 as
 * success and hands the rest to ZelError::from(), which throws for status 1 and otherwise looks
 * the kind up in the status table. expect_success() and expect_ok() throw on a non-zero status, so
 * their callers get no error value to handle.
 */
#include "sdk/error.h"

#include <string>

namespace sdk {

ZelError ZelError::from(ZelErrorCode status) {
  // 1 is the wrapper's own bug; 0 is never an error either.
  if (status <= ZelErrorCode_NullPointer) throw Panic(kNullPointerText);
  switch (status) {
#define ZEL_SDK_FROM_STATUS(name, value, py_class, message, py_doc) \
  case (value):                                                     \
    return ZelError(Kind::name, status, {});
    ZEL_STATUS_TABLE(ZEL_SDK_FROM_STATUS)
#undef ZEL_SDK_FROM_STATUS
    default:
      // A status outside the table keeps its number, so the caller can still report which one it
      // was.
      return ZelError(Kind::Unknown, status, {});
  }
}

ZelError ZelError::model_download(std::string text) {
  return ZelError(Kind::ModelDownload, 0, std::move(text));
}

Outcome outcome_of(ZelErrorCode status) {
  if (status == ZelErrorCode_Success) return Outcome();
  return ZelError::from(status);
}

void expect_success(ZelErrorCode status, const char* function) {
  if (status == ZelErrorCode_Success) return;
  throw Panic(std::string("assertion `left == right` failed: `") + function +
              "` failed. This is a bug, please open an issue on GitHub for further investigation.\n  left: " +
              std::to_string(status) + "\n right: 0");
}

void expect_ok(ZelErrorCode status) {
  if (status == ZelErrorCode_Success) return;
  (void)ZelError::from(status);  // status 1 raises its own Panic
  throw Panic(kHandleErrorText);
}

void null_result(const char* what) {
  throw Panic(std::string("C library returned success but null ") + what);
}

}  // namespace sdk
