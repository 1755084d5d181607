// Keeping other nodes' subscriptions in step with this node's: the full
// subscription sync of a new or re-established peer link, the forwarding of one
// subscribe or unsubscribe to the peers and to its forward connection with the
// acknowledgements that answer it, the withdrawal of a dropped connection's
// names from the peers, and the registration of an accepted peer link.
//
// Who calls it: the message processor (subscription handling, the peer upgrade,
// reconnection, the close-down of a connection) and peer sync (a dialled peer).
// The state it works on is the processor's current SubscriptionForwarder and its
// record of subscriptions forwarded to nodes that are not peers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/log.h"
#include "datapath/forwarder.h"
#include "datapath/message_processor.h"
#include "datapath/subscription_forwarder.h"
#include "proto/messages.h"

namespace vorn::datapath::sync {

using SyncPairs = std::vector<std::pair<proto::Name, std::uint64_t>>;

// The Subscribe a sync or a forwarding sends: source and destination the name,
// the id and TTL given, every other flag at its default.
std::expected<proto::Message, proto::MessageError> build_subscribe_message(const proto::Name& name,
                                                                           std::uint64_t sub_id, std::uint32_t ttl);
std::expected<proto::Message, proto::MessageError> build_unsubscribe_message(const proto::Name& name,
                                                                             std::uint64_t sub_id, std::uint32_t ttl);

// The distinct (name, id) pairs of the `kinds` held by connections other than `peer`.
SyncPairs collect_subscriptions(MessageProcessor& processor, std::uint64_t peer,
                                ConnTypeFilter kinds = kFullSyncKinds);

// One Subscribe per collected pair over `peer`, awaited one at a time (the
// link's bounded queue paces the sync). The pairs sent, or the first failed send.
boost::asio::awaitable<std::expected<SyncPairs, DataPathError>> send_full_subscription_sync(
    MessageProcessor& processor, std::uint64_t peer, std::uint32_t ttl, const log::Span* span = nullptr,
    ConnTypeFilter kinds = kFullSyncKinds);

// A spawned full sync: on success every pair sent is recorded as forwarded.
boost::asio::awaitable<void> full_sync_task(std::shared_ptr<SubscriptionForwarder> forwarder,
                                            std::shared_ptr<MessageProcessor> processor, std::uint64_t peer);

// Adds `conn` to the peer links and spawns its full sync.
void add_peer_connection_and_sync(const std::shared_ptr<SubscriptionForwarder>& forwarder,
                                  const std::shared_ptr<MessageProcessor>& processor, std::uint64_t conn);

// An accepted link upgraded to a peer link. With a table of peer links, the
// newest link of a node id replaces an older one, which is closed; either way
// the new link gets the full sync.
void register_incoming_peer(const std::shared_ptr<SubscriptionForwarder>& forwarder,
                            const std::shared_ptr<MessageProcessor>& processor, const std::string& node_id,
                            std::uint64_t conn);

// The node id of the peer on `conn` when the connection table knows it, else
// the index in decimal.
std::string peer_label(MessageProcessor& processor, std::uint64_t conn);

// Sends one Subscribe or Unsubscribe of `name` to the peer links `targets`
// names, to all of them at once, and waits up to kPeerAckWait for their
// acknowledgements. Peer-side trouble is logged; it never fails the
// subscription. Fails only when the message cannot be built.
boost::asio::awaitable<std::expected<void, DataPathError>> forward_to_peers(std::shared_ptr<SubscriptionForwarder> forwarder,
                                              std::shared_ptr<MessageProcessor> processor, proto::Name name,
                                              std::uint64_t sub_id, bool subscribe, std::optional<PeerTargets> targets,
                                              std::uint32_t ttl);

// Sends `message` on the forward connection, when there is one, and waits for
// that node's acknowledgement, resending on silence up to kForwardResends times.
// Without an id the message is sent once and not waited for: the next node has
// no id to answer with.
boost::asio::awaitable<std::expected<void, DataPathError>> forward_to_forward_conn(
    std::shared_ptr<SubscriptionForwarder> forwarder, std::shared_ptr<MessageProcessor> processor,
    proto::Message message, std::optional<std::uint64_t> forward_conn, std::uint64_t sub_id, bool add);

// Inputs of one subscription forwarder task.
struct ForwardJob {
  proto::Message message;
  proto::Name name;
  ForwardTargets targets;
  std::uint64_t in_connection = 0;
  std::optional<std::uint64_t> subscription_id;  // absent for none or 0
  bool add = true;
  std::uint32_t peer_ttl = 0;
};

// Both forwardings together, then the acknowledgement on the incoming
// connection when the subscription has an id; the drain ends it wherever it is.
boost::asio::awaitable<void> subscription_forwarder_task(std::shared_ptr<SubscriptionForwarder> forwarder,
                                                         std::shared_ptr<MessageProcessor> processor, ForwardJob job,
                                                         base::DrainWatch drain);

// Withdraws from the peers a name this node forwarded to them.
boost::asio::awaitable<void> notify_peers_of_unsubscription(std::shared_ptr<SubscriptionForwarder> forwarder,
                                                            std::shared_ptr<MessageProcessor> processor,
                                                            proto::Name name);

// Sends `saved` (subscriptions recorded for `conn`) again, without ids (nobody waits).
boost::asio::awaitable<void> restore_remote_subscriptions(MessageProcessor& processor, std::uint64_t conn,
                                                          std::vector<RemoteSubscription> saved,
                                                          const log::Span* span = nullptr);

}  // namespace vorn::datapath::sync
