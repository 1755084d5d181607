// Session errors: the fixed texts with their fields, the debug forms, and the
// causes of the kinds that wrap another component's error.
#include "session/errors.h"

#include <set>

#include <gtest/gtest.h>

namespace vorn::session {
namespace {

using K = SessionError::Kind;

// The name cases below build their expected text from this name's own display, so they don't
// depend on how a name is rendered.
proto::Name alice() { return proto::Name::from_strings("org", "ns", "alice"); }

struct TextCase {
  const char* label;
  SessionError error;
  std::string display;
  // Left empty where only the display text is compared. The loop then skips the debug check, so an
  // empty string here doesn't mean that an empty debug form is expected.
  std::string debug;
};

TEST(SessionErrorTest, DisplayAndDebugCarryTheirFields) {
  // Serves as the inner error of the wrapping cases too. Its display text ends up inside one
  // wrapper's display, and its debug form inside the debug form of both.
  const SessionError not_found = SessionError::with_number(K::SessionNotFound, 5);
  const std::string alice_text = alice().display();
  // The values are chosen to expose a lost sign, a narrow field or swapped arguments. -3 is passed
  // as the unsigned 4294967293 and must print as -3 again. 6000000000 bytes is above the 32-bit
  // limit of 4294967295, so the byte count needs a wider field than the ids. MessageContext{3, 8,
  // 1} must print message_id=3 and session_id=8, not the reverse. with_type gets a bare number,
  // and the kind decides which enum names it: 0 is a session type, 7 a message type.
  const std::vector<TextCase> cases = {
      {"unit", SessionError::of(K::SessionDrainingDrop), "session is draining - drop message", "SessionDrainingDrop"},
      {"session id", not_found, "session not found: 5", "SessionNotFound(5)"},
      {"negative op code", SessionError::with_number(K::InvalidGroupUpdateOp, static_cast<std::uint32_t>(-3)),
       "invalid group update operation: -3", "InvalidGroupUpdateOp(-3)"},
      {"named id", SessionError::send_retry_failed(7), "message send retries exhausted for id=7",
       "MessageSendRetryFailed { id: 7 }"},
      {"receive retries", SessionError::receive_retry_failed(9), "message receive retries exhausted for id=9",
       "MessageReceiveRetryFailed { id: 9 }"},
      {"message lost", SessionError::message_lost(12), "message lost for session id: 12", "MessageLost(12)"},
      {"replay", SessionError::with_number(K::ControlMessageReplay, 44),
       "duplicate control message replay: message_id=44", "ControlMessageReplay { message_id: 44 }"},
      {"timer key", SessionError::with_number(K::TimerNotFound, 3), "no pending requests for the given key: 3",
       "TimerNotFound(3)"},
      {"to-do list full", SessionError::with_number(K::ModeratorTodoListFull, 256),
       "moderator busy, too many requests waiting: 256", "ModeratorTodoListFull(256)"},
      {"deliveries dropped", SessionError::deliveries_dropped(7, 3, 6000000000),
       "deliveries dropped for session id: 7: 3 messages, 6000000000 bytes; the application's deliveries were full",
       "DeliveriesDropped { session_id: 7, messages: 3, bytes: 6000000000 }"},
      {"unspecified session type", SessionError::with_type(K::SessionTypeUnknown, 0), "session type unknown: Unspecified",
       "SessionTypeUnknown(Unspecified)"},
      {"message type", SessionError::with_type(K::SessionMessageTypeUnexpected, 7),
       "session message type unexpected: JoinRequest", "SessionMessageTypeUnexpected(JoinRequest)"},
      {"schema", SessionError::schema_mismatch(1, 2), "persisted session schema mismatch: expected 1, got 2",
       "PersistenceSchemaMismatch { expected: 1, got: 2 }"},
      {"details", SessionError::with_text(K::SessionCleanupFailed, "store gone"), "session cleanup failed: store gone",
       "SessionCleanupFailed { details: \"store gone\" }"},
      {"name", SessionError::with_name(K::UnknownDestination, alice()), "unknown destination: " + alice_text, ""},
      {"task around inner", SessionError::wrap(K::ModeratorTaskAddFailed, not_found),
       "failed to add participant to session: session not found: 5",
       "ModeratorTaskAddFailed { source: SessionNotFound(5) }"},
      {"unexpected keeps its text", SessionError::wrap(K::UnexpectedError, not_found), "unexpected error",
       "UnexpectedError { source: SessionNotFound(5) }"},
      {"ack failed", SessionError::subscription_ack_failed(AckError(AckError::Kind::Rejected, "no route")),
       "subscription ack failed: ack rejected by datapath: no route",
       "SubscriptionAckFailed(Rejected { message: \"no route\" })"},
      {"send failure", SessionError::vorn_send_failure(proto::ErrorPayload{"unreachable", proto::MessageContext{3, 8, 1}}),
       "send failure reported from vorn: ErrorPayload: unreachable (session_id=8, message_id=3, session_message_type=Msg)",
       ""},
      {"build", SessionError::message_build(proto::MessageError::Kind::BuilderErrorSourceRequired),
       "message build failed: " + proto::MessageError(proto::MessageError::Kind::BuilderErrorSourceRequired).display(),
       ""},
  };
  // The checks in this loop are EXPECTs, so one wrong text doesn't hide the cases after it, and
  // the trace label tells which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.display(), c.display);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
  }
}

TEST(SessionErrorTest, WrappingKindsShowTheirFixedTextAndGiveTheWrappedErrorAsCause) {
  const SessionError not_found = SessionError::with_number(K::SessionNotFound, 5);
  const mls::MlsError mls_error(mls::MlsError::Kind::GroupNotExists);
  const auto store_error = persistence::StoreError::storage("disk full");
  const proto::MessageError message_error(proto::MessageError::Kind::SessionHeaderMissing);
  // The display column is the wrapper's own text, the cause column the text of the error it holds.
  // Keeping both apart shows whether a kind repeats its cause in its own text.
  struct CauseCase {
    const char* label;
    SessionError error;
    std::string display;
    std::string cause;
  };
  // Two styles are covered. Most kinds show a fixed text and leave the detail to the cause, as
  // "mls operation error" does. The task and extract kinds append the inner text to their own, and
  // must still hand out the cause separately. The json case starts from a plain string instead of
  // an error object, and that string becomes the cause text.
  const std::vector<CauseCase> cases = {
      {"reception", SessionError::vorn_reception(base::Status(base::StatusCode::Unavailable, "gone")),
       "error receiving message from VORN", base::Status(base::StatusCode::Unavailable, "gone").display()},
      {"message", SessionError::message(message_error), "message error", message_error.display()},
      {"mls", SessionError::mls_op(mls_error), "mls operation error", mls_error.display()},
      {"store", SessionError::persistence(store_error), "persistence store error", "storage backend error: disk full"},
      {"json", SessionError::persistence_json("expected value at line 1"),
       "failed to (de)serialize session persistence record", "expected value at line 1"},
      {"unexpected", SessionError::wrap(K::UnexpectedError, not_found), "unexpected error", "session not found: 5"},
      {"task", SessionError::wrap(K::ModeratorTaskCloseFailed, not_found),
       "failed to close session: session not found: 5", "session not found: 5"},
      {"extract", SessionError::payload_extract("join request", message_error),
       "message payload extract failed in join request: " + message_error.display(), message_error.display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.display(), c.display);
    // Must be fatal, because the next line dereferences the pointer. A failure here leaves the
    // whole test, so later cases don't run.
    ASSERT_NE(c.error.cause(), nullptr);
    EXPECT_EQ(c.error.cause()->text, c.cause);
  }
  // A kind that wraps nothing answers with a null cause, so callers have to test the pointer
  // before reading its text.
  EXPECT_EQ(SessionError::send_retry_failed(1).cause(), nullptr);
  // The chain starts with the outer text and adds one arrow line per cause. It ends after one
  // arrow here because the inner error wraps nothing itself.
  EXPECT_EQ(base::chain(SessionError::wrap(K::UnexpectedError, not_found)),
            "unexpected error\nCaused by:\n  -> session not found: 5");
}

TEST(SessionErrorTest, EveryKindHasItsOwnNameAndANonEmptyText) {
  // Duplicate names collapse in the set, which is how its size proves them distinct. It holds
  // views, not copies, so the names must point to text that outlives each kind_name call.
  std::set<std::string_view> names;
  // Casting the index relies on the kinds being numbered from 0 to kKindCount - 1 without gaps.
  for (std::size_t i = 0; i < SessionError::kKindCount; ++i) {
    const auto kind = static_cast<K>(i);
    names.insert(SessionError::kind_name(kind));
    // of() supplies no fields, even for kinds whose text normally carries some, so display() has
    // to cope with fields that were not set.
    EXPECT_FALSE(SessionError::of(kind).display().empty()) << i;
  }
  // Written as a literal, not as kKindCount, so adding or removing a kind has to be acknowledged
  // here. It also fails if two kinds share a name.
  EXPECT_EQ(names.size(), 78u);
  // Two swapped names would still be distinct, so some exact pairs are checked as well.
  EXPECT_EQ(SessionError::kind_name(K::VornChannelClosed), "VornChannelClosed");
  EXPECT_EQ(SessionError::kind_name(K::ModeratorTaskCloseFailed), "ModeratorTaskCloseFailed");
  EXPECT_EQ(SessionError::of(K::SessionControllerSendFailed).display(),
            "error sending session internal message to session controller");
}

}  // namespace
}  // namespace vorn::session
