// The operations behind `vornctl controller ...`: each opens its own
// connection to the control plane, makes exactly one call of
// ControlPlaneService and gives back the text the command prints.
//
// The text is returned rather than printed so that nothing reaches standard
// output before the whole reply is in: a call that fails, or a stream that
// fails after some entries, prints no count line and no part of a table. A
// failed call is its gRPC status as the error, with no context added; the
// entry adds the re-login hint for a refused session.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/client.h"
#include "vornctl/commands/controller_args.h"
#include "vornctl/error_report.h"
#include "vornctl/grpc_client.h"

namespace vorn::vornctl::commands::controller {

// What a command prints on standard output, or why it failed.
using Output = std::expected<std::string, CliError>;

// The filters of the controller-wide listings (routes and links). Empty texts
// are sent as unset filters; `all` keeps every status instead of applied only
// (a filter of this tool, never sent).
struct ListFilter {
  std::string origin_node_id;
  std::string target_node_id;
  bool all = false;
};

// The two domains of a topology link and its segment ("default" when the
// operator names none).
struct TopologyLink {
  std::string domain_a;
  std::string domain_b;
  std::string segment = "default";
};

asio::awaitable<Output> list_nodes(const config::ClientConfig& cfg, const WarnSink& warn);
asio::awaitable<Output> list_connections(const std::string& node_id, const config::ClientConfig& cfg,
                                         const WarnSink& warn);

// The routes of one node, as it reports them on its control channel.
asio::awaitable<Output> list_node_routes(const std::string& node_id, const config::ClientConfig& cfg,
                                         const WarnSink& warn);
// Every route the controller holds, narrowed by the filter.
asio::awaitable<Output> list_routes(const ListFilter& filter, const config::ClientConfig& cfg, const WarnSink& warn);

asio::awaitable<Output> list_links(const ListFilter& filter, const config::ClientConfig& cfg, const WarnSink& warn);
asio::awaitable<Output> add_link(const TopologyLink& link, const config::ClientConfig& cfg, const WarnSink& warn);
asio::awaitable<Output> remove_link(const TopologyLink& link, const config::ClientConfig& cfg, const WarnSink& warn);

asio::awaitable<Output> list_domains(const config::ClientConfig& cfg, const WarnSink& warn);
// The secret goes into the request and nowhere else.
asio::awaitable<Output> add_domain(const std::string& domain_name, const std::string& secret,
                                   const config::ClientConfig& cfg, const WarnSink& warn);
asio::awaitable<Output> remove_domain(const std::string& domain_name, const config::ClientConfig& cfg,
                                      const WarnSink& warn);

asio::awaitable<Output> list_segments(const config::ClientConfig& cfg, const WarnSink& warn);
asio::awaitable<Output> add_segment(const std::string& name, const config::ClientConfig& cfg, const WarnSink& warn);
asio::awaitable<Output> remove_segment(const std::string& name, const config::ClientConfig& cfg,
                                       const WarnSink& warn);

// The operation the parsed command names, run to its output. The entry's
// handler (`run`) prints it.
asio::awaitable<Output> output_of(const ControllerArgs& args, const config::ClientConfig& cfg, const WarnSink& warn);

}  // namespace vorn::vornctl::commands::controller
