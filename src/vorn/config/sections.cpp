/*
 * Binds the keys of the runtime and tracing sections to struct members and renders the loaded
 * structs for the log. Each from_value hands its record to read_record, and the tracing record
 * reads `opentelemetry` through OpenTelemetryConfig::from_value. The debug functions nest in the
 * same way.
 */
#include "vorn/config/sections.h"

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/record.h"

namespace vorn::vorn {

using namespace config;  // the reading toolkit: record, field, codecs

namespace {

// A member can be set from the file only if it has a field here, since other keys are refused. A
// new member also needs a place in debug() to show up in the log.
constexpr auto kRuntimeRecord = record<RuntimeConfiguration>(
    "RuntimeConfiguration", SeqForm{}, UnknownKeys::Refuse,
    field<&RuntimeConfiguration::n_cores, UInt<Usize>>("n_cores"),
    field<&RuntimeConfiguration::thread_name, Str>("thread_name"),
    field<&RuntimeConfiguration::drain_timeout, DurationText>("drain_timeout"));

using Client = Via<ClientConfig, ClientConfig::from_value>;

constexpr auto kOpenTelemetryRecord = record<OpenTelemetryConfig>(
    "OpenTelemetryConfig", SeqForm{}, UnknownKeys::Refuse, field<&OpenTelemetryConfig::enabled, Bool>("enabled"),
    field<&OpenTelemetryConfig::grpc, Client>("grpc"),
    field<&OpenTelemetryConfig::service_name, Str>("service_name"),
    field<&OpenTelemetryConfig::service_version, Str>("service_version"),
    field<&OpenTelemetryConfig::environment, Str>("environment"),
    field<&OpenTelemetryConfig::metrics_interval_secs, UInt<U64>>("metrics_interval_secs"));

using OpenTelemetry = Via<OpenTelemetryConfig, OpenTelemetryConfig::from_value>;

// An absent `filters` keeps the default list, while a null one becomes empty. An absent
// `opentelemetry` likewise keeps the member's initializer, so from_value is not what supplies the
// loopback endpoint.
constexpr auto kTracingRecord = record<TracingConfiguration>(
    "TracingConfiguration", SeqForm{}, UnknownKeys::Refuse, field<&TracingConfiguration::log_level, Str>("log_level"),
    field<&TracingConfiguration::display_thread_names, Bool>("display_thread_names"),
    field<&TracingConfiguration::display_thread_ids, Bool>("display_thread_ids"),
    field<&TracingConfiguration::filters, NullIsEmpty<StringList>>("filters"),
    field<&TracingConfiguration::opentelemetry, OpenTelemetry>("opentelemetry"));

}  // namespace

ReadResult<RuntimeConfiguration> RuntimeConfiguration::from_value(const Value& v, Ctx ctx) {
  return read_record(v, kRuntimeRecord, ctx);
}

OpenTelemetryConfig OpenTelemetryConfig::make_default() {
  OpenTelemetryConfig o;
  o.grpc = ClientConfig::with_endpoint(kDefaultOtlpEndpoint);
  // The default endpoint is plain http, so TLS is turned off to match it.
  o.grpc.tls_setting.insecure = true;
  return o;
}

ReadResult<OpenTelemetryConfig> OpenTelemetryConfig::from_value(const Value& v, Ctx ctx) {
  OpenTelemetryConfig start;
  start.grpc = ClientConfig::make_default();
  return read_record(v, kOpenTelemetryRecord, ctx, std::move(start));
}

std::vector<std::string> default_log_filters() {
  return {"vorn_datapath", "vorn_service", "vorn_controller", "vorn_auth",    "vorn_config",   "vorn_mls",
          "vorn_session",  "vorn_signal",  "vorn_tracing",    "_vorn_bindings", "vorn_testing", "vorn",
          "vorn_examples", "sdk_mock",     "client",          "channel"};
}

ReadResult<TracingConfiguration> TracingConfiguration::from_value(const Value& v, Ctx ctx) {
  return read_record(v, kTracingRecord, ctx);
}

std::string debug(const RuntimeConfiguration& r) {
  // Doubled braces print as single ones in fmt. The defaults come out as RuntimeConfiguration {
  // n_cores: 0, thread_name: "vorn", drain_timeout: 10s }.
  return fmt::format("RuntimeConfiguration {{ n_cores: {}, thread_name: {}, drain_timeout: {} }}", r.n_cores,
                     quoted(r.thread_name), base::debug_duration(r.drain_timeout));
}

// The client link is rendered by config::debug, which keeps its secrets masked. Printing members
// of grpc directly here would bypass that.
std::string debug(const OpenTelemetryConfig& o) {
  return fmt::format(
      "OpenTelemetryConfig {{ enabled: {}, grpc: {}, service_name: {}, service_version: {}, environment: {}, "
      "metrics_interval_secs: {} }}",
      o.enabled, config::debug(o.grpc), quoted(o.service_name), quoted(o.service_version), quoted(o.environment),
      o.metrics_interval_secs);
}

std::string debug(const TracingConfiguration& t) {
  std::string filters = "[";
  // The separator goes before each item but the first: filters a and b give ["a", "b"], and an
  // empty list gives [].
  for (std::size_t i = 0; i < t.filters.size(); ++i) filters += (i ? ", " : "") + quoted(t.filters[i]);
  filters += "]";
  return fmt::format(
      "TracingConfiguration {{ log_level: {}, display_thread_names: {}, display_thread_ids: {}, filters: {}, "
      "opentelemetry: {} }}",
      quoted(t.log_level), t.display_thread_names, t.display_thread_ids, filters, debug(t.opentelemetry));
}

}  // namespace vorn::vorn
