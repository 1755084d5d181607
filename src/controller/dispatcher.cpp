/*
 * Carries out a control plane's messages on the data plane and answers on the stream they came by.
 * handle_control_message picks the work by payload type: a command runs through apply_command,
 * which gathers the per-item acknowledgements of reconcile or apply_increments into a single
 * reply, while list requests go to the batched list replies. All of it works on one DispatchState,
 * built in create around a newly registered local connection. run_datapath_listener takes the
 * receiving end of that connection out of the state, and the registration methods turn the tables
 * and records back into wire entries.
 */
#include "controller/dispatcher.h"

#include <fmt/format.h>

#include "base/log.h"
#include "controller/commanded_routes.h"
#include "controller/dataplane_events.h"
#include "controller/delete_connection.h"
#include "controller/dispatch_state.h"
#include "controller/list_replies.h"
#include "controller/reconcile.h"
#include "proto/debug.h"

namespace vorn::controller {

namespace asio = boost::asio;

std::string route_limit_text(std::size_t max_routes) {
  return fmt::format("Failed to subscribe: route limit reached: the node holds at most {} routes set by the control "
                     "plane (controller.max_routes)",
                     max_routes);
}

std::pair<ControlSender, ControlReceiver> make_control_queue(asio::any_io_executor executor) {
  return datapath::make_queue<OutboundItem>(std::move(executor), kControlQueueCapacity, false);
}

// The executor for acks is read through the member processor, because p has already been moved
// from. This relies on processor being declared before acks in DispatchState, as members are
// initialised in declaration order.
DispatchState::DispatchState(std::shared_ptr<datapath::MessageProcessor> p, DispatcherSettings s,
                             datapath::LocalConnection local)
    : processor(std::move(p)),
      settings(std::move(s)),
      conn_index(local.conn_index),
      datapath_tx(std::move(local.to_data_plane)),
      datapath_rx(std::move(local.from_data_plane)),
      acks(processor->executor()) {}

std::expected<std::shared_ptr<Dispatcher>, datapath::DataPathError> Dispatcher::create(
    std::shared_ptr<datapath::MessageProcessor> processor, DispatcherSettings settings) {
  // Registration comes before the state is built, so a refusal returns its error with nothing to
  // undo; processor may be moved only after this call.
  auto local = processor->register_local_connection(true);
  if (!local) return std::unexpected(std::move(local.error()));
  auto state = std::make_shared<DispatchState>(std::move(processor), std::move(settings), std::move(*local));
  // Plain new, since the constructor is private and std::make_shared could not reach it.
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(state)));
}

Dispatcher::Dispatcher(std::shared_ptr<DispatchState> state) : state_(std::move(state)) {}
Dispatcher::~Dispatcher() = default;

namespace {

// One connection of an incremental command: an existing link found by the
// configuration's own link id, or a new dial. The error text, or empty.
asio::awaitable<std::string> create_connection(DispatchState& state, const ctl::Connection& wanted) {
  auto parsed = config::ClientConfig::from_json(wanted.config_data);
  if (!parsed) co_return "Failed to parse config: " + parsed.error().display();
  config::ClientConfig config = std::move(*parsed);
  // A link id of nothing but white space counts as absent: the configuration is dialled without a
  // look-up and no link id is recorded for it. Trimming serves this test alone; the look-up and
  // the record use the id as written.
  const bool keyed = !trim_white_space(config.link_id).empty();
  if (keyed) {
    if (auto existing = find_connection_by_link_id(state, config.link_id)) {
      // Finding the link counts as success, so repeating a create command does not dial again. The
      // record is renewed so that the link id points at the connection just found.
      state.link_connections.record(config.link_id, *existing);
      log::info(kServiceTarget, "Connection already exists for link_id", log::kv("link_id", config.link_id),
                log::kv("conn_id", *existing));
      co_return std::string();
    }
  }
  // Copied now because config is moved into connect, and both values are needed after the wait.
  const std::string link_id = config.link_id;
  const std::string endpoint = config.endpoint;
  auto conn = co_await state.processor->connect(std::move(config));
  if (!conn) co_return "Connection failed: " + conn.error().display();
  // Recorded after the dial has succeeded, so a failed one leaves no link id pointing at a
  // connection that does not exist.
  if (keyed) state.link_connections.record(link_id, *conn);
  log::info(kServiceTarget, "Successfully created connection", log::kv("endpoint", endpoint));
  co_return std::string();
}

// Works through the four lists one item at a time, and a failed item becomes an acknowledgement
// without stopping the rest. The order matters: a link id listed under both delete and create is
// removed before it is dialled, and routes come after the connections they may name. One deletion
// and two creations give three connection acknowledgements, the deletion's first.
asio::awaitable<CommandAcks> apply_increments(DispatchState& state, const ctl::ConfigurationCommand& command) {
  CommandAcks acks;
  for (const std::string& link : command.connections_to_delete) {
    log::info(kServiceTarget, "received a connection to delete", log::kv("link_id", link));
    auto removed = delete_connection(state, link);
    acks.connections.push_back(connection_ack(link, removed ? std::string() : std::move(removed.error())));
  }
  for (const ctl::Connection& wanted : command.connections_to_create) {
    // The debug form of a Connection shows its configuration's length, never
    // its text: it may hold passwords and tokens.
    log::info(kServiceTarget, "received a connection to create", log::kv("conn", proto::debug_string(wanted)));
    std::string error = co_await create_connection(state, wanted);
    // The acknowledgement echoes the link_id of the command's entry, while create_connection works
    // with the one parsed from config_data.
    acks.connections.push_back(connection_ack(wanted.link_id, std::move(error)));
  }
  for (const ctl::Route& route : command.routes_to_set) acks.routes.push_back(co_await apply_route_to_set(state, route));
  for (const ctl::Route& route : command.routes_to_delete)
    acks.routes.push_back(co_await apply_route_to_delete(state, route));
  co_return acks;
}

// Answers one command with one message, even when its lists are empty. The answer has a fresh
// message_id of its own and carries the command's id inside the payload, which is how the sender
// can match the two.
asio::awaitable<void> apply_command(DispatchState& state, const std::string& message_id,
                                    const ctl::ConfigurationCommand& command, const ControlSender& reply) {
  CommandAcks acks;
  if (command.reconcile)
    acks = co_await reconcile(state, command);
  else
    acks = co_await apply_increments(state, command);

  ctl::ControlMessage answer;
  answer.message_id = new_message_id();
  answer.payload.emplace(std::in_place_type<ctl::ConfigurationCommandAck>,
                         ctl::ConfigurationCommandAck{message_id, std::move(acks.connections), std::move(acks.routes)});
  OutboundItem item(std::move(answer));
  // A closed stream loses the acknowledgement but undoes nothing: the changes are already applied.
  // The counts logged below are the items asked for, not those that succeeded.
  if (!co_await reply.send(std::move(item)))
    log::error(kServiceTarget, "failed to send ConfigurationCommandAck", log::kv("error", std::string_view("channel closed")));
  log::info(kServiceTarget, "Processed ConfigurationCommand", log::kv("connections", command.connections_to_create.size()),
            log::kv("connections_to_delete", command.connections_to_delete.size()),
            log::kv("routes_to_set", command.routes_to_set.size()),
            log::kv("routes_to_del", command.routes_to_delete.size()));
}

}  // namespace

// The message is taken by value, so the payload lives in the coroutine's frame and the pointer to
// the command stays valid across the waits. The state is held by plain reference, so the caller
// must keep the Dispatcher alive until this completes.
asio::awaitable<void> Dispatcher::handle_control_message(ctl::ControlMessage message, const ControlSender& reply) {
  DispatchState& state = *state_;
  if (!message.payload) {
    log::error(kServiceTarget, "received control message with no payload", log::kv("message_id", message.message_id));
    co_return;
  }
  ctl::Payload& payload = *message.payload;
  if (const auto* command = std::get_if<ctl::ConfigurationCommand>(&payload)) {
    co_await apply_command(state, message.message_id, *command, reply);
  } else if (std::holds_alternative<ctl::RouteListRequest>(payload)) {
    co_await reply_route_list(state, message.message_id, reply);
  } else if (std::holds_alternative<ctl::ConnectionListRequest>(payload)) {
    co_await reply_connection_list(state, message.message_id, reply);
  } else if (std::holds_alternative<ctl::RegisterNodeRequest>(payload)) {
    // Registration requests are logged and get no answer, here and in the next branch.
    log::error(kServiceTarget, "received a register node request");
  } else if (std::holds_alternative<ctl::DeregisterNodeRequest>(payload)) {
    log::error(kServiceTarget, "received a deregister node request");
  } else {
    log::debug(kServiceTarget, "received unsupported message type from control - ignoring");
  }
}

// Reconciles without consulting command.reconcile, and hands the acknowledgements to the caller
// instead of sending them.
asio::awaitable<CommandAcks> Dispatcher::apply_desired_state(const ctl::ConfigurationCommand& command) {
  co_return co_await reconcile(*state_, command);
}

asio::awaitable<void> Dispatcher::run_datapath_listener(Notify notify, base::CancellationToken token,
                                                        base::DrainWatch drain) {
  std::optional<datapath::LinkReceiver> rx;
  {
    std::lock_guard lock(state_->rx_mu);
    // Swapping with an empty optional leaves datapath_rx empty, so a second call finds nothing and
    // stops below. A plain move would leave it engaged with a moved-from receiver, and the test
    // would pass. The block ends the lock before the first wait.
    rx.swap(state_->datapath_rx);
  }
  if (!rx) {
    log::error(kServiceTarget, "the data-plane listener is already running");
    co_return;
  }
  // The listener holds the state for as long as it runs.
  std::shared_ptr<DispatchState> held = state_;
  co_await listen_to_datapath(*held, std::move(notify), std::move(*rx), std::move(token), std::move(drain));
}

// Clears the two records one after the other, each under its own lock. dialled_links is left
// alone, so a later desired state can still remove links this controller dialled.
void Dispatcher::clear_records() {
  state_->routes.clear();
  state_->link_connections.clear();
}

std::vector<ctl::Route> Dispatcher::local_subscription_routes() const {
  std::vector<ctl::Route> out;
  state_->processor->forwarder().subscription_table().for_each_subscription(
      [&](const proto::Name& name, const datapath::ConnectionLists& lists) {
        // A name is reported when a Local or Edge connection subscribes to it, once however many
        // there are. With Edge {7} and Remote {9} it yields one route; with Remote {9} alone it
        // yields none.
        if (lists[datapath::index_of(datapath::ConnType::Local)].empty() &&
            lists[datapath::index_of(datapath::ConnType::Edge)].empty())
          return;
        ctl::Route r;
        r.name = name;
        out.push_back(std::move(r));
      });
  return out;
}

std::vector<ctl::ConnectionEntry> Dispatcher::registration_connections() const {
  // Each connection as the kind it is: the control plane tells a node's peers
  // and edges from the links it asked for by what the registration says.
  std::vector<datapath::ConnectionDescription> described;
  state_->connections().describe_connections(described);
  std::vector<ctl::ConnectionEntry> out;
  out.reserve(described.size());
  for (const auto& d : described) out.push_back(to_entry(d));
  return out;
}

std::vector<ctl::Route> Dispatcher::registration_routes() const {
  std::vector<ctl::Route> out;
  // Walks a copy, so the records' lock is not held during the connection look-ups. A route whose
  // connection has gone, or has no link id, is still reported, with link_id left empty.
  for (const auto& [key, subscription_id] : state_->routes.copy()) {
    ctl::Route r;
    r.name = key.name;
    if (auto conn = state_->connections().get(key.conn); conn && conn->link_id && !conn->link_id->empty())
      r.link_id = *conn->link_id;
    out.push_back(std::move(r));
  }
  return out;
}

std::uint64_t Dispatcher::conn_index() const { return state_->conn_index; }
std::size_t Dispatcher::recorded_routes() const { return state_->routes.size(); }
std::size_t Dispatcher::pending_acks() const { return state_->acks.pending(); }

}  // namespace vorn::controller
