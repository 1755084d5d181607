// `vornctl node ...`: runs the list the parsed subcommand names and prints it
// once the whole list is in.
#include "vornctl/commands/handlers.h"
#include "vornctl/commands/node_ops.h"

namespace vorn::vornctl::commands::node {

asio::awaitable<Output> output_of(const cli::NodeArgs& args, const config::ClientConfig& client, const WarnSink& warn) {
  if (std::holds_alternative<cli::NodeRouteArgs>(args.command)) co_return co_await list_routes(client, warn);
  co_return co_await list_connections(client, warn);
}

asio::awaitable<CommandResult> run(const cli::NodeArgs& args, const config::ClientConfig& client) {
  const WarnSink warn = warn_on_stderr;
  auto out = co_await output_of(args, client, warn);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return write_stdout(*out);
}

}  // namespace vorn::vornctl::commands::node
