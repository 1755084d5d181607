// How the runtime's threads wait: a thread out of work polls its context for a
// bounded time, then blocks. Work posted from another thread runs whether it
// meets the thread polling or asleep, an idle thread ends up asleep rather than
// spinning, and stopping the runtime ends the polling at once, not after the
// bound.
#include "vorn/runtime.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/cpu_contention.h"
#include "base/log.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough that a thread which has just worked is still polling for every
// step of a test; a test that waits the bound out would hang instead.
constexpr std::chrono::microseconds kPollsThroughout = std::chrono::hours(1);
// Generous: only a hang reaches it.
constexpr auto kHang = 20s;
// Posts per case: each finds the thread in the state the case sets up.
constexpr int kRounds = 8;

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduler state of one of this process's threads ('R' running or
// runnable, 'S' asleep, ...), from /proc.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Posts to `ex` and waits for the task to run there: the id of the thread
// that ran it, or 0 when it never ran.
pid_t run_on(const asio::any_io_executor& ex) {
  auto ran = asio::post(ex, asio::use_future([] { return thread_id(); }));
  return ran.wait_for(kHang) == std::future_status::ready ? ran.get() : 0;
}

// Stops a context when a test leaves, however it leaves, so the thread
// running it ends before the test's future waits for it.
struct StopOnExit {
  asio::io_context& io;
  ~StopOnExit() { io.stop(); }
};

struct WaitCase {
  const char* name;
  std::chrono::microseconds poll;
  // Between two posts: none (the thread is still in its poll after the first
  // task) or long past the bound (it has gone back to blocking).
  std::chrono::milliseconds gap;
};

const WaitCase kWaitCases[] = {
    {"blocks at once", 0us, 0ms},
    {"polls throughout", kPollsThroughout, 0ms},
    {"polls, then blocks", 200us, 50ms},
    {"default bound", kDefaultPollBeforeSleep, 50ms},
};

TEST(RuntimeWaiting, APostFromAnotherThreadRunsWhetherTheThreadPollsOrSleeps) {
  for (const auto& c : kWaitCases) {
    auto rt = Runtime::build("vorn", 2, RuntimeOptions{.poll_before_sleep = c.poll});
    ASSERT_TRUE(rt.has_value()) << c.name;
    const auto& pool = *(*rt)->executors();
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const pid_t first = run_on(pool.at(i));
      ASSERT_NE(first, 0) << c.name << ": context " << i << " never ran the first post";
      for (int round = 0; round < kRounds; ++round) {
        std::this_thread::sleep_for(c.gap);
        EXPECT_EQ(run_on(pool.at(i)), first) << c.name << ": context " << i << ", round " << round;
      }
    }
  }
}

// The one-core runtime polls on the thread that blocks on the runner: the same
// loop, driven here on a context of the test's own.
TEST(RuntimeWaiting, TheCallersLoopRunsPostsAndEndsWhenStoppedWhilePolling) {
  for (const auto& c : kWaitCases) {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::promise<pid_t> loop_thread;
    auto ended = std::async(std::launch::async, [&] {
      loop_thread.set_value(thread_id());
      run_context(io, c.poll);
    });
    const pid_t tid = loop_thread.get_future().get();
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(c.gap);
      EXPECT_EQ(run_on(io.get_executor()), tid) << c.name << ", round " << round;
    }
    // Stopped right after a task, so a polling loop is in its poll.
    asio::post(io, [&io] { io.stop(); });
    ASSERT_EQ(ended.wait_for(kHang), std::future_status::ready) << c.name << ": the loop outlived stop()";
    ended.get();
  }
}

// The loop decides to block when its bound runs out; a post that lands just
// then, before the thread is asleep in the reactor, must still wake it. Each
// gap puts the next post at another point around the bound: still polling,
// giving up, or asleep.
TEST(RuntimeWaiting, APostLandingAsTheThreadStopsPollingIsNotLost) {
  static constexpr auto kBound = 40us;
  const std::chrono::microseconds gaps[] = {0us, 10us, 30us, 40us, 45us, 60us, 100us, 300us};
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  auto loop = std::async(std::launch::async, [&io] { run_context(io, kBound); });
  const StopOnExit stop{io};
  for (const auto gap : gaps) {
    for (int round = 0; round < 100; ++round) {
      // Spin rather than sleep: a sleep on a loaded machine overshoots the
      // bound by more than the gaps here differ.
      const auto at = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < at) {
      }
      auto ran = asio::post(io, asio::use_future([] { return true; }));
      ASSERT_EQ(ran.wait_for(kHang), std::future_status::ready)
          << "a post " << gap.count() << " us after the last task was lost (round " << round << ")";
    }
  }
  io.stop();
  ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
  loop.get();
}

// Handlers that keep posting more keep the loop busy without end; a socket that
// becomes readable and a timer that expires meanwhile must still be served, in
// the polling loop as in the blocking one, and with a reactor that skips looks
// while there is work as with Asio's own.
TEST(RuntimeWaiting, SocketsAndTimersAreServedWhileHandlersKeepTheLoopBusy) {
  struct Case {
    std::chrono::microseconds poll;
    bool paced;
  };
  for (const Case c : {Case{0us, false}, Case{kDefaultPollBeforeSleep, false}, Case{kPollsThroughout, false},
                       Case{0us, true}, Case{kDefaultPollBeforeSleep, true}, Case{kPollsThroughout, true}}) {
    const auto poll = c.poll;
    SCOPED_TRACE(testing::Message() << "poll bound " << poll.count() << " us" << (c.paced ? ", paced reactor" : ""));
    asio::io_context io(1);
    if (c.paced) {
      ASSERT_TRUE(pace_reactor(io));
    }
    auto guard = asio::make_work_guard(io);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket writer(io), reader(io);
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);

    std::atomic<bool> busy{true};
    std::atomic<std::uint64_t> turns{0};
    std::function<void()> again = [&] {
      turns.fetch_add(1, std::memory_order_relaxed);
      if (busy.load(std::memory_order_relaxed)) asio::post(io, again);
    };
    asio::post(io, again);

    std::promise<void> timer_fired, bytes_read;
    asio::steady_timer timer(io);
    timer.expires_after(2ms);
    timer.async_wait([&](boost::system::error_code ec) {
      EXPECT_FALSE(ec);
      timer_fired.set_value();
    });
    char got[4] = {};
    asio::async_read(reader, asio::buffer(got), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, sizeof got);
      bytes_read.set_value();
    });

    auto loop = std::async(std::launch::async, [&io, poll] { run_context(io, poll); });
    const StopOnExit stop{io};
    // The chain is running before the socket has anything to give.
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    while (turns.load() < 1000 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_GE(turns.load(), 1000u) << "the chain never ran";
    asio::write(writer, asio::buffer("ping", 4));

    EXPECT_EQ(timer_fired.get_future().wait_for(kHang), std::future_status::ready) << "the timer never fired";
    EXPECT_EQ(bytes_read.get_future().wait_for(kHang), std::future_status::ready) << "the read never completed";
    EXPECT_EQ(std::string(got, sizeof got), "ping");
    // Both were served while the chain still ran: it goes on turning.
    const auto seen = turns.load();
    while (turns.load() == seen && std::chrono::steady_clock::now() < give_up + kHang) std::this_thread::yield();
    EXPECT_GT(turns.load(), seen) << "the chain had stopped";
    busy = false;
    io.stop();
    ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
    loop.get();
  }
}

TEST(RuntimeWaiting, StoppingTheRuntimeEndsThreadsThatArePolling) {
  for (const std::size_t cores : {2u, 4u}) {
    auto rt = Runtime::build("vorn", cores, RuntimeOptions{.poll_before_sleep = kPollsThroughout});
    ASSERT_TRUE(rt.has_value());
    // Every worker has just run a task, so each is in its poll now.
    const auto& pool = *(*rt)->executors();
    for (std::size_t i = 0; i < pool.size(); ++i) ASSERT_NE(run_on(pool.at(i)), 0) << "context " << i;
    auto dropped = std::async(std::launch::async, [&rt] { rt->reset(); });
    ASSERT_EQ(dropped.wait_for(kHang), std::future_status::ready) << cores << " cores: a worker polled on after stop";
    dropped.get();
  }
}

// An idle thread must not burn its core: once the bound has passed it blocks
// in the reactor, which the kernel shows as asleep. A thread that kept polling
// would show as running or runnable every time it is looked at.
TEST(RuntimeWaiting, AnIdleThreadGoesToSleepAfterTheBound) {
  for (const auto poll : {200us, kDefaultPollBeforeSleep}) {
    auto rt = Runtime::build("vorn", 2, RuntimeOptions{.poll_before_sleep = poll});
    ASSERT_TRUE(rt.has_value());
    const auto& pool = *(*rt)->executors();
    std::vector<pid_t> workers;
    for (std::size_t i = 0; i < pool.size(); ++i) workers.push_back(run_on(pool.at(i)));
    for (const pid_t tid : workers) {
      ASSERT_NE(tid, 0);
      bool asleep = false;
      for (int i = 0; i < 400 && !asleep; ++i) {
        std::this_thread::sleep_for(5ms);
        asleep = thread_state(tid) == 'S';
      }
      EXPECT_TRUE(asleep) << "worker " << tid << " never slept with a bound of " << poll.count() << " us";
    }
  }
}

// A runtime's polling turned off while it runs: its threads, bound to poll for
// an hour, block as soon as they run out of work (the ones polling at that
// moment stop at once) and after every piece of work while it stays off;
// turned back on, they poll after their work again.
TEST(RuntimeWaiting, PollingTurnedOffWhileTheRuntimeRunsBlocksItsThreadsUntilTurnedBackOn) {
  auto rt = Runtime::build("vorn", 2, RuntimeOptions{.poll_before_sleep = kPollsThroughout});
  ASSERT_TRUE(rt.has_value());
  const auto& pool = *(*rt)->executors();
  const auto work_on_each = [&pool] {
    std::vector<pid_t> tids;
    for (std::size_t i = 0; i < pool.size(); ++i) tids.push_back(run_on(pool.at(i)));
    return tids;
  };
  // Whether `tid` is seen asleep within `within` of looking.
  const auto sleeps = [](pid_t tid, std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (thread_state(tid) == 'S') return true;
      std::this_thread::sleep_for(2ms);
    }
    return thread_state(tid) == 'S';
  };
  const std::vector<pid_t> tids = work_on_each();
  for (const pid_t tid : tids) ASSERT_NE(tid, 0);
  (*rt)->set_polling(false);
  for (const pid_t tid : tids) EXPECT_TRUE(sleeps(tid, 2s)) << "worker " << tid << " polled on once turned off";
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(work_on_each(), tids);
    for (const pid_t tid : tids) EXPECT_TRUE(sleeps(tid, 2s)) << "worker " << tid << " polled after work, round " << round;
  }
  (*rt)->set_polling(true);
  // Polling for an hour after its work, a thread is not seen asleep; one the
  // host's load made rest (PollPolicy) is, so it is given a few rounds.
  for (const pid_t tid : tids) {
    bool polled = false;
    for (int round = 0; round < 50 && !polled; ++round) {
      EXPECT_EQ(work_on_each(), tids);
      std::this_thread::sleep_for(2ms);
      polled = thread_state(tid) != 'S';
    }
    EXPECT_TRUE(polled) << "worker " << tid << " never polled once turned back on";
  }
}

// A thread polls after its work until it has been preempted and then stood
// PollPolicy::kContendedWait or longer without a CPU; then it blocks at once
// for a rest that doubles while that keeps happening and starts short again
// once it has stopped for a while. A preemption with a short wait, a long
// wait with no preemption (a wake-up's), or short waits however many, change
// nothing.
TEST(RuntimeWaiting, APollPolicyRestsAfterEachPreemptionWithALongWaitLongerWhileTheyKeepComing) {
  using Policy = PollPolicy;
  constexpr auto kLong = Policy::kContendedWait;
  struct Step {
    const char* what;
    std::chrono::microseconds at;  // since the first turn
    std::uint64_t preempted;       // the thread's involuntary switches by then
    std::chrono::microseconds waited;  // its run delay by then
    bool polls;
  };
  const Step steps[] = {
      {"the first turn: what came before counts for nothing", 0us, 3, 5 * kLong, true},
      {"nothing since", 100us, 3, 5 * kLong, true},
      {"a short wait after a preemption", 150us, 4, 5 * kLong + kLong - 1us, true},
      {"a long wait with no preemption", 180us, 4, 8 * kLong, true},
      {"a preemption and a long wait: rests", 200us, 5, 9 * kLong, false},
      {"within the first rest", 1199us, 5, 9 * kLong, false},
      {"the rest is over", 1200us, 5, 9 * kLong, true},
      {"again within twice the rest: it doubles", 1500us, 6, 10 * kLong, false},
      {"within the doubled rest", 3499us, 6, 10 * kLong, false},
      {"the doubled rest is over", 3500us, 6, 10 * kLong, true},
      {"again within twice that", 4000us, 7, 11 * kLong, false},
      {"four times the first rest", 7999us, 7, 11 * kLong, false},
      {"over", 8000us, 7, 11 * kLong, true},
      {"again long after the last: the rest is short again", 200000us, 8, 12 * kLong, false},
      {"after the short rest", 201000us, 8, 12 * kLong, true},
  };
  Policy policy(kDefaultPollBeforeSleep);
  const Policy::Clock::time_point t0 = Policy::Clock::now();
  for (const Step& s : steps)
    EXPECT_EQ(policy.idle(t0 + s.at, CpuWaits{s.preempted, s.waited}),
              s.polls ? std::chrono::nanoseconds(kDefaultPollBeforeSleep) : std::chrono::nanoseconds::zero())
        << s.what << " (" << s.at.count() << " us)";
}

// A thread counts as lately contended (what its loop tells the code it runs)
// from a sighting of contention until PollPolicy::kMaxRest after the last one,
// whether or not it is resting in between; never before the first.
TEST(RuntimeWaiting, APollPolicyHoldsASightingOfContentionForItsLongestRest) {
  using Policy = PollPolicy;
  constexpr auto kLong = Policy::kContendedWait;
  constexpr std::chrono::microseconds kHold = Policy::kMaxRest;
  struct Step {
    const char* what;
    std::chrono::microseconds at;
    std::uint64_t preempted;
    std::chrono::microseconds waited;
    bool lately;
  };
  const Step steps[] = {
      {"the first turn", 0us, 3, 5 * kLong, false},
      {"a preemption with a short wait", 100us, 4, 5 * kLong + kLong - 1us, false},
      {"a long wait with no preemption", 150us, 4, 8 * kLong, false},
      {"a preemption and a long wait", 200us, 5, 9 * kLong, true},
      {"its rest over, polling again", 1500us, 5, 9 * kLong, true},
      {"just before the sighting's hold ends", 200us + kHold - 1us, 5, 9 * kLong, true},
      {"the hold is over", 200us + kHold, 5, 9 * kLong, false},
      {"another sighting", 200us + kHold + 10us, 6, 10 * kLong, true},
      {"held from the new one", 200us + 2 * kHold, 6, 10 * kLong, true},
      {"over again", 200us + kHold + 10us + kHold, 6, 10 * kLong, false},
  };
  Policy policy(kDefaultPollBeforeSleep);
  const Policy::Clock::time_point t0 = Policy::Clock::now();
  for (const Step& s : steps) {
    (void)policy.idle(t0 + s.at, CpuWaits{s.preempted, s.waited});
    EXPECT_EQ(policy.contended_lately(t0 + s.at), s.lately) << s.what << " (" << s.at.count() << " us)";
  }
}

TEST(RuntimeWaiting, APollPolicysRestGrowsToItsBoundAndNoFurther) {
  PollPolicy policy(200us);
  auto now = PollPolicy::Clock::now();
  CpuWaits so_far;
  (void)policy.idle(now, so_far);
  // Preempted with a long wait at every turn, one turn a millisecond: each
  // rest doubles the last.
  for (int i = 0; i < 20; ++i) {
    now += 1ms;
    ++so_far.preempted;
    so_far.waited += PollPolicy::kContendedWait;
    EXPECT_EQ(policy.idle(now, so_far), 0ns) << "turn " << i;
  }
  // The rest now stands at its bound: no poll before it has passed, and one after.
  EXPECT_EQ(policy.idle(now + PollPolicy::kMaxRest - 1us, so_far), 0ns);
  EXPECT_EQ(policy.idle(now + PollPolicy::kMaxRest, so_far), std::chrono::nanoseconds(200us));
}

// A thread that shares its CPU with a busy one is preempted by it and waits
// for its CPU; after its next piece of work it blocks instead of polling, even
// with a bound of an hour, and the code it runs finds it marked contended.
// (A thread that polled on would show as running or runnable each time.)
TEST(RuntimeWaiting, AThreadThatWaitsForItsCpuBlocksAtOnceInsteadOfPolling) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const auto pin_here = [&one] { return ::sched_setaffinity(0, sizeof one, &one) == 0; };

  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  std::promise<pid_t> loop_thread;
  auto loop = std::async(std::launch::async, [&] {
    loop_thread.set_value(thread_id());
    run_context(io, kPollsThroughout);
  });
  const StopOnExit stop{io};
  const pid_t tid = loop_thread.get_future().get();
  auto pinned = asio::post(io, asio::use_future(pin_here));
  ASSERT_EQ(pinned.wait_for(kHang), std::future_status::ready);
  ASSERT_TRUE(pinned.get());
  std::atomic<bool> busy{true};
  std::thread rival([&] {
    if (!pin_here()) return;
    while (busy.load(std::memory_order_relaxed)) {
    }
  });
  bool asleep = false;
  for (int round = 0; round < 1000 && !asleep; ++round) {
    ASSERT_EQ(run_on(io.get_executor()), tid) << "round " << round;
    std::this_thread::sleep_for(5ms);
    asleep = thread_state(tid) == 'S';
  }
  // The code it runs is told so too (base::CpuContention).
  auto marked = asio::post(io, asio::use_future([] { return base::CpuContention::here(); }));
  ASSERT_EQ(marked.wait_for(kHang), std::future_status::ready);
  const bool told = marked.get();
  busy = false;
  rival.join();
  EXPECT_TRUE(asleep) << "the loop thread polled on beside a busy thread on its CPU";
  EXPECT_TRUE(told) << "the code on a loop thread resting beside a busy thread was not told it is contended";
  io.stop();
  ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
}

// One runtime's threads on a host where one of them was lately rested: one
// thread at a time polls, the one that took the share, until it finds work or
// blocks; once no thread has been rested for a while, all of them poll again.
TEST(RuntimeWaiting, AfterAThreadWasRestedOneThreadOfTheRuntimePollsAtATime) {
  using Clock = PollShare::Clock;
  constexpr auto kFor = std::chrono::duration_cast<std::chrono::microseconds>(PollShare::kContendedFor);
  enum Act { AsksA, AsksB, ReleasesA, ReleasesB, Rested };
  struct Step {
    const char* what;
    std::chrono::microseconds at;
    Act act;
    bool polls;  // for an ask
  };
  const Step steps[] = {
      {"at rest a thread polls", 0us, AsksA, true},
      {"and so does every other", 10us, AsksB, true},
      {"at rest polling holds nothing: it is given back as nothing", 20us, ReleasesA, true},
      {"one thread rested", 100us, Rested, true},
      {"the first to ask takes the share", 110us, AsksB, true},
      {"the other blocks at once", 120us, AsksA, false},
      {"the holder asks again and still polls", 130us, AsksB, true},
      {"the holder found work: the share is back", 140us, ReleasesB, true},
      {"the other takes it", 150us, AsksA, true},
      {"and the first now blocks", 160us, AsksB, false},
      {"a release by one that does not hold it changes nothing", 170us, ReleasesB, true},
      {"still held", 180us, AsksB, false},
      {"the holder blocks", 190us, ReleasesA, true},
      {"within the window after the rest, one at a time still", 100us + kFor - 1us, AsksB, true},
      {"the other still waits", 100us + kFor - 1us, AsksA, false},
      {"the holder gives it back", 100us + kFor, ReleasesB, true},
      {"the window is over: every thread polls", 100us + kFor, AsksA, true},
      {"every one", 100us + kFor, AsksB, true},
      {"a rest told by another thread", 100us + kFor + 200us, Rested, true},
      {"an ask whose clock was read just before it takes the share", 100us + kFor + 150us, AsksB, true},
      {"so the other waits", 100us + kFor + 250us, AsksA, false},
  };
  PollShare share;
  bool held_a = false, held_b = false;
  const Clock::time_point t0 = Clock::now();
  for (const Step& s : steps) {
    const Clock::time_point now = t0 + s.at;
    switch (s.act) {
      case AsksA: EXPECT_EQ(share.may_poll(now, held_a), s.polls) << s.what; break;
      case AsksB: EXPECT_EQ(share.may_poll(now, held_b), s.polls) << s.what; break;
      case ReleasesA: share.release(held_a); break;
      case ReleasesB: share.release(held_b); break;
      case Rested: share.contended(now); break;
    }
  }
}

// Tells `share` of a rest from a task on each of `a` and `b` (each the one
// executor of a loop of the share), then watches the two loops' threads for up
// to two seconds (both poll for an hour unless the share stops one): their
// ids, and whether one of them went to sleep. Ids of 0: a task never ran.
struct AfterRest {
  pid_t tid_a = 0, tid_b = 0;
  bool one_asleep = false;
};
AfterRest rest_told_on_both(PollShare& share, const asio::any_io_executor& a, const asio::any_io_executor& b) {
  const auto rested_then_tid = [&share] {
    share.contended(PollShare::Clock::now());
    return thread_id();
  };
  auto ran_a = asio::post(a, asio::use_future(rested_then_tid));
  auto ran_b = asio::post(b, asio::use_future(rested_then_tid));
  AfterRest r;
  if (ran_a.wait_for(kHang) != std::future_status::ready || ran_b.wait_for(kHang) != std::future_status::ready) return r;
  r.tid_a = ran_a.get();
  r.tid_b = ran_b.get();
  for (int i = 0; i < 400 && !r.one_asleep; ++i) {
    std::this_thread::sleep_for(5ms);
    r.one_asleep = thread_state(r.tid_a) == 'S' || thread_state(r.tid_b) == 'S';
  }
  return r;
}

// The same with real threads: two loops of one share, each told of a rest as
// it finishes its work, are left one polling and one asleep, not both polling.
TEST(RuntimeWaiting, TwoLoopsOfOneShareAfterARestLeaveOnePollingAndOneAsleep) {
  PollShare share;
  asio::io_context a(1), b(1);
  auto guard_a = asio::make_work_guard(a);
  auto guard_b = asio::make_work_guard(b);
  auto loop_a = std::async(std::launch::async, [&] { run_context(a, kPollsThroughout, &share); });
  auto loop_b = std::async(std::launch::async, [&] { run_context(b, kPollsThroughout, &share); });
  const StopOnExit stop_a{a}, stop_b{b};
  const AfterRest r = rest_told_on_both(share, a.get_executor(), b.get_executor());
  ASSERT_NE(r.tid_a, 0);
  ASSERT_NE(r.tid_b, 0);
  ASSERT_TRUE(r.one_asleep) << "both loops polled on";
  const pid_t tid_a = r.tid_a, tid_b = r.tid_b;
  std::this_thread::sleep_for(20ms);
  EXPECT_NE(thread_state(tid_a) == 'S', thread_state(tid_b) == 'S') << "the holder of the share went to sleep too";
  // Work still reaches both, the one asleep as the one polling.
  EXPECT_EQ(run_on(a.get_executor()), tid_a);
  EXPECT_EQ(run_on(b.get_executor()), tid_b);
  a.stop();
  b.stop();
  ASSERT_EQ(loop_a.wait_for(kHang), std::future_status::ready);
  ASSERT_EQ(loop_b.wait_for(kHang), std::future_status::ready);
}

// A node's runtime shares its threads' polling when VORN_RUNTIME_POLL_SHARE is
// "1", and only then; its workers then follow the share as the loops above do.
TEST(RuntimeWaiting, ANodesRuntimeSharesItsPollingOnlyWhenTheEnvironmentSaysSo) {
  const std::string env(kPollShareEnv);
  struct Case {
    const char* value;  // null: unset
    bool shares;
  } const cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      ::setenv(env.c_str(), c.value, 1);
    else
      ::unsetenv(env.c_str());
    const RuntimeOptions options = node_runtime_options();
    EXPECT_EQ(options.share_polling, c.shares);
    // Two threads whatever the CPUs this test may use: build_runtime would give
    // a one-CPU host a runtime on one thread, which has no polling to share.
    auto rt = Runtime::build("env-share-test", 2, options);
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ((*rt)->poll_share() != nullptr, c.shares);
  }
  ::unsetenv(env.c_str());

  RuntimeOptions options;
  options.poll_before_sleep = kPollsThroughout;
  options.share_polling = true;
  auto rt = Runtime::build("share-test", 2, options);
  ASSERT_TRUE(rt.has_value());
  PollShare* share = (*rt)->poll_share();
  ASSERT_NE(share, nullptr);
  const auto& pool = *(*rt)->executors();
  const AfterRest r = rest_told_on_both(*share, pool.at(0), pool.at(1));
  ASSERT_NE(r.tid_a, 0);
  ASSERT_NE(r.tid_b, 0);
  EXPECT_TRUE(r.one_asleep) << "both workers polled on";
}

TEST(RuntimeWaiting, TheEnvironmentSetsTheBoundOrIsRefusedWithAWarning) {
  struct Case {
    const char* value;  // null: the variable is not set
    std::chrono::microseconds poll;
    bool refused;
  };
  const Case cases[] = {
      {nullptr, kDefaultPollBeforeSleep, false},
      {"0", 0us, false},
      {"250", 250us, false},
      {"10000", kMaxPollBeforeSleep, false},
      {"", kDefaultPollBeforeSleep, true},
      {"10001", kDefaultPollBeforeSleep, true},
      {"-5", kDefaultPollBeforeSleep, true},
      {"50us", kDefaultPollBeforeSleep, true},
      {" 50", kDefaultPollBeforeSleep, true},
      {"abc", kDefaultPollBeforeSleep, true},
      {"99999999999999999999999", kDefaultPollBeforeSleep, true},
  };
  for (const Case& c : cases) {
    const std::string shown = c.value ? std::string("\"") + c.value + "\"" : "unset";
    log::CaptureSink capture;
    EXPECT_EQ(runtime_options_from(c.value).poll_before_sleep, c.poll) << shown;
    const auto warned = capture.find("invalid VORN_RUNTIME_POLL_US, using the default", kRuntimeTarget);
    ASSERT_EQ(warned.size(), c.refused ? 1u : 0u) << shown;
    if (c.refused) {
      EXPECT_EQ(warned.front().field("value"), std::string(c.value)) << shown;
    }
  }
}

// A runtime that polls longer than a node's by default (the bench's) keeps
// its own bound when nothing or nonsense is set, and the variable still wins.
TEST(RuntimeWaiting, AnotherDefaultBoundStandsUntilTheEnvironmentSetsOne) {
  struct Case {
    const char* value;
    std::chrono::microseconds fallback;
    std::chrono::microseconds poll;
  };
  const Case cases[] = {
      {nullptr, 1000us, 1000us},
      {"250", 1000us, 250us},
      {"0", 1000us, 0us},
      {"abc", 1000us, 1000us},
      {"10001", 2000us, 2000us},
      {nullptr, 20000us, kMaxPollBeforeSleep},
  };
  for (const Case& c : cases) {
    const std::string shown = (c.value ? std::string("\"") + c.value + "\"" : "unset") + " over " +
                              std::to_string(c.fallback.count()) + " us";
    log::CaptureSink capture;
    EXPECT_EQ(runtime_options_from(c.value, c.fallback).poll_before_sleep, c.poll) << shown;
  }
}

}  // namespace
}  // namespace vorn::vorn
