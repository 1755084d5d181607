// `vornctl channel-manager`: the parsed command handed to its runner, output
// on standard output.
#include <sstream>

#include "vornctl/channel_manager/runner.h"
#include "vornctl/commands/handlers.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::commands::channel_manager {

boost::asio::awaitable<CommandResult> run(const ChannelManagerArgs& args, const config::ClientConfig& client) {
  // What the command printed before any failure is still shown; output that
  // cannot be written fails a command that had succeeded.
  std::ostringstream text;
  auto r = co_await vornctl::channel_manager::run(args.command, client, text);
  auto written = write_stdout(text.str());
  if (!r) co_return r;
  co_return written;
}

}  // namespace vorn::vornctl::commands::channel_manager
