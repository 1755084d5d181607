#include "controller/reconcile.h"

#include <atomic>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "controller/commanded_routes.h"
#include "controller/delete_connection.h"
#include "proto/debug.h"

namespace vorn::controller {

namespace asio = boost::asio;

std::string normalize_endpoint(std::string_view endpoint) {
  const auto with_port = [&](std::string_view scheme, std::string_view port) -> std::optional<std::string> {
    if (!endpoint.starts_with(scheme)) return std::nullopt;
    if (endpoint.substr(scheme.size()).find(':') != std::string_view::npos) return std::string(endpoint);
    return std::string(endpoint) + std::string(port);
  };
  if (auto e = with_port("http://", ":80")) return *e;
  if (auto e = with_port("https://", ":443")) return *e;
  return std::string(endpoint);
}

config::ClientConfig base_client_for(const DispatchState& state, std::string_view endpoint) {
  const std::string target = normalize_endpoint(endpoint);
  const auto& outbound = state.settings.outbound_clients;
  for (const auto& c : outbound)
    if (normalize_endpoint(c.endpoint) == target) return c;
  for (const auto& c : outbound)
    if (c.endpoint.empty()) return c;
  for (const auto& c : state.settings.dataplane_clients)
    if (normalize_endpoint(c.endpoint) == target) return c;
  return config::ClientConfig::make_default();
}

namespace {

// ---- running many route operations at once -----------------------------------------

// Runs every operation at once on the caller's executor and waits for all of
// them; the results come back in the order of the operations.
template <class T>
struct Joined {
  std::vector<std::optional<T>> results;
  std::atomic<std::size_t> left{0};
  std::optional<datapath::QueueSender<bool>> done;
};

template <class T, class Op>
asio::awaitable<std::vector<std::optional<T>>> join_all(std::size_t n, Op& make) {
  if (n == 0) co_return std::vector<std::optional<T>>{};
  auto executor = co_await asio::this_coro::executor;
  auto joined = std::make_shared<Joined<T>>();
  joined->results.resize(n);
  joined->left = n;
  auto [tx, rx] = datapath::make_queue<bool>(executor, 1);
  joined->done.emplace(std::move(tx));
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(executor, make(i), [joined, i](std::exception_ptr failed, T result) {
      // An operation that threw has no outcome; its caller reports it as failed.
      if (!failed) joined->results[i] = std::move(result);
      if (joined->left.fetch_sub(1) == 1) {
        bool fired = true;
        (void)joined->done->try_send(fired);
      }
    });
  }
  (void)co_await rx.receive();
  co_return std::move(joined->results);
}



// The links a desired state may remove, in the table's order: every link the
// node dialled as Remote, then those this controller dialled that are still
// live under their id.
std::vector<std::string> managed_links(DispatchState& state) {
  std::vector<std::string> current;
  state.connections().outgoing_remote_link_ids(current);
  std::vector<std::string> dialled;
  {
    std::lock_guard lock(state.dialled_mu);
    dialled.assign(state.dialled_links.begin(), state.dialled_links.end());
  }
  const std::unordered_set<std::string> seen(current.begin(), current.end());
  for (auto& link : dialled) {
    if (seen.contains(link)) continue;
    if (find_connection_by_link_id(state, link)) {
      current.push_back(std::move(link));
    } else {
      std::lock_guard lock(state.dialled_mu);
      state.dialled_links.erase(link);
    }
  }
  return current;
}

// Phase 2 for one connection: nothing for one already served, else its dial.
asio::awaitable<std::string> create_desired(DispatchState& state, const ctl::Connection& wanted) {
  log::info(kServiceTarget, "desired state: creating connection", log::kv("conn", proto::debug_string(wanted)));
  auto settings = config::ServerConnectionConfig::from_json(wanted.config_data);
  if (!settings) co_return "Failed to parse config: " + settings.error().display();
  const config::ClientConfig base = base_client_for(state, settings->endpoint);
  auto merged = settings->apply(base);
  if (!merged) co_return std::move(merged.error());
  // The link carries the command's id: the next pass finds it under that id.
  // Without one it gets a fresh id of its own, which no desired state names:
  // the next pass removes it and dials the nameless connection anew, so such
  // links never pile up.
  const std::string link_id = wanted.link_id.empty() ? config::default_link_id() : wanted.link_id;
  merged->link_id = link_id;
  auto conn = co_await state.processor->connect(std::move(*merged));
  if (!conn) co_return "Connection failed: " + conn.error().display();
  state.link_connections.record(link_id, *conn);
  {
    std::lock_guard lock(state.dialled_mu);
    state.dialled_links.insert(link_id);
  }
  log::info(kServiceTarget, "Successfully created connection", log::kv("link_id", wanted.link_id));
  co_return std::string();
}

// One desired route: its key and the route as the command gave it (the
// command outlives the reconciliation).
struct DesiredRoute {
  RouteKey key;
  const ctl::Route* route;
};

struct SetRoute {
  DispatchState* state;
  const std::vector<const DesiredRoute*>* items;
  asio::awaitable<std::expected<std::uint64_t, std::string>> operator()(std::size_t i) const {
    return set_route(*state, (*items)[i]->key);
  }
};

struct DeleteRoute {
  DispatchState* state;
  const std::vector<std::pair<RouteKey, std::uint64_t>>* items;
  asio::awaitable<std::string> operator()(std::size_t i) const {
    return delete_route(*state, (*items)[i].first, (*items)[i].second);
  }
};

}  // namespace

asio::awaitable<CommandAcks> reconcile(DispatchState& state, const ctl::ConfigurationCommand& command) {
  CommandAcks acks;
  acks.routes.reserve(command.routes_to_set.size());

  // Phase 1: the managed links the command no longer names.
  std::unordered_set<std::string> desired_links;
  for (const auto& c : command.connections_to_create) desired_links.insert(c.link_id);
  for (const std::string& link : managed_links(state)) {
    if (desired_links.contains(link)) continue;
    log::info(kServiceTarget, "desired state: removing connection", log::kv("link_id", link));
    auto removed = delete_connection(state, link);
    acks.connections.push_back(connection_ack(link, removed ? std::string() : std::move(removed.error())));
  }

  // Phase 2: the links that are missing, one at a time.
  for (const auto& wanted : command.connections_to_create) {
    // A connection without a link id cannot be looked up: it is dialled.
    if (!wanted.link_id.empty() && find_connection_by_link_id(state, wanted.link_id)) {
      acks.connections.push_back(connection_ack(wanted.link_id, {}));
      continue;
    }
    std::string error = co_await create_desired(state, wanted);
    acks.connections.push_back(connection_ack(wanted.link_id, std::move(error)));
  }

  // Phase 3: the desired routes by key, a later route replacing an earlier one.
  std::vector<DesiredRoute> desired;
  std::unordered_map<RouteKey, std::size_t, RouteKeyHash> desired_index;
  desired.reserve(command.routes_to_set.size());
  desired_index.reserve(command.routes_to_set.size());
  for (const auto& route : command.routes_to_set) {
    const auto conn = route_connection(state, route);
    if (!conn) {
      acks.routes.push_back(route_ack(route, "connection not found"));
      continue;
    }
    if (!route.name) {
      acks.routes.push_back(route_ack(route, "Failed to subscribe: " + std::string(kRouteWithoutName)));
      continue;
    }
    RouteKey key{*route.name, *conn};
    if (auto it = desired_index.find(key); it != desired_index.end()) {
      desired[it->second].route = &route;
      continue;
    }
    desired_index.emplace(key, desired.size());
    desired.push_back(DesiredRoute{std::move(key), &route});
  }

  // Phase 4: the recorded routes no longer desired, all at once.
  const std::vector<std::pair<RouteKey, std::uint64_t>> withdrawn =
      state.routes.copy_unless([&desired_index](const RouteKey& k) { return desired_index.contains(k); });
  DeleteRoute delete_op{&state, &withdrawn};
  auto deleted = co_await join_all<std::string>(withdrawn.size(), delete_op);
  for (std::size_t i = 0; i < withdrawn.size(); ++i) {
    std::string error = deleted[i] ? std::move(*deleted[i]) : "Failed to unsubscribe: " + std::string(kAckChannelClosed);
    if (error.empty()) state.routes.erase(withdrawn[i].first);
    ctl::Route gone;
    gone.name = withdrawn[i].first.name;
    acks.routes.push_back(route_ack(std::move(gone), std::move(error)));
  }

  // Phase 5: the desired routes not yet set, all at once, as far as the
  // limit leaves room; the rest are refused.
  std::vector<const DesiredRoute*> to_set;
  const std::size_t held = state.routes.size();
  const std::size_t room = held < state.settings.max_routes ? state.settings.max_routes - held : 0;
  for (const auto& d : desired) {
    if (state.routes.contains(d.key))
      acks.routes.push_back(route_ack(*d.route, {}));
    else if (to_set.size() < room)
      to_set.push_back(&d);
    else
      acks.routes.push_back(route_ack(*d.route, route_limit_text(state.settings.max_routes)));
  }
  SetRoute set_op{&state, &to_set};
  auto set = co_await join_all<std::expected<std::uint64_t, std::string>>(to_set.size(), set_op);
  for (std::size_t i = 0; i < to_set.size(); ++i) {
    const DesiredRoute& d = *to_set[i];
    std::expected<std::uint64_t, std::string> outcome =
        set[i] ? std::move(*set[i]) : std::unexpected(std::string(kAckChannelClosed));
    if (!outcome) {
      acks.routes.push_back(route_ack(*d.route, "Failed to subscribe: " + outcome.error()));
      continue;
    }
    state.routes.record(d.key, *outcome);
    log::info(kServiceTarget, "desired state: created route", log::kv("sub", proto::debug_string(*d.route)));
    acks.routes.push_back(route_ack(*d.route, {}));
  }
  co_return acks;
}

}  // namespace vorn::controller
