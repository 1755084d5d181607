// The handlers the entry dispatches to, one per command, each returning
// success or the error chain the entry prints.
//
// Handlers run as coroutines on the entry's runtime, one io_context run by the
// main thread: what they spawn on their executor needs no strand. They never
// end the process or print the error themselves.
//
// Each is defined beside its command: commands/node.cpp, controller.cpp,
// channel_manager_cmd.cpp, bench_cmd.cpp, and login/.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/client.h"
#include "vornctl/cli/grammar.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::commands {

namespace node {
// `node route list`, `node connection list`: over the node's control channel
// at the effective settings' endpoint.
boost::asio::awaitable<CommandResult> run(const cli::NodeArgs& args, const config::ClientConfig& client);
}  // namespace node

namespace controller {
// Every `controller` command: one call to the control plane.
boost::asio::awaitable<CommandResult> run(const ControllerArgs& args, const config::ClientConfig& client);
}  // namespace controller

namespace login {
// `login`: `config_path` is the root's --config, `server` the --server value,
// each when given.
boost::asio::awaitable<CommandResult> run(const cli::LoginArgs& args, const std::optional<std::string>& config_path,
                                          const std::optional<std::string>& server);
}  // namespace login

namespace channel_manager {
boost::asio::awaitable<CommandResult> run(const ChannelManagerArgs& args, const config::ClientConfig& client);
}  // namespace channel_manager

namespace bench {
boost::asio::awaitable<CommandResult> run(const BenchArgs& args);
}  // namespace bench

}  // namespace vorn::vornctl::commands
