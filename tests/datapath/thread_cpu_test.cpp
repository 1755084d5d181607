// What the slow-consumer rule reads of a consumer's thread: the kernel's
// schedstat and stat lines parsed, and a thread that the scheduler keeps off
// its CPU seen waiting for it (runnable, no CPU time between two looks, and
// its wait counted once it has run), where a blocked thread never is.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "datapath/slow_consumer.h"
#include "datapath/thread_cpu.h"

namespace vorn::datapath {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTimes, ParsesTheKernelsLines) {
  struct Case {
    const char* schedstat;
    const char* stat;
    std::optional<thread_cpu::ThreadTimes> want;
  };
  const Case cases[] = {
      {"123 456 7\n", "42 (vornctl) R 1 42 42 0", thread_cpu::ThreadTimes{123ns, 456ns, true}},
      // A name may hold spaces and parentheses: the state follows the last ')'.
      {"5 6 1\n", "42 (a) R (b) S 1 42", thread_cpu::ThreadTimes{5ns, 6ns, false}},
      {"5 6 1\n", "42 (x) D 1 42", thread_cpu::ThreadTimes{5ns, 6ns, false}},
      {"5\n", "42 (x) R 1", std::nullopt},
      {"x y z\n", "42 (x) R 1", std::nullopt},
      {"5 6 1\n", "42 x R 1", std::nullopt},
      {"5 6 1\n", "42 (x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schedstat) + " | " + c.stat);
    const auto got = thread_cpu::parse_times(c.schedstat, c.stat);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->on_cpu, c.want->on_cpu);
    EXPECT_EQ(got->waited, c.want->waited);
    EXPECT_EQ(got->runnable, c.want->runnable);
  }
}

// A thread that wants its CPU all the time at the lowest priority, beside a
// busy loop of normal priority on the same CPU, is runnable but mostly off
// it: a look is soon seen waiting, and its waits are counted once it has run.
// A thread blocked on a condition variable is never seen waiting.
TEST(ThreadTimes, APreemptedThreadIsSeenWaitingAndABlockedOneIsNot) {
  if (!thread_cpu::read_times(thread_cpu::current_thread())) GTEST_SKIP() << "the kernel gives no schedstat";
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = -1;
  for (int i = CPU_SETSIZE - 1; i >= 0 && cpu < 0; --i)
    if (CPU_ISSET(i, &allowed)) cpu = i;
  ASSERT_GE(cpu, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  std::atomic<bool> stop{false};
  std::atomic<int> spinner_tid{0}, blocked_tid{0};
  std::thread busy([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  std::thread spinner([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    setpriority(PRIO_PROCESS, static_cast<id_t>(thread_cpu::current_thread()), 19);
    spinner_tid = thread_cpu::current_thread();
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  std::mutex mu;
  std::condition_variable cv;
  std::thread blocked([&] {
    blocked_tid = thread_cpu::current_thread();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop.load(); });
  });
  while (spinner_tid == 0 || blocked_tid == 0) std::this_thread::sleep_for(1ms);

  ConsumerWaits spinning(&thread_cpu::read_times), sleeping(&thread_cpu::read_times);
  spinning.begin(spinner_tid);
  sleeping.begin(blocked_tid);
  bool seen_waiting = false, blocked_seen_waiting = false;
  std::chrono::nanoseconds waited{0}, blocked_waited{0};
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end && !(seen_waiting && waited > 10ms)) {
    std::this_thread::sleep_for(ConsumerWaits::kLookApart);
    const auto look = spinning.look(spinner_tid);
    seen_waiting = seen_waiting || look.waiting_now;
    waited = look.waited;
    const auto quiet = sleeping.look(blocked_tid);
    blocked_seen_waiting = blocked_seen_waiting || quiet.waiting_now;
    blocked_waited = quiet.waited;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  busy.join();
  spinner.join();
  blocked.join();
  EXPECT_TRUE(seen_waiting);
  EXPECT_GT(waited, 10ms);
  EXPECT_FALSE(blocked_seen_waiting);
  EXPECT_LT(blocked_waited, 1ms);
}

}  // namespace
}  // namespace vorn::datapath
