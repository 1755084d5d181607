#include "datapath/forwarder.h"

#include <fmt/format.h>

#include "base/log.h"
#include "datapath/tables/epoch.h"

namespace vorn::datapath {

namespace {
constexpr std::string_view kTarget = "vorn_datapath::forwarder";

// The node at the far end of a link this node dialled, as that node named
// itself when the link was negotiated; null for any other connection. Only
// dialled links count: an accepted connection's name is its own claim, and
// two accepted connections naming the same node may be two applications.
const std::string* dialled_node(const std::shared_ptr<const Connection>* entry) {
  if (entry == nullptr || !*entry) return nullptr;
  const Connection& c = **entry;
  return c.client_config && c.remote_node_id ? &*c.remote_node_id : nullptr;
}

// A publication that came in on a link this node dialled is not sent back out
// on another of its links to the same node, whether it goes to every match or
// to one: that node has already handed it to the connections it has for the
// name (a broadcast to all of them, those links included; a single copy to
// the one it chose, which was this node). Sent back, it would come in again on
// another of those links, and so on, until it found another way out or its
// TTL ran out.
//
// One instance per match, used under that match's epoch pin: the arrival's
// entry is looked up at the first question (a match answered from its memo
// asks none) and held only as long as the pin.
class SameNodeLinks {
 public:
  SameNodeLinks(const ConnectionTable& table, std::uint64_t incoming) : table_(table), incoming_(incoming) {}

  bool holds(const std::shared_ptr<const Connection>* entry) {
    if (!looked_) {
      from_ = dialled_node(table_.find_pinned(incoming_));
      looked_ = true;
    }
    if (from_ == nullptr) return false;
    const std::string* to = dialled_node(entry);
    return to != nullptr && *to == *from_;
  }
  bool operator()(std::uint64_t conn) { return holds(table_.find_pinned(conn)); }

 private:
  const ConnectionTable& table_;
  std::uint64_t incoming_;
  bool looked_ = false;
  const std::string* from_ = nullptr;
};
}  // namespace

std::string debug(const PeerTargets& p) {
  if (const auto* ex = std::get_if<PeerTargets::ExcludeConn>(&p.value)) return fmt::format("ExcludeConn({})", ex->conn);
  return "All";
}

std::string debug(const ForwardTargets& t) {
  return fmt::format("ForwardTargets {{ peers: {}, forward_conn: {} }}",
                     t.peers ? fmt::format("Some({})", debug(*t.peers)) : std::string("None"),
                     t.forward_conn ? fmt::format("Some({})", *t.forward_conn) : std::string("None"));
}

Forwarder::Forwarder() : connections_(100) {}

std::uint64_t Forwarder::on_connection_established(Connection connection, std::optional<std::uint64_t> id) {
  std::uint64_t used;
  if (id) {
    connections_.insert_at(std::move(connection), *id);
    used = *id;
  } else {
    used = connections_.insert(std::move(connection));
  }
  gateway_.invalidate();
  return used;
}

bool Forwarder::replace_connection(Connection connection, std::uint64_t id, const Connection& lost) {
  if (!connections_.replace(std::move(connection), id, lost)) return false;
  gateway_.invalidate();
  return true;
}

ConnectionSubscriptions Forwarder::on_connection_drop(std::uint64_t conn, ConnType kind, bool report) {
  // The subscriptions go before the slot: once the id is free a new connection may
  // get it, and must find neither the old connection's routes nor lose its own to
  // the old connection's clean-up.
  ConnectionSubscriptions lost;
  auto removed = subscriptions_.remove_connection(conn, kind, report ? &lost : nullptr);
  connections_.remove(conn);
  gateway_.invalidate();
  if (!removed) {
    if (log::enabled(log::Level::Debug))
      log::debug(kTarget, "failed to remove subscriptions for connection", log::kv("conn_index", conn),
                 log::kv("category", to_string(kind)), log::kv("e", removed.error().display()));
    return {};
  }
  return lost;
}

ConnectionSubscriptions Forwarder::forget_subscriptions(std::uint64_t conn, ConnType kind, bool report) {
  ConnectionSubscriptions lost;
  auto removed = subscriptions_.remove_connection(conn, kind, report ? &lost : nullptr);
  if (!removed) return {};
  return lost;
}

std::expected<bool, DataPathError> Forwarder::on_subscription_msg(const proto::Name& name, std::uint64_t conn,
                                                                  ConnType kind, bool subscribe,
                                                                  std::uint64_t subscription_id) {
  if (subscribe) return subscriptions_.add(name, conn, kind, subscription_id);
  return subscriptions_.remove(name, conn, kind, subscription_id);
}

std::expected<std::vector<std::uint64_t>, DataPathError> Forwarder::on_publish_msg_match(
    const proto::Name& name, std::uint64_t incoming, std::uint32_t fanout, ConnTypeFilter filter,
    const VerifyFirst* verify_first) {
  // Each attempt that finds only vanished connections has purged them, so the
  // next one cannot return them again: the loop ends.
  for (;;) {
    std::vector<std::uint64_t> matched;
    if (fanout == 1) {
      auto one = on_publish_match_one(name, incoming, filter, nullptr, verify_first);
      if (!one) return std::unexpected(std::move(one.error()));
      return std::vector<std::uint64_t>{*one};
    }
    auto all = subscriptions_.match_all(name, incoming, filter);
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<std::uint64_t> vanished;
    bool echoes = false;
    {
      tables::EpochGuard guard;
      SameNodeLinks back_to_sender(connections_, incoming);
      for (std::uint64_t c : *all) {
        const auto* entry = connections_.find_pinned(c);
        if (entry == nullptr || !*entry) {
          vanished.push_back(c);
          continue;
        }
        if (back_to_sender.holds(entry)) {
          echoes = true;
          continue;
        }
        matched.push_back(c);
      }
    }
    for (std::uint64_t c : vanished) {
      if (verify_first != nullptr) {
        if (!(*verify_first)()) return std::unexpected(DataPathError(DataPathError::ConnectionNotFound{c}));
        verify_first = nullptr;
      }
      connection_exists(c);
    }
    if (!matched.empty()) return matched;
    if (echoes) {
      log::debug(kTarget, "no connection available besides the links to the node it came from",
                 log::kv("in_conn", incoming));
      return std::unexpected(DataPathError::no_match(*name.name));
    }
  }
}

std::expected<std::uint64_t, DataPathError> Forwarder::on_publish_match_one(const proto::Name& name,
                                                                            std::uint64_t incoming,
                                                                            ConnTypeFilter filter,
                                                                            RotationSteps* steps,
                                                                            const VerifyFirst* verify_first,
                                                                            MatchMemo* memo,
                                                                            const std::shared_ptr<const Connection>** live,
                                                                            std::uint64_t mark) {
  for (;;) {
    SameNodeLinks back_to_sender(connections_, incoming);
    const PassOver pass_over(back_to_sender);
    auto one = subscriptions_.match_one(name, incoming, filter, steps, memo, mark, &pass_over);
    if (!one) return one;
    // The connection table is asked every time: a connection may close with
    // its routes still published.
    if (live != nullptr) {
      const void* version = nullptr;
      if ((*live = connections_.find_pinned(*one, version)) != nullptr) {
        // Kept for the memo's connection alone, with the version it is the
        // entry of: match_marked takes it only while that version stands,
        // and only for a marked header.
        if (mark != 0 && memo != nullptr && memo->valid_ && memo->conn_ == *one) {
          memo->live_ = *live;
          memo->conns_ = version;
        }
        return one;
      }
    } else if (connections_.contains(*one)) {
      return one;
    }
    if (memo != nullptr) memo->clear();
    if (verify_first != nullptr) {
      if (!(*verify_first)()) return std::unexpected(DataPathError(DataPathError::ConnectionNotFound{*one}));
      // Verified: the steps from here on stay, as for any checked message.
      verify_first = nullptr;
      steps = nullptr;
    }
    connection_exists(*one);  // purges the vanished connection's routes
  }
}

bool Forwarder::connection_exists(std::uint64_t conn) {
  if (connections_.contains(conn)) return true;
  log::warn(kTarget, "removing the routes to a connection that no longer exists", log::kv("conn", conn));
  // Checked again under the table's mutex: if a new connection has meanwhile been
  // registered under the same id, its routes are its own and stay.
  subscriptions_.purge_connection(conn, [this, conn] { return !connections_.contains(conn); });
  return false;
}

bool Forwarder::remove_connection(std::uint64_t conn) {
  const bool removed = connections_.remove(conn);
  gateway_.invalidate();
  return removed;
}

bool Forwarder::mark_edge(std::uint64_t conn) {
  const bool marked = connections_.mark_edge(conn);
  gateway_.invalidate();
  return marked;
}

bool Forwarder::mark_peer(std::uint64_t conn) {
  const bool marked = connections_.mark_peer(conn);
  gateway_.invalidate();
  return marked;
}

}  // namespace vorn::datapath
