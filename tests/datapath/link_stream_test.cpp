#include "datapath/link_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {

using vorn::datapath::make_queue;
using vorn::datapath::QueueReceiver;
using vorn::datapath::TrySend;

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
