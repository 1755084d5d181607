// The `peers` section of a service entry: how the node finds the other nodes
// of its deployment, from a fixed list or from Kubernetes EndpointSlices.
//
// Read with the service entry (service_config.h); peer sync takes a copy when
// the service starts. A discovery kind is `type`-tagged; a static peer is one
// mapping holding the peer's `node_id` beside the keys of a client link.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "config/client.h"
#include "config/reader.h"
#include "peer_sync/endpoint_slices.h"

namespace vorn::vorn {

// How peers link to each other; every peer links to every other.
enum class PeerTopology : std::uint8_t { FullMesh };

// One peer of a static list: its node id and how to reach it.
struct StaticPeerEntry {
  std::string node_id;
  config::ClientConfig client;
  friend bool operator==(const StaticPeerEntry&, const StaticPeerEntry&) = default;
};

// A fixed, non-empty list of peers.
struct StaticDiscovery {
  std::vector<StaticPeerEntry> peers;
  friend bool operator==(const StaticDiscovery&, const StaticDiscovery&) = default;
};

// The peers behind one Kubernetes service, found through its EndpointSlices.
struct KubernetesDiscovery {
  std::string namespace_name;  // key `namespace`
  std::string service_name;
  std::uint16_t port = 0;
  // Key `max_peers`: how many discovered peers are linked at most (the rest
  // are skipped, with one warning).
  std::uint32_t max_peers = peer_sync::kDefaultMaxDiscoveredPeers;
  friend bool operator==(const KubernetesDiscovery&, const KubernetesDiscovery&) = default;
};

struct PeerDiscoveryConfig {
  std::variant<StaticDiscovery, KubernetesDiscovery> kind;
  friend bool operator==(const PeerDiscoveryConfig&, const PeerDiscoveryConfig&) = default;
};

struct PeerConfig {
  PeerTopology topology = PeerTopology::FullMesh;
  PeerDiscoveryConfig discovery;

  // Keys beside `topology` and `discovery` are refused; `discovery` is required.
  static config::ReadResult<PeerConfig> from_value(const config::Value& v, config::Ctx ctx = config::Ctx::yaml());
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

std::string_view debug(PeerTopology t);  // "FullMesh"

}  // namespace vorn::vorn
