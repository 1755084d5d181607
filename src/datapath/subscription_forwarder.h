// SubscriptionForwarder: the data plane's peer-sync state. It knows the peer
// links, the subscription ids this node forwarded to its peers (loop
// prevention) and under which id each name went out (the withdrawal on a
// connection drop), the waits for other nodes' acknowledgements, and, once peer
// discovery runs, the table of peer links by node id.
//
// Who holds it: the MessageProcessor keeps the current one in a slot; peer sync
// replaces it once, when it starts, with one that has a PeerStateTable. The
// connection tasks, the subscription forwarder tasks, the full-sync tasks and
// the peer sync task each hold a shared reference.
//
// Locks: each set or map has its own lock, held for one lookup or change, never
// across a suspension and never two at once. The forwarded ids and names change
// together under one lock; the acknowledgement registry and the waits it feeds
// share one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "datapath/errors.h"
#include "datapath/tables/conn_type.h"
#include "proto/messages.h"

namespace vorn::datapath {

// A full sync under peer discovery announces what this node learned from its
// applications, remote nodes and edges, never what its peers told it: every
// peer links to every other and learns their subscriptions from them. Peer
// links configured by hand form no such mesh, so their spawned syncs pass on
// the other peers' subscriptions too (the forwarder's sync_kinds).
inline constexpr ConnTypeFilter kFullSyncKinds = ConnTypeFilter::all_but_peer();
// TTL of full syncs and forwarded subscriptions without peer discovery, and with it
// (two: the peer that receives it records it and passes it on to nobody).
inline constexpr std::uint32_t kDefaultSyncTtl = 8;
inline constexpr std::uint32_t kPeerSyncTtl = 2;
// How long the peers have to acknowledge a forwarded subscription.
inline constexpr std::chrono::seconds kPeerAckWait{5};
// The forward connection's wait per attempt, and how often it is resent on silence.
inline constexpr std::chrono::seconds kForwardAckWait{5};
inline constexpr std::uint32_t kForwardResends = 3;

// One peer link as the table of peer links records it.
struct PeerState {
  std::string endpoint;  // what this node dialled; empty for an incoming link
  std::uint64_t conn_id = 0;
  bool outbound = false;
};

// The peer links by node id. Written by peer links coming and going (peer sync
// and the peer upgrade of accepted links); nothing expires on its own.
class PeerStateTable {
 public:
  std::optional<PeerState> find(const std::string& node_id) const;
  // Replaces any entry of `node_id`.
  void insert(const std::string& node_id, PeerState state);
  std::optional<PeerState> remove(const std::string& node_id);
  // Records `state` in place of any entry of `node_id` and returns that
  // entry; the test and the insertion are one lock section.
  std::optional<PeerState> replace(const std::string& node_id, PeerState state);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PeerState> peers_;  // guarded by mu_
};

// The outcome of a wait for acknowledgements: success, or the failures that
// came back (RemoteSubscriptionAckError), or RemoteSubscriptionAckTimeout.
using AckOutcome = std::expected<void, DataPathError>;

class SubscriptionForwarder;

// One registered wait: the acknowledgements expected for one subscription id,
// one from each connection it was sent on. Only those connections count: an
// acknowledgement for the id from any other connection is not for this wait.
class AckWait {
 public:
  AckWait(const AckWait&) = delete;
  AckWait& operator=(const AckWait&) = delete;
  ~AckWait();

  // The outcome, or nullopt when `timeout` passed first (the wait stays
  // registered; call again to wait longer), `stop` was requested (a drain:
  // nobody is left to answer) or the wait was dropped (see dropped()).
  boost::asio::awaitable<std::optional<AckOutcome>> wait_for(std::chrono::steady_clock::duration timeout,
                                                             std::stop_token stop = {});
  // A send that failed: its acknowledgement is no longer expected.
  void withdraw(std::uint64_t conn);
  // Whether a later wait for the same id took this one's connections, so that
  // the answers it waited for count for that one: it ends without an outcome,
  // never with a success nobody gave.
  bool dropped() const;
  std::uint64_t subscription_id() const { return sub_id_; }

 private:
  friend class SubscriptionForwarder;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AckOutcome)>;
  AckWait(std::shared_ptr<SubscriptionForwarder> owner, std::uint64_t sub_id, boost::asio::any_io_executor ex);

  std::shared_ptr<SubscriptionForwarder> owner_;
  const std::uint64_t sub_id_;
  Channel done_;
  // Guarded by the owner's acks_mu_.
  std::unordered_set<std::uint64_t> expected_;
  std::vector<DataPathError> errors_;
  bool completed_ = false;
  bool lost_ = false;  // a connection went to a later wait
};

class SubscriptionForwarder : public std::enable_shared_from_this<SubscriptionForwarder> {
 public:
  // Without peer discovery: no table of peer links, TTL 8.
  static std::shared_ptr<SubscriptionForwarder> new_default();
  // With peer discovery, around its (empty) table of peer links: TTL 2.
  static std::shared_ptr<SubscriptionForwarder> with_peer_table(std::shared_ptr<PeerStateTable> table);

  std::uint32_t sync_ttl() const { return sync_ttl_; }
  // Whose subscriptions a spawned full sync sends: every kind without peer
  // discovery, all but Peer with it.
  ConnTypeFilter sync_kinds() const { return peer_table_ ? kFullSyncKinds : ConnTypeFilter::all(); }
  // Present only when peer discovery maintains the links.
  const std::shared_ptr<PeerStateTable>& peer_table() const { return peer_table_; }

  // ---- peer links ------------------------------------------------------------------
  void add_peer_connection(std::uint64_t conn);
  void remove_peer_connection(std::uint64_t conn);
  std::vector<std::uint64_t> peer_connections() const;
  bool has_peer_connections() const;
  // Whether a peer link other than `excluded` exists.
  bool has_peer_connection_besides(std::optional<std::uint64_t> excluded) const;

  // ---- what was forwarded to the peers ----------------------------------------------
  // The records hold what is still subscribed, no more: an id leaves with its
  // own unsubscription (forwarded or not, since a name's later subscriptions
  // are not forwarded one by one) and with its name's withdrawal, so they
  // stay as large as the subscriptions and names they stand for.
  //
  // Whether this node itself forwarded a subscription with this id (never 0).
  bool is_forwarded(std::uint64_t subscription_id) const;
  // A subscription forwarded to the peers under `subscription_id`; id 0 is
  // never recorded, since no acknowledgement or withdrawal could name it.
  void record_forwarded(const proto::Name& name, std::uint64_t subscription_id);
  // The name was withdrawn from the peers (an Unsubscribe of it forwarded
  // under `subscription_id`): every id recorded for it goes with it, and so
  // does `subscription_id`.
  void forget_forwarded(const proto::Name& name, std::uint64_t subscription_id);
  // One subscription of a name ended here: its id is no longer a loop to
  // watch for. The name stays recorded under the id it was forwarded with,
  // for its withdrawal.
  void forget_subscription(std::uint64_t subscription_id);
  // The id a name was forwarded to the peers under, if it was.
  std::optional<std::uint64_t> forwarded_id(const proto::Name& name) const;
  // Ids and names recorded; for tests and diagnostics.
  std::size_t forwarded_id_count() const;
  std::size_t forwarded_name_count() const;

  // ---- acknowledgements from other nodes -------------------------------------------
  // Registers one wait expecting an acknowledgement of `sub_id` from each of
  // `conns`, before anything is sent, so that an early answer is not lost. A
  // wait already registered for the same id and connection loses that
  // connection to the new one; once it expects nothing more it ends dropped
  // (unless an answer it had counted was a refusal). `sub_id` must not be 0.
  std::shared_ptr<AckWait> register_ack_waiter(std::uint64_t sub_id, const std::vector<std::uint64_t>& conns,
                                               boost::asio::any_io_executor ex);
  // An acknowledgement received on `conn`: counted against the wait that
  // expects one for this id from this connection, else ignored.
  void on_remote_ack(std::uint64_t conn, std::uint64_t ack_id, AckOutcome result);
  // Registered (id, connection) pairs still waiting; for tests and diagnostics.
  std::size_t pending_ack_count() const;

 private:
  SubscriptionForwarder(std::shared_ptr<PeerStateTable> table, std::uint32_t ttl);
  friend class AckWait;
  struct AckKey {
    std::uint64_t sub_id;
    std::uint64_t conn;
    friend bool operator==(const AckKey&, const AckKey&) = default;
  };
  struct AckKeyHash {
    std::size_t operator()(const AckKey& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.sub_id * 0x9e3779b97f4a7c15ULL ^ k.conn);
    }
  };
  // Both under acks_mu_: the wait's count after `conn`'s answer (or withdrawal).
  static void settle_locked(AckWait& wait, std::uint64_t conn, std::optional<DataPathError> failure);
  // Under acks_mu_: `conn` of `wait` went to a later wait for the same id.
  static void lose_locked(AckWait& wait, std::uint64_t conn);
  void unregister(AckWait& wait);

  const std::shared_ptr<PeerStateTable> peer_table_;
  const std::uint32_t sync_ttl_;

  mutable std::shared_mutex peers_mu_;
  std::unordered_set<std::uint64_t> peer_conns_;  // guarded by peers_mu_
  // The two records change together (an id and its name), under one lock.
  struct ForwardedName {
    std::uint64_t id = 0;              // the id it was last forwarded under
    std::vector<std::uint64_t> ids;    // every id recorded for it
  };
  mutable std::shared_mutex forwarded_mu_;
  std::unordered_map<std::uint64_t, proto::Name> forwarded_ids_;       // guarded by forwarded_mu_
  std::unordered_map<proto::Name, ForwardedName> forwarded_names_;     // guarded by forwarded_mu_
  mutable std::mutex acks_mu_;
  std::unordered_map<AckKey, AckWait*, AckKeyHash> pending_acks_;  // guarded by acks_mu_
};

}  // namespace vorn::datapath
