// The link queue: its waker ends a receiver's wait from any thread without
// counting as a sender, never reaches a taking call as an item and does nothing
// once the queue has gone; closing the receiving end fails every waiting sender;
// items cross threads once each and in order, a parked wait is always woken, a
// cancelled wait takes or queues nothing, what a queue holds is destroyed, a
// batch takes what fits, in order, in one go, and a run is consumed in place
// as far as its consumer takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "datapath/link_stream.h"
#include "proto/builder.h"
#include "proto/codec.h"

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

// Ending the sending side while copies of the sender remain: the receiver takes
// what was queued and then sees the end; a parked send fails and later ones are
// refused with their item handed back. A second end, or one after the receiver
// closed, changes nothing.
TEST(LinkQueue, EndingTheSendingSideDeliversWhatIsQueuedAndRefusesTheRest) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor(), 2);
  const QueueSender<int> copy = tx;
  for (int i : {1, 2}) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  std::optional<bool> parked_sent;
  asio::co_spawn(
      io,
      [copy]() -> asio::awaitable<bool> {
        int item = 3;
        co_return (co_await copy.send(std::move(item))).has_value();
      },
      [&](std::exception_ptr, bool sent) { parked_sent = sent; });
  io.poll();
  ASSERT_FALSE(parked_sent.has_value()) << "the queue was not full";
  copy.end();
  tx.end();
  io.restart();
  io.poll();
  EXPECT_EQ(parked_sent, false);
  int late = 4;
  EXPECT_EQ(copy.try_send(late), TrySend::Closed);
  EXPECT_EQ(late, 4);
  std::vector<int> taken;
  std::optional<bool> ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await rx.receive()) taken.push_back(*item);
        ended = true;
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_EQ(ended, true);
  rx.close();
  copy.end();  // after the close: nothing left to end
  EXPECT_EQ(copy.try_send(late), TrySend::Closed);
}

// ---- the queue across threads, cancellation, and what it owns ---------------------

struct Tagged {
  int producer = -1;
  int seq = -1;
};

// What a consumer of several producers' Tagged items saw: how many, and how
// many came out of their producer's order.
struct ProducerOrder {
  explicit ProducerOrder(int producers) : next(static_cast<std::size_t>(producers), 0) {}
  void operator()(const Tagged& t) {
    ++received;
    if (t.producer < 0 || t.producer >= static_cast<int>(next.size()) || t.seq != next[t.producer])
      ++out_of_order;
    else
      ++next[t.producer];
  }
  std::vector<int> next;  // per producer, the sequence number due next
  int received = 0;
  int out_of_order = 0;
};

// Runs each producer's context on a thread of its own and the consumer's on
// this one, each for at most a minute, and joins them.
void run_producers_and_consumer(std::vector<std::unique_ptr<asio::io_context>>& producer_ios,
                                asio::io_context& consumer_io) {
  std::vector<std::thread> threads;
  for (auto& io : producer_ios) threads.emplace_back([&io] { io->run_for(std::chrono::seconds(60)); });
  consumer_io.run_for(std::chrono::seconds(60));
  for (auto& t : threads) t.join();
}

// Producers on threads of their own (each its own io_context, as the node's
// connections are) feed one consumer on another; every item must arrive once,
// in its producer's order, and the stream must end once the producers are
// done. Small capacities keep senders waiting for room; 40 crosses chunks.
TEST(LinkQueue, SeveralProducersOnTheirOwnThreadsDeliverEveryItemOnceInOrder) {
  struct Case {
    std::size_t capacity;
    bool consume_in_place;
  };
  const Case cases[] = {{1, false}, {3, true}, {40, false}, {40, true}, {600, true}};
  constexpr int kProducers = 4;
  constexpr int kItems = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << (c.consume_in_place ? ", in place" : ""));
    asio::io_context consumer_io;
    auto [tx, rx] = make_queue<Tagged>(consumer_io.get_executor(), c.capacity);
    std::vector<std::unique_ptr<asio::io_context>> producer_ios;
    for (int p = 0; p < kProducers; ++p) {
      producer_ios.push_back(std::make_unique<asio::io_context>());
      asio::co_spawn(
          *producer_ios.back(),
          [sender = tx, p]() -> asio::awaitable<void> {
            for (int i = 0; i < kItems; ++i) {
              Tagged item{p, i};
              // Half the items try first, as the data path does; the rest wait.
              if (i % 2 == 0 && sender.try_send(item) == TrySend::Sent) continue;
              auto sent = co_await sender.send(std::move(item));
              if (!sent) co_return;
            }
          },
          asio::detached);
    }
    tx.reset();
    ProducerOrder check(kProducers);
    bool ended = false;
    asio::co_spawn(
        consumer_io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            if (c.consume_in_place)
              while (rx.try_consume(check)) {
              }
            auto item = co_await rx.receive();
            if (!item) break;
            check(*item);
          }
          ended = true;
        },
        asio::detached);
    run_producers_and_consumer(producer_ios, consumer_io);
    EXPECT_TRUE(ended) << "the stream did not end";
    EXPECT_EQ(check.received, kProducers * kItems);
    EXPECT_EQ(check.out_of_order, 0);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(check.next[p], kItems) << "producer " << p;
  }
}

// Two threads bounce a number back and forth through two queues of one slot,
// so each side parks on an empty queue for nearly every item: a wake-up lost
// between a send and the receiver's park leaves both sides waiting for ever.
// One side waits in receive(), the other in receive_or_wake.
TEST(LinkQueue, AReceiverParkedOnAnEmptyQueueIsWokenForEveryItem) {
  constexpr int kRounds = 20000;
  asio::io_context a_io;
  asio::io_context b_io;
  auto [to_b, b_rx] = make_queue<int>(b_io.get_executor(), 1);
  auto [to_a, a_rx] = make_queue<int>(a_io.get_executor(), 1);
  std::atomic<int> a_rounds{0};
  std::atomic<int> b_rounds{0};
  asio::co_spawn(
      a_io,
      [&, tx = to_b]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          int item = i;
          if (!co_await tx.send(std::move(item))) co_return;
          auto back = co_await a_rx.receive();
          if (!back || *back != i) co_return;
          a_rounds.fetch_add(1, std::memory_order_relaxed);
        }
      },
      asio::detached);
  asio::co_spawn(
      b_io,
      [&, tx = to_a]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds;) {
          std::optional<int> got;
          const Woken woke = co_await b_rx.receive_or_wake(got);
          if (woke == Woken::End) co_return;
          if (woke == Woken::Wake) continue;
          if (*got != i) co_return;
          int item = *got;
          if (!co_await tx.send(std::move(item))) co_return;
          b_rounds.fetch_add(1, std::memory_order_relaxed);
          ++i;
        }
      },
      asio::detached);
  to_a.reset();
  to_b.reset();
  std::thread b_thread([&] { b_io.run_for(std::chrono::seconds(60)); });
  a_io.run_for(std::chrono::seconds(60));
  b_thread.join();
  EXPECT_EQ(a_rounds.load(), kRounds);
  EXPECT_EQ(b_rounds.load(), kRounds);
}

// Runs the ready handlers until none is left (a parked wait stays parked).
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// A parked receive ends through its cancellation slot with nothing taken; an
// item already on its way to it stays queued for the next taker, so a
// cancellation that races an item loses nothing.
TEST(LinkQueue, CancellingAParkedReceiveTakesNothing) {
  enum class When { WhileParked, AsAnItemArrives };
  for (const When when : {When::WhileParked, When::AsAnItemArrives}) {
    SCOPED_TRACE(when == When::WhileParked ? "while parked" : "as an item arrives");
    asio::io_context io;
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 4);
    asio::cancellation_signal stop;
    std::optional<std::optional<LinkItem>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await rx.receive(); },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    settle(io);
    ASSERT_FALSE(result);  // parked
    // From the receiver's own executor, as a transport's writer is stopped: the
    // item's wake-up is posted first and has not run when the cancellation lands.
    std::optional<TrySend> queued;
    asio::post(io, [&] {
      if (when == When::AsAnItemArrives) {
        LinkItem item(numbered(5));
        queued = tx.try_send(item);
      }
      stop.emit(asio::cancellation_type::terminal);
    });
    settle(io);
    if (when == When::AsAnItemArrives) {
      EXPECT_EQ(queued, std::optional<TrySend>(TrySend::Sent));
    }
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    if (when == When::AsAnItemArrives) {
      LinkItem left;
      ASSERT_TRUE(rx.try_receive(left));
      EXPECT_EQ(id_of(left), 5u);
    }
    // The queue goes on working: the next receive parks and gets the next item.
    std::optional<std::optional<LinkItem>> next;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { next = co_await rx.receive(); }, asio::detached);
    settle(io);
    ASSERT_FALSE(next);
    LinkItem item(numbered(6));
    ASSERT_EQ(tx.try_send(item), TrySend::Sent);
    settle(io);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(id_of(**next), 6u);
  }
}

// A receive raced against a timer (the way applications wait for an answer
// with a limit) loses the race without eating the item that comes later.
TEST(LinkQueue, AReceiveThatLosesARaceLeavesLaterItemsQueued) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor(), 4);
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io, std::chrono::milliseconds(5));
        auto receiving = rx.receive();
        auto waiting = limit.async_wait(asio::use_awaitable);
        auto r = co_await (std::move(receiving) || std::move(waiting));
        winner = r.index();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);
  int item = 9;
  ASSERT_EQ(tx.try_send(item), TrySend::Sent);
  int got = 0;
  ASSERT_TRUE(rx.try_receive(got));
  EXPECT_EQ(got, 9);
}

// Senders waiting for room are let in oldest first; one whose wait is
// cancelled leaves the line without its item reaching the queue, and the
// others keep their places.
TEST(LinkQueue, WaitingSendersGetRoomInTheOrderTheyWaitedAndACancelledOneLeavesTheLine) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor(), 1);
  int filler = 0;
  ASSERT_EQ(tx.try_send(filler), TrySend::Sent);
  constexpr int kSenders = 4;
  asio::cancellation_signal stops[kSenders];
  std::optional<bool> sent[kSenders];
  std::optional<bool> handed_back[kSenders];
  for (int i = 0; i < kSenders; ++i) {
    asio::co_spawn(
        io,
        [&, i, sender = tx]() -> asio::awaitable<void> {
          int item = i + 1;
          auto r = co_await sender.send(std::move(item));
          sent[i] = r.has_value();
          if (!r) handed_back[i] = r.error().has_value();
        },
        asio::bind_cancellation_slot(stops[i].slot(), asio::detached));
    settle(io);  // parks before the next one starts
    ASSERT_FALSE(sent[i]);
  }
  int late = 99;
  EXPECT_EQ(tx.try_send(late), TrySend::Full);
  stops[1].emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_TRUE(sent[1]);
  EXPECT_FALSE(*sent[1]);
  EXPECT_EQ(handed_back[1], std::optional<bool>(false));
  std::vector<int> order;
  for (int taken = 0; taken < kSenders; ++taken) {
    int got = -1;
    ASSERT_TRUE(rx.try_receive(got)) << "after " << taken << " items";
    order.push_back(got);
    settle(io);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  for (const int i : {0, 2, 3}) EXPECT_EQ(sent[i], std::optional<bool>(true)) << "sender " << i;
  int none = -1;
  EXPECT_FALSE(rx.try_receive(none));
}

// A wake-up that comes while the receiver is not parked (between a connection
// task's look at its stop tokens and its wait) ends the next wait at once
// instead of being lost; items still come first.
TEST(QueueWaker, AWakeUpBeforeTheWaitEndsTheNextWait) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(io.get_executor(), 4);
  rx.waker()();
  std::optional<Woken> woke;
  std::optional<int> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woke = co_await rx.receive_or_wake(got); }, asio::detached);
  settle(io);
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, Woken::Wake);
  // Used up: the next wait parks until an item comes.
  woke.reset();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woke = co_await rx.receive_or_wake(got); }, asio::detached);
  settle(io);
  ASSERT_FALSE(woke);
  int item = 3;
  ASSERT_EQ(tx.try_send(item), TrySend::Sent);
  settle(io);
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, Woken::Item);
  EXPECT_EQ(got, std::optional<int>(3));
}

// Counts its live instances, so a test sees whether the queue destroyed every
// item it held (ASan sees the memory too).
struct Counted {
  static inline std::atomic<int> live{0};
  explicit Counted(int v) : value(v) { live.fetch_add(1); }
  Counted(Counted&& o) noexcept : value(o.value) { live.fetch_add(1); }
  Counted& operator=(Counted&& o) noexcept {
    value = o.value;
    return *this;
  }
  ~Counted() { live.fetch_sub(1); }
  int value;
};

// Items left in a queue are destroyed with it, when it is closed, and with the
// frames of coroutines still parked on it when their context goes away.
TEST(LinkQueue, ItemsLeftInAQueueAreDestroyed) {
  enum class End { DropBoth, ConsumeSomeThenDrop, CloseWithSenderHeld, ContextGoneWithWaitersParked };
  const std::pair<const char*, End> cases[] = {
      {"both handles dropped", End::DropBoth},
      {"some consumed in place, then dropped", End::ConsumeSomeThenDrop},
      {"closed while a sender is held", End::CloseWithSenderHeld},
      {"context destroyed with a send and a receive parked", End::ContextGoneWithWaitersParked},
  };
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Counted::live.load(), 0);
    {
      auto io = std::make_unique<asio::io_context>();
      auto [tx, rx] = make_queue<Counted>(io->get_executor(), 40);
      for (int i = 0; i < 37; ++i) {  // across three chunks
        Counted item(i);
        ASSERT_EQ(tx.try_send(item), TrySend::Sent);
      }
      switch (end) {
        case End::DropBoth: break;
        case End::ConsumeSomeThenDrop: {
          int sum = 0;
          for (int i = 0; i < 20; ++i) ASSERT_TRUE(rx.try_consume([&](Counted& c) { sum += c.value; }));
          EXPECT_EQ(sum, 190);
          EXPECT_EQ(Counted::live.load(), 17);
          break;
        }
        case End::CloseWithSenderHeld:
          rx.close();
          EXPECT_FALSE(rx.try_consume([](Counted&) {}));  // closed: nothing more is taken
          EXPECT_EQ(Counted::live.load(), 0);
          break;
        case End::ContextGoneWithWaitersParked: {
          for (int i = 37; i < 40; ++i) {
            Counted item(i);
            ASSERT_EQ(tx.try_send(item), TrySend::Sent);
          }
          // A sender waits for room with its item; a receiver of another queue
          // waits with a Counted in its frame.
          auto [idle_tx, idle_rx] = make_queue<Counted>(io->get_executor(), 1);
          asio::co_spawn(
              *io,
              [sender = tx]() -> asio::awaitable<void> {
                Counted item(40);
                (void)co_await sender.send(std::move(item));
              },
              asio::detached);
          asio::co_spawn(
              *io,
              [receiver = std::move(idle_rx)]() mutable -> asio::awaitable<void> {
                const Counted witness(-1);
                (void)co_await receiver.receive();
              },
              asio::detached);
          settle(*io);
          EXPECT_EQ(Counted::live.load(), 42);
          io.reset();  // abandons both waits, destroying their frames
          EXPECT_EQ(Counted::live.load(), 40);
          break;
        }
      }
    }
    EXPECT_EQ(Counted::live.load(), 0);
  }
}

// A batch is queued in one go for as much as fits, in order after what was
// queued before and across chunks; it builds only what it queues, leaves a
// sender waiting on a full queue first in line, fails on a closed queue, and
// wakes a parked receiver.
// A run hands the consumer the oldest items where they lie, across chunks and
// up to its room; only as many as it takes leave the queue (destroyed there),
// the rest stay in order for the next take, a sender waiting for room is let
// in behind them, and an empty or closed queue hands nothing.
TEST(LinkQueue, ARunHandsTheOldestItemsInPlaceAndKeepsWhatIsNotTaken) {
  enum class Before { Nothing, SenderWaiting, ReceiverClosed };
  struct Case {
    const char* name;
    std::size_t queued;
    std::size_t room;
    std::size_t take;  // at most what the run holds
    Before before;
  };
  constexpr std::size_t kCapacity = 40;  // chunks of 16 slots
  const Case cases[] = {
      {"all of it, across three chunks", 37, 64, 64, Before::Nothing},
      {"as many as the room holds", 30, 8, 8, Before::Nothing},
      {"a part of the run", 20, 20, 5, Before::Nothing},
      {"none of the run", 20, 20, 0, Before::Nothing},
      {"a run that ends at a chunk's end", 16, 16, 16, Before::Nothing},
      {"an empty queue", 0, 8, 8, Before::Nothing},
      {"a full queue a sender waits on", 40, 64, 10, Before::SenderWaiting},
      {"a closed queue", 10, 8, 8, Before::ReceiverClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Counted::live.load(), 0);
    {
      asio::io_context io;
      auto [tx, rx] = make_queue<Counted>(io.get_executor(), kCapacity);
      for (std::size_t i = 0; i < c.queued; ++i) {
        Counted item(static_cast<int>(i));
        ASSERT_EQ(tx.try_send(item), TrySend::Sent);
      }
      std::optional<bool> waiting_sent;
      if (c.before == Before::SenderWaiting) {
        asio::co_spawn(
            io,
            [&, sender = tx]() -> asio::awaitable<void> {
              Counted item(-1);
              waiting_sent = (co_await sender.send(std::move(item))).has_value();
            },
            asio::detached);
        settle(io);
        ASSERT_FALSE(waiting_sent);
      }
      if (c.before == Before::ReceiverClosed) rx.close();
      std::vector<Counted*> room(c.room);
      std::vector<int> seen;
      const std::size_t taken = rx.try_consume_run(std::span<Counted*>(room), [&](Counted** items, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) seen.push_back(items[i]->value);
        return std::min(c.take, n);
      });
      const bool open = c.before != Before::ReceiverClosed;
      const std::size_t handed = open ? std::min(c.queued, c.room) : 0;
      std::vector<int> want_seen;
      for (std::size_t i = 0; i < handed; ++i) want_seen.push_back(static_cast<int>(i));
      EXPECT_EQ(seen, want_seen);
      EXPECT_EQ(taken, std::min(c.take, handed));
      if (c.before == Before::Nothing) {
        EXPECT_EQ(Counted::live.load(), static_cast<int>(c.queued - taken)) << "taken items are destroyed";
      }
      settle(io);
      std::vector<int> rest;
      while (rx.try_consume([&](Counted& item) { rest.push_back(item.value); })) settle(io);
      std::vector<int> want_rest;
      for (std::size_t i = taken; open && i < c.queued; ++i) want_rest.push_back(static_cast<int>(i));
      if (c.before == Before::SenderWaiting) {
        want_rest.push_back(-1);
        EXPECT_EQ(waiting_sent, std::optional<bool>(true));
      }
      EXPECT_EQ(rest, want_rest);
    }
    EXPECT_EQ(Counted::live.load(), 0);
  }
}

// An item several cache lines long, of a size that is no multiple of a line,
// that knows whether its bytes are still the ones it was made with.
struct Wide {
  static inline std::atomic<int> live{0};
  explicit Wide(std::uint32_t s) : seq(s) {
    for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<std::uint8_t>(s * 31 + i);
    live.fetch_add(1);
  }
  Wide(Wide&& o) noexcept : seq(o.seq), fill(o.fill) { live.fetch_add(1); }
  Wide& operator=(Wide&&) = delete;
  ~Wide() { live.fetch_sub(1); }
  bool intact() const {
    for (std::size_t i = 0; i < fill.size(); ++i)
      if (fill[i] != static_cast<std::uint8_t>(seq * 31 + i)) return false;
    return true;
  }
  std::uint32_t seq;
  std::array<std::uint8_t, 196> fill;
};
static_assert(sizeof(Wide) > 128 && sizeof(Wide) % 64 != 0);

// Items of several lines, queued in runs (each run published to the consumer
// at its end) and consumed in runs: each arrives whole and in order, across
// chunks; a run on a full queue stops at its capacity; no two neighbouring
// items share a cache line; and what is left when the queue is closed or its
// handles dropped is destroyed.
TEST(LinkQueue, ItemsOfSeveralLinesQueuedAndTakenInRunsArriveWhole) {
  enum class End { TakeAll, CloseWithItemsInside, DropWithItemsInside };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t runs;     // runs of `run` items, each queued with one try_send_many
    std::size_t run;
    std::size_t room;     // the consumer's room per take
    End end;
  };
  const Case cases[] = {
      {"runs across chunks, taken whole", 64, 5, 11, 64, End::TakeAll},
      {"taken in pieces smaller than a run", 64, 4, 13, 5, End::TakeAll},
      {"a run on a full queue stops at its capacity", 20, 2, 15, 64, End::TakeAll},
      {"closed with items inside", 64, 3, 17, 7, End::CloseWithItemsInside},
      {"dropped with items inside", 64, 3, 17, 7, End::DropWithItemsInside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Wide::live.load(), 0);
    {
      asio::io_context io;
      auto [tx, rx] = make_queue<Wide>(io.get_executor(), c.capacity);
      std::uint32_t made = 0;
      std::size_t queued = 0;
      for (std::size_t r = 0; r < c.runs; ++r) {
        std::size_t n = 0;
        const TrySend sent = tx.try_send_many(c.run, [&](std::size_t) { return Wide(made++); }, n);
        queued += n;
        EXPECT_EQ(sent, n == c.run ? TrySend::Sent : TrySend::Full);
      }
      EXPECT_EQ(queued, std::min(c.capacity, c.runs * c.run));
      EXPECT_EQ(made, queued) << "only what is queued is built";
      std::vector<Wide*> room(c.room);
      std::uint32_t next = 0;
      std::size_t broken = 0;
      std::size_t sharing = 0;
      const auto take = [&](Wide** items, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          if (items[i]->seq != next++ || !items[i]->intact()) ++broken;
          const auto at = reinterpret_cast<std::uintptr_t>(items[i]);
          if (i > 0 && at / 64 == (reinterpret_cast<std::uintptr_t>(items[i - 1]) + sizeof(Wide) - 1) / 64) ++sharing;
        }
        return n;
      };
      if (c.end == End::TakeAll) {
        while (rx.try_consume_run(std::span<Wide*>(room), take) > 0) {
        }
        EXPECT_EQ(next, queued);
        EXPECT_EQ(Wide::live.load(), 0);
      } else {
        ASSERT_EQ(rx.try_consume_run(std::span<Wide*>(room), take), c.room);
        EXPECT_EQ(Wide::live.load(), static_cast<int>(queued - c.room));
        if (c.end == End::CloseWithItemsInside) {
          rx.close();
          std::size_t after = 0;
          EXPECT_EQ(tx.try_send_many(1, [&](std::size_t) { return Wide(made++); }, after), TrySend::Closed);
          EXPECT_EQ(after, 0u);
          EXPECT_EQ(rx.try_consume_run(std::span<Wide*>(room), take), 0u) << "a closed queue hands nothing";
          EXPECT_EQ(Wide::live.load(), 0);
        }
      }
      EXPECT_EQ(broken, 0u);
      EXPECT_EQ(sharing, 0u) << "neighbouring items share a cache line";
    }
    EXPECT_EQ(Wide::live.load(), 0);
  }
}

// A producer thread queues runs of several-line items while a consumer thread
// takes runs where they lie, often fewer than it is handed: every item
// arrives once, whole and in order, though each run is published only once it
// is built (under TSAN, an item read before it is published shows up here).
TEST(LinkQueue, RunsOfSeveralLineItemsCrossThreadsWholeAndInOrder) {
  constexpr std::uint32_t kItems = 30000;
  asio::io_context io;
  auto [tx, rx] = make_queue<Wide>(io.get_executor(), 40);
  std::thread producer([&, sender = tx]() {
    std::uint32_t made = 0;
    std::minstd_rand rng(7);
    while (made < kItems) {
      const std::size_t want = std::min<std::size_t>(1 + rng() % 37, kItems - made);
      std::size_t n = 0;
      if (sender.try_send_many(want, [&](std::size_t) { return Wide(made++); }, n) == TrySend::Closed) return;
      if (n == 0) std::this_thread::yield();
    }
  });
  tx.reset();
  std::uint32_t next = 0;
  std::size_t broken = 0;
  std::thread consumer([&, receiver = std::move(rx)]() mutable {
    std::array<Wide*, 13> room{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (next < kItems && std::chrono::steady_clock::now() < deadline) {
      const std::size_t taken = receiver.try_consume_run(std::span<Wide*>(room), [&](Wide** items, std::size_t n) {
        const std::size_t keep = n > 3 ? n / 3 : 0;  // leaves some for the next take
        for (std::size_t i = 0; i < n - keep; ++i)
          if (items[i]->seq != next++ || !items[i]->intact()) ++broken;
        return n - keep;
      });
      if (taken == 0) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(next, kItems);
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(Wide::live.load(), 0);
}

// An inbound queue's slot keeps a released publication's marked header, and
// nothing else, for the next item built there: what every builder finds in
// its slot is what the item released from that very slot left (slots are
// known by address, so the chunks' reuse order does not matter).
TEST(LinkQueue, AnInboundSlotKeepsAReleasedPublicationsMarkedHeaderForTheNextBuild) {
  // Per step: M a marked publication (decoded from bytes), L one whose
  // header is too long for the decoder to remember (its token alone is), U
  // one whose header has no mark, S a subscription with a marked header, E an
  // error status; lowercase: sent whole (try_send) instead of built in the slot.
  const std::string steps = "MMMMUMSMEMLMMmMuMMeMsMlMMLLMM";
  const auto header_of = [&](std::size_t i) {
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(steps[i])));
    return proto::VornHeader::make(proto::Name::from_strings("org", "ns", "q"), proto::Name::from_strings("org", "ns", "r"),
                                   "token-" + std::to_string(i) + (kind == 'L' ? std::string(300, 't') : ""));
  };
  const auto item_of = [&](std::size_t i) -> InboundItem {
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(steps[i])));
    if (kind == 'E') return std::unexpected(base::Status(base::StatusCode::Internal, "bad frame"));
    proto::Message m;
    if (kind == 'S') {
      m.message_type.emplace(std::in_place_index<0>, proto::Subscribe{header_of(i), 3});
    } else {
      m = numbered(static_cast<std::uint32_t>(i));
      *std::get<proto::Publish>(*m.message_type).header = header_of(i);
    }
    m.metadata.insert_or_assign("k", "v");
    if (kind == 'U') return m;
    auto decoded = proto::decode(proto::encode(m));  // a decoded header has a mark
    EXPECT_TRUE(decoded.has_value());
    return std::move(*decoded);
  };
  // What a slot holds, in short: "-" an empty message, "h<token>" a
  // publication holding its marked header alone; anything else in full.
  const auto held = [](const InboundItem& item) -> std::string {
    if (!item) return "error";
    if (!item->metadata.empty()) return "metadata";
    if (!item->message_type) return "-";
    const auto* pub = std::get_if<proto::Publish>(&*item->message_type);
    if (pub == nullptr) return "another kind";
    if (pub->session || pub->msg) return "content";
    if (!pub->header) return "a header-less publication";
    return (pub->header->mark.known() ? "h" : "unmarked h") + pub->header->identity;
  };
  asio::io_context io;
  auto [tx, rx] = make_queue<InboundItem>(io.get_executor(), 2);
  std::map<const void*, std::string> left;  // by slot: what its last item left
  std::size_t kept_found = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("#" + std::to_string(i));
    if (std::islower(static_cast<unsigned char>(steps[i]))) {
      InboundItem item = item_of(i);
      ASSERT_EQ(tx.try_send(item), TrySend::Sent);
    } else {
      std::size_t built = 0;
      const auto build = [&](std::size_t, void* raw) {
        InboundItem& slot = *std::launder(static_cast<InboundItem*>(raw));
        const auto was = left.find(raw);
        EXPECT_EQ(held(slot), was == left.end() ? "-" : was->second);
        if (held(slot).starts_with("h")) ++kept_found;
        slot = item_of(i);
        return true;
      };
      ASSERT_EQ(tx.try_build_many(1, build, built), TrySend::Sent);
      ASSERT_EQ(built, 1u);
    }
    const bool marked = steps[i] == 'M' || steps[i] == 'm';  // not L: nothing would take it over
    ASSERT_TRUE(rx.try_consume([&](InboundItem& item) {
      left[&item] = marked ? "htoken-" + std::to_string(i) : "-";
    }));
  }
  // Most builds come after a marked publication released from their slot.
  EXPECT_GE(kept_found, 8u);
  // Queued items, kept headers and all, go with the queue.
  InboundItem last = item_of(0);
  ASSERT_EQ(tx.try_send(last), TrySend::Sent);
}

// A batch is queued either from values (try_send_many) or built in the slots
// (try_build_many, whose builder may end the run with the item it built).
TEST(LinkQueue, ABatchTakesWhatFitsInOrderAndWakesTheReceiver) {
  enum class Before { Nothing, SenderWaiting, ReceiverClosed, ReceiverParked };
  static constexpr std::size_t kNoEnd = ~std::size_t{0};
  struct Case {
    const char* name;
    std::size_t queued_before;
    std::size_t batch;
    Before before;
    TrySend want;
    std::size_t want_queued;
    std::size_t ends_at = kNoEnd;  // the item whose builder ends the run (try_build_many only)
  };
  constexpr std::size_t kCapacity = 40;  // chunks of 16 slots: batches cross them
  const Case cases[] = {
      {"fits in an empty queue", 0, 5, Before::Nothing, TrySend::Sent, 5},
      {"fills the queue exactly", 0, 40, Before::Nothing, TrySend::Sent, 40},
      {"larger than the queue", 0, 100, Before::Nothing, TrySend::Full, 40},
      {"after what was queued, across chunks", 30, 20, Before::Nothing, TrySend::Full, 10},
      {"on a full queue", 40, 3, Before::Nothing, TrySend::Full, 0},
      {"an empty batch", 3, 0, Before::Nothing, TrySend::Sent, 0},
      {"on a full queue a sender waits on", 40, 5, Before::SenderWaiting, TrySend::Full, 0},
      {"on a closed queue", 0, 5, Before::ReceiverClosed, TrySend::Closed, 0},
      {"to a parked receiver", 0, 3, Before::ReceiverParked, TrySend::Sent, 3},
      {"a run its builder ends", 0, 10, Before::Nothing, TrySend::Sent, 4, 3},
      {"a run ended by its first item", 5, 10, Before::Nothing, TrySend::Sent, 1, 0},
      {"a run ended by the last item that fits", 30, 20, Before::Nothing, TrySend::Sent, 10, 9},
      {"a run ended past what fits", 30, 20, Before::Nothing, TrySend::Full, 10, 15},
  };
  for (const bool build : {false, true})
  for (const Case& c : cases) {
    if (!build && c.ends_at != kNoEnd) continue;
    SCOPED_TRACE(std::string(c.name) + (build ? ", built in place" : ", from values"));
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor(), kCapacity);
    std::vector<int> expected;
    for (std::size_t i = 0; i < c.queued_before; ++i) {
      int item = static_cast<int>(i);
      ASSERT_EQ(tx.try_send(item), TrySend::Sent);
      expected.push_back(item);
    }
    std::optional<bool> waiting_sent;
    std::optional<int> parked_got;
    switch (c.before) {
      case Before::Nothing: break;
      case Before::SenderWaiting:
        asio::co_spawn(
            io,
            [&, sender = tx]() -> asio::awaitable<void> {
              int item = -1;
              waiting_sent = (co_await sender.send(std::move(item))).has_value();
            },
            asio::detached);
        settle(io);
        ASSERT_FALSE(waiting_sent);
        break;
      case Before::ReceiverClosed: rx.close(); break;
      case Before::ReceiverParked:
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto got = co_await rx.receive();
              if (got) parked_got = *got;
            },
            asio::detached);
        settle(io);
        ASSERT_FALSE(parked_got);
        break;
    }
    std::size_t made = 0;
    std::size_t queued = 99;
    const TrySend r = build ? tx.try_build_many(c.batch, [&](std::size_t i, void* raw) {
      ++made;
      ::new (raw) int(static_cast<int>(1000 + i));
      return i != c.ends_at;
    }, queued)
                            : tx.try_send_many(c.batch, [&](std::size_t i) {
      ++made;
      return static_cast<int>(1000 + i);
    }, queued);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(queued, c.want_queued);
    EXPECT_EQ(made, c.want_queued) << "items built that were not queued";
    for (std::size_t i = 0; i < queued; ++i) expected.push_back(static_cast<int>(1000 + i));
    settle(io);
    std::vector<int> got;
    if (c.before == Before::ReceiverParked) {
      ASSERT_TRUE(parked_got) << "the parked receiver was not woken";
      got.push_back(*parked_got);
    }
    if (c.before == Before::SenderWaiting) expected.push_back(-1);  // let in behind what was queued
    for (int item = 0; rx.try_receive(item);) {
      got.push_back(item);
      settle(io);
    }
    EXPECT_EQ(got, expected);
    if (c.before == Before::SenderWaiting) {
      EXPECT_EQ(waiting_sent, std::optional<bool>(true));
    }
  }
}


// A consumer that handles a run of items where they lie: peek shows the oldest
// ones in order (across chunks) without taking them, and release destroys the
// oldest n and gives their room to the senders at once, a waiting one first.
TEST(LinkQueue, APeekedRunStaysQueuedUntilReleased) {
  struct Case {
    const char* name;
    std::size_t capacity, queued;
    bool sender_waits;  // one more send waits for room
    std::size_t peek_max, release;
    std::size_t want_peeked;
  };
  const Case cases[] = {
      {"all of a run across three chunks", 40, 37, false, 64, 20, 37},
      {"no more than asked for", 40, 30, false, 8, 8, 8},
      {"a full queue with a sender waiting", 4, 4, true, 64, 2, 4},
      {"nothing queued", 4, 0, false, 64, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Counted::live.load(), 0);
    {
      asio::io_context io;
      auto [tx, rx] = make_queue<Counted>(io.get_executor(), c.capacity);
      for (std::size_t i = 0; i < c.queued; ++i) {
        Counted item(static_cast<int>(i));
        ASSERT_EQ(tx.try_send(item), TrySend::Sent);
      }
      std::optional<bool> waiting_sent;
      if (c.sender_waits) {
        asio::co_spawn(
            io,
            [&, sender = tx]() -> asio::awaitable<void> {
              Counted item(100);
              waiting_sent = (co_await sender.send(std::move(item))).has_value();
            },
            asio::detached);
        settle(io);
      }
      std::vector<Counted*> run(c.peek_max);
      const std::size_t n = rx.peek(run);
      ASSERT_EQ(n, c.want_peeked);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(run[i]->value, static_cast<int>(i));
      settle(io);
      EXPECT_FALSE(waiting_sent) << "room was given before a release";
      EXPECT_EQ(Counted::live.load(), static_cast<int>(c.queued + (c.sender_waits ? 1 : 0))) << "a peek took items";
      rx.release(c.release);
      settle(io);
      if (c.sender_waits) {
        EXPECT_EQ(waiting_sent, std::optional<bool>(true));
      }
      // What is left, in order: the unreleased rest, then the waiting sender's item.
      std::vector<int> want;
      for (std::size_t i = c.release; i < c.queued; ++i) want.push_back(static_cast<int>(i));
      if (c.sender_waits) want.push_back(100);
      std::vector<int> left;
      while (rx.try_consume([&](Counted& item) { left.push_back(item.value); })) {
      }
      EXPECT_EQ(left, want);
    }
    EXPECT_EQ(Counted::live.load(), 0);
  }
}

// An item of a queue that weighs its items: a text weighs its length.
struct Weighed {
  std::string text;
};

}  // namespace

template <>
struct SlotWeight<Weighed> {
  static constexpr bool kEnabled = true;
  static std::size_t weight(const Weighed& w) noexcept {
    ++weighings;
    return w.text.size();
  }
  static inline std::size_t weighings = 0;  // calls of weight() so far
};

namespace {

// A queue that weighs its items holds the weight of what is queued: an item
// weighs from its send until its consumer first looks at it (taken, or
// peeked), so a consumer that moves parts out of a peeked item before it
// releases it, or peeks a run again after taking only part of it, leaves the
// weight right.
TEST(LinkQueue, AWeighingQueueHoldsTheWeightOfWhatItsConsumerHasNotLookedAt) {
  asio::io_context io;
  auto [tx, rx] = make_queue<Weighed>(io.get_executor(), 64);
  const auto send = [&](std::size_t n) {
    Weighed w{std::string(n, 'x')};
    ASSERT_EQ(tx.try_send(w), TrySend::Sent);
  };
  for (std::size_t n : {1u, 2u, 4u, 8u, 16u}) send(n);
  EXPECT_EQ(tx.queued_weight(), 31u);
  Weighed first;
  ASSERT_TRUE(rx.try_receive(first));
  EXPECT_EQ(rx.queued_weight(), 30u);
  // Peeked, its text moved out, then released.
  std::array<Weighed*, 2> two{};
  ASSERT_EQ(rx.peek(two), 2u);
  EXPECT_EQ(rx.queued_weight(), 24u);
  const std::string moved = std::move(two[0]->text);
  rx.release(2);
  EXPECT_EQ(rx.queued_weight(), 24u);
  // A run of two of which one is taken: the other is looked at again.
  std::array<Weighed*, 4> room{};
  EXPECT_EQ(rx.try_consume_run(room, [](Weighed**, std::size_t) { return std::size_t{1}; }), 1u);
  EXPECT_EQ(rx.queued_weight(), 0u);
  EXPECT_EQ(rx.try_consume_run(room, [](Weighed**, std::size_t n) { return n; }), 1u);
  EXPECT_EQ(rx.queued_weight(), 0u);
  send(3);
  EXPECT_EQ(tx.queued_weight(), 3u);
  Weighed last;
  ASSERT_TRUE(rx.try_receive(last));
  EXPECT_EQ(last.text.size(), 3u);
  EXPECT_EQ(tx.queued_weight(), 0u);
}

// An item is weighed once: as it is queued, or not at all when its sender
// gives its weight; taking it gives back what was added, whatever the item
// has become in its slot by then, by whichever way the consumer takes it.
TEST(LinkQueue, AWeighingQueueWeighsEachItemOnceAndGivesBackWhatItAdded) {
  struct Case {
    const char* name;
    bool weight_given;  // try_send_weighed, else try_send
    int take;           // 0 try_receive, 1 a peek and release, 2 a run consumed
  } cases[] = {
      {"weighed by the queue, received", false, 0},
      {"weighed by the queue, peeked", false, 1},
      {"weighed by the queue, consumed as a run", false, 2},
      {"weight given, received", true, 0},
      {"weight given, peeked", true, 1},
      {"weight given, consumed as a run", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_queue<Weighed>(io.get_executor(), 64);
    SlotWeight<Weighed>::weighings = 0;
    for (std::size_t n : {5u, 7u, 11u}) {
      Weighed w{std::string(n, 'x')};
      ASSERT_EQ(c.weight_given ? tx.try_send_weighed(w, n) : tx.try_send(w), TrySend::Sent);
    }
    EXPECT_EQ(tx.queued_weight(), 23u);
    std::array<Weighed*, 4> room{};
    switch (c.take) {
      case 0:
        for (int i = 0; i < 3; ++i) {
          Weighed out;
          ASSERT_TRUE(rx.try_receive(out));
        }
        break;
      case 1:
        ASSERT_EQ(rx.peek(room), 3u);
        // What the consumer makes of an item in its slot leaves its weight as it came.
        room[0]->text += "grown";
        room[1]->text.clear();
        rx.release(3);
        break;
      default:
        EXPECT_EQ(rx.try_consume_run(room,
                                     [](Weighed** items, std::size_t n) {
                                       items[0]->text.clear();
                                       return n;
                                     }),
                  3u);
        break;
    }
    EXPECT_EQ(rx.queued_weight(), 0u);
    EXPECT_EQ(SlotWeight<Weighed>::weighings, c.weight_given ? 0u : 3u);
  }
}

// wait_or_wake ends when an item is queued and leaves it there for peek; a
// closed queue peeks nothing and destroys what it held.
// A run whose builder throws part way: the items built before it are there
// for the receiver, in order, a parked receiver is woken for them, and they are
// destroyed with the queue; the exception reaches the sender.
TEST(LinkQueue, ARunThatThrowsPartWayLeavesWhatItBuiltQueuedAndWakesTheReceiver) {
  struct Case {
    const char* name;
    std::size_t queued_before;
    std::size_t throws_at;  // the index whose make() throws
  };
  const Case cases[] = {
      {"at its first item", 0, 0},
      {"part way", 0, 3},
      {"after what was queued, across chunks", 14, 4},  // chunks of 16 slots
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Outlives the queue: a receiver still parked when it goes is ended then.
    std::optional<Woken> woke;
    {
      auto [tx, rx] = make_queue<Counted>(io.get_executor(), 40);
      for (std::size_t i = 0; i < c.queued_before; ++i) {
        Counted item(static_cast<int>(i));
        ASSERT_EQ(tx.try_send(item), TrySend::Sent);
      }
      // Take what was queued before, so the receiver parks on an empty queue.
      for (std::size_t i = 0; i < c.queued_before; ++i) {
        std::array<Counted*, 1> one{};
        ASSERT_EQ(rx.peek(one), 1u);
        rx.release(1);
      }
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { woke = co_await rx.wait_or_wake(); }, asio::detached);
      settle(io);
      ASSERT_FALSE(woke);
      std::size_t queued = 0;
      bool threw = false;
      try {
        (void)tx.try_send_many(6, [&c](std::size_t i) {
          if (i == c.throws_at) throw std::runtime_error("no item");
          return Counted(100 + static_cast<int>(i));
        }, queued);
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_TRUE(threw);
      EXPECT_EQ(queued, c.throws_at);
      settle(io);
      EXPECT_EQ(woke.has_value(), c.throws_at > 0);
      if (woke) {
        EXPECT_EQ(*woke, Woken::Item);
      }
      std::array<Counted*, 8> run{};
      const std::size_t got = rx.peek(run);
      ASSERT_EQ(got, c.throws_at);
      for (std::size_t i = 0; i < got; ++i) EXPECT_EQ(run[i]->value, 100 + static_cast<int>(i));
      // Left queued: destroyed with the queue.
    }
    settle(io);
    EXPECT_EQ(Counted::live.load(), 0);
  }
}

// A long run reaches the consumer while it is still being built: a consumer
// that looks part way finds its oldest items, whole and in order, and never one
// not built yet; one that takes them frees their room, so the run goes on past
// the queue's capacity. (Published only at its end, a run would leave the
// consumer with nothing to do until then, and stop at the capacity.)
TEST(LinkQueue, ALongRunIsHandedToTheConsumerWhileItIsBuilt) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t run;
    bool take;  // the consumer takes what it finds, or only looks
  };
  const Case cases[] = {
      {"looked at, across chunks", 64, 40, false},
      {"taken, past the capacity", 16, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    {
      auto [tx, rx] = make_queue<Counted>(io.get_executor(), c.capacity);
      std::vector<int> taken;
      std::size_t seen_part_way = 0;  // the most the consumer found queued at once before the end
      const auto look = [&](std::size_t built) {
        std::array<Counted*, 64> room{};
        const std::size_t n = rx.peek(room);
        ASSERT_LE(taken.size() + n, built) << "an item the consumer found was not built yet";
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(room[i]->value, static_cast<int>(taken.size() + i)) << "out of order or not whole";
        seen_part_way = std::max(seen_part_way, taken.size() + n);
        if (!c.take) return;
        for (std::size_t i = 0; i < n; ++i) taken.push_back(room[i]->value);
        rx.release(n);
      };
      std::size_t queued = 0;
      const TrySend sent = tx.try_send_many(c.run, [&](std::size_t i) {
        look(i);  // items 0 .. i-1 are built
        return Counted(static_cast<int>(i));
      }, queued);
      EXPECT_EQ(sent, TrySend::Sent);
      EXPECT_EQ(queued, c.run);
      EXPECT_GE(seen_part_way, c.run / 2) << "the consumer was kept waiting for the run's end";
      // The rest, at the end.
      std::array<Counted*, 64> room{};
      const std::size_t n = rx.peek(room);
      ASSERT_EQ(taken.size() + n, c.run);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(room[i]->value, static_cast<int>(taken.size() + i));
      rx.release(n);
    }
    settle(io);
    EXPECT_EQ(Counted::live.load(), 0);
  }
}

TEST(LinkQueue, WaitingForARunLeavesTheItemsQueued) {
  asio::io_context io;
  {
    auto [tx, rx] = make_queue<Counted>(io.get_executor(), 8);
    std::optional<Woken> woke;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { woke = co_await rx.wait_or_wake(); }, asio::detached);
    settle(io);
    ASSERT_FALSE(woke) << "nothing was queued";
    {
      Counted item(7);
      ASSERT_EQ(tx.try_send(item), TrySend::Sent);
    }
    settle(io);
    EXPECT_EQ(woke, std::optional<Woken>(Woken::Item));
    std::array<Counted*, 4> run{};
    ASSERT_EQ(rx.peek(run), 1u);
    EXPECT_EQ(run[0]->value, 7);
    rx.release(1);
    EXPECT_EQ(Counted::live.load(), 0);
    for (int i = 0; i < 3; ++i) {
      Counted more(i);
      ASSERT_EQ(tx.try_send(more), TrySend::Sent);
    }
    rx.close();
    EXPECT_EQ(rx.peek(run), 0u);
    EXPECT_EQ(Counted::live.load(), 0);
  }
}

// A sender that holds the queue's lock while it builds a run must not put the
// consumer's thread to sleep on it: a consumer about to park that finds items
// published part way through the run takes them, and one that lets waiting
// senders in as it takes (during a full spell) comes back to that on its next
// turn. Here the sender stops inside its run, lock held, until the consumer
// has done so or a few seconds have passed (so that a consumer put to sleep
// on the lock is let go, and the case fails instead of hanging).
TEST(LinkQueue, AConsumerGoesOnWhileASenderHoldsTheLockForARun) {
  enum class Step { WaitThenLook, TakeDuringAFullSpell };
  const std::pair<const char*, Step> cases[] = {
      {"a wait ends on the items published part way", Step::WaitThenLook},
      {"a take during a full spell returns", Step::TakeDuringAFullSpell},
  };
  for (const auto& [name, step] : cases) {
    SCOPED_TRACE(name);
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor(), step == Step::WaitThenLook ? 64 : 4);
    if (step == Step::TakeDuringAFullSpell) {
      // Full, then a bounded send waits, which starts a full spell: the
      // consumer then looks for waiting senders after every take until the
      // queue is down to half. Two takes let that send in and leave one slot.
      for (int i = 0; i < 4; ++i) {
        int item = i;
        ASSERT_EQ(tx.try_send(item), TrySend::Sent);
      }
      int bounded = 4;
      std::optional<BoundedSend> sent;
      asio::co_spawn(
          io, [&, sender = tx]() -> asio::awaitable<void> { sent = co_await sender.send_bounded(bounded, 1, 1000, {}); },
          asio::detached);
      settle(io);
      ASSERT_FALSE(sent) << "the queue was full";
      ASSERT_TRUE(tx.full_since().has_value());
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(rx.try_consume([](int&) {}));
      settle(io);
      ASSERT_EQ(sent, std::optional<BoundedSend>(BoundedSend::Queued));
      ASSERT_TRUE(tx.full_since().has_value()) << "three of four queued: the spell goes on";
    }
    // The run: the sender builds its first items (the first eight are
    // published before the ninth is built), then stops inside the ninth, or
    // inside the first when the queue has one slot.
    const std::size_t stop_at = step == Step::WaitThenLook ? 8 : 0;
    std::mutex mu;
    std::condition_variable cv;
    bool in_run = false;
    bool consumer_went_on = false;
    bool run_done = false;
    std::thread sender([&, tx = tx] {
      std::size_t queued = 0;
      (void)tx.try_send_many(stop_at + 1, [&](std::size_t i) {
        if (i == stop_at) {
          std::unique_lock lock(mu);
          in_run = true;
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(3), [&] { return consumer_went_on; });
        }
        return static_cast<int>(100 + i);
      }, queued);
      const std::lock_guard lock(mu);
      run_done = true;
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_run; }));
    }
    std::vector<int> taken;
    if (step == Step::WaitThenLook) {
      std::optional<Woken> woke;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { woke = co_await rx.wait_or_wake(); }, asio::detached);
      settle(io);
      ASSERT_EQ(woke, std::optional<Woken>(Woken::Item));
      std::array<int*, 16> run{};
      const std::size_t n = rx.peek(run);
      for (std::size_t i = 0; i < n; ++i) taken.push_back(*run[i]);
      rx.release(n);
    } else {
      ASSERT_TRUE(rx.try_consume([&](int& v) { taken.push_back(v); }));
    }
    bool went_on_first = false;
    {
      const std::lock_guard lock(mu);
      went_on_first = !run_done;
      consumer_went_on = true;
    }
    cv.notify_all();
    sender.join();
    EXPECT_TRUE(went_on_first) << "the consumer waited for the sender's run to end";
    if (step == Step::WaitThenLook) {
      std::vector<int> want;
      for (int i = 0; i < 8; ++i) want.push_back(100 + i);
      EXPECT_EQ(taken, want);
    } else {
      EXPECT_EQ(taken, std::vector<int>{2});
    }
    // Everything sent is still there, in order, after what was taken.
    std::vector<int> rest;
    while (rx.try_consume([&](int& v) { rest.push_back(v); })) {
    }
    std::vector<int> want_rest;
    if (step == Step::WaitThenLook)
      want_rest.push_back(108);
    else
      want_rest = {3, 4, 100};
    EXPECT_EQ(rest, want_rest);
  }
}

// Producers on threads of their own queue runs of items (each run built in
// one hold of the lock, published part way), and when the queue is full send
// the next item waiting for room, bounded or not, while the consumer takes
// runs where they lie after wait_or_wake or single items with receive(): each
// side parks on the other over and over, so a wake-up lost between a send and
// a park, or a waiting sender left out, hangs the case (its io_contexts run
// for a bounded time, and the counts then fall short). In the cases that stop,
// the consumer closes the queue part way and every producer's wait must end.
TEST(LinkQueue, RunsAndWaitingSendersAcrossThreadsLoseNoWakeUp) {
  struct Case {
    std::size_t capacity;
    int close_after;  // items the consumer takes before it closes the queue; 0: never
  };
  const Case cases[] = {{1, 0}, {4, 0}, {64, 0}, {4, 5000}, {64, 20000}};
  constexpr int kProducers = 2;
  constexpr int kItems = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", close after " << c.close_after);
    asio::io_context consumer_io;
    auto [tx, rx] = make_queue<Tagged>(consumer_io.get_executor(), c.capacity);
    std::vector<std::unique_ptr<asio::io_context>> producer_ios;
    std::atomic<int> producers_done{0};
    for (int p = 0; p < kProducers; ++p) {
      producer_ios.push_back(std::make_unique<asio::io_context>());
      asio::co_spawn(
          *producer_ios.back(),
          [sender = tx, p, &producers_done]() -> asio::awaitable<void> {
            std::minstd_rand rng(static_cast<unsigned>(p + 1));
            int i = 0;
            while (i < kItems) {
              const std::size_t want = std::min<std::size_t>(1 + rng() % 40, static_cast<std::size_t>(kItems - i));
              std::size_t queued = 0;
              const TrySend r = sender.try_send_many(want, [&](std::size_t k) { return Tagged{p, i + static_cast<int>(k)}; },
                                                     queued);
              i += static_cast<int>(queued);
              if (r == TrySend::Closed) break;
              if (r == TrySend::Sent || i >= kItems) continue;
              Tagged item{p, i};
              if (i % 2 == 0) {
                const BoundedSend b = co_await sender.send_bounded(item, 1, 1 << 20, {});
                if (b != BoundedSend::Queued) break;
              } else if (!co_await sender.send(std::move(item))) {
                break;
              }
              ++i;
            }
            producers_done.fetch_add(1);
          },
          asio::detached);
    }
    tx.reset();
    ProducerOrder check(kProducers);
    bool ended = false;
    asio::co_spawn(
        consumer_io,
        [&]() -> asio::awaitable<void> {
          for (int turn = 0;; ++turn) {
            if (c.close_after > 0 && check.received >= c.close_after) {
              rx.close();
              break;
            }
            if (turn % 2 == 0) {
              const Woken woke = co_await rx.wait_or_wake();
              if (woke == Woken::End) break;
              std::array<Tagged*, 16> run{};
              const std::size_t n = rx.peek(run);
              for (std::size_t k = 0; k < n; ++k) check(*run[k]);
              rx.release(n);
            } else {
              auto item = co_await rx.receive();
              if (!item) break;
              check(*item);
            }
          }
          ended = true;
        },
        asio::detached);
    run_producers_and_consumer(producer_ios, consumer_io);
    EXPECT_TRUE(ended) << "the consumer's wait did not end";
    EXPECT_EQ(producers_done.load(), kProducers) << "a producer's wait did not end";
    EXPECT_EQ(check.out_of_order, 0);
    if (c.close_after == 0) {
      EXPECT_EQ(check.received, kProducers * kItems);
      for (int p = 0; p < kProducers; ++p) EXPECT_EQ(check.next[p], kItems) << "producer " << p;
    } else {
      EXPECT_GE(check.received, c.close_after);
    }
  }
}

}  // namespace
}  // namespace vorn::datapath
