#pragma once
// Path arguments. A path arrives as str or os.PathLike giving str and is taken as its file-system
// bytes (os.fsencode). A path with a NUL in it, or whose bytes are not valid UTF-8 (a str holding
// surrogate escapes), raises FilePathInvalidError before any file operation: the OS would read the
// first only up to its NUL, and the library takes paths as UTF-8 text and gives them back as text,
// so bytes of another encoding would name one file going in and another coming out.

#include <pybind11/pybind11.h>

#include <string>

namespace zel_sdk {

[[nodiscard]] std::string to_path(pybind11::handle value, const char* name);

}  // namespace zel_sdk
