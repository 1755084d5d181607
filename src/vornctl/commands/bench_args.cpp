#include "vornctl/commands/bench_args.h"

namespace vorn::vornctl::commands {

cli::Command BenchArgs::augment(cli::Command bench) { return bench; }

std::expected<BenchArgs, cli::ReadError> BenchArgs::from_arg_matches(const cli::Matches& matches) {
  auto sub = matches.required_subcommand();
  if (!sub) return std::unexpected(sub.error());
  return std::unexpected(cli::ReadError::unknown_subcommand(sub->first));
}

}  // namespace vorn::vornctl::commands
