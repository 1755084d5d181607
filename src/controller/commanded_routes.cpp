/*
 * Applies route commands by sending Subscribe and Unsubscribe messages into the data plane, and
 * keeps the subscription id of each route that was applied. route_message builds the message, then
 * wait_subscription_ack registers a waiter, stamps the id, sends and waits. apply_route_to_set
 * records the resulting id under name and connection, and apply_route_to_delete takes it back so
 * that the removal carries the same id. set_route and delete_route run the same wait but leave the
 * records to their caller. Failures travel as text, which the two apply functions put into the
 * route's acknowledgement.
 */
#include "controller/commanded_routes.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "controller/delete_connection.h"
#include "datapath/errors.h"
#include "proto/builder.h"
#include "proto/debug.h"

namespace vorn::controller {

namespace asio = boost::asio;

// ---- the records --------------------------------------------------------------------

void RouteRecords::record(const RouteKey& key, std::uint64_t subscription_id) {
  std::lock_guard lock(mu_);
  // Setting a route again replaces its id, so a later delete uses the id of the latest
  // subscription.
  routes_.insert_or_assign(key, subscription_id);
}

// Lookup and removal share one lock, so two deletes of the same route cannot both get its id; the
// second gets nullopt.
std::optional<std::uint64_t> RouteRecords::take(const RouteKey& key) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end()) return std::nullopt;
  const std::uint64_t id = it->second;
  routes_.erase(it);
  return id;
}

void RouteRecords::erase(const RouteKey& key) {
  std::lock_guard lock(mu_);
  routes_.erase(key);
}

bool RouteRecords::contains(const RouteKey& key) const {
  std::lock_guard lock(mu_);
  return routes_.contains(key);
}

// A snapshot taken under the lock, so the caller can go through it and wait on each route without
// holding the mutex. The records may change meanwhile.
std::vector<std::pair<RouteKey, std::uint64_t>> RouteRecords::copy() const {
  std::lock_guard lock(mu_);
  return {routes_.begin(), routes_.end()};
}

// Copies the entries for which `keep` is false. `keep` runs with the mutex held, so it must not
// call back into these records: the mutex is not recursive.
std::vector<std::pair<RouteKey, std::uint64_t>> RouteRecords::copy_unless(
    const std::function<bool(const RouteKey&)>& keep) const {
  std::vector<std::pair<RouteKey, std::uint64_t>> out;
  std::lock_guard lock(mu_);
  for (const auto& entry : routes_)
    if (!keep(entry.first)) out.push_back(entry);
  return out;
}

// Forgets the routes over one connection and returns how many there were; nothing is sent to the
// data plane. With records (a, 1), (b, 1) and (a, 2), removing connection 1 returns 2 and leaves
// (a, 2), whereas remove_name(a) would return 2 and leave (b, 1).
std::size_t RouteRecords::remove_connection(std::uint64_t conn) {
  std::lock_guard lock(mu_);
  return std::erase_if(routes_, [conn](const auto& e) { return e.first.conn == conn; });
}

std::size_t RouteRecords::remove_name(const proto::Name& name) {
  std::lock_guard lock(mu_);
  return std::erase_if(routes_, [&name](const auto& e) { return e.first.name == name; });
}

void RouteRecords::clear() {
  std::lock_guard lock(mu_);
  routes_.clear();
}

std::size_t RouteRecords::size() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

// ---- messages into the data plane -------------------------------------------------

std::expected<proto::Message, std::string> route_message(const std::optional<proto::Name>& name, std::uint64_t conn,
                                                         bool subscribe) {
  if (!name) return std::unexpected(std::string(kRouteWithoutName));
  // Only the source loses its id; the destination below keeps the name as given, so a set and a
  // delete of one route address the same name.
  auto source = name->with_id(proto::kNoId);
  if (!source) return std::unexpected(std::string(kRouteNameNotEncoded));
  auto builder = proto::Message::builder().source(std::move(*source)).destination(*name).recv_from(conn);
  auto built = subscribe ? builder.build_subscribe() : builder.build_unsubscribe();
  if (!built) return std::unexpected(built.error().display());
  return std::move(*built);
}

// Takes the message by value and moves it into the queue item, so a failed send does not give it
// back.
asio::awaitable<std::expected<void, std::string>> send_to_datapath(DispatchState& state, proto::Message message) {
  datapath::InboundItem item(std::move(message));
  auto sent = co_await state.datapath_tx.send(std::move(item));
  if (sent) co_return std::expected<void, std::string>{};
  log::error(kServiceTarget, "error sending message into datapath", log::kv("error", std::string_view("channel closed")));
  // The cause is built here just to render the error chain; the result of the send is only tested
  // for success.
  const datapath::DataPathError cause(datapath::DataPathError::ConnectionError{});
  co_return std::unexpected(base::render_chain("datapath error", base::to_cause(cause)));
}

namespace {

// Writes the id into a Subscribe or an Unsubscribe; a message of another type, or with none, is
// left unchanged.
void stamp_subscription_id(proto::Message& message, std::uint64_t id) {
  if (!message.message_type) return;
  if (auto* s = std::get_if<proto::Subscribe>(&*message.message_type)) s->subscription_id = id;
  if (auto* u = std::get_if<proto::Unsubscribe>(&*message.message_type)) u->subscription_id = id;
}

}  // namespace

// The waiter is registered before the send because the acknowledgement may arrive before this
// coroutine resumes. A given id lets an Unsubscribe carry the id its Subscribe had; without one a
// fresh id is drawn. The caller's message is moved from and must not be used afterwards.
asio::awaitable<std::expected<std::uint64_t, std::string>> wait_subscription_ack(
    DispatchState& state, proto::Message& message, std::optional<std::uint64_t> given_id) {
  std::uint64_t id = 0;
  std::optional<AckWaits::Waiter> waiter;
  if (given_id) {
    id = *given_id;
    waiter.emplace(state.acks.register_id(id));
  } else {
    auto [fresh, rx] = state.acks.register_with_new_id();
    id = fresh;
    waiter.emplace(std::move(rx));
  }
  stamp_subscription_id(message, id);
  auto sent = co_await send_to_datapath(state, std::move(message));
  if (!sent) {
    // No acknowledgement will come for a message that was not sent, so the waiter has to be
    // removed here or it would stay in the map.
    state.acks.remove(id);
    co_return std::unexpected("datapath send error: " + sent.error());
  }
  // On a time-out await_ack removes the waiter itself, so no cleanup is needed on this path.
  auto answered = co_await await_ack(state.acks, id, *waiter, state.settings.ack_timeout);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return id;
}

// Neither checks the route limit nor records the route: the caller has to keep the returned id for
// a later delete_route.
asio::awaitable<std::expected<std::uint64_t, std::string>> set_route(DispatchState& state, RouteKey key) {
  auto message = route_message(key.name, key.conn, true);
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return co_await wait_subscription_ack(state, *message, std::nullopt);
}

asio::awaitable<std::string> delete_route(DispatchState& state, RouteKey key, std::uint64_t subscription_id) {
  // An empty string means success, so a route over a vanished connection counts as removed. The
  // records are not touched here.
  if (!state.connections().contains(key.conn)) co_return std::string();
  auto message = route_message(key.name, key.conn, false);
  if (!message) co_return "Failed to unsubscribe: " + message.error();
  auto done = co_await wait_subscription_ack(state, *message, subscription_id);
  if (done) co_return std::string();
  co_return "Failed to unsubscribe: " + done.error();
}

namespace {

std::string missing_link_text(const ctl::Route& route) {
  return fmt::format("Connection with link_id {} not found", route.link_id ? *route.link_id : std::string("<none>"));
}


}  // namespace

// Each check answers before anything is sent. The route limit applies to new keys only: with a
// limit of 2 and two routes held, a third is refused, while either of the two can be set again and
// gets a new id.
asio::awaitable<ctl::RouteAck> apply_route_to_set(DispatchState& state, const ctl::Route& route) {
  const auto conn = route_connection(state, route);
  if (!conn) co_return route_ack(route, missing_link_text(route));
  // This has to come before the limit check: it fails for a route without a name, which is what
  // makes the later uses of *route.name valid.
  auto message = route_message(route.name, *conn, true);
  if (!message) co_return route_ack(route, "Failed to subscribe: " + message.error());
  // What a control plane can make the node hold is bounded: a new route past
  // the limit is refused (one already set may be set again).
  if (state.routes.size() >= state.settings.max_routes && !state.routes.contains(RouteKey{*route.name, *conn}))
    co_return route_ack(route, route_limit_text(state.settings.max_routes));
  auto id = co_await wait_subscription_ack(state, *message, std::nullopt);
  if (!id) co_return route_ack(route, "Failed to subscribe: " + id.error());
  // Recorded only once the data plane has accepted it; after a refusal or time-out the records
  // stay as they were.
  state.routes.record(RouteKey{*route.name, *conn}, *id);
  log::info(kServiceTarget, "Successfully created route", log::kv("route", proto::debug_string(route)));
  co_return route_ack(route, {});
}

// Unlike delete_route, a connection that cannot be found is reported as a failure. That and a name
// that cannot be routed both return before the record is taken, so it stays.
asio::awaitable<ctl::RouteAck> apply_route_to_delete(DispatchState& state, const ctl::Route& route) {
  const auto conn = route_connection(state, route);
  if (!conn) co_return route_ack(route, missing_link_text(route));
  auto message = route_message(route.name, *conn, false);
  if (!message) co_return route_ack(route, "Failed to unsubscribe: " + message.error());
  // The record goes whatever the outcome: the control plane asked for the route
  // to be gone. A route never set here is still unsubscribed, under a new id.
  const std::optional<std::uint64_t> recorded = state.routes.take(RouteKey{*route.name, *conn});
  // A route recorded with id 57 is unsubscribed under 57; nullopt makes the wait draw a new id. If
  // this fails the record is already gone, so a repeated delete also goes out under a new id.
  auto done = co_await wait_subscription_ack(state, *message, recorded);
  if (!done) co_return route_ack(route, "Failed to unsubscribe: " + done.error());
  log::info(kServiceTarget, "Successfully deleted route", log::kv("route", proto::debug_string(route)));
  co_return route_ack(route, {});
}

}  // namespace vorn::controller
