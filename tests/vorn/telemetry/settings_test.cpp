// The exporter's settings from the `opentelemetry` section and the standard
// variables: where each signal goes, what is refused before anything starts,
// the resource, and the intervals.
#include <gtest/gtest.h>

#include "support/test_certs.h"
#include "vorn/tracing.h"
#include "vorn/telemetry/fake_collector.h"

namespace vorn::vorn::telemetry {
namespace {

using test::env_of;

// Builds the usable baseline that each test then bends: defaults, exporter switched on, plain text
// allowed. `insecure` stays true whatever endpoint a case puts in afterwards, and the https row of
// the refusal test depends on that.
OpenTelemetryConfig enabled_with(std::string endpoint) {
  OpenTelemetryConfig cfg = OpenTelemetryConfig::make_default();
  cfg.enabled = true;
  cfg.grpc = config::ClientConfig::with_endpoint(endpoint);
  cfg.grpc.tls_setting.insecure = true;
  return cfg;
}

// Returns the first match, so a duplicated key would go unnoticed here; the resource test checks
// uniqueness separately. A missing key gives "<absent>" rather than a failure, which lets a test
// assert that an entry was dropped.
std::string attribute(const otlp::Resource& r, std::string_view key) {
  for (const auto& kv : r.attributes)
    if (kv.key == key) return std::get<std::string>(kv.value);
  return "<absent>";
}

TEST(ExporterOptions, EachSignalsEndpoint) {
  struct Case {
    const char* name;
    // Empty means the section names no endpoint, so the variables or the loopback default decide.
    std::string configured;
    std::map<std::string, std::string> env;
    std::string traces;
    std::string metrics;
  };
  // Precedence runs from the configured endpoint to the signal's own variable, the general
  // variable and then the default, per signal. In the fourth row only metrics has its own
  // variable, so metrics goes to port 6000 while traces falls back to the general 5000. The last
  // row's value is a single blank, so blank text counts as empty too.
  const Case cases[] = {
      {"configured wins over every variable", "http://127.0.0.1:7000",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:2"}},
       "http://127.0.0.1:7000", "http://127.0.0.1:7000"},
      {"no endpoint and no variables: the loopback collector", "", {}, "http://localhost:4317",
       "http://localhost:4317"},
      {"the general variable", "", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:5000"}}, "http://127.0.0.1:5000",
       "http://127.0.0.1:5000"},
      {"a signal's own variable comes first", "",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:5000"},
        {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:6000"}},
       "http://127.0.0.1:5000", "http://127.0.0.1:6000"},
      {"an empty variable counts as unset", "", {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", " "}}, "http://localhost:4317",
       "http://localhost:4317"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = exporter_options(enabled_with(c.configured), env_of(c.env));
    ASSERT_TRUE(o.has_value()) << base::chain(o.error());
    EXPECT_EQ(o->traces.endpoint, c.traces);
    EXPECT_EQ(o->metrics.endpoint, c.metrics);
    // The export schedule retries; one export makes one connect attempt, bounded.
    EXPECT_EQ(o->traces.backoff, config::BackoffConfig::fixed(base::Duration::from_millis(0), 0));
    // The baseline sets no connect timeout and no row gives a timeout variable, so 10000 ms is the
    // fallback.
    EXPECT_EQ(o->metrics.connect_timeout, base::Duration::from_millis(10000));
  }
  // A connect timeout of the link's own is kept.
  OpenTelemetryConfig cfg = enabled_with("http://127.0.0.1:7000");
  cfg.grpc.connect_timeout = base::Duration::from_millis(1500);
  // The variable bounds the whole export (3000 ms) and must not replace the link's own 1500 ms
  // connect timeout.
  auto o = exporter_options(cfg, env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "3000"}}));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->traces.connect_timeout, base::Duration::from_millis(1500));
  EXPECT_EQ(o->export_timeout, std::chrono::milliseconds(3000));
}

TEST(StartTelemetry, RefusesWhatCannotBeExportedToBeforeStarting) {
  struct Case {
    const char* name;
    // Applied on top of a configuration that would otherwise be accepted, so the refusal comes
    // from this edit.
    std::function<void(OpenTelemetryConfig&)> edit;
    std::string display;
    std::string cause_part;
  };
  const Case cases[] = {
      {"a websocket endpoint", [](OpenTelemetryConfig& c) { c.grpc.endpoint = "ws://127.0.0.1:4317"; },
       "error building exporter", "is not an http or https URL"},
      {"no scheme", [](OpenTelemetryConfig& c) { c.grpc.endpoint = "127.0.0.1:4317"; }, "error building exporter",
       "invalid collector endpoint 127.0.0.1:4317"},
      {"https asking for plain text", [](OpenTelemetryConfig& c) { c.grpc.endpoint = "https://127.0.0.1:4317"; },
       "error loading GRPC config", "tls.insecure"},
      {"a CA file that is not there",
       [](OpenTelemetryConfig& c) {
         c.grpc.endpoint = "https://127.0.0.1:4317";
         // Left on, this would repeat the contradiction of the row above, and the refusal could
         // not be pinned on the CA file.
         c.grpc.tls_setting.insecure = false;
         c.grpc.tls_setting.config.ca_source = config::tls::CaSource::file("/nonexistent/vorn-test/ca.pem");
       },
       "error loading GRPC config", "unusable TLS settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenTelemetryConfig cfg = enabled_with("http://127.0.0.1:4317");
    c.edit(cfg);
    // An empty environment keeps variables of the machine running the test out of the result.
    auto guard = start_telemetry(cfg, env_of({}));
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().display(), c.display);
    // The top-level text is compared whole, but the cause only by a fragment, since the chain
    // carries more text around it.
    EXPECT_NE(base::chain(guard.error()).find(c.cause_part), std::string::npos) << base::chain(guard.error());
  }
}

TEST(ExporterOptions, ResourceTakesTheSdkTheVariablesAndTheSectionOnTop) {
  OpenTelemetryConfig cfg = enabled_with("http://127.0.0.1:4317");
  cfg.service_name = "node-a";
  cfg.service_version = "v9";
  cfg.environment = "staging";
  // Entries are split at commas, trimmed and percent-decoded: " host.name = h%201 " becomes
  // host.name with "h 1", because %20 is the blank and the 1 follows it. "bare" has no equals sign
  // and "=nokey" has no key, so both are dropped without spoiling their neighbours.
  const auto r = make_resource(cfg, env_of({{"OTEL_RESOURCE_ATTRIBUTES",
                                             "team=core, host.name = h%201 ,service.name=ignored,bare,=nokey"},
                                            {"OTEL_SERVICE_NAME", "also-ignored"}}));
  EXPECT_EQ(attribute(r, "service.name"), "node-a");
  EXPECT_EQ(attribute(r, "service.version"), "v9");
  EXPECT_EQ(attribute(r, "deployment.environment.name"), "staging");
  EXPECT_EQ(attribute(r, "team"), "core");
  EXPECT_EQ(attribute(r, "host.name"), "h 1");
  EXPECT_EQ(attribute(r, "telemetry.sdk.language"), "cpp");
  EXPECT_EQ(attribute(r, "bare"), "<absent>");
  EXPECT_EQ(attribute(r, ""), "<absent>");
  // Each key once, whoever set it last.
  std::set<std::string> keys;
  // `insert` reports false for a key already seen, which catches a value that was appended beside
  // an older one instead of replacing it.
  for (const auto& kv : r.attributes) EXPECT_TRUE(keys.insert(kv.key).second) << kv.key;

  // Without the section's name on top, the variable would hold; the section always sets it.
  const auto plain = make_resource(OpenTelemetryConfig::make_default(), env_of({}));
  EXPECT_EQ(attribute(plain, "service.name"), "vorn-data-plane");
  EXPECT_EQ(attribute(plain, "service.version"), "v0.1.0");
  EXPECT_EQ(attribute(plain, "deployment.environment.name"), "development");
}

TEST(ExporterOptions, IntervalsAndBatchVariables) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // Seconds, whereas the variable is in milliseconds: 30 here gives 30000, while "1500" in the
    // variable gives 1500. Zero means the section leaves the choice to the variable.
    std::uint64_t interval_secs;
    std::map<std::string, std::string> env;
    milliseconds metrics;
    milliseconds delay;
    std::size_t queue;
    std::size_t batch;
  };
  // A section interval beats the variable, and text that is no number falls back to 60 s instead
  // of failing. In the last row a batch size of "0" does not produce empty batches: the result is
  // 8, the queue's size, which is also the most a batch may hold there.
  const Case cases[] = {
      {"section's interval", 30, {{"OTEL_METRIC_EXPORT_INTERVAL", "1000"}}, milliseconds(30000), milliseconds(5000),
       2048, 512},
      {"0 with no variable: 60 s", 0, {}, milliseconds(60000), milliseconds(5000), 2048, 512},
      {"0 takes the variable", 0, {{"OTEL_METRIC_EXPORT_INTERVAL", "1500"}}, milliseconds(1500), milliseconds(5000),
       2048, 512},
      {"0 with a variable that is no number", 0, {{"OTEL_METRIC_EXPORT_INTERVAL", "soon"}}, milliseconds(60000),
       milliseconds(5000), 2048, 512},
      {"batch variables", 30,
       {{"OTEL_BSP_SCHEDULE_DELAY", "50"}, {"OTEL_BSP_MAX_QUEUE_SIZE", "100"}, {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "10"}},
       milliseconds(30000), milliseconds(50), 100, 10},
      {"a batch larger than the queue is cut to it", 30,
       {{"OTEL_BSP_MAX_QUEUE_SIZE", "8"}, {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "0"}}, milliseconds(30000),
       milliseconds(5000), 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenTelemetryConfig cfg = enabled_with("http://127.0.0.1:4317");
    cfg.metrics_interval_secs = c.interval_secs;
    auto o = exporter_options(cfg, env_of(c.env));
    // Even the rows with unusable variables must yield options; a bad number is never an error
    // here.
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->metrics_interval, c.metrics);
    EXPECT_EQ(o->schedule_delay, c.delay);
    EXPECT_EQ(o->max_queue, c.queue);
    // In every row the expected batch is no larger than the queue: 512 of 2048, 10 of 100, 8 of 8.
    EXPECT_EQ(o->max_batch, c.batch);
  }
}

}  // namespace
}  // namespace vorn::vorn::telemetry
