/*
 * Makes and ends this node's outbound links to discovered peers. connect_to_peer rules out the
 * node itself and the peers that dial this node, then a peer that already has a live link; only
 * then does it dial, record the link and send the full subscription sync. disconnect_peer works
 * backwards from the same table of peer links, which is how it learns which connection to close.
 * Both share that table through the forwarder and go on when there is none.
 */
#include "peer_sync/peer_links.h"

#include "base/log.h"
#include "datapath/sync.h"

namespace vorn::peer_sync {

namespace asio = boost::asio;

// The order is strict, so equal ids dial in neither direction. It compares text, not numbers:
// "node-10" dials "node-2", because '1' sorts before '2'.
bool dials(std::string_view self_id, std::string_view peer_id) {
  // std::string_view compares as unsigned bytes (char_traits<char>::lt), a
  // prefix before the longer text.
  return self_id < peer_id;
}

bool linked(const datapath::SubscriptionForwarder& forwarder, datapath::MessageProcessor& processor,
            const std::string& node_id) {
  // Two conditions must hold: the table has an entry for the peer, and the connection named there
  // still exists. An entry alone proves nothing, since it can outlive its connection. Without a
  // table the answer is false.
  const auto& table = forwarder.peer_table();
  if (!table) return false;
  const auto known = table->find(node_id);
  return known && processor.forwarder().connection_table().get(known->conn_id) != nullptr;
}

// The arguments are taken by value, so the coroutine frame keeps its own copies and shares
// ownership of both objects while the dial and the sync are awaited.
asio::awaitable<ConnectOutcome> connect_to_peer(std::shared_ptr<datapath::SubscriptionForwarder> forwarder,
                                                std::shared_ptr<datapath::MessageProcessor> processor,
                                                std::string self_id, DiscoveredPeer peer) {
  if (peer.node_id == self_id) {
    log::debug(kLinksTarget, "skipping self in peer discovery", log::kv("peer_id", peer.node_id));
    co_return ConnectOutcome::NotOurs;
  }
  if (!dials(self_id, peer.node_id)) {
    log::debug(kLinksTarget, "skipping outbound connection (waiting for incoming)", log::kv("peer_id", peer.node_id),
               log::kv("self_id", self_id));
    co_return ConnectOutcome::NotOurs;
  }
  const auto& table = forwarder->peer_table();
  // An entry whose connection has ended (the link could not be re-established,
  // or the peer's incoming link closed) no longer links the peer: dial again.
  if (linked(*forwarder, *processor, peer.node_id)) {
    log::debug(kLinksTarget, "peer already connected, skipping", log::kv("peer_id", peer.node_id));
    co_return ConnectOutcome::Linked;
  }
  const std::string endpoint = peer.client_config.endpoint;
  log::info(kLinksTarget, "connecting to peer", log::kv("peer_id", peer.node_id), log::kv("endpoint", endpoint));
  auto connected = co_await processor->connect(peer.client_config);
  if (!connected) {
    log::error(kLinksTarget, "failed to connect to peer", log::kv("peer_id", peer.node_id),
               log::kv("endpoint", endpoint), log::kv("error", base::chain(connected.error())));
    co_return ConnectOutcome::Failed;
  }
  const std::uint64_t conn = *connected;
  log::info(kLinksTarget, "connected to peer", log::kv("peer_id", peer.node_id), log::kv("conn_id", conn));
  // Recorded before the sync is awaited, so disconnect_peer can find the connection even if the
  // sync fails or is cut short. The `true` marks the link as outbound, which disconnect_peer reads
  // later.
  if (table) table->insert(peer.node_id, datapath::PeerState{endpoint, conn, true});
  forwarder->add_peer_connection(conn);
  auto synced = co_await datapath::sync::send_full_subscription_sync(*processor, conn, forwarder->sync_ttl());
  if (!synced)
    log::warn(kLinksTarget, "full sync failed after connecting to peer", log::kv("peer_id", peer.node_id),
              log::kv("error", base::chain(synced.error())));
  // A failed sync still counts as Connected: the link is up, and dial_peer should watch it, not
  // back off and dial again.
  co_return ConnectOutcome::Connected;
}

void disconnect_peer(const std::shared_ptr<datapath::SubscriptionForwarder>& forwarder,
                     const std::shared_ptr<datapath::MessageProcessor>& processor, const DiscoveredPeer& peer) {
  const auto& table = forwarder->peer_table();
  if (!table) return;
  // Taking the entry out first yields the connection id needed below, and makes a second call for
  // the same peer return early.
  auto removed = table->remove(peer.node_id);
  if (!removed) return;
  log::info(kLinksTarget, "peer left, disconnecting", log::kv("peer_id", peer.node_id),
            log::kv("conn_id", removed->conn_id));
  forwarder->remove_peer_connection(removed->conn_id);
  // An incoming link has no configuration to give back; its task is
  // signalled all the same, so only a dialled link's refusal is news.
  if (auto r = processor->disconnect(removed->conn_id); !r && removed->outbound)
    log::warn(kLinksTarget, "error disconnecting from peer", log::kv("peer_id", peer.node_id),
              log::kv("error", base::chain(r.error())));
}

}  // namespace vorn::peer_sync
