/*
 * Turns a Python path argument into a UTF-8 std::string, refusing unusable bytes with one error
 * before the caller gets anything.
 */
#include "path.h"

#include "common/utf8.h"
#include "convert.h"
#include "error.h"

namespace zel_sdk {

std::string to_path(pybind11::handle value, const char* name) {
  const pybind11::object bytes = to_fspath(value, name);
  // Built with an explicit length so that an embedded NUL survives to be found below.
  std::string path(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  if (path.find('\0') != std::string::npos || !common::is_valid_utf8(path)) {
    raise(sdk::ZelError::from(ZelErrorCode_FilePathInvalid));
  }
  return path;
}

}  // namespace zel_sdk
