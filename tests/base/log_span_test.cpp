#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_async.h"

namespace vorn::log {
namespace {

namespace asio = boost::asio;

// "outer:inner", outermost first.
std::string chain(const SpanRef& innermost) {
  std::vector<std::string> names;
  for (const SpanNode* n = innermost.get(); n != nullptr; n = n->parent.get()) names.insert(names.begin(), n->name);
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ":") + n;
  return out;
}

TEST(LogSpan, GuardsNestAndEventsCarryTheChain) {
  CaptureSink capture;
  {
    const Span outer = span(Level::Info, "vorn::runner", "application_lifecycle", kv("node", "n1"));
    SpanGuard g1(outer);
    {
      SpanGuard g2(span(Level::Info, "vorn_service::service", "start"));
      log::error("vorn::test", "inside");
    }
    log::error("vorn::test", "after inner");
  }
  log::error("vorn::test", "outside");
  EXPECT_EQ(chain(capture.find("inside").at(0).spans), "application_lifecycle:start");
  EXPECT_EQ(capture.find("inside").at(0).spans->parent->fields.at(0).value, "n1");
  EXPECT_EQ(chain(capture.find("after inner").at(0).spans), "application_lifecycle");
  EXPECT_EQ(capture.find("outside").at(0).spans, nullptr);
}

TEST(LogSpan, FilteredSpanIsEmptyAndEnteringItChangesNothing) {
  const Filter saved = current_filter();
  set_max_level(Level::Info);
  CaptureSink capture;
  {
    SpanGuard g1(span(Level::Info, "vorn::runner", "kept"));
    const Span hidden = span(Level::Debug, "vorn::runner", "hidden");
    EXPECT_FALSE(hidden.is_enabled());
    SpanGuard g2(hidden);
    log::error("vorn::test", "event");
  }
  set_filter(saved);
  EXPECT_EQ(chain(capture.find("event").at(0).spans), "kept");
}

// Two tasks interleave on one thread and on a pool, each holding a span (and
// one a nested one) across timer waits: every event reports its own task's
// spans, and no span is left on a thread once the tasks are done.
TEST(LogSpan, SpansFollowCoroutinesAcrossThreadsAndSuspensions) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    CaptureSink capture;
    asio::io_context io;
    auto task = [](std::string who, bool nest) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 20; ++i) {
        std::optional<SpanGuard> inner;
        if (nest) inner.emplace(span(Level::Info, "vorn::test", "step", kv("i", i)));
        timer.expires_after(std::chrono::microseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        log::error("vorn::test", "resumed", kv("who", who));
      }
    };
    {
      // Made under an entered span of the spawning thread, so that span is their parent.
      SpanGuard spawner(span(Level::Info, "vorn::test", "spawner"));
      asio::co_spawn(in_span(io.get_executor(), span(Level::Info, "vorn::test", "task_a")), task("a", true),
                     asio::detached);
      asio::co_spawn(in_span(io.get_executor(), span(Level::Info, "vorn::test", "task_b")), task("b", false),
                     asio::detached);
    }
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();

    const auto events = capture.find("resumed");
    ASSERT_EQ(events.size(), 40u);
    for (const auto& ev : events)
      EXPECT_EQ(chain(ev.spans), ev.field("who") == "a" ? "spawner:task_a:step" : "spawner:task_b");
    // A plain handler on the thread that ran both tasks sees neither's span.
    io.restart();
    asio::post(io, [] { log::error("vorn::test", "plain handler"); });
    io.run();
    EXPECT_EQ(capture.find("plain handler").at(0).spans, nullptr);
    EXPECT_EQ(current_span(), nullptr);
  }
}

// The overlap that a thread pool makes possible, made certain: the task's next
// step runs on another thread while the step that suspended it has not yet
// returned. It must see the span the first step entered, and the guard that
// outlives the step (as one in a coroutine frame does) must end on the task.
TEST(LogSpan, NextStepOnAnotherThreadSeesTheSpanBeforeTheFirstStepReturns) {
  detail::TaskSpans task;
  task.current = span(Level::Info, "vorn::test", "task").node();
  std::optional<SpanGuard> in_frame;
  std::string seen_on_b;
  auto first = [&] {
    in_frame.emplace(span(Level::Info, "vorn::test", "step"));
    std::thread b([&] {
      auto next = [&] { seen_on_b = chain(current_span()); };
      detail::run_in_task(task, next);
    });
    b.join();
  };
  detail::run_in_task(task, first);
  EXPECT_EQ(seen_on_b, "task:step");
  EXPECT_EQ(current_span(), nullptr);  // this thread's own slot was never touched
  auto last = [&] { in_frame.reset(); };
  detail::run_in_task(task, last);
  EXPECT_EQ(chain(task.current), "task");
}

}  // namespace
}  // namespace vorn::log
