// The queue waker: it ends a receiver's wait from any thread without counting as
// a sender, its wake-ups never reach a taking call as items, and it does nothing
// once the queue has gone. Closing the receiving end fails every waiting sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "datapath/link_stream.h"
#include "proto/builder.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;

proto::Message numbered(std::uint32_t id) {
  const proto::Name n = proto::Name::from_strings("org", "ns", "q");
  return *proto::Message::builder()
              .source(n)
              .destination(n)
              .session_message_type(proto::SessionMessageType::Msg)
              .message_id(id)
              .build_publish();
}

std::uint32_t id_of(const LinkItem& item) {
  return std::get<proto::Publish>(*std::get<proto::Message>(item).message_type).session->message_id;
}

struct WakeCase {
  const char* name;
  // What happens while the receiver waits on an empty queue.
  enum class Event { WakeFromAnotherThread, ItemSent, LastSenderGone, ReceiverClosed } event;
  Woken want;
};

TEST(QueueWaker, EndsAWaitByWhatHappened) {
  const WakeCase cases[] = {
      {"waker from another thread", WakeCase::Event::WakeFromAnotherThread, Woken::Wake},
      {"an item arrives", WakeCase::Event::ItemSent, Woken::Item},
      {"the last sender goes", WakeCase::Event::LastSenderGone, Woken::Wake},
      {"the queue is closed", WakeCase::Event::ReceiverClosed, Woken::End},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 4);
    std::optional<Woken> woke;
    std::optional<LinkItem> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woke = co_await rx.receive_or_wake(got); }, asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(woke);  // parked on the empty queue
    switch (c.event) {
      case WakeCase::Event::WakeFromAnotherThread: {
        std::thread t(rx.waker());
        t.join();
        break;
      }
      case WakeCase::Event::ItemSent: {
        LinkItem item(numbered(7));
        ASSERT_EQ(tx.try_send(item), TrySend::Sent);
        break;
      }
      case WakeCase::Event::LastSenderGone: tx.reset(); break;
      case WakeCase::Event::ReceiverClosed: rx.close(); break;
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(woke);
    EXPECT_EQ(*woke, c.want);
    EXPECT_EQ(got.has_value(), c.want == Woken::Item);
    if (got) {
      EXPECT_EQ(id_of(*got), 7u);
    }
    if (c.event == WakeCase::Event::LastSenderGone) {
      // The next wait tells the end.
      std::optional<Woken> again;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { again = co_await rx.receive_or_wake(got); }, asio::detached);
      io.restart();
      io.run_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, Woken::End);
    }
  }
}

// Wake-ups left in the queue (a late one, or one with nobody waiting) are
// skipped by every taking call, and items keep their order around them.
TEST(QueueWaker, StrayWakeUpsAreNeverTakenForItems) {
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 8);
  const auto wake = rx.waker();
  wake();
  LinkItem a(numbered(1));
  ASSERT_EQ(tx.try_send(a), TrySend::Sent);
  wake();
  wake();
  LinkItem b(numbered(2));
  ASSERT_EQ(tx.try_send(b), TrySend::Sent);
  wake();

  LinkItem first;
  ASSERT_TRUE(rx.try_receive(first));
  EXPECT_EQ(id_of(first), 1u);
  std::optional<LinkItem> second;
  std::optional<Woken> woke;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woke = co_await rx.receive_or_wake(second); }, asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, Woken::Item);
  ASSERT_TRUE(second);
  EXPECT_EQ(id_of(*second), 2u);
  LinkItem none;
  EXPECT_FALSE(rx.try_receive(none));  // only the trailing wake-up was left
}

TEST(QueueWaker, AWakerOfAQueueThatIsGoneDoesNothing) {
  asio::io_context io;
  QueueWaker<LinkItem> wake;
  wake();  // a default one
  {
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 2);
    wake = rx.waker();
  }
  wake();
  QueueReceiver<LinkItem> empty;
  empty.waker()();
  EXPECT_EQ(io.poll(), 0u);  // nothing was woken
}

// Counts senders that have finished, so the test can wait for all of them with
// a bound instead of hanging when one stays parked.
class Finished {
 public:
  void add(bool ok) {
    std::lock_guard lock(mu_);
    ++done_;
    if (ok) ++succeeded_;
    cv_.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done_ == n; });
  }
  int succeeded() const {
    std::lock_guard lock(mu_);
    return succeeded_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0, succeeded_ = 0;
};

// Senders find the queue full and go to wait while the receiving end is closed
// (or dropped) from another thread, at a point that moves from round to round:
// every one of them must end with an error, none may stay parked.
TEST(LinkQueue, ClosingTheReceiverFailsEverySenderWaitingOnAFullQueue) {
  constexpr int kRounds = 400;
  constexpr int kSenders = 12;
  boost::asio::thread_pool pool(4);
  std::mt19937 rng(7);
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = make_queue<int>(pool.get_executor(), 1);
    std::optional<QueueReceiver<int>> receiver(std::move(rx));
    int filler = -1;
    ASSERT_EQ(tx.try_send(filler), TrySend::Sent);
    Finished finished;
    for (int i = 0; i < kSenders; ++i) {
      boost::asio::co_spawn(
          pool,
          [sender = tx, i, &finished]() -> boost::asio::awaitable<void> {
            int item = i;
            auto r = co_await sender.send(std::move(item));
            finished.add(r.has_value());
          },
          boost::asio::detached);
    }
    tx.reset();
    // Spin a little so the close lands before, among or after the senders'
    // waits; even rounds close, odd ones drop the receiving end.
    const unsigned spin = rng() % 20000;
    std::atomic<unsigned> sink{0};
    for (unsigned s = 0; s < spin; ++s) sink.fetch_add(1, std::memory_order_relaxed);
    if (round % 2 == 0)
      receiver->close();
    else
      receiver.reset();
    if (!finished.wait_for(kSenders)) {
      pool.stop();  // leaves the parked ones behind rather than hang the suite
      FAIL() << "round " << round << ": a sender stayed parked after the receiving end was closed";
    }
    EXPECT_EQ(finished.succeeded(), 0) << "round " << round;
  }
  pool.join();
}

}  // namespace
}  // namespace vorn::datapath
