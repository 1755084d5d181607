/*
 * Exercises logging from the emitting call to the sink: events pass the maximum level and are read
 * back from a CaptureSink by message and, where given, by target. A sink holds only what is
 * emitted during its lifetime, so the capturing tests build it before they emit. Line formatting
 * and level parsing are checked directly, with no sink.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using vorn::log::CaptureSink;
using vorn::log::kv;
using vorn::log::Level;

// Declare it before calling set_max_level: the level is read when the guard is built and put back
// on scope exit, also when an ASSERT returns early.
struct LevelGuard {
  Level saved = vorn::log::max_level();
  ~LevelGuard() { vorn::log::set_max_level(saved); }
};

TEST(Log, CaptureKeepsTargetLevelMessageAndFields) {
  LevelGuard guard;
  vorn::log::set_max_level(Level::Debug);
  CaptureSink capture;
  vorn::log::debug("vorn_datapath::forwarder", "subscription added", kv("conn", 7), kv("name", "a/b/c"));

  auto events = capture.find("subscription added", "vorn_datapath::forwarder");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].field("conn"), "7");
  EXPECT_EQ(events[0].field("name"), "a/b/c");
  EXPECT_FALSE(events[0].field("missing").has_value());
}

TEST(Log, EventsAboveTheMaxLevelAreNotEmitted) {
  LevelGuard guard;
  vorn::log::set_max_level(Level::Warn);
  CaptureSink capture;
  vorn::log::info("vorn::runner", "hidden");
  vorn::log::warn("vorn::runner", "shown");
  EXPECT_FALSE(capture.contains("hidden"));
  EXPECT_TRUE(capture.contains("shown", "vorn::runner"));
}

TEST(Log, CaptureStopsWhenDestroyed) {
  // The older of two live sinks goes first, so its removal must leave the newer one receiving
  // events.
  std::optional<CaptureSink> first(std::in_place);
  CaptureSink second;
  first.reset();
  vorn::log::error("vorn::runner", "after");
  EXPECT_TRUE(second.contains("after"));
}

TEST(Log, FormatLineEscapesControlCharactersAndQuotesValues) {
  // The message is escaped but not quoted, while values are both. A newline becomes a backslash
  // and an n, so one event stays on one line.
  vorn::log::Event ev{Level::Info, "vorn::runner", "line\nINFO forged: yes", {{"name", "a b"}, {"raw", "x\"y\n"}}};
  EXPECT_EQ(vorn::log::format_line(ev),
            "INFO vorn::runner: line\\nINFO forged: yes name=\"a b\" raw=\"x\\\"y\\n\"");
}

TEST(Log, ParseLevelIsCaseInsensitive) {
  EXPECT_EQ(vorn::log::parse_level("INFO"), Level::Info);
  EXPECT_EQ(vorn::log::parse_level("trace"), Level::Trace);
  EXPECT_EQ(vorn::log::parse_level("Warning"), Level::Warn);
  EXPECT_FALSE(vorn::log::parse_level("loud").has_value());
}

TEST(Log, ConcurrentEmittersLoseNoEvent) {
  CaptureSink capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) vorn::log::error("vorn::test", "tick", kv("i", i));
    });
  for (auto& th : threads) th.join();
  // 4 threads times 250 events each.
  EXPECT_EQ(capture.find("tick").size(), 1000u);
}

}  // namespace
