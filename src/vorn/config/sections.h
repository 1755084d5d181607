// The `runtime` and `tracing` sections of the node configuration file.
//
// RuntimeConfiguration shapes the node's runtime and bounds its shutdown;
// TracingConfiguration shapes logging and the optional OTLP export. Both are
// read once by the configuration loader (loader.h) and then only read. Every
// absent key takes its default and a key the section does not define is
// refused: a misspelt key in these sections would otherwise change nothing
// and pass unseen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "config/client.h"
#include "config/reader.h"
#include "config/value.h"

namespace vorn::vorn {

// How many cores the node runs on, what its threads are called, and how long
// its services may take to shut down.
struct RuntimeConfiguration {
  std::uint64_t n_cores = 0;  // 0: every available core
  std::string thread_name = "vorn";
  base::Duration drain_timeout = base::Duration::from_secs(10);

  // A null section reads as every default.
  static config::ReadResult<RuntimeConfiguration> from_value(const config::Value& v,
                                                             config::Ctx ctx = config::Ctx::yaml());
  friend bool operator==(const RuntimeConfiguration&, const RuntimeConfiguration&) = default;
};

// Where the exporter sends when the file says nothing about OTLP: the usual
// OTLP/gRPC port on this host, in plain text.
inline constexpr std::string_view kDefaultOtlpEndpoint = "http://127.0.0.1:4317";

// OTLP export of spans and metrics.
struct OpenTelemetryConfig {
  bool enabled = false;
  config::ClientConfig grpc;
  std::string service_name = "vorn-data-plane";
  std::string service_version = "v0.1.0";
  std::string environment = "development";
  std::uint64_t metrics_interval_secs = 30;

  // The section when `opentelemetry` is absent: `grpc` dials the loopback
  // collector without TLS. A section that is given but lacks `grpc` gets the
  // plain client default instead, whose endpoint is empty.
  static OpenTelemetryConfig make_default();
  static config::ReadResult<OpenTelemetryConfig> from_value(const config::Value& v,
                                                            config::Ctx ctx = config::Ctx::yaml());
  friend bool operator==(const OpenTelemetryConfig&, const OpenTelemetryConfig&) = default;
};

// The log targets `log_level` applies to when `filters` is absent.
std::vector<std::string> default_log_filters();

// Log level, per-target filters, thread display, and OTLP export.
struct TracingConfiguration {
  std::string log_level = "info";
  bool display_thread_names = true;
  bool display_thread_ids = false;
  std::vector<std::string> filters = default_log_filters();  // a null `filters` is the empty list
  OpenTelemetryConfig opentelemetry = OpenTelemetryConfig::make_default();

  static config::ReadResult<TracingConfiguration> from_value(const config::Value& v,
                                                             config::Ctx ctx = config::Ctx::yaml());
  friend bool operator==(const TracingConfiguration&, const TracingConfiguration&) = default;
};

// The diagnostic forms the loader logs: the type's name, then its fields in
// order; durations as "10s"; secrets of the exporter's link masked.
std::string debug(const RuntimeConfiguration& r);
std::string debug(const OpenTelemetryConfig& o);
std::string debug(const TracingConfiguration& t);

}  // namespace vorn::vorn
