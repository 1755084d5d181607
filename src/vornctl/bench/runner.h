// `vornctl bench`: one node service inside the command's process, one link
// from it to `--server`, one application per worker on it; the workers'
// results merged into one report as they finish. Ctrl-C ends a run with the
// report of what was measured until then.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "config/client.h"
#include "vornctl/commands/bench_args.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::bench {

// Bounds on what a command line may ask of one process.
inline constexpr std::uint64_t kMaxWorkers = 10000;
inline constexpr std::uint64_t kMaxPayloadBytes = 64ull << 20;

boost::asio::awaitable<std::expected<void, CliError>> run(const commands::BenchArgs& args);

// How often the link to the server is dialled again, and how far apart,
// before the run fails with "connect to server failed".
inline constexpr std::uint64_t kDialRetries = 3;
inline constexpr base::Duration kDialRetryInterval = base::Duration::from_secs(1);

// The client settings of the bench's link: plain text unless the server is
// an https:// (or wss://) endpoint, whose TLS is kept; a bounded dial.
config::ClientConfig client_config(const std::string& server);

}  // namespace vorn::vornctl::bench
