// Peer links: the dial (or the wait for the peer's dial) of one discovered peer,
// its registration in the table of peer links and its first full subscription
// sync, and the hang-up of a peer that left. Incoming peer links are registered
// by the data plane itself (datapath/sync.h, register_incoming_peer).
//
// Of two peers, the one with the smaller node id (byte-wise) dials, so that a
// pair has one link, not two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "datapath/message_processor.h"
#include "peer_sync/discovery.h"

namespace vorn::peer_sync {

inline constexpr std::string_view kLinksTarget = "vorn_datapath::sync::forwarder";

enum class ConnectOutcome : std::uint8_t {
  Connected,  // dialled, registered and synced (or the sync failed, logged)
  Linked,     // a live link to the peer exists already
  NotOurs,    // the peer is this node, or dials this node
  Failed,     // the dial failed (logged); worth another try later
};

// Whether the table of peer links records a live connection to `node_id`.
bool linked(const datapath::SubscriptionForwarder& forwarder, datapath::MessageProcessor& processor,
            const std::string& node_id);

// Whether the node `self_id` dials `peer_id` (the smaller id dials).
bool dials(std::string_view self_id, std::string_view peer_id);

boost::asio::awaitable<ConnectOutcome> connect_to_peer(std::shared_ptr<datapath::SubscriptionForwarder> forwarder,
                                                       std::shared_ptr<datapath::MessageProcessor> processor,
                                                       std::string self_id, DiscoveredPeer peer);

// Forgets the peer's link and closes it; nothing when this node has none.
void disconnect_peer(const std::shared_ptr<datapath::SubscriptionForwarder>& forwarder,
                     const std::shared_ptr<datapath::MessageProcessor>& processor, const DiscoveredPeer& peer);

}  // namespace vorn::peer_sync
