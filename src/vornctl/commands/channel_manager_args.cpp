#include "vornctl/commands/channel_manager_args.h"

namespace vorn::vornctl::commands {

cli::Command ChannelManagerArgs::augment(cli::Command channel_manager) { return channel_manager; }

std::expected<ChannelManagerArgs, cli::ReadError> ChannelManagerArgs::from_arg_matches(const cli::Matches& matches) {
  auto sub = matches.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  return std::unexpected(cli::ReadError::unknown_subcommand(sub->first));
}

}  // namespace vorn::vornctl::commands
