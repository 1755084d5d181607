// `vornctl channel-manager`: the parsed command handed to its runner, output
// on standard output.
#include <iostream>

#include "vornctl/channel_manager/runner.h"
#include "vornctl/commands/handlers.h"

namespace vorn::vornctl::commands::channel_manager {

boost::asio::awaitable<CommandResult> run(const ChannelManagerArgs& args, const config::ClientConfig& client) {
  auto r = co_await vornctl::channel_manager::run(args.command, client, std::cout);
  std::cout.flush();
  co_return r;
}

}  // namespace vorn::vornctl::commands::channel_manager
