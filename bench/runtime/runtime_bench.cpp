// What a context's wait loop costs a message that crosses threads: two
// contexts, each run by run_context on a thread of its own, hand work back and
// forth, by post (a queue hop between connections on different contexts) and
// over a loopback TCP pair (a byte each way, as a request and its reply). Real
// time per hop is the latency the loop adds; process CPU per hop includes what
// the threads spend polling between hops. Arguments: the polling bound in us
// (0: block at once). BM_QueuePingPong hands each hop over a link queue whose
// consumer has parked, the way one link hands a message to another's writer;
// its second argument 1 runs the contexts in a loop of Asio's own calls that
// polls the same way but takes no hand-offs, so the wake-up is a post to the
// consumer's context rather than a ready-list hand-off: the peer to compare with.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "datapath/link_stream.h"
#include "runtime/queue_ping_pong.h"
#include "vorn/runtime.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr int kHops = vorn::bench::kPingPongHops;

// The peer of run_context: run_one, then poll() until `poll` has passed with
// nothing to run. It takes no ready-list hand-offs, so senders post.
void asio_loop(asio::io_context& context, std::chrono::microseconds poll) {
  using Clock = std::chrono::steady_clock;
  while (context.run_one() > 0) {
    auto until = Clock::now() + poll;
    while (!context.stopped()) {
      if (context.poll() > 0) {
        until = Clock::now() + poll;
      } else if (Clock::now() >= until) {
        break;
      }
    }
  }
}

// Two contexts, each on its own thread in the runtime's wait loop (or, with
// `plain`, in asio_loop).
struct Pair {
  explicit Pair(std::chrono::microseconds poll, bool plain = false)
      : a_guard(asio::make_work_guard(a)), b_guard(asio::make_work_guard(b)),
        ta([this, poll, plain] { plain ? asio_loop(a, poll) : vorn::vorn::run_context(a, poll); }),
        tb([this, poll, plain] { plain ? asio_loop(b, poll) : vorn::vorn::run_context(b, poll); }) {}
  ~Pair() { stop(); }
  // Ends both threads; what the contexts own may then be dropped from here.
  void stop() {
    a.stop();
    b.stop();
    if (ta.joinable()) ta.join();
    if (tb.joinable()) tb.join();
  }
  asio::io_context a{1}, b{1};
  asio::executor_work_guard<asio::io_context::executor_type> a_guard, b_guard;
  std::thread ta, tb;
};

void BM_PostPingPong(benchmark::State& state) {
  Pair pair(std::chrono::microseconds(state.range(0)));
  for (auto _ : state) {
    std::promise<void> done;
    int left = kHops;
    // Each hop posts the next to the other context.
    std::function<void(bool)> hop = [&](bool on_a) {
      if (--left == 0) {
        done.set_value();
        return;
      }
      asio::post(on_a ? pair.b : pair.a, [&hop, on_a] { hop(!on_a); });
    };
    asio::post(pair.a, [&hop] { hop(true); });
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BM_PostPingPong)->Arg(0)->Arg(100)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_SocketPingPong(benchmark::State& state) {
  Pair pair(std::chrono::microseconds(state.range(0)));
  asio::ip::tcp::acceptor acceptor(pair.a, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket left(pair.a), right(pair.b);
  right.connect(acceptor.local_endpoint());
  acceptor.accept(left);
  left.set_option(asio::ip::tcp::no_delay(true));
  right.set_option(asio::ip::tcp::no_delay(true));
  char lbuf = 0, rbuf = 0;
  // The right side echoes every byte, from start to end.
  std::function<void()> echo = [&] {
    asio::async_read(right, asio::buffer(&rbuf, 1), [&](error_code ec, std::size_t) {
      if (ec) return;
      asio::async_write(right, asio::buffer(&rbuf, 1), [&](error_code wec, std::size_t) {
        if (!wec) echo();
      });
    });
  };
  asio::post(pair.b, echo);
  std::promise<void>* done = nullptr;
  int round_trips = 0;
  // The left sends the next byte on each echo.
  std::function<void()> send = [&] {
    asio::async_write(left, asio::buffer(&lbuf, 1), [&](error_code ec, std::size_t) {
      if (ec) return;
      asio::async_read(left, asio::buffer(&lbuf, 1), [&](error_code rec, std::size_t) {
        if (rec) return;
        if (--round_trips == 0) {
          done->set_value();
          return;
        }
        send();
      });
    });
  };
  for (auto _ : state) {
    std::promise<void> finished;
    done = &finished;
    round_trips = kHops / 2;
    asio::post(pair.a, send);
    finished.get_future().wait();
  }
  pair.stop();
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BM_SocketPingPong)->Arg(0)->Arg(100)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Each context's consumer takes from its own queue and sends to the other's:
// every hop finds the other consumer parked on its empty queue.
void BM_QueuePingPong(benchmark::State& state) {
  Pair pair(std::chrono::microseconds(state.range(0)), state.range(1) != 0);
  auto [to_a, at_a] = vorn::datapath::make_queue<int>(pair.a.get_executor(), 8);
  auto [to_b, at_b] = vorn::datapath::make_queue<int>(pair.b.get_executor(), 8);
  std::promise<void>* done = nullptr;
  asio::co_spawn(pair.a, vorn::bench::bounce(std::move(at_a), to_b, false, &done), asio::detached);
  asio::co_spawn(pair.b, vorn::bench::bounce(std::move(at_b), to_a, false, nullptr), asio::detached);
  vorn::bench::ping_pong_rounds(state, to_a, to_b, done);
  pair.stop();
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BM_QueuePingPong)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
