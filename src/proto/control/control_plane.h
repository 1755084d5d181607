// The control plane's API messages as plain values, in the conventions of
// control/controller.h. The command-line tool sends the requests and reads the
// answers; nothing in the node serves them. Two answers are controller messages
// (RouteListResponse for ListNodeRoutes, ConnectionListResponse for
// ListConnections), and a node's endpoints are the controller's
// ConnectionDetails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/control/controller.h"
#include "proto/messages.h"

namespace vorn::proto::controlplane {

// The values the tool tells apart; every other number (0 among them) means
// unknown. A link's applied is 2, a route's 1.
enum class NodeStatus : std::int32_t { Connected = 1, NotConnected = 2 };
enum class LinkStatus : std::int32_t { Pending = 1, Applied = 2, Failed = 3 };
enum class RouteStatus : std::int32_t { Applied = 1, Failed = 2, Deleted = 3, Pending = 4 };

std::optional<std::string_view> variant_name_of_node_status(std::int32_t number);
std::optional<std::string_view> variant_name_of_link_status(std::int32_t number);
std::optional<std::string_view> variant_name_of_route_status(std::int32_t number);

// ---- requests: plain texts, filled from the operator's arguments -----------------

struct ListNodeRoutesRequest {
  std::string node_id;  // 1
  bool operator==(const ListNodeRoutesRequest&) const = default;
};
struct ListConnectionsRequest {
  std::string node_id;  // 1
  bool operator==(const ListConnectionsRequest&) const = default;
};
struct ListNodesRequest {
  bool operator==(const ListNodesRequest&) const = default;
};
// Filters on the origin and target node; empty when the operator gives none.
struct ListRoutesRequest {
  std::string origin_node_id;  // 1
  std::string target_node_id;  // 2
  bool operator==(const ListRoutesRequest&) const = default;
};
struct ListLinksRequest {
  std::string origin_node_id;  // 1
  std::string target_node_id;  // 2
  bool operator==(const ListLinksRequest&) const = default;
};
struct ListSegmentsRequest {
  bool operator==(const ListSegmentsRequest&) const = default;
};
struct AddSegmentRequest {
  std::string name;  // 1
  bool operator==(const AddSegmentRequest&) const = default;
};
struct RemoveSegmentRequest {
  std::string name;  // 1
  bool operator==(const RemoveSegmentRequest&) const = default;
};
struct AddTopologyLinkRequest {
  std::string domain_a;  // 1
  std::string domain_b;  // 2
  std::string segment;   // 3
  bool operator==(const AddTopologyLinkRequest&) const = default;
};
struct RemoveTopologyLinkRequest {
  std::string domain_a;  // 1
  std::string domain_b;  // 2
  std::string segment;   // 3
  bool operator==(const RemoveTopologyLinkRequest&) const = default;
};
struct ListDomainsRequest {
  bool operator==(const ListDomainsRequest&) const = default;
};
// `secret` is the domain's secret: it never appears in a diagnostic.
struct AddDomainRequest {
  std::string domain_name;  // 1
  std::string secret;       // 2
  bool operator==(const AddDomainRequest&) const = default;
};
struct RemoveDomainRequest {
  std::string domain_name;  // 1
  bool operator==(const RemoveDomainRequest&) const = default;
};

// ---- answers -----------------------------------------------------------------------

// One node; the first endpoint's `endpoint` and `external_endpoint` are the
// node's endpoint and public endpoint. Number 3 is not used.
struct NodeEntry {
  std::string id;                                              // 1
  std::vector<controller::ConnectionDetails> connections;      // 2
  std::int32_t status = 0;                                     // 4, NodeStatus
  std::string domain;                                          // 5
  bool operator==(const NodeEntry&) const = default;
};

// One route of the control plane's table (not the controller's RouteEntry).
// Number 9 is not used.
struct RouteEntry {
  std::string id;                // 1
  std::string source_node_id;    // 2
  std::string dest_node_id;      // 3
  std::string dest_endpoint;     // 4
  std::string conn_config_data;  // 5
  std::optional<Name> name;      // 6
  std::int32_t status = 0;       // 7, RouteStatus
  std::string status_msg;        // 8
  std::uint64_t last_updated = 0;  // 10, as the control plane keeps it
  std::string link_id;           // 11
  bool operator==(const RouteEntry&) const = default;
};

// One link between two nodes.
struct LinkEntry {
  std::string id;                  // 1
  std::string link_id;             // 2
  std::string source_node_id;      // 3
  std::string dest_node_id;        // 4
  std::string dest_endpoint;       // 5
  std::string conn_config_data;    // 6
  std::int32_t status = 0;         // 7, LinkStatus
  std::string status_msg;          // 8
  bool deleted = false;            // 9
  std::uint64_t last_updated = 0;  // 10, as the control plane keeps it
  bool operator==(const LinkEntry&) const = default;
};

struct SegmentEdge {
  std::string domain_a;  // 1
  std::string domain_b;  // 2
  bool operator==(const SegmentEdge&) const = default;
};
struct SegmentEntry {
  std::string name;                  // 1
  std::vector<std::string> domains;  // 2
  std::vector<SegmentEdge> edges;    // 3
  bool operator==(const SegmentEntry&) const = default;
};
struct SegmentListResponse {
  std::vector<SegmentEntry> segments;  // 1
  bool operator==(const SegmentListResponse&) const = default;
};
struct DomainEntry {
  std::string domain_name;         // 1
  std::vector<std::string> nodes;  // 2
  bool operator==(const DomainEntry&) const = default;
};
struct ListDomainsResponse {
  std::vector<DomainEntry> domains;  // 1
  bool operator==(const ListDomainsResponse&) const = default;
};
// Notes on the new link, for the operator.
struct AddTopologyLinkResponse {
  std::vector<std::string> warnings;  // 1
  bool operator==(const AddTopologyLinkResponse&) const = default;
};
// Success is the call's OK status; whatever the message holds is skipped.
struct AddSegmentResponse {
  bool operator==(const AddSegmentResponse&) const = default;
};
struct RemoveSegmentResponse {
  bool operator==(const RemoveSegmentResponse&) const = default;
};
struct RemoveTopologyLinkResponse {
  bool operator==(const RemoveTopologyLinkResponse&) const = default;
};
struct AddDomainResponse {
  bool operator==(const AddDomainResponse&) const = default;
};
struct RemoveDomainResponse {
  bool operator==(const RemoveDomainResponse&) const = default;
};

}  // namespace vorn::proto::controlplane
