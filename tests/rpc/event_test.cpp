// The wake-up a connection's coroutines wait on: a notify wakes every waiter of
// that moment and only them, resumes none of them inside itself, and a waiter
// parked when its event or its context goes away is not left behind.
#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rpc/h2_session.h"

namespace vorn::rpc {
namespace {

namespace asio = boost::asio;

// Parks on `event`, then counts its wake-up; `held` lives as long as the waiter.
void park(asio::io_context& io, Event& event, int& woken, std::shared_ptr<int> held = nullptr) {
  asio::co_spawn(
      io,
      [&event, &woken, held]() -> asio::awaitable<void> {
        co_await wait_event(event);
        ++woken;
      },
      asio::detached);
}

TEST(Event, ANotifyWakesEveryWaiterOfThatMomentAfterItReturns) {
  for (const int waiters : {1, 3}) {
    SCOPED_TRACE(testing::Message() << waiters << " waiters");
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);  // polls run whatever is ready, however little is left
    Event event(io.get_executor());
    int woken = 0;
    for (int i = 0; i < waiters; ++i) park(io, event, woken);
    io.poll();
    ASSERT_EQ(woken, 0) << "woken before any notify";

    notify(event);
    EXPECT_EQ(woken, 0) << "a waiter ran inside notify";
    io.poll();
    EXPECT_EQ(woken, waiters);

    // One that parks after the notify waits for the next.
    park(io, event, woken);
    io.poll();
    EXPECT_EQ(woken, waiters);
    notify(event);
    io.poll();
    EXPECT_EQ(woken, waiters + 1);
  }
}

TEST(Event, ANotifyWithNobodyWaitingIsNotKeptForTheNextWaiter) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  Event event(io.get_executor());
  notify(event);
  notify(event);
  int woken = 0;
  park(io, event, woken);
  io.poll();
  EXPECT_EQ(woken, 0);
  notify(event);
  io.poll();
  EXPECT_EQ(woken, 1);
}

// A context that can be shut down before it goes, as the runtime does with
// its own: what the shutdown destroys may still reach an event.
struct Context : asio::io_context {
  Context() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

// Notifies an event when it goes, as a call does that is dropped with its frame.
struct NotifyWhenDropped {
  Event& event;
  ~NotifyWhenDropped() { notify(event); }
};

TEST(Event, AParkedWaiterIsNotLeftBehind) {
  struct Case {
    const char* name;
    bool drop_event;  // else the context shuts down, with the event still there
    bool resumes;     // the waiter runs on (else its frame is destroyed unrun)
  };
  for (const Case c : {Case{"the event goes", true, true}, Case{"the context shuts down", false, false}}) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    int woken = 0;
    auto io = std::make_unique<Context>();
    auto event = std::make_unique<Event>(io->get_executor());
    park(*io, *event, woken, std::move(held));
    // With the shutdown, a second waiter whose frame notifies the event as the
    // shutdown destroys it.
    Event& e = *event;
    if (!c.drop_event)
      asio::co_spawn(
          *io,
          [&e]() -> asio::awaitable<void> {
            const NotifyWhenDropped on_drop{e};
            Event never(co_await asio::this_coro::executor);
            co_await wait_event(never);
          },
          asio::detached);
    io->poll();
    ASSERT_FALSE(watch.expired()) << "the waiter is parked and holds its state";
    if (c.drop_event) {
      event.reset();
      io->poll();
    } else {
      io->shut_down();
    }
    EXPECT_EQ(woken, c.resumes ? 1 : 0);
    EXPECT_TRUE(watch.expired()) << "the parked waiter's frame was kept";
    if (!c.drop_event) notify(*event);  // and once more, after the shutdown
    event.reset();
    io.reset();
  }
}

}  // namespace
}  // namespace vorn::rpc
