// Counter events become cumulative sums: kinds from the field prefix, series
// from the other fields, and what is no counter left alone.
#include <gtest/gtest.h>

#include "base/log_counters.h"
#include "vorn/telemetry/counters.h"

namespace vorn::vorn::telemetry {
namespace {

log::Event event_of(std::vector<log::Field> fields) {
  return log::Event{log::Level::Info, "vorn_datapath::message_processing", "", std::move(fields), nullptr, "", 0};
}

const otlp::Metric* find(const std::vector<otlp::Metric>& ms, std::string_view name) {
  for (const auto& m : ms)
    if (m.name == name) return &m;
  return nullptr;
}

std::string value_text(const otlp::NumberDataPoint& p) {
  if (const auto* i = std::get_if<std::int64_t>(&p.value)) return "int " + std::to_string(*i);
  return "double " + std::to_string(std::get<double>(p.value));
}

TEST(CounterSet, KindsSeriesAndValues) {
  struct Case {
    const char* name;
    std::vector<std::vector<log::Field>> events;
    std::string metric;
    bool monotonic;
    // Each series: its attributes as "k=v;..." and its value.
    std::vector<std::pair<std::string, std::string>> series;
  };
  const Case cases[] = {
      {"monotonic adds up",
       {{{"telemetry", "true"}, {"monotonic_counter.num_processed_messages", "1"}},
        {{"telemetry", "true"}, {"monotonic_counter.num_processed_messages", "2"}}},
       "num_processed_messages", true, {{"telemetry=true;", "int 3"}}},
      {"up-down goes both ways",
       {{{"counter.num_active_connections", "1"}},
        {{"counter.num_active_connections", "1"}},
        {{"counter.num_active_connections", "-1"}}},
       "num_active_connections", false, {{"", "int 1"}}},
      {"other fields split series, in any order",
       {{{"monotonic_counter.num_messages_by_type", "1"}, {"message_type", "subscribe"}, {"telemetry", "true"}},
        {{"telemetry", "true"}, {"monotonic_counter.num_messages_by_type", "1"}, {"message_type", "subscribe"}},
        {{"monotonic_counter.num_messages_by_type", "1"}, {"message_type", "unsubscribe"}, {"telemetry", "true"}}},
       "num_messages_by_type", true,
       {{"message_type=subscribe;telemetry=true;", "int 2"}, {"message_type=unsubscribe;telemetry=true;", "int 1"}}},
      {"a negative monotonic addition is ignored",
       {{{"monotonic_counter.n", "5"}}, {{"monotonic_counter.n", "-3"}}}, "n", true, {{"", "int 5"}}},
      {"a value that is no number is ignored",
       {{{"counter.n", "2"}}, {{"counter.n", "many"}}, {{"counter.n", "1e999"}}}, "n", false, {{"", "int 2"}}},
      {"a decimal turns the series into a double",
       {{{"counter.load", "2"}}, {{"counter.load", "0.5"}}, {{"counter.load", "1"}}}, "load", false,
       {{"", "double 3.500000"}}},
      {"a name keeps the kind it was first seen with",
       {{{"counter.n", "4"}}, {{"monotonic_counter.n", "10"}}}, "n", false, {{"", "int 4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CounterSet set;
    for (const auto& fields : c.events) set.record(event_of(fields));
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(100));
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(130));
    const auto metrics = set.collect(start, now);
    ASSERT_EQ(metrics.size(), 1u);
    const otlp::Metric* m = find(metrics, c.metric);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->sum.is_monotonic, c.monotonic);
    EXPECT_EQ(m->sum.aggregation_temporality, otlp::AggregationTemporality::Cumulative);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& p : m->sum.data_points) {
      std::string attrs;
      for (const auto& kv : p.attributes) attrs += kv.key + "=" + std::get<std::string>(kv.value) + ";";
      seen.emplace_back(attrs, value_text(p));
      EXPECT_EQ(p.start_time_unix_nano, 100'000'000'000u);
      EXPECT_EQ(p.time_unix_nano, 130'000'000'000u);
    }
    EXPECT_EQ(seen, c.series);
  }
}

TEST(CounterSet, EventsWithoutCountersAreNotRecorded) {
  CounterSet set;
  EXPECT_FALSE(set.record(event_of({{"conn", "3"}, {"counter", "1"}, {"counter.", "1"}})));
  EXPECT_TRUE(set.record(event_of({{"counter.a", "1"}, {"monotonic_counter.b", "2"}})));
  const auto metrics = set.collect({}, {});
  ASSERT_EQ(metrics.size(), 2u);
  // One event may feed several counters; sorted by name.
  EXPECT_EQ(metrics[0].name, "a");
  EXPECT_EQ(metrics[1].name, "b");
  EXPECT_TRUE(metrics[1].sum.is_monotonic);
}

// What the data path counts without events joins the sums: the gain since the
// set was made, with the attributes its event would carry, added to what
// events of the same series brought; its counted events are not added again.
TEST(CounterSet, ProcessCountersJoinFromWhenTheSetWasMade) {
  const auto saved = log::current_filter();
  log::set_max_level(log::Level::Info);
  constexpr std::string_view kTarget = "vorn_datapath::message_processing";
  log::count(kTarget, "monotonic_counter.set_joined", 1, "method", "publish");  // before the set: not its own
  log::count(kTarget, "counter.set_joined_conns", 1);
  CounterSet set;
  for (int i = 0; i < 3; ++i) log::count(kTarget, "monotonic_counter.set_joined", 1, "method", "publish");
  log::count(kTarget, "monotonic_counter.set_joined", 1, "method", "subscribe");
  // An event of the same series, as the runner emits one, adds in.
  EXPECT_TRUE(set.record(event_of({{"telemetry", "true"}, {"monotonic_counter.set_joined", "1"}, {"method", "publish"}})));
  // A counted event is already in the process counter.
  log::Event counted = event_of({{"telemetry", "true"}, {"monotonic_counter.set_joined", "1"}, {"method", "publish"}});
  counted.counted = true;
  EXPECT_FALSE(set.record(counted));

  auto series_of = [&](std::string_view name) {
    std::vector<std::pair<std::string, std::string>> seen;
    const auto metrics = set.collect({}, {});
    const otlp::Metric* m = find(metrics, name);
    if (m == nullptr) return seen;
    for (const auto& p : m->sum.data_points) {
      std::string attrs;
      for (const auto& kv : p.attributes) attrs += kv.key + "=" + std::get<std::string>(kv.value) + ";";
      seen.emplace_back(attrs, value_text(p));
    }
    return seen;
  };
  using Series = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(series_of("set_joined"), (Series{{"method=publish;telemetry=true;", "int 4"},
                                             {"method=subscribe;telemetry=true;", "int 1"}}));
  // Nothing gained since the set was made: not reported.
  EXPECT_TRUE(series_of("set_joined_conns").empty());
  // Once reported, a series stays, also when it is back where it started.
  log::count(kTarget, "counter.set_joined_conns", -1);
  EXPECT_EQ(series_of("set_joined_conns"), (Series{{"telemetry=true;", "int -1"}}));
  log::count(kTarget, "counter.set_joined_conns", 1);
  EXPECT_EQ(series_of("set_joined_conns"), (Series{{"telemetry=true;", "int 0"}}));
  log::set_filter(saved);
}

}  // namespace
}  // namespace vorn::vorn::telemetry
