#pragma once
// Whose metrics a request carries. Both the user metrics (which fill it in when
// a session's metrics are built) and the request encoder (which writes it into
// every data point) use it; neither has to include the other for it.

#include <string>

namespace telemetry {

// The attributes every measurement of a session carries.
struct MetricsIdentity {
  std::string session_id;
  std::string sdk_version;  // library version, hyphen, wrapper display name
  std::string model_id;
};

}  // namespace telemetry
