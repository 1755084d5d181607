// A count bounced between two link queues until it runs out, as the runtime
// benchmarks measure a hop: the same-thread hand-offs (same_thread_hop_bench)
// and the cross-thread ones (runtime_bench).
#pragma once

#include <benchmark/benchmark.h>

#include <future>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "datapath/link_stream.h"

namespace vorn::bench {

// Hops per round; even, so the last hop lands on side a.
inline constexpr int kPingPongHops = 2000;

// The next count, waited for by receive() or, with `or_wake`, by
// receive_or_wake() (as the App loop and the bench's delivery wait wait).
inline boost::asio::awaitable<std::optional<int>> next_count(datapath::QueueReceiver<int>& in, bool or_wake) {
  if (!or_wake) co_return co_await in.receive();
  for (;;) {
    std::optional<int> item;
    const datapath::Woken woken = co_await in.receive_or_wake(item);
    if (woken == datapath::Woken::Item) co_return item;
    if (woken == datapath::Woken::End) co_return std::nullopt;
  }
}

// Bounces what it receives to the other side until the count runs out; the
// side given `done` (a) reports each round's end there.
inline boost::asio::awaitable<void> bounce(datapath::QueueReceiver<int> in, datapath::QueueSender<int> out,
                                           bool or_wake, std::promise<void>** done) {
  for (;;) {
    std::optional<int> left = co_await next_count(in, or_wake);
    if (!left) co_return;
    if (*left == 0) {
      if (done != nullptr) (*done)->set_value();
      continue;
    }
    int more = *left - 1;
    if (out.try_send(more) != datapath::TrySend::Sent) co_return;
  }
}

// The benchmark's rounds over two bouncers already started (side a's told
// `done`): each round sends kPingPongHops down `to_a` and waits for its end.
// The senders are dropped after, so the bouncers end.
inline void ping_pong_rounds(benchmark::State& state, datapath::QueueSender<int>& to_a,
                             datapath::QueueSender<int>& to_b, std::promise<void>*& done) {
  for (auto _ : state) {
    std::promise<void> finished;
    done = &finished;
    int hops = kPingPongHops;
    (void)to_a.try_send(hops);
    finished.get_future().wait();
  }
  to_a.reset();
  to_b.reset();
}

}  // namespace vorn::bench
