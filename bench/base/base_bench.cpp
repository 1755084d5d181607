// UTF-8 checks and base64 on the sizes they see (header texts to payloads),
// what a log call costs when the filter drops it, by level and by directive,
// and what a span with one event costs without and with a span-end hook (an
// exporter) installed. And one wake-up of a parked coroutine: the wake event
// against a timer parked at time_point::max, alone on its context (its every
// wait re-arms the reactor's timerfd) and behind an earlier timer.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/wake_event.h"

namespace {

using namespace vorn;

std::string ascii_text(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}


void BM_Utf8Ascii(benchmark::State& state) {
  const std::string s = ascii_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::is_valid_utf8(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_Utf8Ascii)->Arg(16)->Arg(256)->Arg(16384);

void BM_Utf8Mixed(benchmark::State& state) {
  std::string s;
  while (s.size() + 7 <= static_cast<std::size_t>(state.range(0))) s += "ab\xc3\xa9" "c\xe2\x82\xac";
  for (auto _ : state) benchmark::DoNotOptimize(base::is_valid_utf8(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_Utf8Mixed)->Arg(256)->Arg(16384);

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::base64_encode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(32)->Arg(1024)->Arg(16384);

void BM_Base64urlDecode(benchmark::State& state) {
  const std::string text = base::base64url_encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(base::base64url_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64urlDecode)->Arg(32)->Arg(1024)->Arg(16384);

// A debug event under the default filter: dropped by the level bound alone.
void BM_LogDroppedByLevel(benchmark::State& state) {
  log::set_max_level(log::Level::Info);
  for (auto _ : state) log::debug("vorn_datapath::forwarder", "dropped", log::kv("conn", 7));
}
BENCHMARK(BM_LogDroppedByLevel);

// The node's default filter (sixteen target directives) with one target at
// debug: a debug event of another target passes the bound and is dropped by the
// directives.
void BM_LogDroppedByDirective(benchmark::State& state) {
  std::vector<std::string> targets = {"vorn_datapath", "vorn_service", "vorn_controller", "vorn_auth",
                                      "vorn_config",   "vorn_mls",     "vorn_session",    "vorn_signal",
                                      "vorn_tracing",  "_vorn_bindings", "vorn_testing",  "vorn",
                                      "vorn_examples", "sdk_mock",     "client",          "channel",
                                      "vorn_session=debug"};
  log::set_filter(log::filter_for("info", targets, std::nullopt).filter);
  for (auto _ : state) log::debug("vorn_datapath::forwarder", "dropped", log::kv("conn", 7));
  log::set_max_level(log::Level::Info);
}
BENCHMARK(BM_LogDroppedByDirective);

// One span made, entered, given one event and ended. Arg 0: no hook, the node
// without export; arg 1: a hook that takes each finished span, as the
// exporter's does (its queue aside). No sink is installed, so the event costs
// only what the span makes it cost.
void BM_SpanWithOneEvent(benchmark::State& state) {
  log::set_max_level(log::Level::Info);
  std::uint64_t ended = 0;
  if (state.range(0) == 1) log::set_span_end_hook([&ended](log::FinishedSpan&& s) { ended += s.events.size(); });
  for (auto _ : state) {
    log::SpanGuard g(log::span(log::Level::Info, "vorn_datapath::connection", "process_stream", log::kv("conn", 7)));
    log::info("vorn_datapath::connection", "message", log::kv("size", 64));
  }
  log::set_span_end_hook({});
  benchmark::DoNotOptimize(ended);
  state.SetLabel(state.range(0) == 1 ? "hook" : "no hook");
}
BENCHMARK(BM_SpanWithOneEvent)->Arg(0)->Arg(1);

// One wake-up: notify, then the context runs the resumed coroutine, which
// parks again. Arg: 1 with an earlier timer pending on the context (as on a
// node with keepalives), 0 without.
template <class Event, class Notify>
void wake_loop(benchmark::State& state, Notify notify) {
  boost::asio::io_context io(1);
  boost::asio::steady_timer earlier(io, std::chrono::hours(1));
  if (state.range(0) != 0) earlier.async_wait([](boost::system::error_code) {});
  auto ev = std::make_shared<Event>(io.get_executor());
  if constexpr (std::is_same_v<Event, boost::asio::steady_timer>) ev->expires_at(boost::asio::steady_timer::time_point::max());
  std::uint64_t woken = 0;
  bool stop = false;
  boost::asio::co_spawn(
      io,
      [ev, &woken, &stop]() -> boost::asio::awaitable<void> {
        while (!stop) {
          co_await ev->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          ++woken;
        }
      },
      boost::asio::detached);
  io.poll();
  for (auto _ : state) {
    notify(*ev);
    io.poll();
  }
  stop = true;
  notify(*ev);
  earlier.cancel();
  io.run();
  if (woken != static_cast<std::uint64_t>(state.iterations()) + 1) state.SkipWithError("a wake-up was lost");
}

void BM_WakeEvent(benchmark::State& state) {
  wake_loop<base::WakeEvent>(state, [](base::WakeEvent& e) { e.notify(); });
}
BENCHMARK(BM_WakeEvent)->Arg(0)->Arg(1);

void BM_WakeParkedTimer(benchmark::State& state) {
  wake_loop<boost::asio::steady_timer>(state, [](boost::asio::steady_timer& t) { t.cancel(); });
}
BENCHMARK(BM_WakeParkedTimer)->Arg(0)->Arg(1);

}  // namespace
