// Shared-secret tokens for busy senders: each of 1 or 4 sender threads takes
// tokens from a secret of its own (through a cursor, as a session does) and
// copies each into a frame and drops it, as a publisher's worker does once
// its message is written; either as fast as it can, or with 700 ns of other work per token
// (a publisher's worker at about 1.3 M messages a second). Reports the tokens
// per second of all senders, the CPU per token of the token threads (the
// process's less the senders'), the senders' own CPU per token (their other
// work included), and how many of the tokens the senders had to make
// themselves because no batch was ready.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/shared_secret.h"

namespace {

using vorn::auth::SharedSecret;
using vorn::auth::TokenCursor;

double process_cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_secs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_BusySenders(benchmark::State& state) {
  const auto senders = static_cast<std::size_t>(state.range(0));
  const auto work = std::chrono::nanoseconds(state.range(1));
  constexpr std::size_t kTokens = 1'000'000;  // per sender and round
  std::vector<std::shared_ptr<SharedSecret>> secrets;
  // An id as long as a bench publisher's, so the tokens are of its size.
  for (std::size_t i = 0; i < senders; ++i)
    secrets.push_back(SharedSecret::make("bench/p7/pub-" + std::to_string(i) + "/NULL_COMPONENT", std::string(32, 's')).value());
  double wall = 0, cpu = 0, sender_cpu = 0;
  std::uint64_t tokens = 0, elsewhere = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> from;
    for (const auto& s : secrets) from.push_back(s->tokens_made_elsewhere());
    std::vector<double> own(senders, 0);
    const double cpu0 = process_cpu_secs();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < senders; ++i)
      threads.emplace_back([&, i] {
        const double c0 = thread_cpu_secs();
        TokenCursor cursor;
        std::size_t bytes = 0;
        // Each token is copied into a frame, as a writer copies it to the wire.
        std::array<char, 640> frame{};
        for (std::size_t n = 0; n < kTokens; ++n) {
          const std::string token = secrets[i]->get_token(cursor).value();
          std::memcpy(frame.data(), token.data(), std::min(token.size(), frame.size()));
          benchmark::DoNotOptimize(frame);
          bytes += token.size();
          if (work.count() == 0) continue;
          for (const auto until = std::chrono::steady_clock::now() + work; std::chrono::steady_clock::now() < until;) {
          }
        }
        benchmark::DoNotOptimize(bytes);
        own[i] = thread_cpu_secs() - c0;
      });
    for (auto& t : threads) t.join();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += process_cpu_secs() - cpu0;
    for (std::size_t i = 0; i < senders; ++i) {
      sender_cpu += own[i];
      elsewhere += secrets[i]->tokens_made_elsewhere() - from[i];
    }
    tokens += kTokens * senders;
  }
  const auto n = static_cast<double>(tokens);
  state.counters["Mtokens/s"] = n / wall / 1e6;
  state.counters["token_threads_cpu_us/token"] = (cpu - sender_cpu) / n * 1e6;
  state.counters["sender_cpu_us/token"] = sender_cpu / n * 1e6;
  state.counters["token_threads_at_most"] = static_cast<double>(vorn::auth::token_threads_at_most());
  state.counters["made_by_senders_%"] = 100.0 * (n - static_cast<double>(elsewhere)) / n;
}
BENCHMARK(BM_BusySenders)
    ->ArgsProduct({{1, 4}, {0, 700}})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
