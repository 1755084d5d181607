// Telemetry counted beside the log: the filter still decides what counts, the
// counter event is made only for sinks that take counted events, and the
// console's telemetry directive is read off the filter.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/log_counters.h"

namespace vorn::log {
namespace {

struct FilterGuard {
  Filter saved = current_filter();
  ~FilterGuard() { set_filter(saved); }
};

constexpr std::string_view kTarget = "vorn_datapath::message_processing";

// Each test counts on a field of its own, so counters made by other tests in
// the process do not mix in, and checks what it added, so it holds when the
// suite repeats in one process.
TEST(LogCounters, AddsOnEveryThreadAndOnlyWhileTheFilterLetsTheTargetThrough) {
  FilterGuard guard;
  Counter& c = counter(kTarget, "monotonic_counter.test_threads");
  set_filter(parse_filter("vorn_datapath=info", Level::Warn).filter);
  const std::int64_t at_start = c.value();
  constexpr int kThreads = 8, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) count(kTarget, "monotonic_counter.test_threads", 1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value() - at_start, kThreads * kEach);

  // The answer kept for the old filter is not used once the filter changes.
  struct Case {
    const char* filter;
    std::int64_t gained;
  };
  const Case cases[] = {
      {"vorn_datapath=warn,info", 0},                      // the target's own directive drops INFO
      {"warn", 0},                                         // nothing passes INFO at all
      {"vorn_datapath::message_processing=debug,off", 1},  // the most specific directive lets it through
      {"info", 1},
  };
  for (const Case& k : cases) {
    set_filter(parse_filter(k.filter).filter);
    const std::int64_t before = c.value();
    count(kTarget, "monotonic_counter.test_threads", 1);
    EXPECT_EQ(c.value() - before, k.gained) << k.filter;
  }
}

TEST(LogCounters, KeysTellCountersApartAndUpDownGoesBothWays) {
  FilterGuard guard;
  set_max_level(Level::Info);
  Counter& publish = counter(kTarget, "monotonic_counter.test_keys", "method", "publish");
  Counter& none = counter(kTarget, "monotonic_counter.test_keys", "message_type", "none");
  Counter& other = counter("other_target", "monotonic_counter.test_keys", "method", "publish");
  const Counter& up_down = counter(kTarget, "counter.test_keys");
  const std::int64_t publish_0 = publish.value(), none_0 = none.value(), other_0 = other.value(),
                     up_down_0 = up_down.value();
  count(kTarget, "monotonic_counter.test_keys", 1, "method", "publish");
  count(kTarget, "monotonic_counter.test_keys", 1, "method", "publish");
  count(kTarget, "monotonic_counter.test_keys", 1, "message_type", "none");
  count("other_target", "monotonic_counter.test_keys", 1, "method", "publish");
  count(kTarget, "counter.test_keys", 3);
  count(kTarget, "counter.test_keys", -5);
  EXPECT_EQ(publish.value() - publish_0, 2);
  EXPECT_EQ(none.value() - none_0, 1);
  EXPECT_EQ(other.value() - other_0, 1);
  EXPECT_EQ(up_down.value() - up_down_0, -2);
  EXPECT_FALSE(up_down.monotonic());
  EXPECT_TRUE(counter(kTarget, "monotonic_counter.test_keys", "method", "publish").monotonic());
  // One counter per key, listed once.
  int listed = 0;
  for (const Counter* c : all_counters()) listed += c->field() == "monotonic_counter.test_keys" ? 1 : 0;
  EXPECT_EQ(listed, 3);
}

// The event of a counted addition exists only for sinks that take counted
// events; sinks that do not never see one, and without such a sink none is made.
TEST(LogCounters, CountedEventsReachOnlySinksThatTakeThem) {
  FilterGuard guard;
  set_max_level(Level::Info);
  std::vector<Event> plain;
  std::mutex mu;
  SinkHandle plain_sink = add_sink(
      [&](const Event& e) {
        std::lock_guard lock(mu);
        plain.push_back(e);
      },
      SinkOptions{.counted_events = false});
  const Counter& events = counter(kTarget, "monotonic_counter.test_events", "method", "publish");
  const std::int64_t events_0 = events.value();
  EXPECT_FALSE(counted_events_wanted());
  count(kTarget, "monotonic_counter.test_events", 1, "method", "publish");
  info(kTarget, "an ordinary event");
  {
    CaptureSink capture;
    EXPECT_TRUE(counted_events_wanted());
    count(kTarget, "monotonic_counter.test_events", 1, "method", "publish");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const Event& e = events[0];
    EXPECT_TRUE(e.counted);
    EXPECT_TRUE(is_telemetry(e));
    EXPECT_EQ(e.level, Level::Info);
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.message, "");
    EXPECT_EQ(e.field("telemetry"), "true");
    EXPECT_EQ(e.field("monotonic_counter.test_events"), "1");
    EXPECT_EQ(e.field("method"), "publish");
  }
  EXPECT_FALSE(counted_events_wanted());
  std::lock_guard lock(mu);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].message, "an ordinary event");
  EXPECT_EQ(events.value() - events_0, 2);
}

// A site keeps the counter it found, not the filter's answer: it adds to the
// counter its names give, only while the filter lets the target through, and
// n additions at once sum and report as n additions of one.
TEST(LogCounters, ASiteCountsIntoItsNamedCounterUnderTheFilterOfTheMoment) {
  FilterGuard guard;
  static constinit CounterSite site{kTarget, "monotonic_counter.test_site", "method", "publish"};
  Counter& named = counter(kTarget, "monotonic_counter.test_site", "method", "publish");
  struct Case {
    const char* filter;
    std::int64_t each;  // count_each's n, after one count of one
    std::int64_t gained;
  };
  const Case cases[] = {
      {"info", 3, 4},
      {"warn", 3, 0},
      {"vorn_datapath=warn,info", 5, 0},
      {"vorn_datapath::message_processing=info,warn", 5, 6},
      {"info", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    set_filter(parse_filter(c.filter).filter);
    const std::int64_t before = named.value();
    count(site, 1);
    count_each(site, c.each);
    EXPECT_EQ(named.value() - before, c.gained);
  }
  set_max_level(Level::Info);
  CaptureSink capture;
  count_each(site, 4);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  for (const Event& e : events) {
    EXPECT_TRUE(e.counted);
    EXPECT_EQ(e.field("monotonic_counter.test_site"), "1");
    EXPECT_EQ(e.field("method"), "publish");
  }
}

TEST(LogCounters, TelemetryIsAnEventMarkedSoOrCounted) {
  EXPECT_TRUE(is_telemetry(Event{Level::Info, "t", "", {{"telemetry", "true"}, {"counter.n", "1"}}}));
  EXPECT_FALSE(is_telemetry(Event{Level::Info, "t", "", {{"telemetry", "false"}}}));
  EXPECT_FALSE(is_telemetry(Event{Level::Info, "t", "connection closed", {{"conn_index", "3"}}}));
  Event counted{Level::Info, "t", "", {}};
  counted.counted = true;
  EXPECT_TRUE(is_telemetry(counted));
}

// The console shows telemetry only when the filter carries the telemetry
// directive at INFO or more; the directive itself leaves the filter.
TEST(LogCounters, TheTelemetryDirectiveAsksTheConsoleAndLeavesTheFilter) {
  struct Case {
    const char* filter;
    bool shows;
    std::size_t taken;  // directives taken out of the filter
  };
  const Case cases[] = {
      {"info", false, 0},
      {"info,vorn_datapath=trace", false, 0},
      {"info,telemetry", true, 1},
      {"info,telemetry=info", true, 1},
      {"warn,telemetry=debug", true, 1},
      {"info,telemetry=warn", false, 1},
      {"info,telemetry=off", false, 1},
      {"info,telemetry_x=info", false, 0},
  };
  for (const Case& c : cases) {
    const Filter parsed = parse_filter(c.filter).filter;
    auto [shows, rest] = take_telemetry_directive(parsed);
    EXPECT_EQ(shows, c.shows) << c.filter;
    EXPECT_EQ(rest.default_level(), parsed.default_level()) << c.filter;
    EXPECT_EQ(rest.directives().size() + c.taken, parsed.directives().size()) << c.filter;
    for (const Directive& d : rest.directives()) EXPECT_NE(d.target, kTelemetryDirective) << c.filter;
  }
  // From a node file's `filters`: a bare entry takes `log_level` as written.
  struct FileCase {
    const char* log_level;
    std::vector<std::string> filters;
    bool shows;
  };
  const FileCase files[] = {
      {"info", {"vorn_datapath", "telemetry"}, true},
      {"INFO", {"vorn_datapath", "telemetry"}, true},
      {"warn", {"vorn_datapath", "telemetry"}, false},
      {"warn", {"vorn_datapath", "telemetry=info"}, true},
      {"info", {"vorn_datapath"}, false},
  };
  for (const FileCase& f : files) {
    auto [file_shows, file_rest] = take_telemetry_directive(filter_for(f.log_level, f.filters, std::nullopt).filter);
    EXPECT_EQ(file_shows, f.shows) << f.log_level << " " << f.filters.back();
  }
  // A "telemetry=debug" directive does not open DEBUG for everything.
  auto [shows, rest] = take_telemetry_directive(parse_filter("warn,telemetry=debug").filter);
  EXPECT_TRUE(shows);
  EXPECT_EQ(rest.most_verbose(), Level::Warn);
}

}  // namespace
}  // namespace vorn::log
