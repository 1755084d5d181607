// What the EndpointSlices of one Kubernetes service say about the node's peers:
// the fields read from a slice, the peers one slice lists, and the watcher's
// bookkeeping that turns a stream of listed, changed and deleted slices into
// Added and Removed reports.
//
// A peer's node id is its pod name; it is announced once, whichever slice lists
// it first, and removed when no slice lists it any more. A pod that moves to
// another address (a new IP, no other slice still listing the old one) is
// reported Removed at the old address and Added at the new one, so it is
// dialled again where it is. Owned by the watcher task alone: no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "peer_sync/discovery.h"

namespace vorn::peer_sync {

// The fields of an EndpointSlice that peer discovery reads.
struct EndpointSlice {
  struct Endpoint {
    std::optional<bool> ready;            // conditions.ready; absent counts as ready
    std::optional<std::string> ref_kind;  // targetRef.kind
    std::optional<std::string> pod;       // targetRef.name
    std::vector<std::string> addresses;
  };
  std::optional<std::string> name;  // metadata.name
  std::optional<std::string> resource_version;
  std::optional<std::vector<std::uint32_t>> ports;  // ports[].port, absent when the slice has no `ports`
  std::vector<Endpoint> endpoints;
};

// One slice from its JSON object; an error text for a value that is not one.
std::expected<EndpointSlice, std::string> parse_endpoint_slice(std::string_view json_text);
// The same from a value already parsed (an item of a list, the object of a watch
// event): read where it stands, not written out and parsed again, so that a value
// nested however deep costs no deeper call stack than a flat one.
std::expected<EndpointSlice, std::string> read_endpoint_slice(const nlohmann::json& j);

// What one slice lists: each pod's endpoint, by pod name. Only that is kept of
// every listed pod (a service may list far more than the cap lets this node
// dial); a peer's link settings are made when it is announced.
using SlicePeers = std::map<std::string, std::string>;

// The peers one slice lists for `port` (empty, with a warning, when the slice
// does not expose it): ready pods other than the node itself, at their first address.
SlicePeers peers_from_slice(const EndpointSlice& slice, std::uint16_t port, const std::string& self_id);

// The peer discovery announces for pod `pod` at `endpoint` (from
// peers_from_slice): the default client settings for it, made a peer link.
DiscoveredPeer discovered_peer(const std::string& pod, const std::string& endpoint, const std::string& self_id);

// "http://10.0.0.7:4000", "http://[fd00::7]:4000".
std::string peer_endpoint(std::string_view address, std::uint16_t port);

// How many peers discovery announces at most. Each is a link this node holds
// (and dials, with a full sync), so a service with more endpoints than a mesh
// can sensibly hold (a mistake, or a hostile API answer) must not make the
// node dial them all: past the cap, new peers are skipped, with one warning.
inline constexpr std::uint32_t kDefaultMaxDiscoveredPeers = 256;

class SliceWatch {
 public:
  SliceWatch(std::string self_id, std::uint16_t port, std::uint32_t max_peers = kDefaultMaxDiscoveredPeers)
      : self_id_(std::move(self_id)), port_(port), max_peers_(max_peers) {}

  // A full list begins; the slices it lists follow, then list_end.
  std::vector<PeerEvent> list_begin();
  // A slice listed, created or changed.
  std::vector<PeerEvent> applied(const EndpointSlice& slice);
  std::vector<PeerEvent> deleted(const EndpointSlice& slice);
  // The list is complete: slices it no longer holds were deleted meanwhile.
  std::vector<PeerEvent> list_end();

  std::size_t announced() const { return announced_.size(); }

 private:
  // Whether a slice other than `except` lists `node_id` (at `endpoint`, when given).
  bool listed_elsewhere(const std::string& node_id, const std::string& except,
                        const std::string* endpoint = nullptr) const;
  void remove_peers_of(const SlicePeers& gone, const std::string& slice, std::string_view message,
                       std::vector<PeerEvent>& out);

  std::string self_id_;
  std::uint16_t port_;
  std::uint32_t max_peers_;
  bool cap_reported_ = false;  // the warning for peers past the cap is written once
  std::map<std::string, SlicePeers> slice_peers_;
  std::map<std::string, DiscoveredPeer> announced_;
  std::optional<std::map<std::string, SlicePeers>> relist_;
};

}  // namespace vorn::peer_sync
