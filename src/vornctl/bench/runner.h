// `vornctl bench`: one node service inside the command's process, links from
// it to `--server` (one per worker, up to one per core), one application per
// worker on it; the workers'
// results merged into one report as they finish. Ctrl-C ends a run with the
// report of what was measured until then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "config/client.h"
#include "vornctl/commands/bench_args.h"
#include "vornctl/bench/workers.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::bench {

// Bounds on what a command line may ask of one process.
inline constexpr std::uint64_t kMaxWorkers = 10000;
inline constexpr std::uint64_t kMaxPayloadBytes = 64ull << 20;

boost::asio::awaitable<std::expected<void, CliError>> run(const commands::BenchArgs& args);

// A run's worker i runs on context i of the bench's runtime (modulo the
// contexts it has), its application and session there too, so the workers
// work side by side; the runner, the service and its link stay where the
// run started.
std::size_t worker_contexts(std::uint64_t workers);  // one per worker, at most one per available core
boost::asio::any_io_executor worker_executor(const boost::asio::any_io_executor& ex, std::uint64_t i);

// How long the bench's threads poll before they sleep, unless
// VORN_RUNTIME_POLL_US (`env_value`) says otherwise. A node's 100 us is tuned
// for a node at rest; a bench waiting for a round trip through a node and a
// second bench process mostly waits longer than that, and a reply that finds
// its thread asleep pays the wake-up on every message: the bench then
// measures its own sleeping. Measured on one node with one request in flight
// at 64 B (load under 1, 15 CPUs): request-reply 4.4 k round trips/s with
// 100 us, 6.0 k with 1 ms, 6.0-6.2 k with 5 ms, at the same CPU per message;
// four reliable publishers 53-60 k msgs/s with 1 ms against 11-19 k without
// polling (load 14).
inline constexpr std::chrono::microseconds kBenchPollBeforeSleep{1000};
// An unreliable publisher (point-to-point or channel) waits for no answer:
// each publish completes as it is handed on, so its threads have the next
// message at once and polling only spins while the link is full. It does not
// poll. Four publishers of 128 B through one node, interleaved: at load 3.5
// 1.07-1.13 M msgs/s with the publisher not polling against 0.98-1.15 M with
// 1 ms, at 1.8-2.0 against 2.3-2.6 us of its CPU per message; at load 11-15,
// with neither bench process polling, 1.01-1.11 M against 0.22-1.15 M.
inline constexpr std::chrono::microseconds kHandOnPollBeforeSleep{0};
std::chrono::microseconds bench_poll_before_sleep(const commands::BenchArgs& args, const char* env_value);

// Runs `body` to its end on a bench runtime of `contexts` contexts: on the
// calling thread for one, else on that many threads while this one waits.
// Its threads poll for the bound the run chose (bench_poll_before_sleep), as
// long as its subscribers' sessions want them to (RunPolling).
using BenchBody = std::function<boost::asio::awaitable<std::expected<void, CliError>>()>;
std::expected<void, CliError> on_bench_runtime(std::size_t contexts, const BenchBody& body);
// A run's RunPolling, which turns the polling of the bench runtime the run
// goes on off and on, and tells `cpu` (when given); and whether that runtime's
// threads poll now (false with none running).
std::shared_ptr<RunPolling> run_polling(std::shared_ptr<CpuWindow> cpu = nullptr);
bool bench_runtime_polls();

// What a run collected, reported the same way whether it ended or was interrupted.
struct Collected {
  BenchStats stats;
  Samples samples;
  std::size_t failed = 0;
  std::size_t succeeded = 0;
};

// Starts worker i (made by `make(i)`, index start_index + i) on
// worker_executor(i), takes the results in the order they finish, and stops
// early on SIGINT/SIGTERM with the progress of those still running. A worker
// that throws is reported as "<panic_text>: <what it threw>".
using MakeWorker = std::function<boost::asio::awaitable<Finished>(std::uint64_t i)>;
boost::asio::awaitable<Collected> gather(std::uint64_t count, std::uint64_t start_index, const char* name,
                                         const std::vector<std::shared_ptr<Progress>>& progress,
                                         const MakeWorker& make, const char* panic_text, bool& interrupted);

// The bench's links to the server: one per context its workers run on
// (worker_contexts), so each worker sends and receives on a link of its own,
// as independent clients of the node do, and workers share a link only past
// as many workers as the machine has cores for (worker i uses link i modulo
// their number). Each link is dialled on the next context of the runtime and
// kept at the index of the context it lives on, the one worker_executor(i)
// gives for worker i: the link's writing (its encoding, header MACs and
// sends) runs on its workers' thread, and no thread writes for every worker.
// One link carrying every worker kept its thread busy writing for all of them
// while the workers' threads waited on it. A dial that fails fails them all:
// the links dialled before it are closed again.
boost::asio::awaitable<std::expected<std::vector<std::uint64_t>, CliError>> connect_links(
    vorn::Service& service, const config::ClientConfig& config, std::size_t links);
// The link worker i sends on.
inline std::uint64_t link_of(const std::vector<std::uint64_t>& links, std::uint64_t i) {
  return links[static_cast<std::size_t>(i % links.size())];
}

// How often the link to the server is dialled again, and how far apart,
// before the run fails with "connect to server failed".
inline constexpr std::uint64_t kDialRetries = 3;
inline constexpr base::Duration kDialRetryInterval = base::Duration::from_secs(1);

// How long one dial of the link may take, its TLS or WebSocket handshake
// included.
inline constexpr base::Duration kDialTimeout = base::Duration::from_secs(10);

// The client settings of the bench's link: plain text unless the server is
// an https:// (or wss://) endpoint, whose TLS is kept; a bounded dial, each
// attempt within `dial_timeout`.
config::ClientConfig client_config(const std::string& server, base::Duration dial_timeout = kDialTimeout);

}  // namespace vorn::vornctl::bench
