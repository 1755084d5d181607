// What travels into a session's controller task (SessionMessage, through the
// session channel) and what a session step gives back to be sent
// (SessionOutput), with the one-shot reply channels both use.
//
// The session channel is the only way into a session's state: many senders
// (the application's handle, the timers, the controller sender, the roles),
// one receiver (the controller task), bounded so that a busy session slows its
// producers instead of growing. Items are moved, never shared: dropping an
// item drops its reply senders, and their waiters see the channel closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "datapath/link_stream.h"
#include "proto/messages.h"
#include "session/errors.h"

namespace vorn::session {

// Capacity of a session's channel: full, its producers wait.
inline constexpr std::size_t kSessionChannelCapacity = 256;
// Capacity of the session layer's channel on which sessions report.
inline constexpr std::size_t kSessionLayerChannelCapacity = 16;

// ---- one-shot replies --------------------------------------------------------------

// The sending half of a one-shot channel: answered at most once; dropped
// unanswered, its receiver sees the channel closed.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(datapath::QueueSender<T> q) : q_(std::move(q)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;

  // Delivers `value` (dropped when the receiver is gone) and ends the channel.
  void send(T value) && {
    (void)q_.try_send(value);  // one slot, one answer: never full
    q_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(q_); }

 private:
  datapath::QueueSender<T> q_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(datapath::QueueReceiver<T> q) : q_(std::move(q)) {}

  // The answer; nothing when the sender was dropped unanswered.
  boost::asio::awaitable<std::optional<T>> receive() { return q_.receive(); }
  // The answer if it has come; nothing otherwise (not yet, or never).
  std::optional<T> try_receive() {
    T out{};
    if (q_.try_receive(out)) return out;
    return std::nullopt;
  }

 private:
  datapath::QueueReceiver<T> q_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(boost::asio::any_io_executor ex) {
  auto [tx, rx] = datapath::make_queue<T>(std::move(ex), 1);
  return {OneShotSender<T>(std::move(tx)), OneShotReceiver<T>(std::move(rx))};
}

// The outcome of one message handed to a session.
using AckResult = std::expected<void, SessionError>;
using AckSender = OneShotSender<AckResult>;
using AckReceiver = OneShotReceiver<AckResult>;

// ---- the session channel's items -----------------------------------------------------

// Where a message entered the session: from the data plane (North, inbound) or
// from the application (South, outbound).
enum class MessageDirection : std::uint8_t { North = 0, South = 1 };

// A message for the session; `ack_tx`, when given, is answered once with its outcome.
struct OnMessage {
  proto::Message message;
  MessageDirection direction = MessageDirection::North;
  std::optional<AckSender> ack_tx;
};

// The data plane could not deliver one of the session's messages.
struct MessageError {
  SessionError error;
};

// One expiry of a session timer: the guarded message's id and kind, the peer or
// group it concerns, and the expiry count.
struct TimerTimeout {
  std::uint32_t message_id = 0;
  proto::SessionMessageType message_type = proto::SessionMessageType::Unspecified;
  std::optional<proto::EncodedName> name;
  std::uint32_t timeouts = 0;
};

// The last expiry of a timer whose retries are used up.
struct TimerFailure {
  std::uint32_t message_id = 0;
  proto::SessionMessageType message_type = proto::SessionMessageType::Unspecified;
  std::optional<proto::EncodedName> name;
  std::uint32_t timeouts = 0;
};

// A participant stopped answering heartbeats.
struct ParticipantDisconnected {
  std::optional<proto::Name> name;
};

struct StartDrain {
  std::chrono::nanoseconds grace_period{};
};

// A session's closing signal to its session layer.
struct DeleteSession {
  std::uint32_t session_id = 0;
};

using ParticipantsSender = OneShotSender<std::vector<proto::Participant>>;
using ParticipantsReceiver = OneShotReceiver<std::vector<proto::Participant>>;

struct GetParticipantsList {
  ParticipantsSender tx;
};

// The participant's reminder that its leave clean-up is still to be processed.
struct LeaveCleanup {};

using SessionMessage = std::variant<OnMessage, MessageError, TimerTimeout, TimerFailure, ParticipantDisconnected,
                                    StartDrain, DeleteSession, GetParticipantsList, LeaveCleanup>;

std::string_view direction_name(MessageDirection d);
// "Msg", "MsgAck", ...; the number for one that names no type.
std::string message_type_name(proto::SessionMessageType t);
// The variant's name and its fields in order, each as `field: value`; absent
// optionals as None, present ones as Some(...).
std::string debug(const SessionMessage& item);

// ---- the session channel ---------------------------------------------------------------

// A sending end of a session channel; copies share the channel.

class SessionTx {
 public:
  SessionTx() = default;
  explicit SessionTx(datapath::QueueSender<SessionMessage> q) : q_(std::move(q)) {}

  // Waits for a free slot and moves `item` in. False when the channel is
  // closed; the item (with its reply senders) is dropped then. Taken by
  // reference, as a by-value parameter of a coroutine awaited in place is
  // destroyed twice by g++ 12: await it in place, with a named item.
  boost::asio::awaitable<bool> send(SessionMessage&& item) const;
  // Without waiting: Sent, Full or Closed (the item stays with the caller unless Sent).
  datapath::TrySend try_send(SessionMessage& item) const { return q_.try_send(item); }
  // As try_send, the item built in its slot from the message item.
  datapath::TrySend try_send(OnMessage& item) const { return q_.try_send(item); }
  bool is_closed() const { return q_.is_closed(); }
  explicit operator bool() const { return static_cast<bool>(q_); }

 private:
  datapath::QueueSender<SessionMessage> q_;
};

// The controller task's receiving end: receive(), receive_or_wake() with a
// waker() for its other wake-ups (cancellation, the drain timer), so that an
// item and a wake-up that come together lose neither. Dropping it closes the
// channel for every sender.
using SessionRx = datapath::QueueReceiver<SessionMessage>;

std::pair<SessionTx, SessionRx> make_session_channel(boost::asio::any_io_executor ex,
                                                     std::size_t capacity = kSessionChannelCapacity);

// ---- what a session step gives back ------------------------------------------------------

// A message for the data plane.
struct ToNetwork {
  proto::Message message;
};
// For the application: a message, or a report (a lost message, exhausted retries).
struct ToApp {
  std::expected<proto::Message, SessionError> item;
};

using SessionOutput = std::variant<ToNetwork, ToApp>;
// The outputs of one step, in sending order; two without allocating.
using SessionOutputs = boost::container::small_vector<SessionOutput, 2>;
using StepResult = std::expected<SessionOutputs, SessionError>;

// Log fields that show a name, a message's source or an encoded name: made
// only when the event is enabled, so the data path pays nothing for them.
struct LoggedName {
  const proto::Name* name = nullptr;
};
struct LoggedSource {
  const proto::Message* message = nullptr;
};
struct LoggedEncoded {
  const proto::EncodedName* name = nullptr;
};
inline LoggedName log_name(const proto::Name& n) { return {&n}; }
inline LoggedSource log_source(const proto::Message& m) { return {&m}; }
inline LoggedEncoded log_encoded(const proto::EncodedName& n) { return {&n}; }

}  // namespace vorn::session

template <>
struct fmt::formatter<vorn::session::LoggedName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::session::LoggedName& v, Ctx& ctx) const {
    const std::string text = v.name ? v.name->display() : std::string("<none>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
template <>
struct fmt::formatter<vorn::session::LoggedSource> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::session::LoggedSource& v, Ctx& ctx) const {
    auto source = v.message->get_source();
    const std::string text = source ? source->display() : std::string("<none>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
template <>
struct fmt::formatter<vorn::session::LoggedEncoded> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::session::LoggedEncoded& v, Ctx& ctx) const {
    const std::string text = v.name->id_string();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
