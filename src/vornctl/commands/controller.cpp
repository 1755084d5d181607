// `vornctl controller ...`: the dispatcher. It runs the one operation that the
// parsed subcommand names, prints what that operation gives back once it has
// all of it, and hands a failure back unchanged.
#include "vornctl/commands/controller_ops.h"
#include "vornctl/commands/handlers.h"

namespace vorn::vornctl::commands::controller {

namespace {

// Each awaits its operation in its own frame, so the records built here live
// as long as the call that reads them.
asio::awaitable<Output> route(const ControllerRouteArgs& a, const config::ClientConfig& client, const WarnSink& warn) {
  const auto& list = std::get<ControllerRouteCommand::List>(a.command.value);
  if (list.node_id) co_return co_await list_node_routes(*list.node_id, client, warn);
  const ListFilter filter{list.origin_node_id, list.target_node_id, list.all};
  co_return co_await list_routes(filter, client, warn);
}

asio::awaitable<Output> link(const ControllerLinkArgs& a, const config::ClientConfig& client, const WarnSink& warn) {
  if (const auto* list = std::get_if<ControllerLinkCommand::List>(&a.command.value)) {
    const ListFilter filter{list->origin_node_id, list->target_node_id, list->all};
    co_return co_await list_links(filter, client, warn);
  }
  if (const auto* add = std::get_if<ControllerLinkCommand::Add>(&a.command.value)) {
    const TopologyLink topology{add->domain_a, add->domain_b, add->segment};
    co_return co_await add_link(topology, client, warn);
  }
  const auto& remove = std::get<ControllerLinkCommand::Remove>(a.command.value);
  const TopologyLink topology{remove.domain_a, remove.domain_b, remove.segment};
  co_return co_await remove_link(topology, client, warn);
}

asio::awaitable<Output> domain(const ControllerDomainArgs& a, const config::ClientConfig& client,
                               const WarnSink& warn) {
  if (std::holds_alternative<ControllerDomainCommand::List>(a.command.value))
    co_return co_await list_domains(client, warn);
  if (const auto* add = std::get_if<ControllerDomainCommand::Add>(&a.command.value))
    co_return co_await add_domain(add->domain_name, add->secret, client, warn);
  const auto& remove = std::get<ControllerDomainCommand::Remove>(a.command.value);
  co_return co_await remove_domain(remove.domain_name, client, warn);
}

asio::awaitable<Output> segment(const ControllerSegmentArgs& a, const config::ClientConfig& client,
                                const WarnSink& warn) {
  if (std::holds_alternative<ControllerSegmentCommand::List>(a.command.value))
    co_return co_await list_segments(client, warn);
  if (const auto* add = std::get_if<ControllerSegmentCommand::Add>(&a.command.value))
    co_return co_await add_segment(add->name, client, warn);
  co_return co_await remove_segment(std::get<ControllerSegmentCommand::Remove>(a.command.value).name, client, warn);
}

}  // namespace

asio::awaitable<Output> output_of(const ControllerArgs& args, const config::ClientConfig& client,
                                  const WarnSink& warn) {
  const ControllerCommand& c = args.command;
  if (std::holds_alternative<ControllerNodeArgs>(c)) co_return co_await list_nodes(client, warn);
  if (const auto* conn = std::get_if<ControllerConnectionArgs>(&c))
    co_return co_await list_connections(std::get<ControllerConnectionCommand::List>(conn->command.value).node_id,
                                        client, warn);
  if (const auto* r = std::get_if<ControllerRouteArgs>(&c)) co_return co_await route(*r, client, warn);
  if (const auto* l = std::get_if<ControllerLinkArgs>(&c)) co_return co_await link(*l, client, warn);
  if (const auto* d = std::get_if<ControllerDomainArgs>(&c)) co_return co_await domain(*d, client, warn);
  co_return co_await segment(std::get<ControllerSegmentArgs>(c), client, warn);
}

asio::awaitable<CommandResult> run(const ControllerArgs& args, const config::ClientConfig& client) {
  const WarnSink warn = warn_on_stderr;
  auto out = co_await output_of(args, client, warn);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return write_stdout(*out);
}

}  // namespace vorn::vornctl::commands::controller
