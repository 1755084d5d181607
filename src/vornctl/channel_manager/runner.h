// `vornctl channel-manager`: one command is one straight pass — connect
// (except `did-key`, which only reads a key), obtain the signed record, make
// one unary call of the channel manager, print. Nothing is retried or stored.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <ostream>
#include <string>

#include "config/client.h"
#include "proto/control/channel_manager.h"
#include "vornctl/channel_manager/args.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::channel_manager {

// The channel manager's endpoint when neither --server nor the CLI file names one.
inline constexpr std::string_view kDefaultEndpoint = "127.0.0.1:10356";

boost::asio::awaitable<std::expected<void, CliError>> run(const ChannelManagerCommand& command,
                                                          const config::ClientConfig& config, std::ostream& out);

// Prints `message` for a successful reply; a failed one is "Command failed: {}".
std::expected<void, CliError> report(const proto::channel_manager::CommandResponse& reply, const std::string& message,
                                     std::ostream& out);

// "name", or "name (owner: o, expires: 2030-01-01T00:00:00Z)".
std::string describe(const proto::channel_manager::ChannelInfo& info);

}  // namespace vorn::vornctl::channel_manager
