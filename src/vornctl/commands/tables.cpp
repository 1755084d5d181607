#include "vornctl/commands/tables.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/display_width.h"
#include "base/quote.h"

namespace vorn::vornctl::commands::tables {

namespace {

// Whether `text` holds anything `shown` would escape: a C0 control, DEL, or a
// byte of a multi-byte sequence (C1 controls and ill-formed UTF-8 live there).
// Most cells are plain ASCII and are shown without a copy.
bool needs_escaping(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string shown(std::string_view text) { return base::escaped(text, base::kPeerName); }

std::size_t display_width(std::string_view text) {
  if (!needs_escaping(text)) return text.size();
  return base::display_columns(shown(text));
}

std::vector<std::size_t> title_widths(std::span<const std::string_view> titles) {
  std::vector<std::size_t> widths;
  widths.reserve(titles.size());
  for (std::string_view t : titles) widths.push_back(display_width(t));
  return widths;
}

void widen(std::vector<std::size_t>& widths, const Row& row) {
  const std::size_t k = std::min(widths.size(), row.size());
  for (std::size_t i = 0; i < k; ++i) widths[i] = std::max(widths[i], display_width(row[i]));
}

namespace {

template <class Cell>
void print_cells(std::string& out, std::span<const Cell> cells, std::span<const std::size_t> widths) {
  const std::size_t k = std::min(cells.size(), widths.size());
  out += "  ";
  for (std::size_t i = 0; i < k; ++i) {
    if (i > 0) out += "  ";
    const std::string_view cell = cells[i];
    const std::size_t start = out.size();
    if (needs_escaping(cell)) base::append_escaped(out, cell, base::kPeerName);
    else out += cell;
    const std::size_t w = base::display_columns(std::string_view(out).substr(start));
    if (w < widths[i]) out.append(widths[i] - w, ' ');
  }
  out += '\n';
}

}  // namespace

void print_row(std::string& out, std::span<const std::string> cells, std::span<const std::size_t> widths) {
  print_cells(out, cells, widths);
}

void print_row(std::string& out, std::span<const std::string_view> cells, std::span<const std::size_t> widths) {
  print_cells(out, cells, widths);
}

void print_header(std::string& out, std::span<const std::string_view> titles, std::span<const std::size_t> widths) {
  print_row(out, titles, widths);
  std::size_t dashes = 0;
  for (std::size_t w : widths) dashes += w + 2;
  out += "  ";
  out.append(dashes, '-');
  out += '\n';
}

void print_table(std::string& out, std::span<const std::string_view> titles, std::span<const Row> rows) {
  if (rows.empty()) return;
  std::vector<std::size_t> widths = title_widths(titles);
  for (const Row& r : rows) widen(widths, r);
  print_header(out, titles, widths);
  for (const Row& r : rows) print_row(out, r, widths);
}

std::string_view node_status_name(std::int32_t status) {
  switch (status) {
    case 1: return "Connected";
    case 2: return "NotConnected";
    default: return "Unknown";
  }
}

std::string_view connection_type_name(std::int32_t type) {
  switch (type) {
    case 1: return "Remote";
    case 2: return "Peer";
    case 3: return "Edge";
    default: return "Local";
  }
}

std::string_view direction_name(std::int32_t direction) { return direction == 1 ? "Incoming" : "Outgoing"; }

std::string_view link_status_name(std::int32_t status) {
  switch (status) {
    case 1: return "PENDING";
    case 2: return "APPLIED";
    case 3: return "FAILED";
    default: return "UNKNOWN";
  }
}

std::string_view route_status_name(std::int32_t status) {
  switch (status) {
    case 1: return "APPLIED";
    case 2: return "FAILED";
    case 3: return "DELETED";
    case 4: return "PENDING";
    default: return "UNKNOWN";
  }
}

std::string connection_endpoint(const ctl::ConnectionEntry& c) {
  if (c.connection_type == static_cast<std::int32_t>(ctl::ConnectionKind::Edge)) return "APP";
  return c.peer_node_id.value_or(std::string(kAbsent));
}

std::string join(std::span<const std::string> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

Row node_row(const cp::NodeEntry& node) {
  std::string endpoint(kAbsent);
  std::string external(kAbsent);
  if (!node.connections.empty()) {
    endpoint = node.connections.front().endpoint;
    if (node.connections.front().external_endpoint) external = *node.connections.front().external_endpoint;
  }
  return {node.id, node.domain, std::string(node_status_name(node.status)), std::move(endpoint), std::move(external)};
}

Row connection_row(const ctl::ConnectionEntry& c) {
  return {std::to_string(c.id), std::string(connection_type_name(c.connection_type)),
          std::string(direction_name(c.direction)), connection_endpoint(c), c.link_id.value_or(std::string(kAbsent))};
}

Row domain_row(const cp::DomainEntry& d) {
  return {d.domain_name, d.nodes.empty() ? std::string("(no nodes connected)") : join(d.nodes)};
}

Row segment_row(const cp::SegmentEntry& s) {
  std::string links;
  for (std::size_t i = 0; i < s.edges.size(); ++i) {
    if (i > 0) links += ", ";
    links += s.edges[i].domain_a;
    links += "\u2194";
    links += s.edges[i].domain_b;
  }
  return {s.name, s.domains.empty() ? std::string(kAbsent) : join(s.domains),
          s.edges.empty() ? std::string(kAbsent) : std::move(links)};
}

void append_node_route_rows(std::vector<Row>& rows, const ctl::RouteEntry& route) {
  const std::string name = route.name ? route.name->display() : std::string(kAbsent);
  if (route.connections.empty()) {
    rows.push_back({name, std::string(kAbsent), std::string(kAbsent), std::string(kAbsent)});
    return;
  }
  for (const ctl::ConnectionEntry& c : route.connections)
    rows.push_back({name, std::string(connection_type_name(c.connection_type)), connection_endpoint(c),
                    c.link_id.value_or(std::string(kAbsent))});
}

Row controller_route_row(const cp::RouteEntry& route) {
  return {route.source_node_id, route.dest_node_id.empty() ? std::string(kAbsent) : route.dest_node_id,
          route.name ? route.name->display() : std::string("None"), std::string(route_status_name(route.status)),
          route.link_id.empty() ? std::string(kAbsent) : route.link_id};
}

Row link_row(const cp::LinkEntry& link) {
  return {link.link_id, link.source_node_id, link.dest_node_id, link.dest_endpoint,
          std::string(link_status_name(link.status))};
}

std::string node_route_listing(std::span<const ctl::RouteEntry> routes) {
  std::string out = fmt::format("{} route(s)\n\n", routes.size());
  std::vector<Row> rows;
  for (const auto& r : routes) append_node_route_rows(rows, r);
  print_table(out, kNodeRouteTitles, rows);
  return out;
}

std::string connection_listing(std::span<const ctl::ConnectionEntry> connections) {
  std::string out = fmt::format("{} connection(s)\n\n", connections.size());
  std::vector<Row> rows;
  for (const auto& c : connections) rows.push_back(connection_row(c));
  print_table(out, kConnectionTitles, rows);
  return out;
}

}  // namespace vorn::vornctl::commands::tables
