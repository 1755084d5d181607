// Control streams: the node's end of one OpenControlChannel call, as the
// connection tasks see it, whichever side opened it.
//
// Both directions are queues. The outbound queue (make_control_queue, 128
// items) is written by the connection task, the dispatcher and the notice
// producers; a writer pump puts its messages on the call. The inbound queue is
// filled by a reader pump from the call and read by the connection task only;
// the stream's end is the queue's end, and a failed call's status is its last
// item. The pumps run on the call's executor; a task that lets go of a stream
// cancels it through `abort`, which resets the call.
//
// Dialled streams come from open_control_channel. An accepted stream's pumps
// are the server handler's (service.cpp), since its call lives in that frame.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/status.h"
#include "config/client.h"
#include "controller/dispatcher.h"
#include "controller/drain.h"
#include "controller/errors.h"
#include "datapath/link_stream.h"

namespace vorn::controller {

using InboundControl = std::expected<ctl::ControlMessage, base::Status>;
using InboundSender = datapath::QueueSender<InboundControl>;
using InboundReceiver = datapath::QueueReceiver<InboundControl>;
// What the reader pump may run ahead of the connection task.
inline constexpr std::size_t kInboundCapacity = 128;
std::pair<InboundSender, InboundReceiver> make_inbound_queue(boost::asio::any_io_executor executor);

// What is queued now, without waiting.
template <class T>
std::optional<T> take_now(datapath::QueueReceiver<T>& receiver) {
  std::optional<T> item;
  receiver.try_consume([&](T& queued) { item.emplace(std::move(queued)); });
  return item;
}

struct ControlStream {
  ControlSender control_tx;
  InboundReceiver control_stream;
  // Cancelling it resets the call.
  base::CancellationToken abort;
};

// Builds the transport of `config` (connect retries and their pacing are the
// transport's, by the endpoint's backoff; ConfigError when it fails, a ws or wss
// endpoint included), then opens OpenControlChannel on it (GrpcError with the
// call's status when that fails). The drain stops token renewal of the
// endpoint's credentials. The channel lives on `executor`, which one thread
// runs at a time (a pool context or a strand); the caller runs on it too.
boost::asio::awaitable<std::expected<ControlStream, ControllerError>> open_control_channel(
    const config::ClientConfig& config, boost::asio::any_io_executor executor, base::DrainWatch drain);

// ---- the waits of a connection task ---------------------------------------------------

// The registration wait: the answer to the request `request_id`, or one of the
// failure texts ("cancelled while waiting for registration response", "stream
// closed before registration response", "stream error waiting for registration
// response", "registration rejected by control plane"). Other messages, and
// answers to another request (a stale answer), are passed over. The caller
// bounds it with its deadline.
boost::asio::awaitable<std::expected<ctl::RegisterNodeResponse, std::string>> wait_registration_response(
    InboundReceiver& stream, const std::string& request_id, const base::CancellationToken& token);

// The receive race's outcomes; a stop and an item ready together are taken in
// a random order.
struct StreamClosed {};
struct StreamCancelled {};
struct StreamDrained {};
using ReceiveOutcome = std::variant<ctl::ControlMessage, StreamClosed, base::Status, StreamCancelled, StreamDrained>;

// Waits for the next inbound item, the token or the drain. The caller keeps a
// ReceiveWakers for the stream while it calls this, so a stop ends the wait.
boost::asio::awaitable<ReceiveOutcome> wait_control_message(InboundReceiver& stream,
                                                            const base::CancellationToken& token,
                                                            const DrainHold& drain);

// Wakes the stream's receiver when the token or the drain fires, for as long as
// it lives: one callback each for the whole receive loop.
class ReceiveWakers {
 public:
  ReceiveWakers(InboundReceiver& stream, const base::CancellationToken& token, const DrainHold& drain);

 private:
  using Waker = datapath::QueueWaker<InboundControl>;
  std::stop_callback<Waker> on_cancel_;
  std::stop_callback<Waker> on_drain_;
};

}  // namespace vorn::controller
