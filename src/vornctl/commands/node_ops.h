// `vornctl node route list` and `vornctl node connection list`: one node's own
// lists, asked for over its control channel (ControllerService/OpenControlChannel),
// the CLI taking the control plane's part for one request.
//
// The request is one ControlMessage with a fresh UUID as its id and the list
// request as its payload; the request stream then ends. The node answers with
// the list in batches, `done` set on the last: every batch is read and the
// whole list printed, a list cut short (the stream ends before `done`) is an
// error, and so is a stream that ends without any answer. Messages of other
// kinds are skipped. The whole listing is bounded by the request timeout (none
// when it is zero or too large to add to now), and by a most number of rows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/client.h"
#include "vornctl/cli/grammar.h"
#include "vornctl/commands/controller_ops.h"
#include "vornctl/grpc_client.h"

namespace vorn::vornctl::commands::node {

using controller::Output;

asio::awaitable<Output> list_routes(const config::ClientConfig& cfg, const WarnSink& warn);
asio::awaitable<Output> list_connections(const config::ClientConfig& cfg, const WarnSink& warn);

// The list the parsed command names, run to its output.
asio::awaitable<Output> output_of(const cli::NodeArgs& args, const config::ClientConfig& cfg, const WarnSink& warn);

}  // namespace vorn::vornctl::commands::node
