#include "peer_sync/discovery.h"

namespace vorn::peer_sync {

std::string DiscoveryError::display() const {
  if (kind == Kind::StreamClosed) return "peer discovery stream closed";
  return "peer discovery error: " + text;
}

void make_peer_link(config::ClientConfig& config, const std::string& self_id, const std::string& peer_id) {
  config.connection_type = config::ConnType::Peer;
  config.link_id = self_id + ":" + peer_id;
  // A peer link whose far end vanished without a word (a power loss, a NAT
  // that forgot the flow) would otherwise count as live for ever: pings find
  // it dead, and it is dialled again.
  if (!config.keepalive) config.keepalive = config::KeepaliveConfig{};
}

StaticPeerDiscovery::StaticPeerDiscovery(const std::vector<Entry>& entries, const std::string& self_id) {
  for (const auto& e : entries) {
    if (e.node_id == self_id) continue;
    DiscoveredPeer peer{e.node_id, e.client};
    make_peer_link(peer.client_config, self_id, e.node_id);
    peers_.push_back(std::move(peer));
  }
}

void StaticPeerDiscovery::start() {
  if (started_) return;
  started_ = true;
  for (const auto& p : peers_) pending_.push_back(PeerEvent{PeerEvent::Kind::Added, p});
}

std::optional<PeerEvent> StaticPeerDiscovery::take() {
  if (pending_.empty()) return std::nullopt;
  PeerEvent e = std::move(pending_.front());
  pending_.pop_front();
  return e;
}

}  // namespace vorn::peer_sync
