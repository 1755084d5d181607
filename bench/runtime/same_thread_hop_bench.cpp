// What a queue hop costs between two tasks on ONE context: the hand-offs of a
// bench process or an application (its processor's local connection to the
// App loop, a session to the application's delivery queue or to the data
// plane), where sender and receiver share the thread and every hop finds the
// receiver parked on its empty queue. The context is run by run_context, as
// the runtime runs it, on a thread of its own; nothing crosses threads but the
// start and the end of each round.
//
// BM_SameThreadPingPong: two coroutines bounce a count over two queues.
// Arguments: the tasks' executor (0: the context's own; 1: wrapped the way
// the App loop's and a session task's are, log::in_span), and the wait
// (0: receive(); 1: receive_or_wake(), as the App loop and DeliveryWait wait).
// Real time per hop is what a hand-off costs on the thread.
//
// BM_SameThreadOneShot: one task hands another a fresh one-shot reply per hop
// and waits for it, as a publish's completion is made, answered and awaited
// (the answer comes from the other task, which the hop wakes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_async.h"
#include "datapath/link_stream.h"
#include "runtime/queue_ping_pong.h"
#include "session/session_message.h"
#include "vorn/runtime.h"

namespace {

namespace asio = boost::asio;
using vorn::datapath::QueueReceiver;
using vorn::datapath::QueueSender;
using vorn::datapath::TrySend;

constexpr int kHops = vorn::bench::kPingPongHops;

// One context on a thread of its own in the runtime's wait loop, polling as
// the bench processes do (1 ms), so no hop waits for a wake-up from sleep.
struct OneContext {
  OneContext() : guard(asio::make_work_guard(context)), thread([this] { vorn::vorn::run_context(context, kPoll); }) {}
  ~OneContext() { stop(); }
  void stop() {
    context.stop();
    if (thread.joinable()) thread.join();
  }
  static constexpr std::chrono::microseconds kPoll{1000};
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

asio::any_io_executor task_executor(asio::io_context& context, bool wrapped) {
  const asio::any_io_executor plain = context.get_executor();
  if (!wrapped) return plain;
  return vorn::log::in_span(plain, vorn::log::Span{});
}

void BM_SameThreadPingPong(benchmark::State& state) {
  OneContext one;
  const bool wrapped = state.range(0) != 0;
  const bool or_wake = state.range(1) != 0;
  auto [to_a, at_a] = vorn::datapath::make_queue<int>(task_executor(one.context, wrapped), 8);
  auto [to_b, at_b] = vorn::datapath::make_queue<int>(task_executor(one.context, wrapped), 8);
  std::promise<void>* done = nullptr;
  asio::co_spawn(task_executor(one.context, wrapped), vorn::bench::bounce(std::move(at_a), to_b, or_wake, &done),
                 asio::detached);
  asio::co_spawn(task_executor(one.context, wrapped), vorn::bench::bounce(std::move(at_b), to_a, or_wake, nullptr),
                 asio::detached);
  vorn::bench::ping_pong_rounds(state, to_a, to_b, done);
  one.stop();
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BM_SameThreadPingPong)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

using Reply = vorn::session::OneShotSender<int>;

// Answers each reply sender it is handed.
asio::awaitable<void> answer(QueueReceiver<Reply> in) {
  for (;;) {
    std::optional<Reply> reply = co_await in.receive();
    if (!reply) co_return;
    std::move(*reply).send(1);
  }
}

// Hands out a fresh one-shot per hop and waits for its answer.
asio::awaitable<void> ask(asio::any_io_executor ex, QueueSender<Reply> out, int hops, std::promise<void>* done) {
  for (int i = 0; i < hops; ++i) {
    auto [tx, rx] = vorn::session::make_one_shot<int>(ex);
    if (out.try_send(tx) != TrySend::Sent) break;
    std::optional<int> got = co_await rx.receive();
    benchmark::DoNotOptimize(got);
  }
  done->set_value();
}

void BM_SameThreadOneShot(benchmark::State& state) {
  OneContext one;
  const asio::any_io_executor ex = one.context.get_executor();
  auto [to_answer, at_answer] = vorn::datapath::make_queue<Reply>(ex, 8);
  asio::co_spawn(ex, answer(std::move(at_answer)), asio::detached);
  for (auto _ : state) {
    std::promise<void> finished;
    asio::co_spawn(ex, ask(ex, to_answer, kHops / 2, &finished), asio::detached);
    finished.get_future().wait();
  }
  to_answer.reset();
  one.stop();
  state.SetItemsProcessed(state.iterations() * (kHops / 2));
}
BENCHMARK(BM_SameThreadOneShot)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
