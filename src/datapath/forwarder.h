// Forwarder: the data plane's routing object.
//
// Holds the subscription table, the connection table and the default gateway, and
// turns the four routing moments of the message processor into table changes and
// out connections: a connection registered, a connection lost, a subscribe or
// unsubscribe received, a publication to match. Its own rule is that a match never
// hands out a connection that no longer exists: routes to a vanished connection
// are taken away on the spot and the match is repeated.
//
// It has no lock of its own and never holds two of its parts' locks at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datapath/connection.h"
#include "datapath/errors.h"
#include "datapath/tables/conn_type.h"
#include "datapath/connection_table.h"
#include "datapath/tables/default_gateway.h"
#include "datapath/tables/subscription_table.h"

namespace vorn::datapath {

// A caller's verification of the message being matched, asked for at most once
// and only when the match is about to write the tables. Does not own the callable.
class VerifyFirst {
 public:
  template <class F>
  explicit VerifyFirst(F& f) : target_(&f), call_([](void* t) { return static_cast<bool>((*static_cast<F*>(t))()); }) {}
  bool operator()() const { return call_(target_); }

 private:
  void* target_;
  bool (*call_)(void*);
};

// Which peer connections a received subscription is passed on to.
struct PeerTargets {
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  struct ExcludeConn {
    std::uint64_t conn;  // the connection the subscription came from
    friend bool operator==(const ExcludeConn&, const ExcludeConn&) = default;
  };
  std::variant<All, ExcludeConn> value;
  friend bool operator==(const PeerTargets&, const PeerTargets&) = default;
};

// Where the message processor passes a received subscription on.
struct ForwardTargets {
  std::optional<PeerTargets> peers;         // absent: no peer gets it
  std::optional<std::uint64_t> forward_conn;  // one further connection, if any
  friend bool operator==(const ForwardTargets&, const ForwardTargets&) = default;
};

// "ForwardTargets { peers: Some(ExcludeConn(3)), forward_conn: None }"
std::string debug(const PeerTargets& p);
std::string debug(const ForwardTargets& t);

class Forwarder {
 public:
  Forwarder();

  SubscriptionTable& subscription_table() { return subscriptions_; }
  const SubscriptionTable& subscription_table() const { return subscriptions_; }
  ConnectionTable& connection_table() { return connections_; }
  const ConnectionTable& connection_table() const { return connections_; }
  DefaultGateway& default_gateway() { return gateway_; }
  const DefaultGateway& default_gateway() const { return gateway_; }

  // Registers a connection under `id` when given, else in a new slot (the last
  // freed id first); empties the gateway cache. Returns the id used.
  std::uint64_t on_connection_established(Connection connection, std::optional<std::uint64_t> id = std::nullopt);
  // A re-established link taking the place of `lost` under `id`: registered
  // only while `lost` still holds the slot. Once the lost link was given up
  // (disconnected, its slot freed and perhaps given to another connection),
  // the new link has nothing to replace and is refused: false.
  bool replace_connection(Connection connection, std::uint64_t id, const Connection& lost);

  // A connection has ended: its subscriptions are taken out first, then its slot
  // is freed, then the gateway cache emptied. Returns the subscriptions it had;
  // empty when it had none, or when `report` is false (nobody is told of them,
  // so they are not built). Never fails.
  ConnectionSubscriptions on_connection_drop(std::uint64_t conn, ConnType kind, bool report = true);
  // A link that is lost and being dialled again: its subscriptions are taken
  // out (reported as on_connection_drop reports them), its slot stays for the
  // new link.
  ConnectionSubscriptions forget_subscriptions(std::uint64_t conn, ConnType kind, bool report = true);

  // Adds (subscribe) or removes a subscription of `conn`; the result is the table's.
  std::expected<bool, DataPathError> on_subscription_msg(const proto::Name& name, std::uint64_t conn, ConnType kind,
                                                         bool subscribe, std::uint64_t subscription_id);

  // The out connections of a publication: one round-robin for fanout 1, every
  // match otherwise; never `incoming`, never a connection that has gone, and
  // never another link dialled to the node `incoming` was dialled to
  // (NoMatchEncoded when only those are left).
  // For a publication whose tag is still unverified, `verify_first` decides it
  // before any vanished connection's routes are purged (a purge logs and writes
  // the table, which a forged message must not cause); when it refuses, the
  // match ends with ConnectionNotFound and nothing is purged.
  std::expected<std::vector<std::uint64_t>, DataPathError> on_publish_msg_match(const proto::Name& name,
                                                                                std::uint64_t incoming,
                                                                                std::uint32_t fanout,
                                                                                ConnTypeFilter filter,
                                                                                const VerifyFirst* verify_first = nullptr);

  // The fanout-1 form without a list: one live connection, round-robin, under
  // the same rule for the links to the node `incoming` was dialled to. The
  // rotation's steps taken before `verify_first` passes go to `steps`, so that
  // a refused publication can give them back. `memo`: see SubscriptionTable::match_one.
  // With `live`, the caller holds a tables::EpochGuard and gets the matched
  // connection's entry there, valid while that guard lives: the lookup that
  // finds the connection live is the one its send then uses.
  // `mark`: the publication's header mark, kept in `memo` with its answer.
  std::expected<std::uint64_t, DataPathError> on_publish_match_one(
      const proto::Name& name, std::uint64_t incoming, ConnTypeFilter filter, RotationSteps* steps = nullptr,
      const VerifyFirst* verify_first = nullptr, MatchMemo* memo = nullptr,
      const std::shared_ptr<const Connection>** live = nullptr, std::uint64_t mark = 0);

  // on_publish_match_one's answer for a publication whose header has the mark
  // `memo` holds (SubscriptionTable::match_marked), with the entry found live
  // for it, while the connection table still publishes the version that entry
  // was read from: the same connection, the same entry and the same rotation
  // step as the whole match would give. False, with nothing done, otherwise.
  // The caller holds the pin the memo was filled under.
  [[gnu::always_inline]] bool match_marked(std::uint64_t mark, std::uint64_t incoming, ConnTypeFilter filter,
                                           RotationSteps* steps, MatchMemo& memo, std::uint64_t& conn,
                                           const std::shared_ptr<const Connection>*& live) const {
    if (mark == 0 || memo.live_ == nullptr || memo.conns_ != connections_.pinned_version()) return false;
    if (!subscriptions_.match_marked(mark, incoming, filter, steps, memo, conn)) return false;
    live = static_cast<const std::shared_ptr<const Connection>*>(memo.live_);
    return true;
  }

  // Whether `conn` is live; when it is not, its published routes are purged.
  bool connection_exists(std::uint64_t conn);

  // Connection-table changes that can change the Edge set, each followed by
  // emptying the gateway cache.
  bool remove_connection(std::uint64_t conn);
  bool mark_edge(std::uint64_t conn);
  bool mark_peer(std::uint64_t conn);

  GatewayResolution resolve_default_gateway() const { return gateway_.resolve(connections_); }
  void set_default_gateway_enabled(bool enabled) { gateway_.set_auto_enabled(enabled); }

 private:
  SubscriptionTable subscriptions_;
  ConnectionTable connections_;
  DefaultGateway gateway_;
};

}  // namespace vorn::datapath
