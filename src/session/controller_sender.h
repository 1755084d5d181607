// ControllerSender: sends a session's control messages (discovery, join,
// leave, welcome, group update, group close, participant state, rejoin),
// tracks who still owes a reply to each under a reply timer, and sends a
// message again when its timer expires. It also runs the heartbeat: a HEARTBEAT
// to the group every period unless other traffic went out, and the detection
// of participants that have gone silent for three periods.
//
// A reply timer whose retries run out is not handled here: its TimerFailure
// goes to the role, which decides what the silence means. The heartbeat
// timer never fails.
//
// Owned by the session's role and called only from the session's controller
// task; each operation is a synchronous step returning the messages to send.
// The one thing it sends itself is the silent-participant report, into the
// session channel and without waiting (the task that drains the channel is
// the caller).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proto/messages.h"
#include "session/errors.h"
#include "session/session_message.h"
#include "session/settings.h"
#include "session/timers.h"

namespace vorn::session {

inline constexpr std::string_view kControllerSenderTarget = "vorn_session::controller_sender";

// The epoch a heartbeat carries when its sender's session holds no MLS group:
// no epoch at all, not one ahead of anybody's.
inline constexpr std::uint64_t kHeartbeatNoEpoch = std::numeric_limits<std::uint64_t>::max();

enum class ControllerState : std::uint8_t { Active = 0, Draining = 1, Closed = 2 };

class ControllerSender {
 public:
  // `reply` configures the reply timers (see SessionConfig::reply_timer_config);
  // with a `heartbeat_period` the heartbeat timer starts now.
  ControllerSender(TimerConfig reply, proto::Name name, proto::SessionType session_type, std::uint32_t session_id,
                   std::optional<Duration> heartbeat_period, bool initiator, SessionTx session_tx,
                   boost::asio::any_io_executor executor);

  // A control message to send (waits for its replies), or a reply or
  // heartbeat received.
  StepResult on_message(const proto::Message& message);
  // A TimerTimeout of a control message kind (DISCOVERY_REQUEST or later);
  // `epoch` is the session's MLS epoch when it has a group.
  StepResult on_timer(std::uint32_t timer_id, proto::SessionMessageType message_type,
                      std::optional<std::uint64_t> epoch = std::nullopt);

  void set_group_name(const proto::Name& name);
  void add_participant(const proto::Name& name);
  void remove_participant(const proto::Name& name);
  void restart_heartbeat_timer();
  void stop_heartbeat_timer();
  void force_heartbeat();
  void on_sent_activity();
  // Any traffic from a participant counts as its heartbeat.
  void on_received_activity(const proto::Message& message);
  void start_drain();

  // Stops every reply timer and forgets what they waited for.
  void clear_reply_timers();
  // As clear_reply_timers, then refuses everything.
  void close();
  // Stops and removes the reply timer of `message_id`; the names that had not replied.
  std::vector<proto::Name> take_reply_timer(std::uint32_t message_id);
  // True while the control message `message_id` is tracked: some of its
  // replies are still awaited and its reply timer runs.
  bool has_pending_reply(std::uint32_t message_id) const { return pending_replies_.contains(message_id); }
  // The session channel this sender reports into (the role's own channel).
  const SessionTx& session_tx() const { return session_tx_; }

  ControllerState state() const { return state_; }
  // Counted as drained by the controller loop: closed, or draining with no reply awaited.
  bool is_drained() const {
    return state_ == ControllerState::Closed || (state_ == ControllerState::Draining && pending_replies_.empty());
  }
  bool initiator() const { return initiator_; }
  std::size_t pending_replies() const { return pending_replies_.size(); }
  // The current heartbeat timer's id; nothing without a heartbeat or once stopped.
  std::optional<std::uint32_t> heartbeat_timer_id() const;
  // Ticks in a row without a heartbeat or traffic from `name`; nothing when untracked.
  std::optional<std::uint32_t> missed_heartbeats(const proto::Name& name) const;

 private:
  struct PendingReply {
    std::unordered_map<proto::EncodedName, proto::Name> missing;
    proto::Message message;
    Timer timer;
  };
  struct Heartbeat {
    Timer timer;
    TimerFactory factory;
    std::unordered_map<proto::EncodedName, std::pair<proto::Name, std::uint32_t>> missed;
    // The member whose counter the last message reset: it stays 0 until the
    // next tick (nothing else raises a counter), so that member's next
    // messages have nothing to reset and skip the lookup.
    std::optional<proto::EncodedName> reset_last;
    bool traffic_sent = false;
    bool force_next = false;
  };

  StepResult create_reply_timer(const proto::Message& message, std::vector<proto::Name> expected);
  StepResult group_update(const proto::Message& message);
  void on_reply(const proto::Message& message);
  void on_heartbeat(const proto::Message& message);
  StepResult heartbeat_tick(std::optional<std::uint64_t> epoch);
  std::vector<proto::Name> everyone() const;

  proto::Name name_;
  std::optional<proto::Name> group_name_;
  TimerFactory reply_factory_;
  std::optional<Heartbeat> heartbeat_;
  std::unordered_map<std::uint32_t, PendingReply> pending_replies_;
  std::unordered_map<proto::EncodedName, proto::Name> participants_;
  SessionTx session_tx_;
  proto::SessionType session_type_;
  std::uint32_t session_id_;
  bool initiator_;
  ControllerState state_ = ControllerState::Active;
};

}  // namespace vorn::session
