// The `channel-manager` subtree of the command line and its record.
//
// The channel-manager commands are not part of this build yet: the subtree has
// no nested commands, so `vornctl channel-manager` prints its help and any
// nested name is refused by the parser. The commands' own grammar replaces
// augment and from_arg_matches when they are built.
#pragma once

#include <expected>

#include "vornctl/cli/parser.h"

namespace vorn::vornctl::commands {

struct ChannelManagerArgs {
  // Adds the nested commands to `channel-manager`.
  static cli::Command augment(cli::Command channel_manager);
  static std::expected<ChannelManagerArgs, cli::ReadError> from_arg_matches(const cli::Matches& matches);
};

}  // namespace vorn::vornctl::commands
