#pragma once
// libcurl's process-wide initialisation, done once whoever asks first.

namespace net {

// Calls curl_global_init(CURL_GLOBAL_DEFAULT) the first time, then installs
// the exit gate (net/exit_gate.h); later calls return the first call's
// outcome. Thread-safe. False: no transfer can be made.
bool curl_global_ready();

}  // namespace net
