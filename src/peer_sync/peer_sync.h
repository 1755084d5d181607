// The peer sync task: one per service with a `peers` section. It starts its
// discovery source and turns each report into a dial or a hang-up of the peer
// link layer (peer_links.h), until its cancellation token is cancelled or the
// source fails.
//
// Each reported peer gets a dial of its own, retried with backoff until it
// links (a peer that boots late is reached when it comes up) and replaced when
// the peer is reported again at another address, so one peer that does not
// answer never holds up the others. The dial then keeps an eye on its link: a
// link that ends for good (its own reconnection gave up) is dialled afresh.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "datapath/message_processor.h"
#include "peer_sync/discovery.h"
#include "peer_sync/kubernetes.h"

namespace vorn::peer_sync {

inline constexpr std::string_view kSyncTarget = "vorn_datapath::sync::forwarder";
// A failed dial of a peer is tried again after these delays, doubling.
inline constexpr std::chrono::milliseconds kRedialFirst{500};
inline constexpr std::chrono::seconds kRedialMax{30};
// How often a dialled peer's link is looked at.
inline constexpr std::chrono::milliseconds kLinkCheck{500};

using PeerDiscovery = std::variant<StaticPeerDiscovery, KubernetesPeerDiscovery>;

boost::asio::awaitable<void> run_peer_sync(PeerDiscovery discovery,
                                           std::shared_ptr<datapath::SubscriptionForwarder> forwarder,
                                           std::shared_ptr<datapath::MessageProcessor> processor, std::string self_id,
                                           std::string deployment_name, base::CancellationToken cancel);

}  // namespace vorn::peer_sync
