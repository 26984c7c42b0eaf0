// Sessions exporting their metrics over HTTPS while the process exits without
// ending them (export_exit_test.cpp runs it).
//
//   telemetry_export_exit_probe ENDPOINT CA_FILE CONTROL_DIR SESSIONS INTERVAL_MS
//
// Creates SESSIONS sessions with metrics on, exporting at once and then
// every INTERVAL_MS to ENDPOINT (trusting only the certificates of CA_FILE),
// waits for CONTROL_DIR/exit and calls exit(0) with every session alive. The process must end with
// status 0 and print nothing but "exiting". Standard error goes to standard
// output; a wait that passes 60 s ends the process with status 3.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "otlp_support.h"
#include "session_support.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ENDPOINT CA_FILE CONTROL_DIR SESSIONS INTERVAL_MS\n", argv[0]);
    return 2;
  }
  dup2(STDOUT_FILENO, STDERR_FILENO);
  setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", argv[1], 1);
  setenv("ZEL_TELEMETRY_INTERVAL", "0", 1);           // the first export at once
  setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "120000", 1);  // and in flight until the exit
  const std::string ca = otlp_test::read_file(argv[2]);
  if (ca.empty()) return 4;
  telemetry::set_user_metrics_factory([ca](asio::io_context& io, const telemetry::MetricsIdentity& id,
                                           telemetry::StatisticsReader reader,
                                           telemetry::ExporterSettings settings) {
    settings.roots_pem = ca;
    return telemetry::make_user_metrics(io, id, std::move(reader), std::move(settings));
  });

  const std::chrono::milliseconds interval(std::atoi(argv[5]));
  std::vector<telemetry::TelemetrySession> sessions;
  for (int i = 0, n = std::atoi(argv[4]); i < n; ++i) {
    sessions.push_back(telemetry::test::create(
        telemetry::test::metrics_config("exit-" + std::to_string(i), true, interval)));
  }

  const std::filesystem::path exit_file = std::filesystem::path(argv[3]) / "exit";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(exit_file)) {
    if (std::chrono::steady_clock::now() > until) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("exiting\n");
  std::fflush(stdout);
  std::exit(0);  // the sessions are never destroyed
}
