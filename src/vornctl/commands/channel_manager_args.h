// The `channel-manager` subtree of the command line and its record: seven
// subcommands, and for the four that change something a required `signature`
// group — exactly one of a key to sign with here or a record signed elsewhere.
#pragma once

#include <expected>

#include "vornctl/channel_manager/args.h"
#include "vornctl/cli/parser.h"

namespace vorn::vornctl::commands {

struct ChannelManagerArgs {
  channel_manager::ChannelManagerCommand command;

  // Adds the nested commands to `channel-manager`.
  static cli::Command augment(cli::Command channel_manager);
  static std::expected<ChannelManagerArgs, cli::ReadError> from_arg_matches(const cli::Matches& matches);
};

}  // namespace vorn::vornctl::commands
