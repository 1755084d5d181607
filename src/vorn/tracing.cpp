#include "vorn/tracing.h"

#include <cstdio>

namespace vorn::vorn {

std::string TracingError::display() const {
  switch (kind) {
    case Kind::GRPCError: return "error loading GRPC config";
    case Kind::OpenTelemetryInitError: return "error building exporter";
    case Kind::FilterParseError: return "error parsing filter directives";
    case Kind::TracingSetupError: return "error setting up tracing subscriber";
  }
  return "error setting up tracing subscriber";
}

TelemetryGuard::TelemetryGuard(std::unique_ptr<telemetry::Exporter> exporter) : active_(std::make_unique<Active>()) {
  log::set_span_end_hook(exporter->span_hook());
  // The data path's counters are read from the process counters; their
  // events are not needed here.
  active_->counters = log::add_sink(exporter->metrics_sink(), log::SinkOptions{.counted_events = false});
  active_->exporter = std::move(exporter);
}

std::optional<telemetry::ExporterStats> TelemetryGuard::stats() const {
  if (!exporting()) return std::nullopt;
  return active_->exporter->stats();
}

void TelemetryGuard::shutdown(std::chrono::milliseconds bound) {
  if (active_) active_->finish(bound);
}

void TelemetryGuard::Active::finish(std::chrono::milliseconds bound) {
  if (!exporter) return;
  // Nothing more is recorded or counted; spans still open end unexported.
  log::set_span_end_hook({});
  counters = log::SinkHandle();
  const telemetry::ShutdownReport report = exporter->shutdown(bound);
  if (report.spans_error)
    std::fprintf(stderr, "Error shutting down tracer provider: %s\n", report.spans_error->c_str());
  if (report.metrics_error)
    std::fprintf(stderr, "Error shutting down meter provider: %s\n", report.metrics_error->c_str());
  exporter.reset();
}

std::expected<TelemetryGuard, TracingError> start_telemetry(const OpenTelemetryConfig& cfg,
                                                            const telemetry::Env& env) {
  auto as_error = [](const telemetry::SettingsError& e) {
    const auto kind = e.kind == telemetry::SettingsError::Kind::Link ? TracingError::Kind::GRPCError
                                                                     : TracingError::Kind::OpenTelemetryInitError;
    return TracingError{kind, base::to_cause(e)};
  };
  auto options = telemetry::exporter_options(cfg, env);
  if (!options) return std::unexpected(as_error(options.error()));
  auto exporter = telemetry::Exporter::start(std::move(*options));
  if (!exporter) return std::unexpected(as_error(exporter.error()));
  return TelemetryGuard(std::move(*exporter));
}

std::expected<TelemetryGuard, TracingError> setup_tracing(const TracingConfiguration& cfg, bool console_to_stderr) {
  if (!log::setup_console(cfg.log_level, cfg.filters, cfg.display_thread_names, cfg.display_thread_ids,
                          console_to_stderr))
    return std::unexpected(TracingError{TracingError::Kind::TracingSetupError,
                                        base::make_cause("a console log is already installed in this process")});
  if (!cfg.opentelemetry.enabled) return TelemetryGuard{};
  return start_telemetry(cfg.opentelemetry, telemetry::process_env());
}

TracingConfiguration with_log_level(TracingConfiguration cfg, std::string_view level) {
  cfg.log_level = std::string(level);
  return cfg;
}

}  // namespace vorn::vorn
