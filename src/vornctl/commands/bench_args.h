// The `bench` subtree of the command line and its record.
//
// The benchmark is not part of this build yet: the subtree has no nested
// commands, so `vornctl bench` prints its help and any nested name is refused
// by the parser. The benchmark's own grammar replaces augment and
// from_arg_matches when it is built.
#pragma once

#include <expected>

#include "vornctl/cli/parser.h"

namespace vorn::vornctl::commands {

struct BenchArgs {
  // Adds the options and nested commands to `bench`.
  static cli::Command augment(cli::Command bench);
  static std::expected<BenchArgs, cli::ReadError> from_arg_matches(const cli::Matches& matches);
};

}  // namespace vorn::vornctl::commands
