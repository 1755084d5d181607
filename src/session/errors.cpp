/*
 * Builds session errors, renders them as user-facing text or as a structured debug form, and
 * exposes the wrapped error as a cause. A static table gives each kind its name, fixed text,
 * payload shape and optional field name. The factories fill the payload members that belong to the
 * kind, and display() and debug() look up the table row and use its shape to pick which members to
 * read. cause() switches on the kind itself, so the table does not drive it. Factory, shape and
 * cause() therefore have to agree on where a kind keeps its data. AckError follows the same
 * display and debug split on a smaller scale, without a table.
 */
#include "session/errors.h"

#include <array>

#include "base/quote.h"
#include "proto/debug.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;

// How a kind's fields show: what the display text's placeholder takes and how
// the debug form lists them.
enum class Shape : std::uint8_t {
  Unit,
  // Kept in number_. The tuple form is the default: a row with a field name, such as
  // ControlMessageReplay, prints as a named field instead.
  Number,        // a u32 (i32 for the op code), tuple field
  Name,          // a Name, tuple field
  Text,          // a text, tuple field (or the named field of the table below)
  Type,          // a SessionType / SessionMessageType number, tuple field
  Inner,         // a SessionError, named field `source`
  // The payload sits in the one optional member its factory set, except for PersistenceJson, which
  // has only text_.
  Wrapped,       // another component's error, tuple field
  // Differs from Text only in debug(), which prints it as it stands, since escaping an existing
  // debug form would escape it twice.
  DebugText,     // a debug form kept as text (the channel item, a message), tuple field
  SchemaNumbers, // expected, got
  PayloadExtract,
  Dropped,       // session id, messages, bytes
};

// One row per kind. The string views point at literals, so they stay valid for the whole run and
// kind_name() can hand them out without copying.
struct KindInfo {
  std::string_view name;
  std::string_view text;   // the fixed text, up to the placeholder when there is one
  Shape shape;
  std::string_view field;  // the field's name in the debug form; empty for a tuple field
};

// Rows are indexed by the numeric value of Kind, so they must stand in exactly the enum's order.
// The array size catches surplus rows at compile time, but a swapped row compiles and gives both
// kinds the wrong name, text and shape, and a forgotten row shifts the later ones and leaves an
// empty row at the end. Texts that take a value end with their separator, such as ": " or "=",
// because display() appends the value directly.
constexpr std::array<KindInfo, SessionError::kKindCount> kKinds{{
    {"VornChannelClosed", "VORN channel closed", Shape::Unit, {}},
    {"VornReception", "error receiving message from VORN", Shape::Wrapped, {}},
    {"MessageError", "message error", Shape::Wrapped, {}},
    {"InvalidGroupUpdateOp", "invalid group update operation: ", Shape::Number, {}},
    {"MissingRemovedParticipantInGroupRemove", "missing removed participant in GroupRemove message", Shape::Unit, {}},
    {"MissingNewParticipantInGroupAdd", "missing new participant in GroupAdd message", Shape::Unit, {}},
    {"MissingGroupNameInJoinRequest", "missing group name in JoinRequest message", Shape::Unit, {}},
    {"MissingChannelName", "missing channel name for group session", Shape::Unit, {}},
    {"SessionTypeUnknown", "session type unknown: ", Shape::Type, {}},
    {"SessionMessageInternalUnexpected", "session message type unexpected: ", Shape::DebugText, {}},
    {"SessionMessageTypeUnknown", "session message type unknown: ", Shape::Type, {}},
    {"MessageTypeUnexpected", "message type unexpected: ", Shape::DebugText, {}},
    {"SessionMessageTypeUnexpected", "session message type unexpected: ", Shape::Type, {}},
    {"ParticipantsListQueryFailed", "error getting the participants list", Shape::Unit, {}},
    {"MalformedParticipant", "malformed participant settings", Shape::Unit, {}},
    {"MissingParticipantSettings", "missing participant settings", Shape::Unit, {}},
    {"SignatureKeyIsEmpty", "identity key is empty", Shape::Unit, {}},
    {"SignatureKeyCollectionFailedWithAuthErr", "identity key collection failed with auth error: ", Shape::Wrapped, {}},
    {"UnexpectedError", "unexpected error", Shape::Inner, "source"},
    {"SessionNotFound", "session not found: ", Shape::Number, {}},
    {"SubscriptionNotFound", "subscription not found: ", Shape::Name, {}},
    {"SessionBuilderIncomplete", "session builder: not all required fields set", Shape::Unit, {}},
    {"MessageLost", "message lost for session id: ", Shape::Number, {}},
    {"SessionClosed", "session closed", Shape::Unit, {}},
    {"ReceiveTimeout", "receive timeout waiting for message", Shape::Unit, {}},
    {"SessionIdAlreadyUsed", "session id already used: ", Shape::Number, {}},
    {"InvalidSessionId", "invalid session id: ", Shape::Number, {}},
    {"MlsOp", "mls operation error", Shape::Wrapped, {}},
    {"Persistence", "persistence store error", Shape::Wrapped, {}},
    {"PersistenceJson", "failed to (de)serialize session persistence record", Shape::Wrapped, {}},
    {"PersistenceDecode", "failed to decode persisted field: ", Shape::Text, {}},
    {"PersistenceSchemaMismatch", "persisted session schema mismatch: expected ", Shape::SchemaNumbers, {}},
    {"Auth", "auth error: ", Shape::Wrapped, {}},
    {"ControlMessageReplay", "duplicate control message replay: message_id=", Shape::Number, "message_id"},
    {"AckReception", "error receiving ack for message: ", Shape::Text, {}},
    {"SubscriptionAckFailed", "subscription ack failed: ", Shape::Wrapped, {}},
    {"UnknownDestination", "unknown destination: ", Shape::Name, {}},
    {"ParticipantNotFound", "participant not found in group: ", Shape::Name, {}},
    {"ParticipantAlreadyInGroup", "participant already in group: ", Shape::Name, {}},
    {"CannotInviteToP2P", "cannot invite participant to point-to-point session", Shape::Unit, {}},
    {"CannotRemoveFromP2P", "cannot remove participant from point-to-point session", Shape::Unit, {}},
    {"CannotCloseP2P", "cannot close a point-to-point session", Shape::Unit, {}},
    {"CannotRejoinP2P", "cannot rejoin a point-to-point session", Shape::Unit, {}},
    {"NotInitiator", "only initiator can modify participants", Shape::Unit, {}},
    {"SessionControllerSendFailed", "error sending session internal message to session controller", Shape::Unit, {}},
    {"NewSessionSendFailed", "error sending new session notification to app", Shape::Unit, {}},
    {"SessionDeleteMessageSendFailed", "error sending session delete message to session layer", Shape::Unit, {}},
    {"ApplicationMessageSendFailed", "error sending data message to application", Shape::Unit, {}},
    {"VornMessageSendFailed", "error sending data message to vorn", Shape::Unit, {}},
    {"VornSendFailure", "send failure reported from vorn: ", Shape::Wrapped, "ctx"},
    {"SessionDrainingDrop", "session is draining - drop message", Shape::Unit, {}},
    {"SessionAlreadyClosed", "session already closed", Shape::Unit, {}},
    {"ParticipantOffLine", "participant is offline", Shape::Unit, {}},
    {"RejoinFailed", "rejoin failed: epoch mismatch", Shape::Unit, {}},
    {"ModeratorNotFound", "moderator not found", Shape::Unit, {}},
    {"StatusChangeInProgress", "another status change is already in progress", Shape::Unit, {}},
    {"SessionCleanupFailed", "session cleanup failed: ", Shape::Text, "details"},
    {"MessageSendRetryFailed", "message send retries exhausted for id=", Shape::Number, "id"},
    {"MessageReceiveRetryFailed", "message receive retries exhausted for id=", Shape::Number, "id"},
    {"SessionSenderShutdown", "session sender is shutdown, cannot send messages", Shape::Unit, {}},
    {"SessionReceiverShutdown", "session receiver is shutdown, cannot receive messages", Shape::Unit, {}},
    {"MissingParticipantNameOnTimer", "missing participant name on timer", Shape::Unit, {}},
    {"MissingPayload", "missing payload: ", Shape::Text, "context"},
    {"MessageBuild", "message build failed: ", Shape::Wrapped, {}},
    {"PayloadExtract", "message payload extract failed in ", Shape::PayloadExtract, {}},
    {"WelcomeMessageMissingMlsPayload", "missing mls payload in welcome message", Shape::Unit, {}},
    {"InvalidJoinRequestPayload", "invalid join request payload", Shape::Unit, {}},
    {"ParticipantDisconnected", "participant disconnected: ", Shape::Name, {}},
    {"MissingParticipantNameOnDisconnection", "missing participant name on disconnection event", Shape::Unit, {}},
    {"TimerNotFound", "no pending requests for the given key: ", Shape::Number, {}},
    {"ModeratorTaskUnsupportedPhase", "phase not supported for task", Shape::Unit, {}},
    {"ModeratorTaskUnexpectedTimerId", "unexpected timer id: ", Shape::Number, {}},
    {"ModeratorTaskAddFailed", "failed to add participant to session: ", Shape::Inner, "source"},
    {"ModeratorTaskRemoveFailed", "failed to remove participant from session: ", Shape::Inner, "source"},
    {"ModeratorTaskUpdateFailed", "failed to update session: ", Shape::Inner, "source"},
    {"ModeratorTaskCloseFailed", "failed to close session: ", Shape::Inner, "source"},
    {"ModeratorTodoListFull", "moderator busy, too many requests waiting: ", Shape::Number, {}},
    {"DeliveriesDropped", "deliveries dropped for session id: ", Shape::Dropped, {}},
}};

// No bounds check: `kind` must be a real enumerator, below kKindCount.
const KindInfo& info(K kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The kind selects which enum the number belongs to: only SessionTypeUnknown uses session types,
// the other Type kinds use session message types. A number without a variant name falls back to
// its decimal form, so an unrecognised value still shows up in the text.
std::string type_name(K kind, std::int32_t type) {
  const auto name = kind == K::SessionTypeUnknown ? proto::variant_name_of_session_type(type)
                                                  : proto::variant_name_of_session_message_type(type);
  return name ? std::string(*name) : std::to_string(type);
}

// Both debug() methods pass plain text payloads through here, so they share one escaping style.
std::string quoted(std::string_view text) { return base::escaped(text, base::kBracedDebug); }

}  // namespace

// ---- AckError ------------------------------------------------------------------

std::string AckError::display() const {
  // Without a default case, compilers that warn about unhandled enumerators can point here when a
  // kind is added.
  switch (kind_) {
    case Kind::ChannelClosed: return "ack channel closed";
    case Kind::Rejected: return "ack rejected by datapath: " + message_;
    case Kind::Timeout: return "ack timed out";
  }
  // Reached only if kind_ holds a value outside the enum; it keeps the function from running off
  // its end without a return.
  return "ack timed out";
}

std::string AckError::debug() const {
  switch (kind_) {
    case Kind::ChannelClosed: return "ChannelClosed";
    // Only Rejected prints message_; text passed with another kind is stored and compared by
    // operator==, but never rendered.
    case Kind::Rejected: return "Rejected { message: " + quoted(message_) + " }";
    case Kind::Timeout: return "Timeout";
  }
  return "Timeout";
}

// ---- SessionError ----------------------------------------------------------------

SessionError SessionError::with_number(Kind kind, std::uint32_t number) {
  // The kind is not checked against the payload. display() and debug() read what the kind's shape
  // names, so a number given to a Name kind would be stored but not shown.
  SessionError e(kind);
  e.number_ = number;
  return e;
}

SessionError SessionError::with_name(Kind kind, const proto::Name& name) {
  SessionError e(kind);
  e.name_ = name;
  return e;
}

SessionError SessionError::with_text(Kind kind, std::string text) {
  SessionError e(kind);
  // The text is taken by value and moved in, so a caller passing a temporary pays for no copy.
  e.text_ = std::move(text);
  return e;
}

SessionError SessionError::wrap(Kind kind, const SessionError& inner) {
  SessionError e(kind);
  // The inner error is held through a pointer because a class can't contain itself by value. It is
  // copied to the heap, so the caller's object may go away, and being const it can be shared
  // between copies of the outer error without one copy changing another. Wrapping can nest to any
  // depth.
  e.inner_ = std::make_shared<const SessionError>(inner);
  return e;
}

SessionError SessionError::with_type(Kind kind, std::int32_t type) {
  SessionError e(kind);
  // Stored as unsigned in the shared number_ and cast back when shown: -1 is kept as 4294967295
  // and comes out as -1 again.
  e.number_ = static_cast<std::uint32_t>(type);
  return e;
}

SessionError SessionError::vorn_reception(base::Status status) {
  SessionError e(Kind::VornReception);
  e.status_ = std::move(status);
  return e;
}

SessionError SessionError::message(const proto::MessageError& err) {
  SessionError e(Kind::MessageError);
  e.message_error_ = err;
  return e;
}

// Uses the same member as message(), but the kind changes the presentation: MessageBuild appends
// the error's text in display() and has no cause, while MessageError shows its fixed text and
// gives the error as its cause.
SessionError SessionError::message_build(const proto::MessageError& err) {
  SessionError e(Kind::MessageBuild);
  e.message_error_ = err;
  return e;
}

SessionError SessionError::payload_extract(std::string context, const proto::MessageError& err) {
  SessionError e(Kind::PayloadExtract);
  // text_ holds the context here, so this kind fills two members and needs its own shape.
  e.text_ = std::move(context);
  e.message_error_ = err;
  return e;
}

SessionError SessionError::mls_op(const mls::MlsError& err) {
  SessionError e(Kind::MlsOp);
  e.mls_error_ = err;
  return e;
}

SessionError SessionError::persistence(const persistence::StoreError& err) {
  SessionError e(Kind::Persistence);
  e.store_error_ = err;
  return e;
}

SessionError SessionError::persistence_json(std::string json_error) {
  // The only Wrapped kind that carries plain text. With no optional member set, debug() reaches
  // its last branch and cause() builds the cause from text_.
  return with_text(Kind::PersistenceJson, std::move(json_error));
}

SessionError SessionError::schema_mismatch(std::uint32_t expected, std::uint32_t got) {
  SessionError e(Kind::PersistenceSchemaMismatch);
  // The order matters: number_ is the expected version and number2_ the one found, which
  // display(), debug() and got() rely on.
  e.number_ = expected;
  e.number2_ = got;
  return e;
}

SessionError SessionError::auth(const auth::AuthError& err) {
  SessionError e(Kind::Auth);
  e.auth_error_ = err;
  return e;
}

// Shares auth_error_ with auth(), but display() appends the debug form for this kind, and cause()
// returns null for it.
SessionError SessionError::signature_key_collection(const auth::AuthError& err) {
  SessionError e(Kind::SignatureKeyCollectionFailedWithAuthErr);
  e.auth_error_ = err;
  return e;
}

SessionError SessionError::subscription_ack_failed(const AckError& err) {
  SessionError e(Kind::SubscriptionAckFailed);
  e.ack_error_ = err;
  return e;
}

SessionError SessionError::vorn_send_failure(proto::ErrorPayload ctx) {
  SessionError e(Kind::VornSendFailure);
  // Set only here; debug() prints it as the named field `ctx`, and cause() gives null for this
  // kind.
  e.ctx_ = std::move(ctx);
  return e;
}

SessionError SessionError::internal_unexpected(std::string debug_form) {
  return with_text(Kind::SessionMessageInternalUnexpected, std::move(debug_form));
}

SessionError SessionError::deliveries_dropped(std::uint32_t session_id, std::uint64_t messages, std::uint64_t bytes) {
  SessionError e(Kind::DeliveriesDropped);
  // The session id goes in number_, while the two totals use the 64-bit members, so they are not
  // cut to 32 bits.
  e.number_ = session_id;
  e.count_ = messages;
  e.bytes_ = bytes;
  return e;
}

SessionError SessionError::message_type_unexpected(const proto::Message& message) {
  // The message is rendered at once, so the error keeps only text and does not depend on the
  // message's lifetime.
  return with_text(Kind::MessageTypeUnexpected, proto::debug_string(message));
}

std::string_view SessionError::kind_name(Kind kind) { return info(kind).name; }

// Starts from the kind's fixed text and appends the payload according to the shape. Absent
// payloads are tolerated, because of() can make any kind without its fields. For example,
// with_number(SessionNotFound, 7) gives "session not found: 7".
std::string SessionError::display() const {
  const KindInfo& k = info(kind_);
  std::string out(k.text);
  switch (k.shape) {
    case Shape::Unit: break;
    case Shape::Number:
      // The op code is signed but travels in the unsigned number_, so it is cast back; the other
      // Number kinds are ids or counts and print unsigned.
      out += kind_ == Kind::InvalidGroupUpdateOp ? std::to_string(static_cast<std::int32_t>(number_))
                                                 : std::to_string(number_);
      break;
    // Without a name, a default-constructed one is shown, so the optional is never dereferenced
    // while empty.
    case Shape::Name: out += name_ ? name_->display() : proto::Name{}.display(); break;
    case Shape::Text:
    case Shape::DebugText: out += text_; break;
    case Shape::Type: out += type_name(kind_, static_cast<std::int32_t>(number_)); break;
    case Shape::Inner:
      // UnexpectedError keeps its fixed text; the task kinds show the inner text.
      if (kind_ != Kind::UnexpectedError && inner_) out += inner_->display();
      break;
    // The table text ends in "expected ", so expected 2 and got 1 finish it as "expected 2, got
    // 1".
    case Shape::SchemaNumbers: out += std::to_string(number_) + ", got " + std::to_string(number2_); break;
    case Shape::PayloadExtract:
      out += text_ + ": " + (message_error_ ? message_error_->display() : std::string());
      break;
    case Shape::Dropped:
      // For session 5 with 3 messages and 120 bytes, the text continues "5: 3 messages, 120 bytes"
      // and then gives the reason.
      out += std::to_string(number_) + ": " + std::to_string(count_) + " messages, " + std::to_string(bytes_) +
             " bytes; the application's deliveries were full";
      break;
    case Shape::Wrapped:
      // The shape alone can't tell which optional member to read or whether its text belongs in
      // the display form, so the kind decides. A new Wrapped kind that should show its inner error
      // needs a case here; otherwise only its fixed text appears.
      switch (kind_) {
        case Kind::SignatureKeyCollectionFailedWithAuthErr:
          if (auth_error_) out += auth_error_->debug();
          break;
        case Kind::Auth:
          if (auth_error_) out += auth_error_->display();
          break;
        case Kind::SubscriptionAckFailed:
          if (ack_error_) out += ack_error_->display();
          break;
        case Kind::VornSendFailure:
          if (ctx_) out += ctx_->display();
          break;
        case Kind::MessageBuild:
          if (message_error_) out += message_error_->display();
          break;
        default: break;  // the fixed text alone; the wrapped error is the cause
      }
      break;
  }
  return out;
}

// Shapes with no field or with several return their complete form from inside the switch. The
// single-value shapes only set `value`, and the shared ending wraps it as a tuple or named field.
std::string SessionError::debug() const {
  const KindInfo& k = info(kind_);
  std::string value;
  switch (k.shape) {
    case Shape::Unit: return std::string(k.name);
    case Shape::Number:
      value = kind_ == Kind::InvalidGroupUpdateOp ? std::to_string(static_cast<std::int32_t>(number_))
                                                  : std::to_string(number_);
      break;
    case Shape::Name: value = proto::debug_string(name_ ? *name_ : proto::Name{}); break;
    case Shape::Text:
    // Text is escaped, DebugText is not, as it already is a debug form.
    case Shape::DebugText: value = k.shape == Shape::Text ? quoted(text_) : text_; break;
    case Shape::Type: value = type_name(kind_, static_cast<std::int32_t>(number_)); break;
    // An inner error prints its own debug form, so nesting stays visible: ModeratorTaskAddFailed {
    // source: InvalidSessionId(7) }.
    case Shape::Inner: value = inner_ ? inner_->debug() : std::string("None"); break;
    case Shape::SchemaNumbers:
      return std::string(k.name) + " { expected: " + std::to_string(number_) + ", got: " + std::to_string(number2_) +
             " }";
    case Shape::Dropped:
      return std::string(k.name) + " { session_id: " + std::to_string(number_) + ", messages: " +
             std::to_string(count_) + ", bytes: " + std::to_string(bytes_) + " }";
    case Shape::PayloadExtract:
      return std::string(k.name) + " { context: " + quoted(text_) +
             ", source: " + (message_error_ ? message_error_->debug() : std::string("None")) + " }";
    case Shape::Wrapped:
      // Picks the first optional member that is set, without looking at the kind. This works
      // because a factory for a Wrapped kind sets at most one of them; if one set two, the earlier
      // in this chain would hide the later.
      if (status_) value = "Status { " + status_->display() + " }";
      else if (message_error_) value = message_error_->debug();
      else if (mls_error_) value = mls_error_->debug();
      else if (store_error_) value = std::string(store_error_->debug_name()) + "(" + quoted(store_error_->display()) + ")";
      else if (auth_error_) value = auth_error_->debug();
      else if (ack_error_) value = ack_error_->debug();
      else if (ctx_) value = ctx_->debug();
      else value = quoted(text_);  // PersistenceJson: the reader's text
      break;
  }
  // The table's field name, not the shape, decides the form: SessionNotFound with 7 gives
  // SessionNotFound(7), while ControlMessageReplay with 9 gives ControlMessageReplay { message_id:
  // 9 }.
  if (k.field.empty()) return std::string(k.name) + "(" + value + ")";
  return std::string(k.name) + " { " + std::string(k.field) + ": " + value + " }";
}

// Returns the wrapped error for callers that walk the chain of causes, or null when there is none
// or the payload was never set. Auth, SubscriptionAckFailed, PayloadExtract and the moderator task
// kinds also include the inner text in display(), so printing both the display text and the cause
// repeats it.
base::CausePtr SessionError::cause() const {
  switch (kind_) {
    case Kind::VornReception: return status_ ? base::to_cause(*status_) : nullptr;
    case Kind::MessageError:
    case Kind::PayloadExtract: return message_error_ ? base::to_cause(*message_error_) : nullptr;
    case Kind::MlsOp: return mls_error_ ? base::to_cause(*mls_error_) : nullptr;
    case Kind::Persistence: return store_error_ ? base::to_cause(*store_error_) : nullptr;
    // Has no null check because text_ always exists, so this kind gives a cause even when it was
    // made through of().
    case Kind::PersistenceJson: return base::make_cause(text_);
    case Kind::Auth: return auth_error_ ? base::to_cause(*auth_error_) : nullptr;
    case Kind::SubscriptionAckFailed: return ack_error_ ? base::to_cause(*ack_error_) : nullptr;
    case Kind::UnexpectedError:
    case Kind::ModeratorTaskAddFailed:
    case Kind::ModeratorTaskRemoveFailed:
    case Kind::ModeratorTaskUpdateFailed:
    // For UnexpectedError this, together with inner(), is how a caller learns what went wrong, as
    // display() leaves the inner error out.
    case Kind::ModeratorTaskCloseFailed: return inner_ ? base::to_cause(*inner_) : nullptr;
    // Also covers MessageBuild, SignatureKeyCollectionFailedWithAuthErr and VornSendFailure, which
    // carry another component's error but expose it only through display(), debug() and their
    // accessors.
    default: return nullptr;
  }
}

}  // namespace vorn::session
