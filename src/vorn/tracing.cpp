#include "vorn/tracing.h"

#include "base/log.h"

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

std::expected<TelemetryGuard, TracingError> setup_tracing(const TracingConfiguration& cfg) {
  if (!log::setup_console(cfg.log_level, cfg.filters, cfg.display_thread_names, cfg.display_thread_ids))
    return std::unexpected(TracingError{TracingError::Kind::TracingSetupError,
                                        base::make_cause("a console log is already installed in this process")});
  if (cfg.opentelemetry.enabled)
    return std::unexpected(TracingError{TracingError::Kind::OpenTelemetryInitError,
                                        base::make_cause("OTLP export is not available in this build")});
  return TelemetryGuard{};
}

TracingConfiguration with_log_level(TracingConfiguration cfg, std::string_view level) {
  cfg.log_level = std::string(level);
  return cfg;
}

}  // namespace vorn::vorn
