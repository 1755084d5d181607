/*
 * Reads the data plane's messages from one queue and turns them into notices for the control
 * plane. listen_to_datapath takes items one at a time until a stop or the queue's end, logs error
 * items, and gives each message to handle_datapath_message, which picks an action by the message's
 * type. Subscription changes and new links are built into one-element commands and passed to the
 * notify callback; acknowledgements go to `state.acks` and produce no notice. A message is dealt
 * with completely before the next is read, so notices are handed over in the order of arrival.
 */
#include "controller/dataplane_events.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/async_stop.h"
#include "base/log.h"
#include "controller/list_replies.h"
#include "proto/debug.h"

namespace vorn::controller {

namespace asio = boost::asio;

namespace {

// Wraps a command that is already filled in. The id is made on every call, so two notices about
// the same route still carry different ids.
ctl::ControlMessage notice(ctl::ConfigurationCommand command) {
  ctl::ControlMessage m;
  m.message_id = new_message_id();
  m.payload.emplace(std::in_place_type<ctl::ConfigurationCommand>, std::move(command));
  return m;
}

ctl::Route route_of(const proto::Name& destination) {
  ctl::Route r;
  r.name = destination;
  return r;
}

// The result points into `message`, so it is valid only while that message lives unchanged.
// `message_type` must be set, since it is dereferenced here without a test; the caller checks it
// first. Null means another message type, no header, or a header without a destination.
const proto::Name* destination_of(const proto::Message& message) {
  const proto::VornHeader* header = nullptr;
  if (const auto* s = std::get_if<proto::Subscribe>(&*message.message_type)) header = s->header ? &*s->header : nullptr;
  if (const auto* u = std::get_if<proto::Unsubscribe>(&*message.message_type))
    header = u->header ? &*u->header : nullptr;
  if (header == nullptr || !header->destination) return nullptr;
  return &*header->destination;
}

}  // namespace

ctl::ControlMessage route_to_set_notice(const proto::Name& destination) {
  ctl::ConfigurationCommand c;
  c.routes_to_set.push_back(route_of(destination));
  return notice(std::move(c));
}

ctl::ControlMessage route_to_delete_notice(const proto::Name& destination) {
  ctl::ConfigurationCommand c;
  c.routes_to_delete.push_back(route_of(destination));
  return notice(std::move(c));
}

ctl::ControlMessage link_received_notice(std::string link_id) {
  ctl::ConnectionEntry e;
  e.id = 0;
  // The message holds its enumerations as plain 32-bit integers, hence the casts here and for the
  // direction.
  e.connection_type = static_cast<std::int32_t>(ctl::ConnectionKind::Remote);
  e.link_id = std::move(link_id);
  e.direction = static_cast<std::int32_t>(ctl::Direction::Incoming);
  ctl::ConfigurationCommand c;
  c.connections_received.push_back(std::move(e));
  return notice(std::move(c));
}

void handle_datapath_message(DispatchState& state, const Notify& notify, const proto::Message& message) {
  // The level is tested before the call because the arguments would otherwise be formatted,
  // rendering the whole message, even with debug logging off.
  if (log::enabled(log::Level::Debug))
    log::debug(kServiceTarget,
               fmt::format("Received message {} from data plane, forwarding to control plane", proto::debug_string(message)));
  if (!message.message_type) {
    log::debug(kServiceTarget, "Ignoring data-plane message without message type");
    return;
  }
  const proto::MessageType& type = *message.message_type;
  if (std::holds_alternative<proto::Subscribe>(type) || std::holds_alternative<proto::Unsubscribe>(type)) {
    const proto::Name* destination = destination_of(message);
    if (destination == nullptr) {
      log::debug(kServiceTarget, "Ignoring data-plane subscription without destination");
      return;
    }
    ctl::Route route = route_of(*destination);
    if (std::holds_alternative<proto::Subscribe>(type)) {
      if (log::enabled(log::Level::Debug))
        log::debug(kServiceTarget, fmt::format("handle_subscribe_message: sending route_to_set to control plane: {}",
                                               proto::debug_string(route)));
      notify(route_to_set_notice(*destination));
    } else {
      // Only a lost subscription changes the recorded routes, and it does so before the notice
      // goes out. A new subscription is reported without being recorded here.
      state.routes.remove_name(*destination);
      if (log::enabled(log::Level::Debug))
        log::debug(kServiceTarget, fmt::format("handle_unsubscribe_message: sending route_to_delete to control plane: {}",
                                               proto::debug_string(route)));
      notify(route_to_delete_notice(*destination));
    }
    return;
  }
  if (const auto* link = std::get_if<proto::Link>(&type)) {
    // Null covers both a link without any `link_type` and one holding another kind of payload.
    const auto* payload = link->link_type ? std::get_if<proto::LinkNegotiationPayload>(&*link->link_type) : nullptr;
    if (payload == nullptr) {
      log::debug(kServiceTarget, "handle_link_received: ignoring link message without negotiation payload");
      return;
    }
    if (payload->link_id.empty()) {
      log::debug(kServiceTarget, "handle_link_received: ignoring link message with empty link_id");
      return;
    }
    log::debug(kServiceTarget, fmt::format("handle_link_received: notifying control-plane of new link_id: {}", payload->link_id));
    notify(link_received_notice(payload->link_id));
    return;
  }
  if (const auto* ack = std::get_if<proto::SubscriptionAck>(&type)) {
    state.acks.on_subscription_ack(*ack);
    return;
  }
  if (log::enabled(log::Level::Debug))
    log::debug(kServiceTarget, fmt::format("Ignoring unexpected message type from dataplane: {}",
                                           proto::debug_string(std::get<proto::Publish>(type))));
}

// `state` is held by reference across every wait, so it must outlive this coroutine. The other
// arguments are taken by value and live in the coroutine's frame.
asio::awaitable<void> listen_to_datapath(DispatchState& state, Notify notify, datapath::LinkReceiver rx,
                                         base::CancellationToken token, base::DrainWatch drain) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Both stops are tested on every pass because the direct take below never looks at them: with
    // a queue that is never empty, the race would not be reached and a stop would go unnoticed.
    if (token.is_cancelled()) {
      log::debug(kServiceTarget, "shutting down stream on cancellation token");
      co_return;
    }
    if (drain.is_draining()) {
      log::debug(kServiceTarget, "shutting down stream on drain");
      co_return;
    }
    // What is already queued is taken without a race: a burst of
    // acknowledgements costs one wake-up, not one per item.
    datapath::LinkItem queued;
    std::optional<datapath::LinkItem> item;
    if (rx.try_receive(queued)) {
      item = std::move(queued);
    } else {
      auto cancelled = base::async_wait_stop(token.stop_token());
      auto drained = base::async_wait_stop(drain.stop_token());
      // The first operation to finish decides the index: 0 is the receive, 1 the token, 2 the
      // drain. The operator cancels the other two and waits for them to finish, so no wait is left
      // behind for the next pass.
      auto next = co_await (rx.receive() || std::move(cancelled) || std::move(drained));
      if (next.index() == 1) {
        log::debug(kServiceTarget, "shutting down stream on cancellation token");
        co_return;
      }
      if (next.index() == 2) {
        log::debug(kServiceTarget, "shutting down stream on drain");
        co_return;
      }
      item = std::move(std::get<0>(next));
      // An empty optional from the receive means the queue has ended, unlike an error status,
      // which arrives as an ordinary item.
      if (!item) {
        log::debug(kServiceTarget, "Data plane receiver channel closed.");
        co_return;
      }
    }
    if (const auto* status = std::get_if<base::Status>(&*item)) {
      log::error(kServiceTarget, "received error from the data plane",
                 log::kv("error", base::render_chain(status->display(), status->cause())));
      // An error item does not end the listener; the messages queued behind it are still read.
      continue;
    }
    handle_datapath_message(state, notify, std::get<proto::Message>(*item));
  }
}

}  // namespace vorn::controller
