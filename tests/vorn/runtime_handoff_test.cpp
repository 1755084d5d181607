// Hand-offs to a context's wait loop (base/ready_list.h) from other threads:
// each runs once, on the loop's thread, in the order its sender handed it
// over, whether the loop polls, gives up polling just then, or sleeps; a
// context no loop runs refuses them, so its senders post as before; and what is
// still listed when the loop stops runs with the next run of the context or is
// destroyed unrun when the context goes. A link queue whose consumer lives on
// such a loop delivers every item in order however the sends fall around the
// consumer's parking.
#include "vorn/runtime.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "base/log_async.h"
#include "base/ready_list.h"
#include "datapath/link_stream.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kHang = 20s;

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Stops a context when a test leaves, however it leaves, so the thread running
// it ends before the test's future waits for it.
struct StopOnExit {
  asio::io_context& io;
  ~StopOnExit() { io.stop(); }
};

// A hand-off that records where and in which turn it ran, or that it was abandoned.
struct Probe : base::ReadyNode {
  int sender = 0;
  int seq = 0;
  std::atomic<int>* ran = nullptr;
  std::atomic<int>* abandoned = nullptr;
  std::vector<std::pair<int, int>>* order = nullptr;  // the loop's thread alone appends
  pid_t* ran_on = nullptr;
  Probe() {
    run = [](base::ReadyNode& n) {
      auto& p = static_cast<Probe&>(n);
      p.order->emplace_back(p.sender, p.seq);
      *p.ran_on = thread_id();
      p.ran->fetch_add(1, std::memory_order_release);
    };
    abandon = [](base::ReadyNode& n) { static_cast<Probe&>(n).abandoned->fetch_add(1); };
  }
};

// Sends `item`, retrying while the queue is full, until `give_up`; false when it
// was refused or the consumer never made room.
bool send_until_taken(datapath::QueueSender<int>& tx, int item, std::chrono::steady_clock::time_point give_up) {
  datapath::TrySend r;
  while ((r = tx.try_send(item)) == datapath::TrySend::Full && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  return r == datapath::TrySend::Sent;
}

// Spins for a random gap of up to `max`: senders land before, at and after the
// moment the loop gives up polling.
void random_gap(std::minstd_rand& rng, std::chrono::microseconds max) {
  if (max == 0us) return;
  const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % (max.count() + 1));
  while (std::chrono::steady_clock::now() < at) {
  }
}

TEST(RuntimeHandOff, EveryHandOffRunsOnceOnTheLoopsThreadInItsSendersOrder) {
  struct Case {
    const char* name;
    std::chrono::microseconds poll;
    std::chrono::microseconds max_gap;
  };
  const Case cases[] = {
      {"blocks at once, senders back to back", 0us, 0us},
      {"blocks at once, gaps that let it sleep", 0us, 60us},
      {"short bound crossed all the time", 20us, 60us},
      {"polls throughout", std::chrono::hours(1), 5us},
  };
  constexpr int kSenders = 3;
  constexpr int kEach = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    auto& ready = asio::use_service<base::ReadyList>(io);
    std::promise<pid_t> loop_thread;
    auto loop = std::async(std::launch::async, [&] {
      loop_thread.set_value(thread_id());
      run_context(io, c.poll);
    });
    const StopOnExit stop{io};
    const pid_t loop_tid = loop_thread.get_future().get();
    // The loop has entered once a post runs on it.
    auto entered = asio::post(io, asio::use_future([] {}));
    ASSERT_EQ(entered.wait_for(kHang), std::future_status::ready);

    std::atomic<int> ran{0}, abandoned{0};
    std::vector<std::pair<int, int>> order;
    order.reserve(kSenders * kEach);
    std::vector<std::vector<Probe>> probes(kSenders, std::vector<Probe>(kEach));
    std::vector<pid_t> ran_on(static_cast<std::size_t>(kSenders) * kEach, 0);
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        std::minstd_rand rng(static_cast<unsigned>(s + 1));
        for (int i = 0; i < kEach; ++i) {
          Probe& p = probes[s][i];
          p.sender = s;
          p.seq = i;
          p.ran = &ran;
          p.abandoned = &abandoned;
          p.order = &order;
          p.ran_on = &ran_on[static_cast<std::size_t>(s) * kEach + i];
          if (!ready.offer(p)) refused.fetch_add(1);
          random_gap(rng, c.max_gap);
        }
      });
    }
    for (auto& t : senders) t.join();
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    while (ran.load(std::memory_order_acquire) < kSenders * kEach && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    io.stop();
    ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
    loop.get();

    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(ran.load(), kSenders * kEach) << "hand-offs were lost: the loop slept through them";
    EXPECT_EQ(abandoned.load(), 0);
    std::vector<int> next(kSenders, 0);
    for (const auto& [sender, seq] : order) {
      ASSERT_EQ(seq, next[sender]) << "sender " << sender << "'s hand-offs ran out of order or twice";
      ++next[sender];
    }
    for (const pid_t tid : ran_on) ASSERT_EQ(tid, loop_tid);
  }
}

// One hand-off at a time, each after a gap that puts it before, at or after the
// moment the loop gives up polling, and each waited for: one that the loop
// missed as it went to sleep would never run.
TEST(RuntimeHandOff, AHandOffLandingAsTheLoopStopsPollingIsNotLost) {
  static constexpr auto kBound = 20us;
  const std::chrono::microseconds gaps[] = {0us, 10us, 18us, 20us, 22us, 25us, 40us, 100us};
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  auto& ready = asio::use_service<base::ReadyList>(io);
  auto loop = std::async(std::launch::async, [&io] { run_context(io, kBound); });
  const StopOnExit stop{io};
  auto entered = asio::post(io, asio::use_future([] {}));
  ASSERT_EQ(entered.wait_for(kHang), std::future_status::ready);
  std::atomic<int> ran{0}, abandoned{0};
  std::vector<std::pair<int, int>> order;
  pid_t ran_on = 0;
  int seq = 0;
  for (const auto gap : gaps) {
    for (int round = 0; round < 200; ++round, ++seq) {
      const auto at = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < at) {
      }
      Probe p;
      p.seq = seq;
      p.ran = &ran;
      p.abandoned = &abandoned;
      p.order = &order;
      p.ran_on = &ran_on;
      ASSERT_TRUE(ready.offer(p));
      const auto give_up = std::chrono::steady_clock::now() + kHang;
      while (ran.load(std::memory_order_acquire) <= seq && std::chrono::steady_clock::now() < give_up) {
      }
      ASSERT_GT(ran.load(), seq) << "a hand-off " << gap.count() << " us after the last was lost (round " << round << ")";
    }
  }
  io.stop();
  ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
  loop.get();
}

TEST(RuntimeHandOff, HandOffsOutsideARunningLoopArePostedRunLaterOrDestroyed) {
  enum class After { NeverRun, StoppedThenShutDown, StoppedThenRunAgain, StoppedByAPolledHandler };
  struct Case {
    const char* name;
    After after;
    bool offered;   // the list took the hand-offs
    int ran;        // of kCount, once the case is over
    int abandoned;
  };
  constexpr int kCount = 5;
  const Case cases[] = {
      {"no loop has run the context: refused, for the sender to post", After::NeverRun, false, 0, 0},
      {"listed as the loop stops, then the context goes", After::StoppedThenShutDown, true, 0, kCount},
      {"listed as the loop stops, then the context runs again", After::StoppedThenRunAgain, true, kCount, 0},
      {"listed by a polled handler that stops the loop, then the context goes", After::StoppedByAPolledHandler, true,
       0, kCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0}, abandoned{0};
    std::vector<std::pair<int, int>> order;
    std::vector<pid_t> ran_on(kCount, 0);
    std::vector<Probe> probes(kCount);
    for (int i = 0; i < kCount; ++i) {
      probes[i].seq = i;
      probes[i].ran = &ran;
      probes[i].abandoned = &abandoned;
      probes[i].order = &order;
      probes[i].ran_on = &ran_on[i];
    }
    int offered = 0;
    {
      asio::io_context io(1);
      auto guard = asio::make_work_guard(io);
      auto& ready = asio::use_service<base::ReadyList>(io);
      if (c.after == After::NeverRun) {
        for (auto& p : probes) offered += ready.offer(p) ? 1 : 0;
      } else if (c.after == After::StoppedByAPolledHandler) {
        // run_one takes the first handler; the second runs in the poll after
        // it, while the loop polls (so the list posts no drain), hands the
        // probes over from the loop's own thread and stops the context.
        asio::post(io, [] {});
        asio::post(io, [&] {
          for (auto& p : probes) offered += ready.offer(p) ? 1 : 0;
          io.stop();
        });
        run_context(io, std::chrono::hours(1));
        EXPECT_EQ(ran.load(), 0) << "a loop stopped by a polled handler ran hand-offs";
      } else {
        // The loop is held in a handler (it may block, so the list posts a
        // drain) while the hand-offs are listed; the handler then stops it.
        std::promise<void> inside, listed;
        auto held = listed.get_future();
        asio::post(io, [&] {
          inside.set_value();
          held.wait();
          io.stop();
        });
        auto loop = std::async(std::launch::async, [&io] { run_context(io, std::chrono::hours(1)); });
        ASSERT_EQ(inside.get_future().wait_for(kHang), std::future_status::ready);
        for (auto& p : probes) offered += ready.offer(p) ? 1 : 0;
        listed.set_value();
        ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
        loop.get();
        EXPECT_EQ(ran.load(), 0) << "a stopped loop ran hand-offs";
        if (c.after == After::StoppedThenRunAgain) {
          io.restart();
          guard.reset();
          io.run();
        }
      }
    }
    EXPECT_EQ(offered, c.offered ? kCount : 0);
    EXPECT_EQ(ran.load(), c.ran);
    EXPECT_EQ(abandoned.load(), c.abandoned);
    for (int i = 0; i < static_cast<int>(order.size()); ++i) EXPECT_EQ(order[i].second, i);
  }
}

// Hand-offs listed in one turn of the loop run oldest first, but those marked
// `ahead` (a link writer about to write to its socket) before the others: the
// marked ones in the order they came, then the rest in theirs. Listed from the
// loop's own thread, while it polls, as a connection task wakes its link's writer.
TEST(RuntimeHandOff, HandOffsMarkedAheadRunFirstAndEachKindKeepsItsOrder) {
  struct Case {
    const char* name;
    std::vector<bool> ahead;  // per hand-off, in the order they are listed
  };
  const Case cases[] = {
      {"none marked", {false, false, false, false}},
      {"all marked", {true, true, true}},
      {"marked ones among others", {false, true, false, false, true, false}},
      {"marked last", {false, false, true}},
      {"marked first", {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    auto& ready = asio::use_service<base::ReadyList>(io);
    std::atomic<int> ran{0}, abandoned{0};
    std::vector<std::pair<int, int>> order;
    pid_t ran_on = 0;
    std::vector<Probe> probes(c.ahead.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
      probes[i].sender = c.ahead[i] ? 1 : 0;
      probes[i].seq = static_cast<int>(i);
      probes[i].ahead = c.ahead[i];
      probes[i].ran = &ran;
      probes[i].abandoned = &abandoned;
      probes[i].order = &order;
      probes[i].ran_on = &ran_on;
    }
    int offered = 0;
    asio::post(io, [] {});
    asio::post(io, [&] {
      for (auto& p : probes) offered += ready.offer(p) ? 1 : 0;
    });
    asio::post(io, [&] {
      // Runs in the same poll, before the list is looked at.
      EXPECT_EQ(ran.load(), 0) << "a hand-off ran inside the poll that listed it";
    });
    auto loop = std::async(std::launch::async, [&io] { run_context(io, std::chrono::hours(1)); });
    const StopOnExit stop{io};
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    while (ran.load(std::memory_order_acquire) < static_cast<int>(probes.size()) &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    io.stop();
    ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
    loop.get();
    ASSERT_EQ(offered, static_cast<int>(probes.size()));
    ASSERT_EQ(ran.load(), static_cast<int>(probes.size()));
    std::vector<int> want;
    for (const bool marked : {true, false})
      for (std::size_t i = 0; i < c.ahead.size(); ++i)
        if (c.ahead[i] == marked) want.push_back(static_cast<int>(i));
    std::vector<int> got;
    for (const auto& [kind, seq] : order) got.push_back(seq);
    EXPECT_EQ(got, want);
  }
}

// Takes what `rx` is woken for, recording (name, item) in `resumed` and
// counting in `taken`, until the queue ends; `done` then.
asio::awaitable<void> consume_waking(datapath::QueueReceiver<int>& rx, datapath::Resume how, char name,
                                     std::vector<std::pair<char, int>>& resumed, std::atomic<int>& taken,
                                     std::promise<void>& done) {
  for (;;) {
    const datapath::Woken woke = co_await rx.wait_or_wake(how);
    if (woke == datapath::Woken::End) break;
    int item = 0;
    while (rx.try_receive(item)) {
      resumed.emplace_back(name, item);
      taken.fetch_add(1, std::memory_order_release);
    }
  }
  done.set_value();
}

// Two kinds of consumer resume ahead of the plain ones woken in the same turn:
// a link writer, which waits with Resume::Ahead, and a task that carries its
// span (a connection's, a session's, the App loop), which waits in its turn:
// a local application's message gets to its link's writer before the
// publish's completion that the same step answered resumes the application.
// Woken in the same turn as a plain consumer, and after it, such a consumer
// still resumes first; each consumer gets its own items, in order.
TEST(RuntimeHandOff, AConsumerWaitingAheadOrCarryingItsSpanResumesBeforeOneWokenEarlierInTheSameTurn) {
  struct Case {
    const char* name;
    datapath::Resume how;  // the first one's wait
    bool spanned;          // whether the first one carries its span
  };
  constexpr int kRounds = 50;
  for (const Case& c : {Case{"waits ahead", datapath::Resume::Ahead, false},
                        Case{"carries its span", datapath::Resume::InTurn, true},
                        Case{"carries its span and waits ahead", datapath::Resume::Ahead, true}}) {
    SCOPED_TRACE(c.name);
    log::CaptureSink capture;  // every span enabled
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    auto [tx_turn, rx_turn] = datapath::make_queue<int>(io.get_executor(), 8);
    auto [tx_ahead, rx_ahead] = datapath::make_queue<int>(io.get_executor(), 8);
    std::vector<std::pair<char, int>> resumed;  // the loop's thread alone appends
    std::atomic<int> taken{0};
    std::promise<void> turn_done, ahead_done;
    asio::co_spawn(io, consume_waking(rx_turn, datapath::Resume::InTurn, 't', resumed, taken, turn_done),
                   asio::detached);
    if (c.spanned)
      asio::co_spawn(log::in_span(asio::any_io_executor(io.get_executor()),
                                  log::span(log::Level::Info, "vorn::test", "consumer")),
                     consume_waking(rx_ahead, c.how, 'a', resumed, taken, ahead_done), asio::detached);
    else
      asio::co_spawn(io, consume_waking(rx_ahead, c.how, 'a', resumed, taken, ahead_done), asio::detached);
    auto loop = std::async(std::launch::async, [&io] { run_context(io, std::chrono::hours(1)); });
    const StopOnExit stop{io};
    for (int round = 0; round < kRounds; ++round) {
      // Sent from the loop's thread while it polls: both wake-ups are listed in
      // one turn, the plain one first.
      auto sent = asio::post(io, asio::use_future([&, round] {
        int a = round, b = round;
        EXPECT_EQ(tx_turn.try_send(a), datapath::TrySend::Sent);
        EXPECT_EQ(tx_ahead.try_send(b), datapath::TrySend::Sent);
      }));
      ASSERT_EQ(sent.wait_for(kHang), std::future_status::ready);
      // Both took their item (and parked again) before the next round sends.
      const auto give_up = std::chrono::steady_clock::now() + kHang;
      while (taken.load(std::memory_order_acquire) < 2 * (round + 1) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
      ASSERT_EQ(taken.load(), 2 * (round + 1));
      auto parked = asio::post(io, asio::use_future([] {}));
      ASSERT_EQ(parked.wait_for(kHang), std::future_status::ready);
    }
    auto ended = asio::post(io, asio::use_future([&] {
      tx_turn.reset();
      tx_ahead.reset();
    }));
    ASSERT_EQ(ended.wait_for(kHang), std::future_status::ready);
    ASSERT_EQ(turn_done.get_future().wait_for(kHang), std::future_status::ready);
    ASSERT_EQ(ahead_done.get_future().wait_for(kHang), std::future_status::ready);
    io.stop();
    ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
    loop.get();
    std::vector<std::pair<char, int>> want;
    for (int round = 0; round < kRounds; ++round) {
      want.emplace_back('a', round);
      want.emplace_back('t', round);
    }
    EXPECT_EQ(resumed, want);
  }
}

// The consumer parks whenever it finds the queue empty; sends from another
// thread land while it is busy, just as it parks, and long after it sleeps.
TEST(RuntimeHandOff, AQueueConsumedOnTheLoopGetsEveryItemInOrderAcrossItsParking) {
  for (const auto poll : {0us, 20us, kDefaultPollBeforeSleep}) {
    SCOPED_TRACE(testing::Message() << "poll bound " << poll.count() << " us");
    constexpr int kItems = 20000;
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    auto [tx, rx] = datapath::make_queue<int>(io.get_executor(), 8);
    std::vector<int> got;
    got.reserve(kItems);
    std::promise<void> done;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          while (std::optional<int> item = co_await rx.receive()) got.push_back(*item);
          done.set_value();
        },
        asio::detached);
    auto loop = std::async(std::launch::async, [&io, poll] { run_context(io, poll); });
    const StopOnExit stop{io};
    // A consumer that is never woken leaves the queue full: the sender gives up.
    std::atomic<int> sent{0};
    std::thread sender([&, tx = std::move(tx)]() mutable {
      std::minstd_rand rng(7);
      const auto give_up = std::chrono::steady_clock::now() + kHang;
      for (int i = 0; i < kItems; ++i) {
        if (!send_until_taken(tx, i, give_up)) break;
        sent.fetch_add(1);
        if (rng() % 64 == 0) random_gap(rng, 80us);
      }
      tx.reset();  // the end of the stream
    });
    sender.join();
    ASSERT_EQ(sent.load(), kItems) << "the consumer stopped taking items";
    const bool ended = done.get_future().wait_for(kHang) == std::future_status::ready;
    io.stop();
    ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
    loop.get();
    ASSERT_TRUE(ended) << "the consumer was never woken for the last items, got " << got.size();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  }
}

// The list runs a handler straight from the loop, so a consumer whose executor
// is a strand of the loop's context must still be resumed inside its strand.
TEST(RuntimeHandOff, AConsumerOnAStrandOfTheLoopsContextResumesInsideItsStrand) {
  constexpr int kItems = 2000;
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  auto [tx, rx] = datapath::make_queue<int>(io.get_executor(), 4);
  std::atomic<int> got{0}, outside{0};
  std::promise<void> done;
  asio::co_spawn(
      strand,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (std::optional<int> item = co_await rx.receive()) {
          if (!strand.running_in_this_thread()) outside.fetch_add(1);
          got.fetch_add(1);
        }
        done.set_value();
      },
      asio::detached);
  auto loop = std::async(std::launch::async, [&io] { run_context(io, 20us); });
  const StopOnExit stop{io};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    for (int i = 0; i < kItems; ++i) {
      if (!send_until_taken(tx, i, give_up)) break;
      // Let the consumer park now and then, so its wake-ups come from here.
      if (i % 16 == 0) std::this_thread::sleep_for(50us);
    }
    tx.reset();
  });
  sender.join();
  const bool ended = done.get_future().wait_for(kHang) == std::future_status::ready;
  io.stop();
  ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
  loop.get();
  ASSERT_TRUE(ended) << "the consumer was never woken for the last items, got " << got.load();
  EXPECT_EQ(got.load(), kItems);
  EXPECT_EQ(outside.load(), 0) << "resumed outside its strand";
}

// "outer:inner" of the spans current on this thread, outermost first.
std::string span_chain() {
  std::string out;
  for (const log::SpanNode* n = log::current_span().get(); n != nullptr; n = n->parent.get())
    out = n->name + (out.empty() ? "" : ":") + out;
  return out;
}

// What a consumer that carries its span saw each time it resumed with an item.
struct SpannedSeen {
  std::vector<int> items;
  std::vector<std::string> spans;
  int outside_strand = 0;
};

asio::awaitable<void> spanned_consumer(datapath::QueueReceiver<int> rx, datapath::QueueSender<int> ack,
                                       SpannedSeen* seen, const asio::strand<asio::io_context::executor_type>* strand,
                                       std::promise<void>* done) {
  for (;;) {
    std::optional<int> item = co_await rx.receive();
    if (!item) break;
    seen->items.push_back(*item);
    seen->spans.push_back(span_chain());
    if (strand != nullptr && !strand->running_in_this_thread()) ++seen->outside_strand;
    if (ack) (void)ack.try_send(*item);
  }
  done->set_value();
}

// A task of the loop's own thread without a span: it sends each item, waits
// for the consumer to hand it back, and notes any span it finds current then.
asio::awaitable<void> plain_sender(datapath::QueueSender<int> tx, datapath::QueueReceiver<int> acks, int items,
                                   int* saw_span) {
  for (int i = 0; i < items; ++i) {
    int item = i;
    if (tx.try_send(item) != datapath::TrySend::Sent) break;
    std::optional<int> back = co_await acks.receive();
    if (!back) break;
    if (log::current_span() != nullptr) ++*saw_span;
  }
}

// A consumer that carries its task's span (log::in_span, as the App loop and a
// session's task do) resumes inside that span and nowhere else: on the loop's
// own context or on a strand of it (inside the strand), woken from another
// thread or by a task of the loop's thread, which never finds the consumer's
// span left current on the thread.
TEST(RuntimeHandOff, AConsumerCarryingItsSpanResumesInItsSpanWhereverItIsWokenFrom) {
  struct Case {
    const char* name;
    bool on_strand;
    bool from_loop;
  };
  constexpr int kItems = 500;
  for (const Case& c : {Case{"loop, other thread", false, false}, Case{"loop, same thread", false, true},
                        Case{"strand, other thread", true, false}, Case{"strand, same thread", true, true}}) {
    SCOPED_TRACE(c.name);
    log::CaptureSink capture;  // every span enabled
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    auto strand = asio::make_strand(io);
    auto [tx, rx] = datapath::make_queue<int>(io.get_executor(), 4);
    auto [ack_tx, ack_rx] = datapath::make_queue<int>(io.get_executor(), 4);
    if (!c.from_loop) ack_tx.reset();
    const asio::any_io_executor inner = c.on_strand ? asio::any_io_executor(strand) : io.get_executor();
    SpannedSeen seen;
    std::promise<void> done;
    int sender_saw_span = 0;
    {
      const log::SpanGuard parent(log::span(log::Level::Info, "vorn::test", "spawner"));
      asio::co_spawn(log::in_span(inner, log::span(log::Level::Info, "vorn::test", "consumer")),
                     spanned_consumer(std::move(rx), std::move(ack_tx), &seen, c.on_strand ? &strand : nullptr, &done), asio::detached);
    }
    if (c.from_loop)
      asio::co_spawn(io, plain_sender(std::move(tx), std::move(ack_rx), kItems, &sender_saw_span), asio::detached);
    auto loop = std::async(std::launch::async, [&io] { run_context(io, 20us); });
    const StopOnExit stop{io};
    if (!c.from_loop) {
      const auto give_up = std::chrono::steady_clock::now() + kHang;
      for (int i = 0; i < kItems; ++i) {
        if (!send_until_taken(tx, i, give_up)) break;
        if (i % 16 == 0) std::this_thread::sleep_for(50us);  // the consumer parks now and then
      }
      tx.reset();
    }
    const bool ended = done.get_future().wait_for(kHang) == std::future_status::ready;
    io.stop();
    ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
    loop.get();
    ASSERT_TRUE(ended) << "the consumer was never woken for the last items, got " << seen.items.size();
    ASSERT_EQ(seen.items.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
      ASSERT_EQ(seen.items[i], i);
      ASSERT_EQ(seen.spans[i], "spawner:consumer") << "item " << i;
    }
    EXPECT_EQ(seen.outside_strand, 0) << "resumed outside its strand";
    EXPECT_EQ(sender_saw_span, 0) << "the consumer's span was left current on the loop's thread";
    EXPECT_EQ(log::current_span(), nullptr);
  }
}

// A link's task that waits for room in another link's queue lives on another
// context than the queue. Parked from the wait loop that runs its context, it
// is resumed through that loop's list, as a consumer is through its own, not
// posted to its context's scheduler: a post takes the lock the loop takes for
// every poll, and a sender that found it taken slept until the loop's thread
// woke it. Parked where no loop runs its context, it is posted as before.
TEST(RuntimeHandOff, ASenderWaitingForRoomInAnotherContextsQueueResumesThroughItsOwnLoop) {
  struct Case {
    const char* name;
    bool parked_from_its_loop;
  };
  const Case cases[] = {
      {"parked from the loop that runs its context: listed there", true},
      {"parked where no loop runs its context: posted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context own(1);
    asio::io_context elsewhere(1);
    auto& list = asio::use_service<base::ReadyList>(own);
    if (c.parked_from_its_loop) {
      // This thread stands for the loop (run_context marks itself so).
      list.enter(own);
      list.polling();
    }
    auto [tx, rx] = datapath::make_queue<int>(elsewhere.get_executor(), 4);
    constexpr int kSends = 64;
    int sent = 0;
    bool finished = false;
    asio::co_spawn(
        own,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kSends; ++i) {
            int item = i;
            if (!co_await tx.send(std::move(item))) break;
            ++sent;
          }
          finished = true;
        },
        asio::detached);
    own.poll();
    const int before = sent;
    ASSERT_GT(before, 0);
    ASSERT_LT(before, kSends) << "the queue never filled";
    // Room: the waiting send's item moves in and its wait completes.
    int taken = -1;
    ASSERT_TRUE(rx.try_receive(taken));
    EXPECT_EQ(taken, 0);
    const std::size_t polled = own.poll();
    const std::size_t drained = list.drain();
    EXPECT_EQ(sent, before + 1);
    EXPECT_EQ(polled, c.parked_from_its_loop ? 0u : 1u) << "ran through the context's scheduler";
    EXPECT_EQ(drained, c.parked_from_its_loop ? 1u : 0u) << "ran from the loop's list";
    // The rest, whichever way each resumes; every item in order.
    for (int expect = 1; expect < kSends; ++expect) {
      own.poll();
      list.drain();
      ASSERT_TRUE(rx.try_receive(taken)) << "item " << expect;
      ASSERT_EQ(taken, expect);
    }
    own.poll();
    list.drain();
    EXPECT_TRUE(finished);
    if (c.parked_from_its_loop) list.leave();
  }
}

}  // namespace
}  // namespace vorn::vorn
