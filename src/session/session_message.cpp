/*
 * Renders session channel items as text and implements the channel's creation and its waiting
 * send. The debug function visits the variant and builds one string per alternative, sharing
 * helpers for optionals and for the two timer items. Rendering only reads the item, so reply
 * senders stay usable and appear as a fixed word. Sending passes the item on to the datapath queue
 * that the factory wraps.
 */
#include "session/session_message.h"

#include "proto/debug.h"

namespace vorn::session {

namespace {

template <class T>
std::string optional_debug(const std::optional<T>& v) {
  return v ? "Some(" + proto::debug_string(*v) + ")" : std::string("None");
}

std::string timer_fields(std::uint32_t id, proto::SessionMessageType type, const std::optional<proto::EncodedName>& name,
                         std::uint32_t timeouts) {
  return " { message_id: " + std::to_string(id) + ", message_type: " + message_type_name(type) +
         ", name: " + optional_debug(name) + ", timeouts: " + std::to_string(timeouts) + " }";
}

}  // namespace

std::string_view direction_name(MessageDirection d) { return d == MessageDirection::North ? "North" : "South"; }

std::string message_type_name(proto::SessionMessageType t) {
  const auto n = static_cast<std::int32_t>(t);
  const auto name = proto::variant_name_of_session_message_type(n);
  // A value outside the known names still prints, as its decimal number.
  return name ? std::string(*name) : std::to_string(n);
}

std::string debug(const SessionMessage& item) {
  struct Show {
    std::string operator()(const OnMessage& m) const {
      // Tests the optional, not the sender inside it: a sender already used still shows as
      // Some(Sender).
      return "OnMessage { message: " + proto::debug_string(m.message) + ", direction: " +
             std::string(direction_name(m.direction)) + ", ack_tx: " + (m.ack_tx ? "Some(Sender)" : "None") + " }";
    }
    std::string operator()(const MessageError& m) const { return "MessageError { error: " + m.error.debug() + " }"; }
    std::string operator()(const TimerTimeout& t) const {
      return "TimerTimeout" + timer_fields(t.message_id, t.message_type, t.name, t.timeouts);
    }
    std::string operator()(const TimerFailure& t) const {
      return "TimerFailure" + timer_fields(t.message_id, t.message_type, t.name, t.timeouts);
    }
    std::string operator()(const ParticipantDisconnected& p) const {
      return "ParticipantDisconnected { name: " + optional_debug(p.name) + " }";
    }
    std::string operator()(const StartDrain& d) const {
      const auto ns = d.grace_period.count();
      // Whole seconds are shortened, anything else stays exact: 2'000'000'000 gives "2s",
      // 1'500'000'000 gives "1500000000ns", zero gives "0s".
      const std::string shown = ns % 1'000'000'000 == 0 ? std::to_string(ns / 1'000'000'000) + "s"
                                                        : std::to_string(ns) + "ns";
      return "StartDrain { grace_period: " + shown + " }";
    }
    std::string operator()(const DeleteSession& d) const {
      // keep_state is shown only when set.
      return "DeleteSession { session_id: " + std::to_string(d.session_id) +
             (d.keep_state ? ", keep_state: true }" : " }");
    }
    std::string operator()(const GetParticipantsList&) const { return "GetParticipantsList { tx: Sender }"; }
    std::string operator()(const LeaveCleanup&) const { return "LeaveCleanup"; }
  };
  // Show has no catch-all, so a new alternative in SessionMessage fails to compile until it gets
  // an overload here.
  return std::visit(Show{}, item);
}

boost::asio::awaitable<bool> SessionTx::send(SessionMessage&& item) const {
  auto sent = co_await q_.send(std::move(item));
  // Only success or failure is passed on; the queue's error value is discarded.
  co_return sent.has_value();
}

std::pair<SessionTx, SessionRx> make_session_channel(boost::asio::any_io_executor ex, std::size_t capacity) {
  auto [tx, rx] = datapath::make_queue<SessionMessage>(std::move(ex), capacity);
  return {SessionTx(std::move(tx)), std::move(rx)};
}

}  // namespace vorn::session
