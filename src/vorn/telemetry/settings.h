// What the OTLP exporter runs with, from the `opentelemetry` section and the
// standard OpenTelemetry environment variables.
//
// Each signal's collector link is the configured `grpc` client with its TLS,
// headers and credentials; only its endpoint may come from elsewhere: an empty
// one falls back to the signal's variable (OTEL_EXPORTER_OTLP_TRACES_ENDPOINT,
// OTEL_EXPORTER_OTLP_METRICS_ENDPOINT), then OTEL_EXPORTER_OTLP_ENDPOINT, then
// the loopback collector. The link's own connect retry is turned off: the
// export schedule retries, and a retry loop inside one export would only hold
// the batch behind it. A link without a connect timeout gets the export
// timeout as one.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/client.h"
#include "vorn/config/sections.h"
#include "vorn/telemetry/otlp.h"

namespace vorn::vorn::telemetry {

// Reads one environment variable; the process's own by default.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
Env process_env();

inline constexpr std::string_view kFallbackEndpoint = "http://localhost:4317";
// The instrumentation scope of exported spans and metrics.
inline constexpr std::string_view kScopeName = "tracing-otel-subscriber";

struct ExporterOptions {
  config::ClientConfig traces;   // the collector link for spans
  config::ClientConfig metrics;  // and for metrics
  otlp::Resource resource;
  otlp::InstrumentationScope scope{std::string(kScopeName), ""};
  // The batch processor: spans wait in a bounded queue (a full queue drops the
  // newest and counts it) and leave in batches every `schedule_delay`, or at
  // once when a batch is full.
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds schedule_delay{5000};
  // Bounds one Export call, the connect included.
  std::chrono::milliseconds export_timeout{10000};
  std::chrono::milliseconds metrics_interval{60000};
};

struct SettingsError {
  enum class Kind : std::uint8_t {
    Exporter,  // the exporter cannot be built: an endpoint it cannot dial, no thread
    Link,      // the link's settings are refused (its check, its TLS)
  };
  Kind kind = Kind::Exporter;
  std::string text;
  base::CausePtr source;

  std::string display() const { return text; }
  base::CausePtr cause() const { return source; }
};

// The resource: our SDK's attributes, then OTEL_SERVICE_NAME and
// OTEL_RESOURCE_ATTRIBUTES ("key=value,..." with percent-escapes), then
// service.name, service.version and deployment.environment.name from the
// section on top. A later value replaces an earlier one of the same key.
otlp::Resource make_resource(const OpenTelemetryConfig& cfg, const Env& env);

// The whole set of options, checked. `metrics_interval_secs` 0 keeps the
// reader's own interval: OTEL_METRIC_EXPORT_INTERVAL in milliseconds, else
// 60 s. OTEL_BSP_SCHEDULE_DELAY, OTEL_BSP_MAX_QUEUE_SIZE,
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE and OTEL_EXPORTER_OTLP_TIMEOUT (milliseconds,
// counts) replace the batch defaults when they hold a positive number.
std::expected<ExporterOptions, SettingsError> exporter_options(const OpenTelemetryConfig& cfg, const Env& env);

}  // namespace vorn::vorn::telemetry
