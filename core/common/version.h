#pragma once
// The library's version, written once. The build reads it from this line as well (the top-level
// CMakeLists.txt: the shared library's SONAME, zel.pc and the CMake package), and every text that
// carries it is made of it: zel_get_sdk_version, the sdk.version telemetry reports and the user
// agents of the exporter and the downloader. A macro, so that those texts join it as literals.
#define ZEL_LIBRARY_VERSION "0.25.1"

namespace common {

inline constexpr char kLibraryVersion[] = ZEL_LIBRARY_VERSION;

}  // namespace common
