// The wake-up event the HTTP/2 session's readers and writers park on.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wake_event.h"

namespace vorn::base {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The completions each waiter saw, by index; unset while it is parked.
struct Waiters {
  std::vector<std::optional<error_code>> seen;
  std::vector<asio::cancellation_signal> cancel;
  explicit Waiters(std::size_t n) : seen(n), cancel(n) {}
  void park(WakeEvent& ev, std::size_t i) {
    ev.async_wait(asio::bind_cancellation_slot(cancel[i].slot(), [this, i](error_code ec) { seen[i] = ec; }));
  }
  std::size_t done() const {
    std::size_t n = 0;
    for (const auto& s : seen) n += s.has_value();
    return n;
  }
};

TEST(WakeEvent, WakesOnlyTheWaitersParkedAtTheNotify) {
  // Each step: what happens, then how many waiters have completed (after the
  // context ran what was posted) and how many are still parked.
  enum class Step { Park, Notify, CancelFirst };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t completed;
    std::size_t parked;
    std::size_t aborted;
  };
  const Case cases[] = {
      // A notify with nobody parked is not remembered: the waiters recheck their
      // condition before they park, so it must not wake a later wait.
      {"notify before wait", {Step::Notify, Step::Park}, 0, 1, 0},
      {"notify during wait", {Step::Park, Step::Notify}, 1, 0, 0},
      {"several waiters, one notify", {Step::Park, Step::Park, Step::Park, Step::Notify}, 3, 0, 0},
      {"wait after a notify parks again", {Step::Park, Step::Notify, Step::Park}, 1, 1, 0},
      {"two notifies, one wake", {Step::Park, Step::Notify, Step::Notify}, 1, 0, 0},
      {"cancel wakes only that waiter", {Step::Park, Step::Park, Step::CancelFirst}, 1, 1, 1},
      {"cancel after the notify is a no-op", {Step::Park, Step::Notify, Step::CancelFirst}, 1, 0, 0},
      {"cancel then notify wakes the rest", {Step::Park, Step::Park, Step::CancelFirst, Step::Notify}, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waiters w(4);  // outlives the event: its signals hold the parked waits' slots
    asio::io_context io;
    WakeEvent ev(io.get_executor());
    std::size_t next = 0;
    for (Step s : c.steps) {
      std::size_t before = w.done();
      switch (s) {
        case Step::Park: w.park(ev, next++); break;
        case Step::Notify: ev.notify(); break;
        case Step::CancelFirst: w.cancel[0].emit(asio::cancellation_type::terminal); break;
      }
      // Completions are posted, never run inside notify or the cancel.
      EXPECT_EQ(w.done(), before);
      io.poll();
      io.restart();
    }
    EXPECT_EQ(w.done(), c.completed);
    EXPECT_EQ(ev.waiting(), c.parked);
    std::size_t aborted = 0;
    for (const auto& s : w.seen)
      if (s && *s == asio::error::operation_aborted) ++aborted;
    EXPECT_EQ(aborted, c.aborted);
    for (const auto& s : w.seen)
      if (s && *s != asio::error::operation_aborted) {
        EXPECT_FALSE(*s) << s->message();
      }
  }
}

TEST(WakeEvent, ParkedWaiterKeepsItsContextRunning) {
  asio::io_context io;
  WakeEvent ev(io.get_executor());
  bool woken = false;
  ev.async_wait([&](error_code) { woken = true; });
  io.poll();
  EXPECT_FALSE(io.stopped()) << "a parked wait counts as work, as a timer wait does";
  ev.notify();
  io.run();  // returns once the completion ran and no work is left
  EXPECT_TRUE(woken);
  EXPECT_TRUE(io.stopped());
}

TEST(WakeEvent, CloseWakesEveryCoroutineRecheckingItsCondition) {
  asio::io_context io;
  WakeEvent ev(io.get_executor());
  bool closed = false;
  int items = 0;
  int finished = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    while (!closed) {
      error_code ec;
      co_await ev.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ++finished;
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(ev.waiting(), 5u);
  // A notify without a change of condition sends everyone back to wait.
  ++items;
  ev.notify();
  io.poll();
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(ev.waiting(), 5u);
  closed = true;
  ev.notify();
  io.run();
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(ev.waiting(), 0u);
}

TEST(WakeEvent, WaiterIsResumedOnItsOwnExecutor) {
  // The event lives on one context; the waiter runs on a strand of another,
  // driven by its own thread; the notify comes from the test's thread.
  asio::io_context home;
  asio::io_context away;
  auto guard = asio::make_work_guard(away);
  std::thread runner([&] { away.run(); });
  auto strand = asio::make_strand(away);
  WakeEvent ev(home.get_executor());
  std::promise<void> parked;
  std::promise<std::pair<std::thread::id, bool>> resumed;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto wait = ev.async_wait(asio::use_awaitable);
        parked.set_value();
        co_await std::move(wait);
        resumed.set_value({std::this_thread::get_id(), strand.running_in_this_thread()});
      },
      asio::detached);
  parked.get_future().wait();
  // The deferred wait parks once the coroutine suspends on it.
  while (ev.waiting() == 0) std::this_thread::yield();
  ev.notify();
  auto [tid, on_strand] = resumed.get_future().get();
  EXPECT_EQ(tid, runner.get_id());
  EXPECT_TRUE(on_strand);
  guard.reset();
  runner.join();
  EXPECT_EQ(home.poll(), 0u) << "nothing ran on the event's own context";
}

TEST(WakeEvent, DeadlineRacingTheEventCancelsTheWait) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    bool notify_first;
    std::size_t winner;  // index in the || of what completed
  };
  const Case cases[] = {
      {"deadline passes first", false, 1},
      {"event wakes first", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    WakeEvent ev(io.get_executor());
    asio::steady_timer deadline(io);
    deadline.expires_at(c.notify_first ? asio::steady_timer::time_point::max() : asio::steady_timer::clock_type::now());
    std::optional<std::size_t> won;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto wake = ev.async_wait(asio::use_awaitable);
          auto timeout = deadline.async_wait(asio::use_awaitable);
          auto r = co_await (std::move(wake) || std::move(timeout));
          won = r.index();
        },
        asio::detached);
    io.poll();
    if (c.notify_first) {
      EXPECT_EQ(ev.waiting(), 1u);
      ev.notify();
    }
    io.run();
    ASSERT_TRUE(won.has_value());
    EXPECT_EQ(*won, c.winner);
    EXPECT_EQ(ev.waiting(), 0u) << "the losing wait is gone from the event";
  }
}

TEST(WakeEvent, DestroyedEventNeverResumesItsWaiters) {
  // The coroutine's frame is unwound (its locals destroyed) but it does not run
  // on past the wait into state that died with the event; under ASan a resume
  // would also read the freed event.
  asio::io_context io;
  auto ev = std::make_unique<WakeEvent>(io.get_executor());
  bool resumed = false;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> frame_local = alive;
  bool plain_ran = false;
  asio::co_spawn(
      io,
      [&ev, &resumed, held = std::move(alive)]() -> asio::awaitable<void> {
        auto keep = held;
        error_code ec;
        co_await ev->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        resumed = true;
        ev->notify();
      },
      asio::detached);
  ev->async_wait([&](error_code) { plain_ran = true; });
  io.poll();
  ASSERT_EQ(ev->waiting(), 2u);
  ev.reset();
  io.run();  // returns: the destroyed waiters no longer count as work
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(plain_ran);
  EXPECT_TRUE(frame_local.expired()) << "the parked coroutine's frame was not destroyed";
}

}  // namespace
}  // namespace vorn::base
