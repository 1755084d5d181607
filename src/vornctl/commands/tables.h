// The listing tables of the controller and node commands: one title row, a rule
// of dashes and one row per entry, and the rules that turn reply messages into
// cell texts (status, type and direction names, placeholders, joined lists).
//
// Every listing builds its whole text first and prints it only once the reply
// is complete, so a call that fails part-way leaves nothing on standard
// output. Columns are measured in terminal columns, not bytes: a name written
// in another script, the "↔" of a segment link or an escaped control character
// takes the columns it shows in, and every column stays as wide as its longest
// cell.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/control/control_plane.h"
#include "proto/control/controller.h"

namespace vorn::vornctl::commands::tables {

namespace ctl = proto::controller;
namespace cp = proto::controlplane;

// The placeholder of a value that is absent. A present but empty text is an
// empty cell instead.
inline constexpr std::string_view kAbsent = "-";

// A cell as the terminal gets it. Cells hold names from the control plane and
// from nodes, so no byte of them may steer the operator's terminal: C0
// controls, DEL and C1 controls are written as "\x1b"-style escapes (line
// breaks and tabs as "\n", "\r", "\t"), and bytes that are not well-formed
// UTF-8 as "\xNN". Everything else, other scripts included, is as it is.
std::string shown(std::string_view text);

// The terminal columns `shown(text)` takes: two for wide characters (CJK,
// kana, fullwidth forms), none for combining marks, one for each character of
// an escape, so cells of any script and content line up.
std::size_t display_width(std::string_view text);

// One row: its cells, in column order.
using Row = std::vector<std::string>;

// The widths of the titles, in order.
std::vector<std::size_t> title_widths(std::span<const std::string_view> titles);

// Raises each width to the width of the row's cell in that column.
void widen(std::vector<std::size_t>& widths, const Row& row);

// One line: two spaces, then the first min(cells, widths) cells, each padded
// on the right with spaces to its column's width (never cut), joined by two
// spaces.
void print_row(std::string& out, std::span<const std::string> cells, std::span<const std::size_t> widths);
void print_row(std::string& out, std::span<const std::string_view> cells, std::span<const std::size_t> widths);

// The title row, then two spaces and a rule of sum(widths) + 2 * columns dashes.
void print_header(std::string& out, std::span<const std::string_view> titles, std::span<const std::size_t> widths);

// The whole table: widths from the titles and every row, the header, the rows.
// Nothing at all for no rows.
void print_table(std::string& out, std::span<const std::string_view> titles, std::span<const Row> rows);

// ---- display names --------------------------------------------------------------

// 1 "Connected", 2 "NotConnected", anything else "Unknown".
std::string_view node_status_name(std::int32_t status);
// 1 "Remote", 2 "Peer", 3 "Edge", anything else "Local".
std::string_view connection_type_name(std::int32_t type);
// 1 "Incoming", anything else "Outgoing".
std::string_view direction_name(std::int32_t direction);
// A topology link's status: 1 "PENDING", 2 "APPLIED", 3 "FAILED", else "UNKNOWN".
std::string_view link_status_name(std::int32_t status);
// A controller-wide route's status: 1 "APPLIED", 2 "FAILED", 3 "DELETED",
// 4 "PENDING", else "UNKNOWN". Not the numbering of link statuses.
std::string_view route_status_name(std::int32_t status);

// Where a connection leads: "APP" for an edge connection, whatever its peer;
// else the peer node's id, or "-" when it has none.
std::string connection_endpoint(const ctl::ConnectionEntry& c);

// `items` joined with ", ", in order.
std::string join(std::span<const std::string> items);

// ---- row rules ------------------------------------------------------------------

// NODE_ID, DOMAIN, STATUS, ENDPOINT, PUBLIC_ENDPOINT: the first connection's
// endpoints only, "-" where there is none.
Row node_row(const cp::NodeEntry& node);
// CONN_ID, TYPE, DIRECTION, ENDPOINT, LINK_ID.
Row connection_row(const ctl::ConnectionEntry& c);
// DOMAIN, NODES: "(no nodes connected)" for a domain without nodes.
Row domain_row(const cp::DomainEntry& d);
// SEGMENT, DOMAINS, LINKS: each link as "a↔b"; "-" for no domains or no links.
Row segment_row(const cp::SegmentEntry& s);
// The per-node route rows of one route: one per connection (ROUTE, TYPE,
// ENDPOINT, LINK_ID), or one with "-" in the last three for a route that leads
// nowhere. ROUTE is the name's text form, or "-" without a name.
void append_node_route_rows(std::vector<Row>& rows, const ctl::RouteEntry& route);
// SOURCE, DEST_NODE, ROUTE, STATUS, LINK_ID of one controller-wide route.
// An empty destination or link id is "-", a route without a name "None".
Row controller_route_row(const cp::RouteEntry& route);
// LINK_ID, SOURCE, DEST_NODE, DEST_ENDPOINT, STATUS: the texts as they are.
Row link_row(const cp::LinkEntry& link);

// "{n} route(s)", an empty line and the per-node route table of `routes`
// (n counts routes, not rows).
std::string node_route_listing(std::span<const ctl::RouteEntry> routes);
// "{n} connection(s)", an empty line and the connection table.
std::string connection_listing(std::span<const ctl::ConnectionEntry> connections);

// The titles of each listing.
inline constexpr std::string_view kNodeTitles[] = {"NODE_ID", "DOMAIN", "STATUS", "ENDPOINT", "PUBLIC_ENDPOINT"};
inline constexpr std::string_view kConnectionTitles[] = {"CONN_ID", "TYPE", "DIRECTION", "ENDPOINT", "LINK_ID"};
inline constexpr std::string_view kDomainTitles[] = {"DOMAIN", "NODES"};
inline constexpr std::string_view kSegmentTitles[] = {"SEGMENT", "DOMAINS", "LINKS"};
inline constexpr std::string_view kNodeRouteTitles[] = {"ROUTE", "TYPE", "ENDPOINT", "LINK_ID"};
inline constexpr std::string_view kControllerRouteTitles[] = {"SOURCE", "DEST_NODE", "ROUTE", "STATUS", "LINK_ID"};
inline constexpr std::string_view kLinkTitles[] = {"LINK_ID", "SOURCE", "DEST_NODE", "DEST_ENDPOINT", "STATUS"};

}  // namespace vorn::vornctl::commands::tables
