// Installing the process's logging from the `tracing` section.
//
// setup_tracing builds the filter (the log-filter variable VORN_LOG over
// `log_level` and `filters`), installs the console on standard output with
// NO_COLOR honoured, and, with `opentelemetry.enabled`, starts the OTLP export
// of spans and counters (vorn/telemetry/exporter.h). It hands back a
// TelemetryGuard. It runs once per process, on the runner's thread, before any
// service starts; a second call fails with TracingSetupError and changes
// nothing. When the console is installed but the export cannot start, the
// error says why (the node keeps its log either way).
//
// The filter stands before everything: what it drops is neither printed, nor
// exported, nor counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "vorn/config/sections.h"
#include "vorn/telemetry/exporter.h"

namespace vorn::vorn {

struct TracingError {
  enum class Kind : std::uint8_t {
    GRPCError,               // "error loading GRPC config": the collector link's settings
    OpenTelemetryInitError,  // "error building exporter"
    FilterParseError,        // "error parsing filter directives"
    TracingSetupError,       // "error setting up tracing subscriber"
  };
  Kind kind = Kind::TracingSetupError;
  base::CausePtr source;

  std::string display() const;
  base::CausePtr cause() const { return source; }
};

// How long a guard that is simply dropped waits for its last export.
inline constexpr std::chrono::milliseconds kDefaultTelemetryShutdown{10000};

// Held by the runner until every service has stopped; its end flushes and
// shuts the exporters down. Without export it holds nothing and its end does
// nothing.
class TelemetryGuard {
 public:
  TelemetryGuard() = default;
  // Installs the exporter's span-end hook and counter sink for the process.
  explicit TelemetryGuard(std::unique_ptr<telemetry::Exporter> exporter);
  TelemetryGuard(TelemetryGuard&&) noexcept = default;
  TelemetryGuard& operator=(TelemetryGuard&&) noexcept = default;
  ~TelemetryGuard() = default;

  bool exporting() const { return active_ != nullptr && active_->exporter != nullptr; }
  // What the exporter did so far; nullopt without export.
  std::optional<telemetry::ExporterStats> stats() const;
  // Ends export: no more spans or counts are taken, what is queued and a last
  // round of metrics are sent within `bound`, and each signal whose last round
  // failed is reported on standard error ("Error shutting down tracer
  // provider: ...", then "... meter provider: ..."). Once; dropping the guard
  // afterwards does nothing more.
  void shutdown(std::chrono::milliseconds bound);

 private:
  struct Active {
    std::unique_ptr<telemetry::Exporter> exporter;
    log::SinkHandle counters;
    void finish(std::chrono::milliseconds bound);
    ~Active() { finish(kDefaultTelemetryShutdown); }
  };
  std::unique_ptr<Active> active_;
};

// With `console_to_stderr` the console log goes to standard error (a command
// whose standard output is its report keeps the log off it).
std::expected<TelemetryGuard, TracingError> setup_tracing(const TracingConfiguration& cfg,
                                                          bool console_to_stderr = false);

// The export half alone, from the `opentelemetry` section and the environment
// `env` reads: the checked exporter settings, then the exporter, installed.
std::expected<TelemetryGuard, TracingError> start_telemetry(const OpenTelemetryConfig& cfg,
                                                            const telemetry::Env& env);

// The same section with `log_level` replaced.
TracingConfiguration with_log_level(TracingConfiguration cfg, std::string_view level);

}  // namespace vorn::vorn
