// `vornctl bench`: the parsed command handed to the benchmark runner.
#include "vornctl/bench/runner.h"
#include "vornctl/commands/handlers.h"

namespace vorn::vornctl::commands::bench {

boost::asio::awaitable<CommandResult> run(const BenchArgs& args) { co_return co_await vornctl::bench::run(args); }

}  // namespace vorn::vornctl::commands::bench
