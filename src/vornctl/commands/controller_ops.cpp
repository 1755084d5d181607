#include "vornctl/commands/controller_ops.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "vornctl/commands/tables.h"

namespace vorn::vornctl::commands::controller {

namespace {

namespace cp = proto::controlplane;
namespace ctl = proto::controller;
using control_rpc::InboundStream;
using control_rpc::Status;
using control_rpc::StatusCode;
using tables::Row;

// Every item of a server stream, in order; the first failure (the call's
// answer, a status that ends the stream, an item that does not decode, the
// request timeout passing) instead, with whatever came before it dropped.
template <class T>
asio::awaitable<std::expected<std::vector<T>, CliError>> read_all(InboundStream<T>& stream,
                                                                   const base::Duration& timeout) {
  const CallDeadline bound(co_await asio::this_coro::executor, deadline_after(timeout), stream.call());
  std::vector<T> items;
  for (;;) {
    // Awaited as a statement of its own, never in the loop's condition: g++ 12
    // has crashed on that form.
    auto item = co_await stream.next();
    if (!item || bound.expired()) break;
    if (!*item) co_return std::unexpected(CliError::from(item->error()));
    items.push_back(std::move(**item));
  }
  if (bound.expired())
    co_return std::unexpected(CliError::from(Status(StatusCode::DeadlineExceeded, "Deadline Exceeded")));
  co_return items;
}

// ---- the texts of each listing (plain functions: coroutines stay small) ----------

std::string render_nodes(const std::vector<cp::NodeEntry>& nodes) {
  std::string out = fmt::format("{} node(s) registered\n\n", nodes.size());
  std::vector<Row> rows;
  for (const auto& n : nodes) rows.push_back(tables::node_row(n));
  tables::print_table(out, tables::kNodeTitles, rows);
  return out;
}

std::string render_connections(const std::string& node_id, const ctl::ConnectionListResponse& reply) {
  return fmt::format("Connections for node: {}\n", node_id) + tables::connection_listing(reply.entries);
}

std::string render_node_routes(const std::string& node_id, const ctl::RouteListResponse& reply) {
  return fmt::format("Routes for node: {}\n", node_id) + tables::node_route_listing(reply.entries);
}

std::string_view mode_text(bool all) { return all ? "all statuses" : "applied only"; }

std::string render_routes(const std::vector<cp::RouteEntry>& routes, bool all) {
  std::vector<Row> rows;
  for (const auto& r : routes)
    if (all || r.status == static_cast<std::int32_t>(cp::RouteStatus::Applied))
      rows.push_back(tables::controller_route_row(r));
  std::string out = fmt::format("Routes: {} ({})\n\n", rows.size(), mode_text(all));
  tables::print_table(out, tables::kControllerRouteTitles, rows);
  return out;
}

std::string render_links(const std::vector<cp::LinkEntry>& links, bool all) {
  std::vector<Row> rows;
  for (const auto& l : links)
    if (all || l.status == static_cast<std::int32_t>(cp::LinkStatus::Applied)) rows.push_back(tables::link_row(l));
  std::string out = fmt::format("Links: {} ({})\n\n", rows.size(), mode_text(all));
  tables::print_table(out, tables::kLinkTitles, rows);
  return out;
}

std::string render_domains(const cp::ListDomainsResponse& reply) {
  std::string out = fmt::format("{} domain(s)\n\n", reply.domains.size());
  std::vector<Row> rows;
  for (const auto& d : reply.domains) rows.push_back(tables::domain_row(d));
  tables::print_table(out, tables::kDomainTitles, rows);
  return out;
}

std::string render_segments(const cp::SegmentListResponse& reply) {
  std::string out = fmt::format("{} segment(s)\n\n", reply.segments.size());
  std::vector<Row> rows;
  for (const auto& s : reply.segments) rows.push_back(tables::segment_row(s));
  tables::print_table(out, tables::kSegmentTitles, rows);
  return out;
}

// "Link a↔b <done>", or with " <where> segment 's'" for any segment but
// exactly "default".
std::string link_line(const TopologyLink& link, std::string_view done, std::string_view where) {
  if (link.segment == "default") return fmt::format("Link {}\u2194{} {}\n", link.domain_a, link.domain_b, done);
  return fmt::format("Link {}\u2194{} {} {} segment '{}'\n", link.domain_a, link.domain_b, done, where, link.segment);
}

std::string added_link_text(const TopologyLink& link, const cp::AddTopologyLinkResponse& reply) {
  std::string out = link_line(link, "added", "in");
  for (const std::string& w : reply.warnings) out += fmt::format("  Warning: {}\n", tables::shown(w));
  return out;
}

template <class Req>
Req link_request(const TopologyLink& link) {
  Req r;
  r.domain_a = link.domain_a;
  r.domain_b = link.domain_b;
  r.segment = link.segment;
  return r;
}

using Client = control_rpc::ControlPlaneServiceClient;

// One unary call on a fresh connection: `call` makes it on the client,
// `render` turns the reply into the text to print.
template <class Call, class Render>
asio::awaitable<Output> unary_output(const config::ClientConfig& cfg, const WarnSink& warn, Call call, Render render) {
  auto conn = co_await connect_controller(cfg, warn);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto reply = co_await call(conn->client());
  if (!reply) co_return std::unexpected(CliError::from(reply.error()));
  co_return render(reply->message);
}

// One server-streaming call on a fresh connection, read to its end before
// `render` sees any of it.
template <class Call, class Render>
asio::awaitable<Output> stream_output(const config::ClientConfig& cfg, const WarnSink& warn, Call call, Render render) {
  auto conn = co_await connect_controller(cfg, warn);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto stream = co_await call(conn->client());
  if (!stream) co_return std::unexpected(CliError::from(stream.error()));
  auto items = co_await read_all(*stream, cfg.request_timeout);
  if (!items) co_return std::unexpected(std::move(items.error()));
  co_return render(*items);
}

}  // namespace

asio::awaitable<Output> list_nodes(const config::ClientConfig& cfg, const WarnSink& warn) {
  const cp::ListNodesRequest request;
  co_return co_await stream_output(
      cfg, warn, [&](Client& c) { return c.list_nodes(request); },
      [](const std::vector<cp::NodeEntry>& nodes) { return render_nodes(nodes); });
}

asio::awaitable<Output> list_connections(const std::string& node_id, const config::ClientConfig& cfg,
                                         const WarnSink& warn) {
  cp::ListConnectionsRequest request;
  request.node_id = node_id;
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.list_connections(request); },
      [&](const ctl::ConnectionListResponse& reply) { return render_connections(node_id, reply); });
}

asio::awaitable<Output> list_node_routes(const std::string& node_id, const config::ClientConfig& cfg,
                                         const WarnSink& warn) {
  cp::ListNodeRoutesRequest request;
  request.node_id = node_id;
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.list_node_routes(request); },
      [&](const ctl::RouteListResponse& reply) { return render_node_routes(node_id, reply); });
}

asio::awaitable<Output> list_routes(const ListFilter& filter, const config::ClientConfig& cfg, const WarnSink& warn) {
  cp::ListRoutesRequest request;
  request.origin_node_id = filter.origin_node_id;
  request.target_node_id = filter.target_node_id;
  co_return co_await stream_output(
      cfg, warn, [&](Client& c) { return c.list_routes(request); },
      [&](const std::vector<cp::RouteEntry>& routes) { return render_routes(routes, filter.all); });
}

asio::awaitable<Output> list_links(const ListFilter& filter, const config::ClientConfig& cfg, const WarnSink& warn) {
  cp::ListLinksRequest request;
  request.origin_node_id = filter.origin_node_id;
  request.target_node_id = filter.target_node_id;
  co_return co_await stream_output(
      cfg, warn, [&](Client& c) { return c.list_links(request); },
      [&](const std::vector<cp::LinkEntry>& links) { return render_links(links, filter.all); });
}

asio::awaitable<Output> add_link(const TopologyLink& link, const config::ClientConfig& cfg, const WarnSink& warn) {
  const auto request = link_request<cp::AddTopologyLinkRequest>(link);
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.add_topology_link(request); },
      [&](const cp::AddTopologyLinkResponse& reply) { return added_link_text(link, reply); });
}

asio::awaitable<Output> remove_link(const TopologyLink& link, const config::ClientConfig& cfg, const WarnSink& warn) {
  const auto request = link_request<cp::RemoveTopologyLinkRequest>(link);
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.remove_topology_link(request); },
      [&](const cp::RemoveTopologyLinkResponse&) { return link_line(link, "removed", "from"); });
}

asio::awaitable<Output> list_domains(const config::ClientConfig& cfg, const WarnSink& warn) {
  const cp::ListDomainsRequest request;
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.list_domains(request); },
      [](const cp::ListDomainsResponse& reply) { return render_domains(reply); });
}

asio::awaitable<Output> add_domain(const std::string& domain_name, const std::string& secret,
                                   const config::ClientConfig& cfg, const WarnSink& warn) {
  cp::AddDomainRequest request;
  request.domain_name = domain_name;
  request.secret = secret;
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.add_domain(request); },
      [&](const cp::AddDomainResponse&) { return fmt::format("Domain '{}' added\n", domain_name); });
}

asio::awaitable<Output> remove_domain(const std::string& domain_name, const config::ClientConfig& cfg,
                                      const WarnSink& warn) {
  cp::RemoveDomainRequest request;
  request.domain_name = domain_name;
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.remove_domain(request); },
      [&](const cp::RemoveDomainResponse&) {
        return fmt::format("Domain '{}' removed (all nodes disconnected)\n", domain_name);
      });
}

asio::awaitable<Output> list_segments(const config::ClientConfig& cfg, const WarnSink& warn) {
  const cp::ListSegmentsRequest request;
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.list_segments(request); },
      [](const cp::SegmentListResponse& reply) { return render_segments(reply); });
}

asio::awaitable<Output> add_segment(const std::string& name, const config::ClientConfig& cfg, const WarnSink& warn) {
  cp::AddSegmentRequest request;
  request.name = name;
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.add_segment(request); },
      [&](const cp::AddSegmentResponse&) { return fmt::format("Segment '{}' added\n", name); });
}

asio::awaitable<Output> remove_segment(const std::string& name, const config::ClientConfig& cfg,
                                       const WarnSink& warn) {
  cp::RemoveSegmentRequest request;
  request.name = name;
  co_return co_await unary_output(
      cfg, warn, [&](Client& c) { return c.remove_segment(request); },
      [&](const cp::RemoveSegmentResponse&) { return fmt::format("Segment '{}' removed\n", name); });
}

}  // namespace vorn::vornctl::commands::controller
