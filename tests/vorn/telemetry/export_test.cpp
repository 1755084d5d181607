// The exporter against a fake collector on loopback: spans and the data path's
// counters arrive with their names, attributes and resource; a collector that
// is down or refusing costs the exports and nothing else; the queue and the
// batches keep their bounds; TLS to the collector trusts the configured CA.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "datapath/telemetry.h"
#include "support/reserved_port.h"
#include "support/test_certs.h"
#include "vorn/telemetry/fake_collector.h"
#include "vorn/tracing.h"

namespace vorn::vorn::telemetry {
namespace {

using namespace std::chrono_literals;
using test::env_of;
using test::FakeCollector;
namespace pb_span = opentelemetry::proto::trace::v1;
namespace pb_common = opentelemetry::proto::common::v1;

// Defaults plus export switched on and `insecure` set, which fits the http endpoint of a plain
// FakeCollector. The TLS test passes its https endpoint through here as well and has to set
// `insecure` back to false itself.
OpenTelemetryConfig to(const std::string& endpoint) {
  OpenTelemetryConfig cfg = OpenTelemetryConfig::make_default();
  cfg.enabled = true;
  cfg.grpc = config::ClientConfig::with_endpoint(endpoint);
  cfg.grpc.tls_setting.insecure = true;
  return cfg;
}

// "<absent>" keeps a missing key apart from one holding empty text. Only string values are read:
// protobuf returns "" for a value of another kind, so a number sent as an integer would not
// compare equal to its digits.
std::string attr(const google::protobuf::RepeatedPtrField<pb_common::KeyValue>& kvs, const std::string& key) {
  for (const auto& kv : kvs)
    if (kv.key() == key) return kv.value().string_value();
  return "<absent>";
}

// Flattens request, resource, scope and span in order of arrival, so a test can count spans
// however they were batched. `traces()` hands out a copy made under the collector's lock, so this
// may run while exports still arrive, also inside `wait_until`, which releases that lock around
// its predicate.
std::vector<pb_span::Span> all_spans(const FakeCollector& c) {
  std::vector<pb_span::Span> out;
  for (const auto& req : c.traces())
    for (const auto& rs : req.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) out.push_back(s);
  return out;
}

// The pointer leads into the caller's vector, so that vector has to stay alive and unchanged while
// the result is used. With equal names the first span wins.
const pb_span::Span* span_named(const std::vector<pb_span::Span>& spans, const std::string& name) {
  for (const auto& s : spans)
    if (s.name() == name) return &s;
  return nullptr;
}

// A finished span as the log facade would hand it over.
log::FinishedSpan finished(std::string name) {
  // Every span made here shares the same nonzero trace id and span id, so tests tell them apart by
  // name alone. Start and end are equal, a span of zero length.
  log::FinishedSpan s;
  s.name = std::move(name);
  s.target = "vorn::test";
  s.trace_id[0] = 1;
  s.span_id = 42;
  s.start = std::chrono::system_clock::now();
  s.end = s.start;
  return s;
}

// Passes an environment without variables, so each test begins with the same options and then
// changes single fields before `Exporter::start`.
ExporterOptions options_to(const std::string& endpoint) {
  auto o = exporter_options(to(endpoint), env_of({}));
  EXPECT_TRUE(o.has_value());
  return *o;
}

// Runs the whole path: log spans and data path counters go in, and what the collector parsed comes
// out. The collector is read only after shutdown, when the queued spans and the last round of
// metrics have been sent.
TEST(OtlpExport, SpansAndCountersReachTheCollectorWithTheResource) {
  FakeCollector collector;
  ASSERT_TRUE(collector.running()) << collector.error();
  OpenTelemetryConfig cfg = to(collector.endpoint());
  cfg.service_name = "node-a";
  cfg.service_version = "v9";
  cfg.environment = "test";
  log::set_max_level(log::Level::Info);
  auto guard = start_telemetry(cfg, env_of({}));
  ASSERT_TRUE(guard.has_value()) << base::chain(guard.error());
  ASSERT_TRUE(guard->exporting());
  {
    // `inner` is opened while `outer` is current, which makes it the child checked below. The
    // braces end `inner` first and `outer` after it, both before the shutdown, because a span is
    // handed to the exporter once it is finished.
    log::SpanGuard outer(log::span(log::Level::Info, "vorn::runner", "application_lifecycle"));
    {
      log::SpanGuard inner(log::span(log::Level::Info, "vorn_datapath::connection", "process_stream", log::kv("conn", 3)));
      // Both lines are logged inside `inner` and so become its two events, in this order. The
      // error also sets the status of the span, with its message as the status text.
      log::info("vorn_datapath::connection", "link negotiated", log::kv("peer", "n2"));
      log::error("vorn_datapath::connection", "header MAC mismatch");
    }
    // Expected sums: 1 + 1 = 2 processed messages, one message in each of two type series, and 1 +
    // 1 - 1 = 1 active connection.
    datapath::telemetry::monotonic("monotonic_counter.num_processed_messages");
    datapath::telemetry::monotonic("monotonic_counter.num_processed_messages");
    datapath::telemetry::monotonic("monotonic_counter.num_messages_by_type", "message_type", "subscribe");
    datapath::telemetry::monotonic("monotonic_counter.num_messages_by_type", "message_type", "unsubscribe");
    datapath::telemetry::up_down("counter.num_active_connections", 1);
    datapath::telemetry::up_down("counter.num_active_connections", 1);
    datapath::telemetry::up_down("counter.num_active_connections", -1);
  }
  guard->shutdown(5s);
  EXPECT_FALSE(guard->stats().has_value()) << "a shut-down guard exports no more";

  const auto spans = all_spans(collector);
  // Has to hold before `traces.at(0)` and the nested index 0 below are read: two received spans
  // mean that there is at least one request with a resource and a scope in it.
  ASSERT_EQ(spans.size(), 2u);
  const auto traces = collector.traces();
  const auto& resource = traces.at(0).resource_spans(0).resource().attributes();
  EXPECT_EQ(attr(resource, "service.name"), "node-a");
  EXPECT_EQ(attr(resource, "service.version"), "v9");
  EXPECT_EQ(attr(resource, "deployment.environment.name"), "test");
  EXPECT_EQ(attr(resource, "telemetry.sdk.name"), "vorn");
  EXPECT_EQ(traces.at(0).resource_spans(0).scope_spans(0).scope().name(), "tracing-otel-subscriber");

  const pb_span::Span* outer = span_named(spans, "application_lifecycle");
  const pb_span::Span* inner = span_named(spans, "process_stream");
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  // OTLP ids are raw bytes, 16 for a trace and 8 for a span. A root span shows itself by an empty
  // parent id, not by eight zero bytes.
  EXPECT_EQ(outer->trace_id().size(), 16u);
  EXPECT_EQ(outer->span_id().size(), 8u);
  EXPECT_TRUE(outer->parent_span_id().empty());
  EXPECT_EQ(inner->trace_id(), outer->trace_id());
  EXPECT_EQ(inner->parent_span_id(), outer->span_id());
  EXPECT_EQ(inner->kind(), pb_span::Span::SPAN_KIND_INTERNAL);
  // The field was given as the number 3 but travels as text; `attr` would return "" for an integer
  // value.
  EXPECT_EQ(attr(inner->attributes(), "conn"), "3");
  EXPECT_EQ(attr(inner->attributes(), "code.namespace"), "vorn_datapath::connection");
  EXPECT_GT(inner->start_time_unix_nano(), 0u);
  EXPECT_LE(inner->start_time_unix_nano(), inner->end_time_unix_nano());
  ASSERT_EQ(inner->events_size(), 2);
  EXPECT_EQ(inner->events(0).name(), "link negotiated");
  EXPECT_EQ(attr(inner->events(0).attributes(), "peer"), "n2");
  EXPECT_EQ(attr(inner->events(0).attributes(), "level"), "INFO");
  EXPECT_EQ(inner->status().code(), pb_span::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(inner->status().message(), "header MAC mismatch");
  // An error marks only the span it was logged in, so the parent stays unset.
  EXPECT_EQ(outer->status().code(), pb_span::Status::STATUS_CODE_UNSET);

  // The last round of metrics, at shutdown: cumulative sums per series.
  const auto metrics = collector.metrics();
  ASSERT_FALSE(metrics.empty());
  const auto& last = metrics.back().resource_metrics(0);
  EXPECT_EQ(attr(last.resource().attributes(), "service.name"), "node-a");
  // Keyed by metric name, with the `message_type` of each data point beside its value. Counters
  // without that attribute show "<absent>". The comparisons below also check the order of the
  // series, "subscribe" before "unsubscribe".
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> seen;
  std::map<std::string, bool> monotonic;
  for (const auto& m : last.scope_metrics(0).metrics()) {
    ASSERT_TRUE(m.has_sum()) << m.name();
    monotonic[m.name()] = m.sum().is_monotonic();
    for (const auto& p : m.sum().data_points()) seen[m.name()].emplace_back(attr(p.attributes(), "message_type"), p.as_int());
  }
  using Series = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(seen["num_processed_messages"], (Series{{"<absent>", 2}}));
  EXPECT_EQ(seen["num_messages_by_type"], (Series{{"subscribe", 1}, {"unsubscribe", 1}}));
  EXPECT_EQ(seen["num_active_connections"], (Series{{"<absent>", 1}}));
  EXPECT_TRUE(monotonic["num_processed_messages"]);
  // A missing name would read as false here too, since `operator[]` inserts a default; the value
  // check on `num_active_connections` above is what proves that the metric arrived.
  EXPECT_FALSE(monotonic["num_active_connections"]);
}

// The latest value of a counter the collector was sent, or -1.
std::int64_t last_value(const FakeCollector& c, const std::string& name) {
  // Overwritten on the way through the requests, which the collector keeps in order of arrival, so
  // the newest round wins. Only the first data point is read, which suits a counter with a single
  // series.
  std::int64_t v = -1;
  for (const auto& req : c.metrics())
    for (const auto& rm : req.resource_metrics())
      for (const auto& sm : rm.scope_metrics())
        for (const auto& m : sm.metrics())
          if (m.name() == name && m.sum().data_points_size() > 0) v = m.sum().data_points(0).as_int();
  return v;
}

TEST(OtlpExport, MetricsLeaveEveryIntervalAsRunningTotals) {
  FakeCollector collector;
  ASSERT_TRUE(collector.running());
  OpenTelemetryConfig cfg = to(collector.endpoint());
  cfg.metrics_interval_secs = 0;  // the reader's own interval, from the variable
  log::set_max_level(log::Level::Info);
  // The interval is in milliseconds, so several rounds fit well within the 10 s that `wait_until`
  // allows by default.
  auto guard = start_telemetry(cfg, env_of({{"OTEL_METRIC_EXPORT_INTERVAL", "20"}}));
  ASSERT_TRUE(guard.has_value());
  datapath::telemetry::monotonic("monotonic_counter.num_processed_messages");
  EXPECT_TRUE(collector.wait_until([&] { return last_value(collector, "num_processed_messages") == 1; }));
  // Counted only after a round has shown 1. The total then becomes 1 + 2 = 3, while an exporter
  // that sent differences would report 2 and the wait below would time out.
  datapath::telemetry::monotonic("monotonic_counter.num_processed_messages");
  datapath::telemetry::monotonic("monotonic_counter.num_processed_messages");
  // Cumulative: the next rounds carry the total so far, not what came since.
  EXPECT_TRUE(collector.wait_until([&] { return last_value(collector, "num_processed_messages") == 3; }));
  guard->shutdown(5s);
}

// Follows a failing collector from start to shutdown: starting succeeds, spans go on being made,
// the failures are counted, and the log is not flooded.
TEST(OtlpExport, ACollectorThatIsDownCostsTheExportsAndNothingElse) {
  const std::uint16_t closed_port = ::vorn::test::reserved_loopback_port();
  log::set_max_level(log::Level::Info);
  // Made before the exporter starts, so that the warning of the very first failed export is caught
  // as well.
  log::CaptureSink logs;
  auto guard = start_telemetry(to("http://127.0.0.1:" + std::to_string(closed_port)),
                               env_of({{"OTEL_BSP_SCHEDULE_DELAY", "20"}}));
  ASSERT_TRUE(guard.has_value()) << base::chain(guard.error());
  int made = 0;
  // Ends the loop if the error count never reaches 3, so a broken exporter fails the checks below
  // instead of hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Spans keep being made and ended while the exports fail behind them.
  while (guard->stats()->span_export_errors < 3 && std::chrono::steady_clock::now() < give_up) {
    { log::SpanGuard g(log::span(log::Level::Info, "vorn::test", "work")); }
    ++made;
    // With a span about every 5 ms and a schedule of 20 ms, the spans spread over several batches,
    // and three separate exports get the chance to fail.
    std::this_thread::sleep_for(5ms);
  }
  // A copy taken before the last span and the shutdown, so neither can change the numbers checked
  // here.
  const ExporterStats stats = *guard->stats();
  EXPECT_GE(stats.span_export_errors, 3u);
  EXPECT_GT(stats.spans_failed, 0u);
  EXPECT_EQ(stats.spans_exported, 0u);
  // Failed and dropped are counted apart: a failed span was lost with its export, a dropped one
  // never got into the queue. Zero drops show that failing exports still empty the queue.
  EXPECT_EQ(stats.spans_dropped, 0u);
  // Said once as a warning, not once per failed export.
  std::size_t warnings = 0;
  // Filtered by signal, so a warning about metrics, which go to the same closed port, would not
  // disturb the count.
  for (const auto& e : logs.find("OTLP export failed", kExporterLogTarget))
    if (e.level == log::Level::Warn && e.field("signal") == "traces") ++warnings;
  EXPECT_EQ(warnings, 1u);

  // One span still queued when the node stops: its last export fails, and that is said.
  { log::SpanGuard g(log::span(log::Level::Info, "vorn::test", "last")); }
  ::testing::internal::CaptureStderr();
  // The failure of the last export is reported on stderr, not only in the log, so the capture has
  // to be running before this call.
  guard->shutdown(2s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error shutting down tracer provider: "), std::string::npos) << err;
  EXPECT_GT(made, 0);
}

// Three spans go out in each case, and exported, failed and rejected add up to 3. A partial
// success with one rejection gives 2 + 0 + 1 and no export error; a failing status loses all three
// with a single error, as they share one request.
TEST(OtlpExport, CollectorAnswersAreCounted) {
  struct Case {
    const char* name;
    std::function<void(FakeCollector&)> arrange;
    std::uint64_t exported;
    std::uint64_t failed;
    std::uint64_t rejected;
    std::uint64_t errors;
  };
  const Case cases[] = {
      {"accepted", [](FakeCollector&) {}, 3, 0, 0, 0},
      {"partly rejected", [](FakeCollector& c) { c.reject(1, "too old"); }, 2, 0, 1, 0},
      {"refused with a status",
       [](FakeCollector& c) { c.fail_with(rpc::Status(rpc::StatusCode::ResourceExhausted, "slow down")); }, 0, 3, 0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, because `reject` and `fail_with` stay in force for every later request.
    FakeCollector collector;
    ASSERT_TRUE(collector.running());
    c.arrange(collector);
    auto exporter = Exporter::start(options_to(collector.endpoint()));
    ASSERT_TRUE(exporter.has_value());
    // The hook takes finished spans directly, so this test needs neither the log facade nor
    // `start_telemetry`.
    auto hook = (*exporter)->span_hook();
    for (int i = 0; i < 3; ++i) hook(finished("s" + std::to_string(i)));
    ::testing::internal::CaptureStderr();
    const ShutdownReport report = (*exporter)->shutdown(5s);
    ::testing::internal::GetCapturedStderr();
    const ExporterStats s = (*exporter)->stats();
    EXPECT_EQ(s.spans_exported, c.exported);
    EXPECT_EQ(s.spans_failed, c.failed);
    EXPECT_EQ(s.rejected, c.rejected);
    EXPECT_EQ(s.span_export_errors, c.errors);
    // A partial rejection is not reported as a shutdown error; only a failed export is.
    EXPECT_EQ(report.spans_error.has_value(), c.errors > 0);
  }
}

TEST(OtlpExport, ShutdownGivesUpAtItsBoundWhenTheCollectorNeverAnswers) {
  FakeCollector collector;
  ASSERT_TRUE(collector.running());
  // The collector still reads and stores the request but sends no answer, which is why the request
  // can be found in `traces()` further down.
  collector.hang();
  auto exporter = Exporter::start(options_to(collector.endpoint()));
  ASSERT_TRUE(exporter.has_value());
  (*exporter)->span_hook()(finished("unanswered"));
  const ShutdownReport report = (*exporter)->shutdown(200ms);
  // The export timeout (10 s) is far off: the shutdown's bound ended the call,
  // either as the call's deadline or, if that came a moment late, by abandoning it.
  ASSERT_TRUE(report.spans_error.has_value());
  const bool deadline = report.spans_error->find("Deadline Exceeded") != std::string::npos;
  const bool abandoned = *report.spans_error == "the last export did not finish within 200 ms";
  EXPECT_TRUE(deadline || abandoned) << *report.spans_error;
  // Waits, because the request is stored on the collector's thread and may be recorded a little
  // after the shutdown has returned.
  EXPECT_TRUE(collector.wait_until([&] { return collector.traces().size() == 1; }));
  // A second shutdown reports the same and waits for nothing.
  EXPECT_EQ((*exporter)->shutdown(5s).spans_error, report.spans_error);
}

TEST(OtlpExport, AFullQueueDropsAndCountsWhatArrivesAfter) {
  FakeCollector collector;
  ASSERT_TRUE(collector.running());
  ExporterOptions o = options_to(collector.endpoint());
  // Room for s0 to s3; the other six of the ten spans are dropped. The large batch and the long
  // delay keep the queue from draining in between, which makes the count exact.
  o.max_queue = 4;
  o.max_batch = 100;  // never full: nothing leaves before shutdown
  o.schedule_delay = std::chrono::hours(1);
  auto exporter = Exporter::start(o);
  ASSERT_TRUE(exporter.has_value());
  auto hook = (*exporter)->span_hook();
  for (int i = 0; i < 10; ++i) hook(finished("s" + std::to_string(i)));
  EXPECT_EQ((*exporter)->stats().spans_dropped, 6u);
  EXPECT_TRUE(collector.traces().empty());
  (*exporter)->shutdown(5s);
  // The first four, in order; and nothing is taken once it is shut down.
  const auto spans = all_spans(collector);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].name(), "s0");
  EXPECT_EQ(spans[3].name(), "s3");
  // The hook may still be called after the shutdown: the span is counted as dropped, 6 + 1 = 7,
  // and not sent.
  hook(finished("late"));
  EXPECT_EQ((*exporter)->stats().spans_dropped, 7u);
}

TEST(OtlpExport, AFullBatchLeavesWithoutWaitingForTheSchedule) {
  FakeCollector collector;
  ASSERT_TRUE(collector.running());
  ExporterOptions o = options_to(collector.endpoint());
  // Two spans leave the batch short and the third fills it. With both timers at an hour, only the
  // full batch can explain an arrival within the 10 s of `wait_until`.
  o.max_batch = 3;
  o.schedule_delay = std::chrono::hours(1);
  o.metrics_interval = std::chrono::hours(1);
  auto exporter = Exporter::start(o);
  ASSERT_TRUE(exporter.has_value());
  auto hook = (*exporter)->span_hook();
  for (int i = 0; i < 2; ++i) hook(finished("s" + std::to_string(i)));
  hook(finished("s2"));
  EXPECT_TRUE(collector.wait_until([&] { return all_spans(collector).size() == 3; }));
  // One request holds all three spans. This is checked before the shutdown, whose own flush would
  // otherwise blur what triggered the export.
  EXPECT_EQ(collector.traces().size(), 1u);
  (*exporter)->shutdown(5s);
}

TEST(OtlpExport, TlsToTheCollectorTrustsTheConfiguredCa) {
  ::vorn::test::TestCa ca;
  FakeCollector collector(ca.issue("collector", {"IP:127.0.0.1", "DNS:localhost"}));
  ASSERT_TRUE(collector.running()) << collector.error();
  ASSERT_EQ(collector.endpoint().rfind("https://", 0), 0u);

  struct Case {
    const char* name;
    bool trust_test_ca;
    std::size_t received;
  };
  for (const Case& c : {Case{"trusting the test CA", true, 1}, Case{"trusting only the system's CAs", false, 0}}) {
    SCOPED_TRACE(c.name);
    OpenTelemetryConfig cfg = to(collector.endpoint());
    cfg.grpc.tls_setting.insecure = false;
    if (c.trust_test_ca) {
      // The test CA becomes the only trusted root, as the system pool is switched off. The other
      // case keeps the default roots, which do not know this CA, so its export fails.
      cfg.grpc.tls_setting.config.ca_source = config::tls::CaSource::pem(ca.cert_pem());
      cfg.grpc.tls_setting.config.include_system_ca_certs_pool = false;
    }
    auto o = exporter_options(cfg, env_of({}));
    ASSERT_TRUE(o.has_value()) << base::chain(o.error());
    auto exporter = Exporter::start(*o);
    ASSERT_TRUE(exporter.has_value()) << base::chain(exporter.error());
    // Both cases share one collector, so each counts only what it added. The collector never
    // removes requests, so the unsigned difference below cannot wrap.
    const std::size_t before = all_spans(collector).size();
    (*exporter)->span_hook()(finished("over tls"));
    ::testing::internal::CaptureStderr();
    (*exporter)->shutdown(5s);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(all_spans(collector).size() - before, c.received);
    EXPECT_EQ((*exporter)->stats().span_export_errors, c.received == 1 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vorn::vorn::telemetry
