// UTF-8 checks and base64 on the sizes they see (header texts to payloads),
// what a log call costs when the filter drops it, by level and by directive,
// and what a span with one event costs without and with a span-end hook (an
// exporter) installed.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"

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

}  // namespace
