/*
 * Checks how the runtime and tracing sections are read from YAML: their defaults, each key they
 * accept, the errors for what they refuse, and their debug text. Both sections go through a
 * from_value that returns either the filled struct or an error, and a key left out keeps the
 * struct's default. Unknown keys are errors in both sections and in the exporter block, but not
 * inside the exporter's `grpc` link, which follows the looser client rules. The debug text matters
 * as well, since it must not give away credentials.
 */
#include "vorn/config/sections.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vorn::vorn {
namespace {

using testing::error_of;
using testing::Rejection;
using testing::yaml;

// A null section and an empty map must read alike. The whole struct is compared first; the single
// fields then pin the default values themselves, which comparing with a default-built struct would
// not notice changing. Zero cores is a real setting here: effective_cores turns it into every
// available core.
TEST(RuntimeSection, NullOrEmptyGivesEveryDefault) {
  for (std::string_view text : {"~", "{}"}) {
    auto r = RuntimeConfiguration::from_value(yaml(text));
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
    EXPECT_EQ(*r, RuntimeConfiguration{}) << text;
    EXPECT_EQ(r->n_cores, 0u);
    EXPECT_EQ(r->thread_name, "vorn");
    EXPECT_EQ(r->drain_timeout, base::Duration::from_secs(10));
  }
}

TEST(RuntimeSection, ReadsEveryKey) {
  auto r = RuntimeConfiguration::from_value(yaml("n_cores: 4\nthread_name: vorn-worker\ndrain_timeout: 500ms\n"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->n_cores, 4u);
  EXPECT_EQ(r->thread_name, "vorn-worker");
  EXPECT_EQ(r->drain_timeout, base::Duration::from_millis(500));
  // Parts of a duration may be separated by a space and are added up: 3600 s + 1800 s = 5400 s.
  auto spaced = RuntimeConfiguration::from_value(yaml("drain_timeout: 1h 30m\n"));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->drain_timeout, base::Duration::from_secs(5400));
}

// Values are not converted between types: the quoted '4' is a string and 1.5 is a float, so
// neither passes as a core count. The two bad durations fail at different steps: 10 is an integer
// and fails the type check, while 1.5s is a string but not a whole number of a unit, so the
// duration parser refuses it.
TEST(RuntimeSection, RefusesWhatItDoesNotDefine) {
  const Rejection cases[] = {
      {"n_core: 4", "unknown field `n_core`, expected one of `n_cores`, `thread_name`, `drain_timeout`"},
      {"n_cores: -1", "invalid value: integer `-1`, expected usize"},
      {"n_cores: 1.5", "invalid type: floating point `1.5`, expected usize"},
      {"n_cores: '4'", "invalid type: string \"4\", expected usize"},
      {"thread_name: 7", "invalid type: integer `7`, expected a string"},
      {"drain_timeout: 10", "invalid type: integer `10`, expected string"},
      {"drain_timeout: 1.5s",
       "invalid value: string \"missing time duration format, must be multiples of `[0-9]+(ns|us|ms|[smhdwy])`\", "
       "expected string"},
      {"[1, 2]", "invalid type: sequence, expected struct RuntimeConfiguration"},
      {"fast", "invalid type: string \"fast\", expected struct RuntimeConfiguration"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(RuntimeConfiguration::from_value(yaml(c.input))), c.error) << c.input;
}

// The duration prints with its unit, in the short form 10s, not as a struct of seconds and
// nanoseconds.
TEST(RuntimeSection, DebugFormNamesEveryField) {
  EXPECT_EQ(debug(RuntimeConfiguration{}),
            "RuntimeConfiguration { n_cores: 0, thread_name: \"vorn\", drain_timeout: 10s }");
}

// One given key must not reset the others. The filter list is pinned by its length and by its
// first, tenth and last entries, so adding, removing or moving a default filter means updating
// this test.
TEST(TracingSection, OnlyLogLevelKeepsTheOtherDefaults) {
  auto t = TracingConfiguration::from_value(yaml("log_level: debug"));
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->log_level, "debug");
  EXPECT_TRUE(t->display_thread_names);
  EXPECT_FALSE(t->display_thread_ids);
  ASSERT_EQ(t->filters.size(), 16u);
  EXPECT_EQ(t->filters.front(), "vorn_datapath");
  EXPECT_EQ(t->filters[9], "_vorn_bindings");
  EXPECT_EQ(t->filters.back(), "channel");
  EXPECT_EQ(t->opentelemetry.grpc.endpoint, kDefaultOtlpEndpoint);
}

// Leaving `filters` out keeps the 16 defaults, but a null clears the list. Given filters are not
// appended to the defaults: two entries in the file give exactly two.
TEST(TracingSection, NullFiltersAreEmptyAndGivenFiltersReplaceTheDefaults) {
  auto none = TracingConfiguration::from_value(yaml("filters: ~"));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->filters.empty());
  auto given = TracingConfiguration::from_value(yaml("filters: [vorn_datapath=trace, h2]"));
  ASSERT_TRUE(given.has_value()) << given.error().display();
  EXPECT_EQ(given->filters, (std::vector<std::string>{"vorn_datapath=trace", "h2"}));
}

// Absent, the exporter dials the loopback collector in plain text; given
// without `grpc`, the exporter's link is the plain client default.
TEST(TracingSection, TheExporterLinkHasTwoDefaults) {
  auto absent = TracingConfiguration::from_value(yaml("{}"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->opentelemetry.grpc.endpoint, "http://127.0.0.1:4317");
  EXPECT_TRUE(absent->opentelemetry.grpc.tls_setting.insecure);
  EXPECT_FALSE(absent->opentelemetry.enabled);

  // A null counts as given, so it too loses the loopback endpoint and the plain-text setting. The
  // link still gets an id of 36 characters although neither text sets one, and the service name,
  // version, environment and interval keep their defaults.
  for (std::string_view text : {"opentelemetry: {enabled: true}", "opentelemetry: ~"}) {
    auto given = TracingConfiguration::from_value(yaml(text));
    ASSERT_TRUE(given.has_value()) << text << ": " << given.error().display();
    EXPECT_TRUE(given->opentelemetry.grpc.endpoint.empty()) << text;
    EXPECT_FALSE(given->opentelemetry.grpc.tls_setting.insecure) << text;
    EXPECT_EQ(given->opentelemetry.grpc.link_id.size(), 36u) << text;
    EXPECT_EQ(given->opentelemetry.service_name, "vorn-data-plane");
    EXPECT_EQ(given->opentelemetry.service_version, "v0.1.0");
    EXPECT_EQ(given->opentelemetry.environment, "development");
    EXPECT_EQ(given->opentelemetry.metrics_interval_secs, 30u);
  }
}

// `future_key` is accepted because the keys under `grpc` are read by the client reader, which lets
// unknown ones pass, unlike the sections around it.
TEST(TracingSection, ExporterLinkIsReadByTheClientReader) {
  auto t = TracingConfiguration::from_value(
      yaml("opentelemetry:\n  enabled: true\n  metrics_interval_secs: 5\n  grpc:\n    endpoint: http://otel:4317\n"
           "    tls: {insecure: true}\n    future_key: 1\n"));
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_TRUE(t->opentelemetry.enabled);
  EXPECT_EQ(t->opentelemetry.metrics_interval_secs, 5u);
  EXPECT_EQ(t->opentelemetry.grpc.endpoint, "http://otel:4317");
  EXPECT_TRUE(t->opentelemetry.grpc.tls_setting.insecure);
}

// A null `grpc` is not the same as an absent one: it is read as a client without its required
// `endpoint`, and so refused. A misspelt key lists the accepted ones in a fixed order, so a new
// key in either struct changes these texts.
TEST(TracingSection, RefusesWhatItDoesNotDefine) {
  const Rejection cases[] = {
      {"log_levels: debug",
       "unknown field `log_levels`, expected one of `log_level`, `display_thread_names`, `display_thread_ids`, "
       "`filters`, `opentelemetry`"},
      {"display_thread_ids: 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"filters: vorn", "invalid type: string \"vorn\", expected a sequence"},
      {"filters: [vorn, 3]", "invalid type: integer `3`, expected a string"},
      {"opentelemetry: {enable: true}",
       "unknown field `enable`, expected one of `enabled`, `grpc`, `service_name`, `service_version`, "
       "`environment`, `metrics_interval_secs`"},
      {"opentelemetry: {metrics_interval_secs: -5}", "invalid value: integer `-5`, expected u64"},
      {"opentelemetry: {grpc: ~}", "missing field `endpoint`"},
      {"opentelemetry: {grpc: {endpoint: 4317}}", "invalid type: integer `4317`, expected a string"},
      {"opentelemetry: []", "invalid type: sequence, expected struct OpenTelemetryConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(TracingConfiguration::from_value(yaml(c.input))), c.error) << c.input;
}

// Uses a link with basic auth, so that there is a password which a careless debug form would
// print.
TEST(TracingSection, DebugFormMasksTheExporterLinkSecrets) {
  auto t = TracingConfiguration::from_value(
      yaml("opentelemetry: {grpc: {endpoint: http://otel:4317, auth: {type: basic, username: u, password: "
           "hunter2}}}"));
  ASSERT_TRUE(t.has_value()) << t.error().display();
  std::string text = debug(*t);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(text.rfind("TracingConfiguration { log_level: \"info\", display_thread_names: true, ", 0), 0u) << text;
  EXPECT_NE(text.find("opentelemetry: OpenTelemetryConfig { enabled: false, grpc: ClientConfig { endpoint: "
                      "\"http://otel:4317\""),
            std::string::npos)
      << text;
  // Searches the whole text, not just the auth part, so the password may not turn up under any
  // other field either.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorn::vorn
