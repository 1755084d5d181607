// The connection's wake-up: what a notify wakes, what it does not keep, a
// cancelled wait ending alone, and waiters holding their context open.
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rpc/h2_session.h"

namespace vorn::rpc {
namespace {

// Each waiter counts its wake-ups; it waits `rounds` times in a row.
struct Waiters {
  // Declared first, gone last: coroutines the context still holds at the end
  // let go of their slots as it goes.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<int> woken;
  asio::io_context io;
  Event event{io.get_executor()};

  // Its arguments live in its frame (a capturing lambda's would not outlive add).
  static asio::awaitable<void> wait_rounds(Waiters* self, std::size_t i, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      co_await wait_event(self->event);
      ++self->woken[i];
    }
  }

  std::size_t add(int rounds = 1) {
    const std::size_t i = woken.size();
    woken.push_back(0);
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(io, wait_rounds(this, i, rounds),
                   asio::bind_cancellation_slot(signals[i]->slot(), [](std::exception_ptr) {}));
    io.poll();  // the waiter is parked now
    return i;
  }
};

TEST(Event, NotifyWakesEveryWaiterOfTheMomentOnce) {
  Waiters w;
  w.add();
  w.add(2);
  w.add();
  w.event.notify();
  w.io.poll();
  EXPECT_EQ(w.woken, (std::vector<int>{1, 1, 1}));
  // The second waiter waits again; only it is woken by the next notify.
  w.event.notify();
  w.io.poll();
  EXPECT_EQ(w.woken, (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(w.io.stopped());  // nothing waits any more
}

TEST(Event, NotifyWithNoneWaitingIsNotKept) {
  Waiters w;
  w.event.notify();
  w.add();
  w.io.poll();
  EXPECT_EQ(w.woken[0], 0);
  w.event.notify();
  w.io.poll();
  EXPECT_EQ(w.woken[0], 1);
}

TEST(Event, CancellingOneWaitEndsItAlone) {
  Waiters w;
  w.add();
  w.add();
  w.signals[0]->emit(asio::cancellation_type::terminal);
  w.io.poll();
  EXPECT_EQ(w.woken, (std::vector<int>{1, 0}));
  // A later notify wakes the other, and the cancelled one's slot is gone with it.
  w.event.notify();
  w.signals[0]->emit(asio::cancellation_type::terminal);
  w.io.poll();
  EXPECT_EQ(w.woken, (std::vector<int>{1, 1}));
}

TEST(Event, WaitersKeepTheirContextRunningAndAreWokenWhenItGoes) {
  Waiters w;
  w.add();
  // Only a parked waiter is left, and the context does not run out of work.
  w.io.poll();
  EXPECT_FALSE(w.io.stopped());
  auto event = std::make_unique<Event>(w.io.get_executor());
  bool woken = false;
  auto body = [&]() -> asio::awaitable<void> {
    co_await wait_event(*event);
    woken = true;
  };
  asio::co_spawn(w.io, body(), [](std::exception_ptr) {});
  w.io.poll();
  event.reset();
  w.io.poll();
  EXPECT_TRUE(woken);
}

// A waiter whose frame holds the very object its event lives in, as a session's
// write loop holds its session: when the context goes with the wait pending,
// the frame and the object go too instead of keeping each other alive.
struct Holder {
  explicit Holder(const asio::any_io_executor& ex) : event(ex) {}
  Event event;
};

asio::awaitable<void> wait_holding(std::shared_ptr<Holder> self) { co_await wait_event(self->event); }

TEST(Event, AWaitThatHoldsItsEventEndsWithTheContext) {
  std::weak_ptr<Holder> watch;
  {
    asio::io_context io;
    auto holder = std::make_shared<Holder>(io.get_executor());
    watch = holder;
    asio::co_spawn(io, wait_holding(std::move(holder)), [](std::exception_ptr) {});
    io.poll();
    ASSERT_FALSE(watch.expired());  // only the waiting frame holds it now
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vorn::rpc
