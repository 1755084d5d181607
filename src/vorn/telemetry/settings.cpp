/*
 * Builds the exporter's options from the node's configuration and OTEL_* environment variables.
 * exporter_options() resolves and checks one link per signal through signal_link(), builds the
 * resource attributes, then reads intervals, timeout and queue sizes, capping each so that clock
 * arithmetic and memory stay bounded. Unusable numbers in the environment are ignored in favour of
 * the defaults, while a bad endpoint or link is returned as an error. The environment is read
 * through an Env function, so a caller can supply something other than process_env().
 */
#include "vorn/telemetry/settings.h"

#include <charconv>
#include <cstdlib>

#include "net/endpoint.h"
#include "rpc/status.h"

namespace vorn::vorn::telemetry {

namespace {

inline constexpr std::string_view kSdkName = "vorn";
inline constexpr std::string_view kSdkLanguage = "cpp";
inline constexpr std::string_view kSdkVersion = "0.1.0";

// Replaces the value of an existing key in place, otherwise appends. Keys therefore stay unique
// and the last call for a key wins, which make_resource() uses to express precedence.
void set_attribute(otlp::Attributes& attrs, std::string key, std::string value) {
  for (auto& kv : attrs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attrs.push_back(otlp::KeyValue{std::move(key), std::move(value)});
}

// Strips spaces and tabs only. The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A positive whole number, else nothing (the default stays).
std::optional<std::uint64_t> positive(const Env& env, std::string_view name) {
  auto text = env(name);
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be consumed: " 250 " gives 250, while "250ms", "-5", "0" and a number
  // beyond 64 bits all count as not set.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v == 0) return std::nullopt;
  return v;
}

std::optional<std::string> non_empty(const Env& env, std::string_view name) {
  auto v = env(name);
  // A variable that is set but blank is treated as unset. Otherwise the text is returned
  // untrimmed, so a caller that needs it trimmed does so itself.
  if (v && trim(*v).empty()) return std::nullopt;
  return v;
}

// The link of one signal: the configured client, the endpoint resolved, checked.
std::expected<config::ClientConfig, SettingsError> signal_link(const config::ClientConfig& grpc,
                                                               std::string_view signal_variable, const Env& env) {
  config::ClientConfig link = grpc;
  // The configured endpoint wins, then the signal's own variable, then the general one, then the
  // fallback. With only the general variable set, both signals go to the same collector.
  if (link.endpoint.empty()) {
    if (auto v = non_empty(env, signal_variable)) link.endpoint = std::string(trim(*v));
    else if (auto g = non_empty(env, "OTEL_EXPORTER_OTLP_ENDPOINT")) link.endpoint = std::string(trim(*g));
    else link.endpoint = std::string(kFallbackEndpoint);
  }
  // One connect attempt per export; the schedule is the retry.
  link.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(0), 0);

  auto uri = net::dial_uri(link.endpoint);
  if (!uri)
    return std::unexpected(SettingsError{SettingsError::Kind::Exporter,
                                         "invalid collector endpoint " + link.endpoint, base::to_cause(uri.error())});
  if (uri->scheme != "http" && uri->scheme != "https")
    return std::unexpected(SettingsError{SettingsError::Kind::Exporter,
                                         "collector endpoint " + link.endpoint + " is not an http or https URL",
                                         nullptr});
  // Runs on the resolved link, so it sees the final endpoint and the replaced backoff.
  if (auto ok = link.validate(); !ok)
    return std::unexpected(SettingsError{SettingsError::Kind::Link, "collector link " + link.endpoint + " is refused",
                                         base::to_cause(ok.error())});
  // An https collector is never sent spans in plain text behind the user's back.
  if (uri->scheme == "https" && link.tls_setting.insecure)
    return std::unexpected(SettingsError{SettingsError::Kind::Link,
                                         "collector endpoint " + link.endpoint +
                                             " is https but the TLS settings ask for plain text (tls.insecure)",
                                         nullptr});
  return link;
}

}  // namespace

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null byte, which getenv requires, hence the copy.
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied because later changes to the environment may invalidate getenv's pointer. A variable
    // set to nothing yields an empty string, not nullopt.
    return std::string(v);
  };
}

// Attributes are set from lowest to highest precedence: SDK defaults, the environment, then the
// configuration.
otlp::Resource make_resource(const OpenTelemetryConfig& cfg, const Env& env) {
  otlp::Resource r;
  set_attribute(r.attributes, "telemetry.sdk.name", std::string(kSdkName));
  set_attribute(r.attributes, "telemetry.sdk.language", std::string(kSdkLanguage));
  set_attribute(r.attributes, "telemetry.sdk.version", std::string(kSdkVersion));
  if (auto extra = env("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      // The last item needs its own case: npos + 1 wraps to 0, so substr would return the whole
      // rest again and the loop would never end.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Splits at the first "=", so "k=a=b" gives key k and value "a=b".
      const std::size_t eq = item.find('=');
      // A pair without "=" or without a key carries nothing usable; it is skipped.
      if (eq == std::string_view::npos) continue;
      const std::string_view key = trim(item.substr(0, eq));
      if (key.empty()) continue;
      // Decoded only after splitting, so an encoded comma or equals sign (%2C, %3D) ends up in the
      // text instead of separating pairs.
      set_attribute(r.attributes, rpc::percent_decode(key), rpc::percent_decode(trim(item.substr(eq + 1))));
    }
  }
  if (auto name = non_empty(env, "OTEL_SERVICE_NAME")) set_attribute(r.attributes, "service.name", *name);
  // Set last and unconditionally, so the configured values replace those taken from the
  // environment.
  set_attribute(r.attributes, "service.name", cfg.service_name);
  set_attribute(r.attributes, "service.version", cfg.service_version);
  set_attribute(r.attributes, "deployment.environment.name", cfg.environment);
  return r;
}

std::expected<ExporterOptions, SettingsError> exporter_options(const OpenTelemetryConfig& cfg, const Env& env) {
  ExporterOptions o;
  // Both links start from the same client configuration and differ only in the variable consulted
  // for the endpoint.
  auto traces = signal_link(cfg.grpc, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", env);
  if (!traces) return std::unexpected(traces.error());
  auto metrics = signal_link(cfg.grpc, "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", env);
  if (!metrics) return std::unexpected(metrics.error());
  o.traces = std::move(*traces);
  o.metrics = std::move(*metrics);
  o.resource = make_resource(cfg, env);

  // A configured interval above 0 beats the environment; 0 defers to the variable and, failing
  // that, to the default in ExporterOptions.
  if (cfg.metrics_interval_secs > 0) {
    // Past a year the period means "at shutdown only"; keep it in the clock's range.
    constexpr std::uint64_t kYear = 365ull * 24 * 3600;
    o.metrics_interval = std::chrono::seconds(std::min(cfg.metrics_interval_secs, kYear));
  } else if (auto ms = positive(env, "OTEL_METRIC_EXPORT_INTERVAL")) {
    // The variable is in milliseconds, unlike the configured seconds, so 90000 means 90 s; the cap
    // is the same year in that unit.
    o.metrics_interval = std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 365ull * 24 * 3600 * 1000));
  }
  // run() and deadline() add these durations to the current time, and a day at most keeps the sums
  // far from overflow.
  constexpr std::uint64_t kDayMs = 24ull * 3600 * 1000;
  if (auto v = positive(env, "OTEL_BSP_SCHEDULE_DELAY")) o.schedule_delay = std::chrono::milliseconds(std::min(*v, kDayMs));
  // Has to be settled before the loop at the end, which copies it into links without a connect
  // timeout.
  if (auto v = positive(env, "OTEL_EXPORTER_OTLP_TIMEOUT")) o.export_timeout = std::chrono::milliseconds(std::min(*v, kDayMs));
  // The queue is memory the node gives up to telemetry; a million spans is plenty.
  if (auto v = positive(env, "OTEL_BSP_MAX_QUEUE_SIZE")) o.max_queue = static_cast<std::size_t>(std::min<std::uint64_t>(*v, 1u << 20));
  // Lowered to the queue size right after this: a batch of 512 with a queue of 100 becomes 100.
  // push() refuses spans at max_queue, so a larger batch size would never trigger its early
  // wake-up.
  if (auto v = positive(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) o.max_batch = static_cast<std::size_t>(std::min<std::uint64_t>(*v, 1u << 20));
  // A batch larger than the queue could never fill.
  o.max_batch = std::min(o.max_batch, o.max_queue);
  // A connect that hangs (a collector behind a black hole) holds the export
  // loop; without a bound of its own it gets the export's.
  for (auto* link : {&o.traces, &o.metrics})
    if (link->connect_timeout.is_zero())
      link->connect_timeout = base::Duration::from_millis(static_cast<std::uint64_t>(o.export_timeout.count()));
  return o;
}

}  // namespace vorn::vorn::telemetry
