// Peer discovery: the sources that tell peer sync which nodes of the deployment
// exist. A source reports peers appearing (Added) and disappearing (Removed);
// the peer sync task (peer_sync.h) turns each report into a dial or a hang-up.
//
// Two sources: a static list from the configuration, which announces each
// listed peer once, and the EndpointSlices of a Kubernetes service
// (kubernetes.h). Both are members of the closed set PeerDiscovery, owned by the
// peer sync task alone, so neither needs a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "config/client.h"

namespace vorn::peer_sync {

// One peer as a source reports it: its node id and how to dial it. Every source
// makes the link a peer link whose id is "<own id>:<peer id>".
struct DiscoveredPeer {
  std::string node_id;
  config::ClientConfig client_config;
};

struct PeerEvent {
  enum class Kind : std::uint8_t { Added, Removed };
  Kind kind = Kind::Added;
  DiscoveredPeer peer;
};

// What a source fails with; the text is the `error` field of the task's log events.
struct DiscoveryError {
  enum class Kind : std::uint8_t { Failed, StreamClosed };
  Kind kind = Kind::Failed;
  std::string text;  // Failed only
  std::string display() const;
};

// The configured peer list, less the node itself.
class StaticPeerDiscovery {
 public:
  struct Entry {
    std::string node_id;
    config::ClientConfig client;
  };
  StaticPeerDiscovery(const std::vector<Entry>& entries, const std::string& self_id);

  // Queues one Added per listed peer, once.
  void start();
  // The oldest queued event; nullopt once all were taken (nothing more will come).
  std::optional<PeerEvent> take();
  const std::vector<DiscoveredPeer>& peers() const { return peers_; }

 private:
  std::vector<DiscoveredPeer> peers_;
  std::deque<PeerEvent> pending_;
  bool started_ = false;
};

// The link settings every source gives a discovered peer: a peer link with
// its link id, and the default keepalive when none is configured.
void make_peer_link(config::ClientConfig& config, const std::string& self_id, const std::string& peer_id);

}  // namespace vorn::peer_sync
