// The span-end hook: what an exporter is handed when a span ends, when that is,
// and what it is never handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "base/log_async.h"

namespace vorn::log {
namespace {

namespace asio = boost::asio;

// Installs a hook that keeps every finished span, for the test's lifetime.
class Recorder {
 public:
  Recorder() {
    set_span_end_hook([this](FinishedSpan&& s) {
      std::lock_guard lock(mu_);
      spans_.push_back(std::move(s));
    });
  }
  ~Recorder() { set_span_end_hook({}); }
  std::vector<FinishedSpan> spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }
  const FinishedSpan& named(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = std::find_if(spans_.begin(), spans_.end(), [&](const FinishedSpan& s) { return s.name == name; });
    if (it == spans_.end()) throw std::runtime_error("no span " + name);
    return *it;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FinishedSpan> spans_;
};

bool is_zero(const TraceId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SpanEndHook, FinishedSpansCarryIdsParentageFieldsAndTheirEvents) {
  set_max_level(Level::Info);
  Recorder rec;
  {
    SpanGuard outer(span(Level::Info, "vorn::runner", "application_lifecycle", kv("node", "n1")));
    {
      SpanGuard inner(span(Level::Info, "vorn_service::service", "start", kv("id", 7)));
      info("vorn_service::service", "listening", kv("port", 1234));
      error("vorn_service::service", "refused");
    }
    warn("vorn::runner", "after inner");
  }
  ASSERT_EQ(rec.spans().size(), 2u);
  // The inner span ends first: its guard is the only holder.
  EXPECT_EQ(rec.spans()[0].name, "start");
  const FinishedSpan& outer = rec.named("application_lifecycle");
  const FinishedSpan& inner = rec.named("start");

  EXPECT_FALSE(is_zero(outer.trace_id));
  EXPECT_EQ(inner.trace_id, outer.trace_id);
  EXPECT_NE(outer.span_id, 0u);
  EXPECT_NE(inner.span_id, outer.span_id);
  EXPECT_EQ(outer.parent_span_id, 0u);
  EXPECT_EQ(inner.parent_span_id, outer.span_id);
  EXPECT_EQ(inner.target, "vorn_service::service");
  ASSERT_EQ(inner.fields.size(), 1u);
  EXPECT_EQ(inner.fields[0].key, "id");
  EXPECT_EQ(inner.fields[0].value, "7");
  EXPECT_LE(outer.start, inner.start);
  EXPECT_LE(inner.end, outer.end);

  // Each event is kept by the innermost span it was emitted in.
  ASSERT_EQ(inner.events.size(), 2u);
  EXPECT_EQ(inner.events[0].message, "listening");
  EXPECT_EQ(inner.events[0].level, Level::Info);
  ASSERT_EQ(inner.events[0].fields.size(), 1u);
  EXPECT_EQ(inner.events[0].fields[0].value, "1234");
  EXPECT_EQ(inner.events[1].level, Level::Error);
  ASSERT_EQ(outer.events.size(), 1u);
  EXPECT_EQ(outer.events[0].message, "after inner");
}

TEST(SpanEndHook, ASpanEndsWithItsLastReferenceNotWithItsGuard) {
  set_max_level(Level::Info);
  Recorder rec;
  SpanRef kept;
  {
    SpanGuard g(span(Level::Info, "vorn::test", "held"));
    kept = current_span();
    {
      // A child keeps its parent open until the child ends.
      SpanGuard child(span(Level::Info, "vorn::test", "child"));
    }
  }
  ASSERT_EQ(rec.spans().size(), 1u);
  EXPECT_EQ(rec.spans()[0].name, "child");
  kept.reset();
  ASSERT_EQ(rec.spans().size(), 2u);
  EXPECT_EQ(rec.spans()[1].name, "held");
}

TEST(SpanEndHook, RootsGetTraceIdsOfTheirOwnAndUnrecordedParentsStartNewTraces) {
  set_max_level(Level::Info);
  // Made before any hook: never reported, and no parent for what is made under it.
  std::optional<SpanGuard> early_guard;
  const Span early = span(Level::Info, "vorn::test", "early");
  EXPECT_FALSE(span_context(early.node()).has_value());
  {
    Recorder rec;
    early_guard.emplace(early);
    { SpanGuard a(span(Level::Info, "vorn::test", "under_early")); }
    early_guard.reset();
    { SpanGuard b(span(Level::Info, "vorn::test", "second_root")); }
    ASSERT_EQ(rec.spans().size(), 2u);
    const FinishedSpan& a = rec.named("under_early");
    const FinishedSpan& b = rec.named("second_root");
    EXPECT_EQ(a.parent_span_id, 0u);
    EXPECT_NE(a.trace_id, b.trace_id);
    EXPECT_FALSE(is_zero(a.trace_id));
  }
  // Hook gone: spans made now are plain again and the early one ends unreported.
  const Span late = span(Level::Info, "vorn::test", "late");
  EXPECT_FALSE(span_context(late.node()).has_value());
}

TEST(SpanEndHook, FilteredSpansAndEventsNeverReachIt) {
  set_max_level(Level::Info);
  Recorder rec;
  {
    SpanGuard kept(span(Level::Info, "vorn::test", "kept"));
    SpanGuard hidden(span(Level::Debug, "vorn::test", "hidden"));
    debug("vorn::test", "too verbose");
    info("vorn::test", "shown");
  }
  ASSERT_EQ(rec.spans().size(), 1u);
  EXPECT_EQ(rec.spans()[0].name, "kept");
  ASSERT_EQ(rec.spans()[0].events.size(), 1u);
  EXPECT_EQ(rec.spans()[0].events[0].message, "shown");
}

TEST(SpanEndHook, EventsPastTheCapAreCountedNotKept) {
  set_max_level(Level::Info);
  Recorder rec;
  {
    SpanGuard g(span(Level::Info, "vorn::test", "busy"));
    for (std::size_t i = 0; i < kMaxSpanEvents + 5; ++i) info("vorn::test", "tick", kv("i", i));
  }
  ASSERT_EQ(rec.spans().size(), 1u);
  EXPECT_EQ(rec.spans()[0].events.size(), kMaxSpanEvents);
  EXPECT_EQ(rec.spans()[0].dropped_events, 5u);
  EXPECT_EQ(rec.spans()[0].events.front().fields[0].value, "0");
}

// An exporter starts or ends beside threads that are ending spans: each span
// ends in exactly one of the hooks, whichever was installed at its end, and
// the hook being replaced is not touched while a span end still calls it.
TEST(SpanEndHook, ReplacingItWhileSpansEndOnOtherThreadsLosesNone) {
  set_max_level(Level::Info);
  std::atomic<int> to_first{0};
  std::atomic<int> to_second{0};
  const SpanEndHook first = [&to_first](FinishedSpan&&) { to_first.fetch_add(1, std::memory_order_relaxed); };
  const SpanEndHook second = [&to_second](FinishedSpan&&) { to_second.fetch_add(1, std::memory_order_relaxed); };
  set_span_end_hook(first);
  constexpr int kThreads = 3;
  constexpr int kSpansEach = 3000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> enders;
  for (int t = 0; t < kThreads; ++t)
    enders.emplace_back([&running] {
      for (int i = 0; i < kSpansEach; ++i) SpanGuard g(span(Level::Info, "vorn::test", "short"));
      running.fetch_sub(1, std::memory_order_release);
    });
  for (int i = 0; running.load(std::memory_order_acquire) > 0; ++i) set_span_end_hook(i % 2 == 0 ? second : first);
  for (auto& t : enders) t.join();
  set_span_end_hook({});
  EXPECT_EQ(to_first.load() + to_second.load(), kThreads * kSpansEach);
}

TEST(SpanEndHook, ACoroutinesSpanKeepsItsEventsAcrossThreads) {
  set_max_level(Level::Info);
  Recorder rec;
  asio::io_context io;
  {
    const Span task_span = span(Level::Info, "vorn::test", "task");
    auto ex = in_span(io.get_executor(), task_span);
    auto done = asio::co_spawn(
        ex,
        []() -> asio::awaitable<void> {
          info("vorn::test", "before wait");
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
          info("vorn::test", "after wait");
        },
        asio::use_future);
    std::thread runner([&io] { io.run(); });
    runner.join();
    done.get();
  }
  const FinishedSpan& task = rec.named("task");
  ASSERT_EQ(task.events.size(), 2u);
  EXPECT_EQ(task.events[1].message, "after wait");
}

}  // namespace
}  // namespace vorn::log
