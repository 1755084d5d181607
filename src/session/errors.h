// The session error: the one error type of the session layer and of every
// session's controller task, its sender, receiver, timers and roles. It also
// holds AckError, the outcome of a subscription acknowledgement wait, which a
// session wraps as SubscriptionAckFailed.
//
// Every kind has a fixed lower-case text; the kinds that wrap another
// component's error show only their own text and give the wrapped one as the
// cause. Errors are plain values: copying one copies its fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "auth/errors.h"
#include "base/error.h"
#include "base/status.h"
#include "mls/errors.h"
#include "persistence/errors.h"
#include "proto/error_payload.h"
#include "proto/errors.h"
#include "proto/messages.h"
#include "proto/name.h"

namespace vorn::session {

// Why a subscription acknowledgement wait ended without a confirmation.
class AckError {
 public:
  enum class Kind : std::uint8_t {
    ChannelClosed,  // "ack channel closed": removed, replaced, or the message was never sent
    Rejected,       // "ack rejected by datapath: {}"
    Timeout,        // "ack timed out"
  };
  explicit AckError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  // The data plane's text of Rejected.
  const std::string& message() const { return message_; }
  std::string display() const;
  std::string debug() const;
  base::CausePtr cause() const { return nullptr; }
  bool operator==(const AckError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

class SessionError {
 public:
  // In this order; the comment is the display text ({} the field).
  enum class Kind : std::uint8_t {
    VornChannelClosed,                        // "VORN channel closed"
    VornReception,                            // "error receiving message from VORN" (cause: the status)
    MessageError,                             // "message error" (cause: the message error)
    InvalidGroupUpdateOp,                     // "invalid group update operation: {}"
    MissingRemovedParticipantInGroupRemove,   // "missing removed participant in GroupRemove message"
    MissingNewParticipantInGroupAdd,          // "missing new participant in GroupAdd message"
    MissingGroupNameInJoinRequest,            // "missing group name in JoinRequest message"
    MissingChannelName,                       // "missing channel name for group session"
    SessionTypeUnknown,                       // "session type unknown: {}"
    SessionMessageInternalUnexpected,         // "session message type unexpected: {}" (the item's debug form)
    SessionMessageTypeUnknown,                // "session message type unknown: {}"
    MessageTypeUnexpected,                    // "message type unexpected: {}" (the message's debug form)
    SessionMessageTypeUnexpected,             // "session message type unexpected: {}"
    ParticipantsListQueryFailed,              // "error getting the participants list"
    MalformedParticipant,                     // "malformed participant settings"
    MissingParticipantSettings,               // "missing participant settings"
    SignatureKeyIsEmpty,                      // "identity key is empty"
    SignatureKeyCollectionFailedWithAuthErr,  // "identity key collection failed with auth error: {}" (debug form)
    UnexpectedError,                          // "unexpected error" (cause: the inner error)
    SessionNotFound,                          // "session not found: {}"
    SubscriptionNotFound,                     // "subscription not found: {}"
    SessionBuilderIncomplete,                 // "session builder: not all required fields set"
    MessageLost,                              // "message lost for session id: {}"
    SessionClosed,                            // "session closed"
    ReceiveTimeout,                           // "receive timeout waiting for message"
    SessionIdAlreadyUsed,                     // "session id already used: {}"
    InvalidSessionId,                         // "invalid session id: {}"
    MlsOp,                                    // "mls operation error" (cause: the MLS error)
    Persistence,                              // "persistence store error" (cause: the store error)
    PersistenceJson,                          // "failed to (de)serialize session persistence record" (cause)
    PersistenceDecode,                        // "failed to decode persisted field: {}"
    PersistenceSchemaMismatch,                // "persisted session schema mismatch: expected {}, got {}"
    Auth,                                     // "auth error: {}" (cause: the auth error)
    ControlMessageReplay,                     // "duplicate control message replay: message_id={}"
    AckReception,                             // "error receiving ack for message: {}"
    SubscriptionAckFailed,                    // "subscription ack failed: {}" (cause: the ack error)
    UnknownDestination,                       // "unknown destination: {}"
    ParticipantNotFound,                      // "participant not found in group: {}"
    ParticipantAlreadyInGroup,                // "participant already in group: {}"
    CannotInviteToP2P,                        // "cannot invite participant to point-to-point session"
    CannotRemoveFromP2P,                      // "cannot remove participant from point-to-point session"
    CannotCloseP2P,                           // "cannot close a point-to-point session"
    CannotRejoinP2P,                          // "cannot rejoin a point-to-point session"
    NotInitiator,                             // "only initiator can modify participants"
    SessionControllerSendFailed,              // "error sending session internal message to session controller"
    NewSessionSendFailed,                     // "error sending new session notification to app"
    SessionDeleteMessageSendFailed,           // "error sending session delete message to session layer"
    ApplicationMessageSendFailed,             // "error sending data message to application"
    VornMessageSendFailed,                    // "error sending data message to vorn"
    VornSendFailure,                          // "send failure reported from vorn: {}"
    SessionDrainingDrop,                      // "session is draining - drop message"
    SessionAlreadyClosed,                     // "session already closed"
    ParticipantOffLine,                       // "participant is offline"
    RejoinFailed,                             // "rejoin failed: epoch mismatch"
    ModeratorNotFound,                        // "moderator not found"
    StatusChangeInProgress,                   // "another status change is already in progress"
    SessionCleanupFailed,                     // "session cleanup failed: {}"
    MessageSendRetryFailed,                   // "message send retries exhausted for id={}"
    MessageReceiveRetryFailed,                // "message receive retries exhausted for id={}"
    SessionSenderShutdown,                    // "session sender is shutdown, cannot send messages"
    SessionReceiverShutdown,                  // "session receiver is shutdown, cannot receive messages"
    MissingParticipantNameOnTimer,            // "missing participant name on timer"
    MissingPayload,                           // "missing payload: {}"
    MessageBuild,                             // "message build failed: {}"
    PayloadExtract,                           // "message payload extract failed in {}: {}" (cause)
    WelcomeMessageMissingMlsPayload,          // "missing mls payload in welcome message"
    InvalidJoinRequestPayload,                // "invalid join request payload"
    ParticipantDisconnected,                  // "participant disconnected: {}"
    MissingParticipantNameOnDisconnection,    // "missing participant name on disconnection event"
    TimerNotFound,                            // "no pending requests for the given key: {}"
    ModeratorTaskUnsupportedPhase,            // "phase not supported for task"
    ModeratorTaskUnexpectedTimerId,           // "unexpected timer id: {}"
    ModeratorTaskAddFailed,                   // "failed to add participant to session: {}" (cause)
    ModeratorTaskRemoveFailed,                // "failed to remove participant from session: {}" (cause)
    ModeratorTaskUpdateFailed,                // "failed to update session: {}" (cause)
    ModeratorTaskCloseFailed,                 // "failed to close session: {}" (cause)
    ModeratorTodoListFull,                    // "moderator busy, too many requests waiting: {}"
    // "deliveries dropped for session id: {}: {} messages, {} bytes; the
    // application's deliveries were full" (session id, messages, bytes)
    DeliveriesDropped,
  };
  static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::DeliveriesDropped) + 1;

  // A kind without fields. Kinds with fields are made by the factories below;
  // given one here, it shows its fields as zero or empty.
  static SessionError of(Kind kind) { return SessionError(kind); }

  // The number-carrying kinds: InvalidGroupUpdateOp (the op code),
  // SessionNotFound, MessageLost, SessionIdAlreadyUsed, InvalidSessionId
  // (session ids), ControlMessageReplay, MessageSendRetryFailed,
  // MessageReceiveRetryFailed (message ids), TimerNotFound,
  // ModeratorTaskUnexpectedTimerId (timer ids), ModeratorTodoListFull (the
  // number of requests already waiting).
  static SessionError with_number(Kind kind, std::uint32_t number);
  // The name-carrying kinds: SubscriptionNotFound, UnknownDestination,
  // ParticipantNotFound, ParticipantAlreadyInGroup, ParticipantDisconnected.
  static SessionError with_name(Kind kind, const proto::Name& name);
  // The text-carrying kinds: PersistenceDecode, AckReception,
  // SessionCleanupFailed, MissingPayload.
  static SessionError with_text(Kind kind, std::string text);
  // UnexpectedError and the four ModeratorTask...Failed kinds around `inner`.
  static SessionError wrap(Kind kind, const SessionError& inner);
  // SessionTypeUnknown, SessionMessageTypeUnknown, SessionMessageTypeUnexpected:
  // the raw enum number, shown by its variant name.
  static SessionError with_type(Kind kind, std::int32_t type);

  static SessionError vorn_reception(base::Status status);
  static SessionError message(const proto::MessageError& e);
  static SessionError message_build(const proto::MessageError& e);
  static SessionError payload_extract(std::string context, const proto::MessageError& e);
  static SessionError mls_op(const mls::MlsError& e);
  static SessionError persistence(const persistence::StoreError& e);
  // The JSON reader's or writer's error, by its text.
  static SessionError persistence_json(std::string json_error);
  static SessionError schema_mismatch(std::uint32_t expected, std::uint32_t got);
  static SessionError auth(const auth::AuthError& e);
  static SessionError signature_key_collection(const auth::AuthError& e);
  static SessionError subscription_ack_failed(const AckError& e);
  static SessionError vorn_send_failure(proto::ErrorPayload ctx);
  // `debug_form` is the debug text of the session channel item or message.
  static SessionError internal_unexpected(std::string debug_form);
  static SessionError message_type_unexpected(const proto::Message& message);
  // What a session dropped of its deliveries while its application's queue
  // was full, since the last such report.
  static SessionError deliveries_dropped(std::uint32_t session_id, std::uint64_t messages, std::uint64_t bytes);

  // Short forms of the kinds the reliable-delivery code gives most.
  static SessionError draining_drop() { return of(Kind::SessionDrainingDrop); }
  static SessionError message_lost(std::uint32_t session_id) { return with_number(Kind::MessageLost, session_id); }
  static SessionError send_retry_failed(std::uint32_t id) { return with_number(Kind::MessageSendRetryFailed, id); }
  static SessionError receive_retry_failed(std::uint32_t id) {
    return with_number(Kind::MessageReceiveRetryFailed, id);
  }
  static SessionError welcome_missing_mls() { return of(Kind::WelcomeMessageMissingMlsPayload); }
  static SessionError participant_not_found(const proto::Name& name) {
    return with_name(Kind::ParticipantNotFound, name);
  }
  static SessionError missing_payload(std::string context) { return with_text(Kind::MissingPayload, std::move(context)); }

  Kind kind() const { return kind_; }
  // The number of the number-carrying kinds; `expected` of PersistenceSchemaMismatch.
  std::uint32_t number() const { return number_; }
  // `got` of PersistenceSchemaMismatch.
  std::uint32_t got() const { return number2_; }
  // Of DeliveriesDropped (number() is the session id).
  std::uint64_t dropped_messages() const { return count_; }
  std::uint64_t dropped_bytes() const { return bytes_; }
  const std::optional<proto::Name>& name() const { return name_; }
  // The text of the text-carrying kinds (the context of PayloadExtract).
  const std::string& text() const { return text_; }
  // The wrapped session error of UnexpectedError and the ModeratorTask kinds.
  const SessionError* inner() const { return inner_.get(); }
  const std::optional<proto::MessageError>& message_error() const { return message_error_; }
  const std::optional<mls::MlsError>& mls_error() const { return mls_error_; }
  const std::optional<persistence::StoreError>& store_error() const { return store_error_; }
  const std::optional<auth::AuthError>& auth_error() const { return auth_error_; }
  const std::optional<AckError>& ack_error() const { return ack_error_; }
  // The data plane's report of VornSendFailure.
  const std::optional<proto::ErrorPayload>& ctx() const { return ctx_; }
  const std::optional<base::Status>& status() const { return status_; }

  std::string display() const;
  // The kind's name, then its fields: `Name(field)` or `Name { field: value }`.
  std::string debug() const;
  base::CausePtr cause() const;

  static std::string_view kind_name(Kind kind);

 private:
  explicit SessionError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint32_t number_ = 0;
  std::uint32_t number2_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::string text_;
  std::optional<proto::Name> name_;
  std::shared_ptr<const SessionError> inner_;
  std::optional<proto::MessageError> message_error_;
  std::optional<mls::MlsError> mls_error_;
  std::optional<persistence::StoreError> store_error_;
  std::optional<auth::AuthError> auth_error_;
  std::optional<AckError> ack_error_;
  std::optional<proto::ErrorPayload> ctx_;
  std::optional<base::Status> status_;
};

}  // namespace vorn::session
