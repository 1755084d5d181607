#include "vornctl/cli/dispatch.h"

#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/tls.h"
#include "vorn/runner.h"
#include "vornctl/cli_config.h"
#include "vornctl/commands/config_cmd.h"
#include "vornctl/commands/handlers.h"

namespace vorn::vornctl {

namespace asio = boost::asio;

std::string version_text(const VersionInfo& info) {
  return ::vorn::vorn::build_info_text(info.version, info.build_date, info.git_sha, info.profile);
}

std::string_view default_endpoint(const cli::Commands& command) {
  if (std::holds_alternative<commands::ControllerArgs>(command)) return "127.0.0.1:50051";
  if (std::holds_alternative<commands::ChannelManagerArgs>(command)) return "127.0.0.1:10356";
  return "127.0.0.1:46358";
}

namespace {

struct Visit {
  const cli::Cli& cli;
  const config::ClientConfig& client;
  const VersionInfo& version;

  asio::awaitable<CommandResult> operator()(const cli::VersionArgs&) const {
    co_return write_stdout(version_text(version) + "\n");
  }
  asio::awaitable<CommandResult> operator()(const cli::ConfigArgs& args) const {
    if (const auto* set = std::get_if<cli::SetArgs>(&args.command))
      co_return commands::config_cmd::set(*set, cli.global.config);
    co_return commands::config_cmd::list(cli.global.config);
  }
  asio::awaitable<CommandResult> operator()(const cli::NodeArgs& args) const {
    co_return co_await commands::node::run(args, client);
  }
  asio::awaitable<CommandResult> operator()(const commands::ControllerArgs& args) const {
    co_return co_await commands::controller::run(args, client);
  }
  asio::awaitable<CommandResult> operator()(const cli::VornArgs& args) const {
    // The node runs on a thread and runtime of its own; this side only waits.
    // The coroutine is made first and awaited by name: g++ 12 mishandles
    // temporaries (the arguments' copies) inside a co_await expression.
    auto node = commands::vorn_cmd::run(args.start, version_text(version));
    co_return co_await std::move(node);
  }
  asio::awaitable<CommandResult> operator()(const commands::ChannelManagerArgs& args) const {
    co_return co_await commands::channel_manager::run(args, client);
  }
  asio::awaitable<CommandResult> operator()(const commands::BenchArgs& args) const {
    co_return co_await commands::bench::run(args);
  }
  asio::awaitable<CommandResult> operator()(const cli::LoginArgs& args) const {
    co_return co_await commands::login::run(args, cli.global.config, cli.global.server);
  }
};

// Steps 3 to 6 of a run: everything after the parse.
CommandResult run_command(const cli::Cli& cli, const VersionInfo& version) {
  const cli::Commands& command = *cli.command;
  net::initialize_crypto_provider();

  auto loaded = cli_config::load(cli.global.config);
  if (!loaded) {
    // A file that does not parse must not stop the command that rewrites it.
    const auto* config = std::get_if<cli::ConfigArgs>(&command);
    if (config == nullptr || !std::holds_alternative<cli::SetArgs>(config->command)) return std::unexpected(loaded.error());
    loaded = config::ClientConfig::make_default();
  }
  auto client = cli_config::resolve_client_config(*loaded, default_endpoint(command), cli.global);
  if (!client) return std::unexpected(client.error());

  asio::io_context runtime;
  // The handlers' coroutines hold `visit` by reference: it outlives the run.
  const Visit visit{cli, *client, version};
  CommandResult outcome = std::unexpected(CliError{"the command ended without an outcome", nullptr});
  // The command's end is the program's: background work it leaves behind
  // (a session's heartbeat timer, a link still draining) must not hold the
  // process for its own timeouts.
  asio::co_spawn(runtime, std::visit(visit, command),
                 [&](std::exception_ptr failure, CommandResult result) {
                   runtime.stop();
                   if (!failure) {
                     outcome = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     outcome = std::unexpected(CliError{"the command failed unexpectedly", base::make_cause(e.what())});
                   } catch (...) {
                     outcome = std::unexpected(CliError{"the command failed unexpectedly", nullptr});
                   }
                 });
  runtime.run();
  return outcome;
}

// Basic credentials given with -b, else those of the configuration file.
AuthUsed auth_used(const cli::GlobalOpts& globals) {
  if (globals.basic_auth_creds) return AuthUsed::Basic;
  auto loaded = cli_config::load(globals.config);
  if (loaded && std::holds_alternative<config::auth::basic::Config>(loaded->auth.kind)) return AuthUsed::Basic;
  return AuthUsed::TokenOrNone;
}

}  // namespace

int run_program(std::span<const std::string> args, const VersionInfo& version) {
  auto cli = cli::Cli::parse(args);
  if (!cli) {
    cli.error().print();
    return cli.error().status;
  }
  if (!cli->command) {
    cli::Report{0, false, cli::render_help(cli::Cli::definition())}.print();
    return 0;
  }
  const CommandResult outcome = run_command(*cli, version);
  if (!outcome) {
    const std::string report = render_report(auth_failure_hint(outcome.error(), auth_used(cli->global)));
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace vorn::vornctl
