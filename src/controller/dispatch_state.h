// DispatchState: what the dispatcher, the reconciliation, the route operations,
// the list replies and the data-plane listener share.
//
// Owned by the Dispatcher; every control stream of the controller and the
// data-plane listener work on the same one. Each record has its own lock, held
// for one operation and never across a wait; no code holds two of them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "controller/ack_waits.h"
#include "controller/dispatcher.h"
#include "datapath/connection_table.h"
#include "datapath/message_processor.h"
#include "proto/name.h"

namespace vorn::controller {

// A route as the controller records it: the route's name exactly as the control
// plane sent it (id included) and the connection it points at.
struct RouteKey {
  proto::Name name;
  std::uint64_t conn = 0;
  bool operator==(const RouteKey&) const = default;
};

struct RouteKeyHash {
  std::size_t operator()(const RouteKey& k) const noexcept {
    return std::hash<proto::Name>{}(k.name) * 31 + std::hash<std::uint64_t>{}(k.conn);
  }
};

// The routes set for the control plane, each with the subscription id it was
// set under: what a desired state is compared with, and where a route's delete
// finds the id its unsubscribe must carry.
class RouteRecords {
 public:
  void record(const RouteKey& key, std::uint64_t subscription_id);
  // Takes the entry out; its subscription id, or nothing.
  std::optional<std::uint64_t> take(const RouteKey& key);
  void erase(const RouteKey& key);
  bool contains(const RouteKey& key) const;
  std::vector<std::pair<RouteKey, std::uint64_t>> copy() const;
  // The entries `keep` says no to, copied under the lock (which `keep` must not take).
  std::vector<std::pair<RouteKey, std::uint64_t>> copy_unless(const std::function<bool(const RouteKey&)>& keep) const;
  // Every entry of the connection, whatever its name.
  std::size_t remove_connection(std::uint64_t conn);
  // Every entry whose name equals `name` in all its parts, whatever its connection.
  std::size_t remove_name(const proto::Name& name);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<RouteKey, std::uint64_t, RouteKeyHash> routes_;  // guarded by mu_
};

// An item's acknowledgement: a success with an empty error text, else the text.
inline ctl::ConnectionAck connection_ack(std::string link_id, std::string error) {
  ctl::ConnectionAck ack;
  ack.link_id = std::move(link_id);
  ack.success = error.empty();
  ack.error_msg = std::move(error);
  return ack;
}
inline ctl::RouteAck route_ack(ctl::Route route, std::string error) {
  ctl::RouteAck ack;
  ack.route = std::move(route);
  ack.success = error.empty();
  ack.error_msg = std::move(error);
  return ack;
}

struct DispatchState {
  std::shared_ptr<datapath::MessageProcessor> processor;
  DispatcherSettings settings;
  // The controller's local connection: its index, the way in, and the way out
  // (taken by the data-plane listener).
  std::uint64_t conn_index = 0;
  datapath::InboundSender datapath_tx;
  std::mutex rx_mu;
  std::optional<datapath::LinkReceiver> datapath_rx;  // guarded by rx_mu
  // Which live connection serves which link id.
  datapath::LinkIdMemo link_connections;
  RouteRecords routes;
  AckWaits acks;
  // The link ids of the connections this controller dialled for a desired
  // state: a desired state that no longer names one removes it, whatever kind
  // the link ended up as.
  std::mutex dialled_mu;
  std::unordered_set<std::string> dialled_links;  // guarded by dialled_mu

  DispatchState(std::shared_ptr<datapath::MessageProcessor> p, DispatcherSettings s, datapath::LocalConnection local);

  const datapath::ConnectionTable& connections() const { return processor->forwarder().connection_table(); }
};

}  // namespace vorn::controller
