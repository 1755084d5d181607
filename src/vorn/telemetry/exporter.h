// The OTLP/gRPC exporter: finished spans and the node's counters, sent to a
// collector's TraceService/Export and MetricsService/Export.
//
// The exporter owns one thread with an io_context of its own, so exporting
// never runs on the node's workers and a slow collector never holds them.
// Spans arrive from any thread through span_hook() into a bounded queue (full:
// the span is dropped and counted) and leave in batches; counters arrive
// through metrics_sink() and leave every metrics interval as cumulative sums.
// A collector that cannot be reached costs the batches sent meanwhile (they
// are counted as failed) and nothing else: after a failed connect the next
// attempt waits, doubling from 1 s up to 30 s, and batches in between fail at
// once instead of piling up.
//
// shutdown() sends what is queued and a last round of metrics within the bound
// it is given, then stops the thread; the destructor does the same with the
// export timeout as the bound when nobody called it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "vorn/telemetry/settings.h"

namespace vorn::vorn::telemetry {

struct ExporterStats {
  std::uint64_t spans_exported = 0;       // taken by the collector
  std::uint64_t spans_dropped = 0;        // refused because the queue was full or closed
  std::uint64_t spans_failed = 0;         // in span exports that failed
  std::uint64_t span_export_errors = 0;   // span Export calls that failed
  std::uint64_t metric_exports = 0;       // metric Export calls that succeeded
  std::uint64_t metric_export_errors = 0; // metric Export calls that failed
  std::uint64_t rejected = 0;             // spans and points a collector's partial success refused
};

// The last round of a shutdown: what failed, per signal.
struct ShutdownReport {
  std::optional<std::string> spans_error;
  std::optional<std::string> metrics_error;
};

inline constexpr std::string_view kExporterLogTarget = "vorn_tracing::otlp";

class Exporter {
 public:
  // Loads the links' TLS settings (a bad CA or key is refused here, not at the
  // first export) and starts the thread. Does not connect.
  static std::expected<std::unique_ptr<Exporter>, SettingsError> start(ExporterOptions options);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Both stay usable after the exporter is gone: they then drop what they get.
  log::SpanEndHook span_hook() const;
  log::Sink metrics_sink() const;

  ExporterStats stats() const;
  // Idempotent; later calls return the first report.
  ShutdownReport shutdown(std::chrono::milliseconds bound);

  struct State;

 private:
  explicit Exporter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::optional<ShutdownReport> report_;
};

}  // namespace vorn::vorn::telemetry
