#pragma once
// The runtime type named in telemetry headers, declared without pulling Asio
// into every file that uses a session. Files that run work on the runtime
// include <asio/io_context.hpp> themselves.

namespace asio {
class io_context;
}  // namespace asio
