// vornctl: the operator's command-line tool and, through `vorn start`, a
// complete messaging node. One process runs one command: the line is parsed,
// the command is dispatched (in the order version, config, node, controller,
// vorn, channel-manager, bench, login), and a failure is printed as its error
// chain with exit status 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <string>

#include <CLI/CLI.hpp>

#include "vorn/runner.h"
#include "vornctl/build_info.h"
#include "vornctl/commands/vorn_cmd.h"
#include "vornctl/error_report.h"

#if defined(VORN_WITH_JEMALLOC)
// jemalloc's options, read when it starts. A node that served a burst (a
// thousand calls on one connection, say) would otherwise keep the freed pages
// resident while idle: jemalloc decays them only as it allocates, and what it
// marks free lazily still counts as resident. Its background thread decays
// them while the node is idle too, and freed pages are handed back at once
// once their second of reuse is over.
extern "C" {
// NOLINTNEXTLINE: the allocator looks for exactly this name.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace {

namespace bi = vorn::cli::build_info;
using vorn::vornctl::CliError;

void print_version() {
  std::printf("vornctl %s\n", bi::kVersion);
  std::printf("  commit:   %s\n", bi::kGitCommit);
  std::printf("  build:    %s\n", bi::kBuildType);
  std::printf("  compiler: %s\n", bi::kCompiler);
}

// Commands whose handlers are not part of this build: they parse whatever
// follows and fail with a clear error instead of doing nothing.
constexpr const char* kNotBuilt[] = {"config", "node", "controller", "channel-manager", "bench", "login"};

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`vornctl vorn start | head -1`) must not kill the
  // node mid-run: writes to a closed pipe fail with EPIPE instead, the log drops
  // them, and the node drains and cleans up as on any other stop.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"vornctl: command-line tool and node of the vorn messaging network", "vornctl"};
  auto* version = app.add_subcommand("version", "Print build information");

  std::vector<CLI::App*> not_built;
  for (const char* name : kNotBuilt) {
    auto* sub = app.add_subcommand(name, std::string("The ") + name + " command (not available in this build)");
    sub->allow_extras();
    sub->prefix_command();
    not_built.push_back(sub);
  }

  auto* vorn = app.add_subcommand("vorn", "Run a local node");
  vorn->require_subcommand(1);
  auto* start = vorn->add_subcommand("start", "Start a node from a configuration file or the built-in template");
  vorn::vornctl::commands::vorn_cmd::VornStartArgs start_args;
  auto* config_opt = start->add_option("-c,--config", start_args.config, "Node configuration file (YAML)");
  auto* endpoint_opt = start->add_option("--endpoint", start_args.endpoint,
                                         "Data-plane endpoint of the built-in template [env: VORNCTL_VORN_ENDPOINT]");
  config_opt->excludes(endpoint_opt);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help ends with 0; an argument error with 2, whatever CLI11 numbers it.
    return app.exit(e) == 0 ? 0 : 2;
  }

  std::expected<void, CliError> outcome;
  if (version->parsed()) {
    print_version();
  } else if (vorn->parsed()) {
    // The variable stands in for --endpoint only when neither option is given.
    if (!start_args.config && !start_args.endpoint)
      if (const char* env = std::getenv(vorn::vornctl::commands::vorn_cmd::kEndpointEnv)) start_args.endpoint = env;
    const std::string build_info = vorn::vorn::build_info_text(bi::kVersion, bi::kBuildDate, bi::kGitCommit, bi::kBuildType);
    outcome = vorn::vornctl::commands::vorn_cmd::run(start_args, build_info);
  } else {
    bool dispatched = false;
    for (auto* sub : not_built) {
      if (!sub->parsed()) continue;
      outcome = std::unexpected(CliError{"the `" + sub->get_name() + "` command is not available in this build", nullptr});
      dispatched = true;
      break;
    }
    if (!dispatched) {
      std::fputs(app.help().c_str(), stdout);
      return 0;
    }
  }

  if (!outcome) {
    const std::string report = vorn::vornctl::render_report(vorn::vornctl::auth_failure_hint(outcome.error()));
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}
