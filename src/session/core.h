// Session: the data-path core of one session. It owns the session's reliable
// sender and its ordered receiver (either may be absent, by the session's
// direction) and routes every channel item that is not a control concern to
// the one it belongs to: data messages by type and direction, timer notices by
// the guarded message's type, delivery errors to the sender, a drain to both.
//
// Steps never send and never wait: each returns the outputs to be sent, in
// order, and the session's controller task sends them. The role object
// (roles/moderator.h, roles/participant.h) owns the Session; only the
// session's controller task touches either, so nothing here is locked.
//
// Beside the core live the small routines the roles share: building a session
// message, stamping identity tokens, and the outbound preparation (token,
// control-message signature, MLS encryption) every output list goes through
// before the controller task sends it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "auth/auth_provider.h"
#include "proto/messages.h"
#include "session/errors.h"
#include "session/receiver.h"
#include "session/sender.h"
#include "session/session_message.h"

namespace vorn::session {

class MlsState;

inline constexpr std::string_view kSessionTarget = "vorn_session::session";

// The fanout of a message for the whole group.
inline constexpr std::uint32_t kBroadcastFanout = 256;

// What build_session_message reads from the role: who the session is.
struct SessionIdentity {
  proto::Name local_name;
  proto::SessionType session_type = proto::SessionType::Unspecified;
  std::uint32_t session_id = 0;
};

class Session {
 public:
  Session(proto::Name local_name, std::optional<SessionSender> sender, std::optional<SessionReceiver> receiver)
      : local_name_(std::move(local_name)), sender_(std::move(sender)), receiver_(std::move(receiver)) {}

  // A session rebuilt after a restart cannot know where its peers' streams
  // stand: its receiver is made to take each one up at the first message it
  // sees (as a group member's does), and what it sends carries the session's
  // own type all the same.
  void set_receiver_header_type(proto::SessionType type) { receiver_header_type_ = type; }

  // One channel item: OnMessage, MessageError, TimerTimeout, TimerFailure or
  // StartDrain. Every other kind is refused (SessionMessageInternalUnexpected).
  std::expected<SessionOutputs, SessionError> on_message(SessionMessage&& item);
  // A MSG_ACK from the data plane, read where it lies: what on_message does
  // with one (it goes to the sender, and nothing is sent).
  std::expected<void, SessionError> on_ack(const proto::Message& ack);

  // A participant joins: its data endpoint at the sender (when there is one).
  std::expected<SessionOutputs, SessionError> add_participant(const proto::Participant& participant);
  // A participant leaves: its endpoint at the sender and the receiver.
  void remove_participant(const proto::Name& endpoint);
  void remove_endpoint(const proto::Name& endpoint) { remove_participant(endpoint); }
  // The endpoints that still owe an acknowledgement of `message_id`.
  std::vector<proto::Name> unacked_endpoints(std::uint32_t message_id) const;
  // Stops the sender's and the receiver's timers; both end Closed.
  void close();

  // Whether the sender and the receiver have nothing left to settle.
  bool drained() const;
  bool draining() const { return draining_; }

  const proto::Name& local_name() const { return local_name_; }
  SessionSender* sender() { return sender_ ? &*sender_ : nullptr; }
  SessionReceiver* receiver() { return receiver_ ? &*receiver_ : nullptr; }
  const SessionSender* sender() const { return sender_ ? &*sender_ : nullptr; }
  const SessionReceiver* receiver() const { return receiver_ ? &*receiver_ : nullptr; }

 private:
  std::expected<SessionOutputs, SessionError> on_data(proto::Message&& message, MessageDirection direction,
                                                      std::optional<AckSender>&& ack);
  void start_drain();
  // The receiver's step of a data message; what it sends carries the
  // session's own type when set_receiver_header_type asked for it.
  StepResult receive(proto::Message&& message);
  StepResult with_receiver_type(StepResult step) const;
  void set_receiver_type(StepResult& step) const;

  proto::Name local_name_;
  std::optional<SessionSender> sender_;
  std::optional<SessionReceiver> receiver_;
  bool draining_ = false;
  std::optional<proto::SessionType> receiver_header_type_;
};

// A Publish of the session from its own name to `destination`, with an empty
// identity (stamped when it leaves); fanout 256 when broadcast.
std::expected<proto::Message, SessionError> build_session_message(const SessionIdentity& who,
                                                                  const proto::Name& destination,
                                                                  proto::SessionMessageType type,
                                                                  std::uint32_t message_id, proto::Content content,
                                                                  bool broadcast);

// A command payload as a message's content.
proto::Content command_content(proto::CommandPayloadType payload);

// Gives `p` the header VornHeader::make gives for these names and flags (an
// empty identity), made where it lies: a header made apart and moved in cost
// a move of every part and the destruction of the shell, for each message a
// session makes.
proto::VornHeader& emplace_header(proto::Publish& p, const proto::Name& source, const proto::Name& destination,
                                  const proto::VornHeaderFlags& flags);

// Writes a fresh token of `provider` into every ToNetwork output; on failure
// nothing is changed. With `tokens`, the token is taken through the sender's
// cursor (see auth::SharedSecret::get_token(TokenCursor&)).
std::expected<void, SessionError> stamp_identity(SessionOutputs& outputs, const auth::AuthProvider& provider,
                                                 auth::TokenCursor* tokens = nullptr);

// The outbound preparation of a role's whole output list: tokens, then the
// payload signature of every control message, then (with MLS) encryption of
// the data messages. Without MLS a missing signature key leaves the rest
// unsigned and succeeds; with MLS it is an error.
std::expected<void, SessionError> prepare_outputs(SessionOutputs& outputs, const auth::AuthProvider& provider,
                                                  MlsState* mls, auth::TokenCursor* tokens = nullptr);

// Whether a delivery error names one of the session's control messages.
bool is_control_send_failure(const SessionError& error);

// A random u32 from the thread's generator: control-message ids.
std::uint32_t random_message_id();

}  // namespace vorn::session
