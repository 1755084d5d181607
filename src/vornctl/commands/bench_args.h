// The `bench` subtree of the command line and its record: point-to-point
// `sub` and `pub`, and `channel sub` / `channel pub`, with `--log-level`
// accepted at every depth.
#pragma once

#include <expected>
#include <string>

#include "vornctl/bench/args.h"
#include "vornctl/cli/parser.h"

namespace vorn::vornctl::commands {

struct BenchArgs {
  std::string log_level = "info";
  bench::BenchCommand command;

  // Adds the options and nested commands to `bench`.
  static cli::Command augment(cli::Command bench);
  static std::expected<BenchArgs, cli::ReadError> from_arg_matches(const cli::Matches& matches);
};

}  // namespace vorn::vornctl::commands
