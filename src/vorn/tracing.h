// Installing the process's logging from the `tracing` section.
//
// setup_tracing builds the filter (the log-filter variable VORN_LOG over
// `log_level` and `filters`), installs the console on standard output with
// NO_COLOR honoured, and hands back a TelemetryGuard. It runs once per process,
// on the runner's thread, before any service starts; a second call fails with
// TracingSetupError and changes nothing.
//
// OTLP export of spans and metrics is not part of this build: with
// `opentelemetry.enabled` the console is still installed (a node must not lose
// its log because export is unavailable) and the result is
// OpenTelemetryInitError, which the runner reports.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"
#include "vorn/config/sections.h"

namespace vorn::vorn {

struct TracingError {
  enum class Kind : std::uint8_t {
    GRPCError,               // "error loading GRPC config"
    OpenTelemetryInitError,  // "error building exporter"
    FilterParseError,        // "error parsing filter directives"
    TracingSetupError,       // "error setting up tracing subscriber"
  };
  Kind kind = Kind::TracingSetupError;
  base::CausePtr source;

  std::string display() const;
  base::CausePtr cause() const { return source; }
};

// Held by the runner until every service has stopped; its end flushes and
// shuts the exporters down. Without export it holds nothing.
class TelemetryGuard {
 public:
  TelemetryGuard() = default;
  TelemetryGuard(TelemetryGuard&&) = default;
  TelemetryGuard& operator=(TelemetryGuard&&) = default;
  bool exporting() const { return false; }
};

std::expected<TelemetryGuard, TracingError> setup_tracing(const TracingConfiguration& cfg);

// The same section with `log_level` replaced.
TracingConfiguration with_log_level(TracingConfiguration cfg, std::string_view level);

}  // namespace vorn::vorn
