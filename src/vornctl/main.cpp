// vornctl: the operator's command-line tool and, through its node commands, a
// complete messaging node. For now only `version` is wired.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "vornctl/build_info.h"

namespace {

void print_version() {
  std::printf("vornctl %s\n", vorn::cli::build_info::kVersion);
  std::printf("  commit:   %s\n", vorn::cli::build_info::kGitCommit);
  std::printf("  build:    %s\n", vorn::cli::build_info::kBuildType);
  std::printf("  compiler: %s\n", vorn::cli::build_info::kCompiler);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vornctl: command-line tool and node of the vorn messaging network", "vornctl"};
  app.require_subcommand(1);
  auto* version = app.add_subcommand("version", "Print build information");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (version->parsed()) {
    print_version();
    return 0;
  }
  return 0;
}
