/*
 * Pins what callers can observe of DataPathError: its display and debug texts, variant positions,
 * cause chain and typed access to payloads. Errors are built from a variant struct or through the
 * message_processing and subscription_not_found factories. An error of another component travels
 * inside ForeignError, which passes on its texts and cause and still gives the original value back
 * to a caller that names its type.
 */
#include "datapath/errors.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/errors.h"
#include "datapath/header_mac.h"
#include "proto/messages.h"

namespace {

using vorn::datapath::DataPathError;
using vorn::datapath::ForeignError;
using E = vorn::datapath::DataPathError;

// Another component's error as the header-MAC and configuration code will provide it.
struct FakeComponentError {
  std::string text;
  std::string display() const { return text; }
  // The fixed cause gives the fake a chain of two, so a test can tell whether the wrapped error's
  // own cause is followed as well.
  vorn::base::CausePtr cause() const { return vorn::base::make_cause("root cause"); }
};

// Wraps an error with no message attached, which the debug form shows as "msg: None".
DataPathError nested(DataPathError inner) { return DataPathError::message_processing(std::move(inner), nullptr); }

// Some variants keep their payload out of the text: DisconnectionError{42} shows no 42, and
// MalformedMessage does not show its inner error, whereas ProcessingError does. NoMatchEncoded
// prints its three numbers in lowercase hex without a prefix, so 255, 4096 and 1 become ff, 1000
// and 1. An empty NegotiationError reason leaves the trailing space in place.
TEST(DataPathError, DisplayTexts) {
  const vorn::proto::MessageError header_missing(vorn::proto::MessageError::Kind::VornHeaderNotFound);
  const struct {
    DataPathError error;
    std::string text;
  } cases[] = {
      {E::ConnectionError{}, "connection error"},
      {E::DisconnectionError{42}, "disconnection error"},
      {E::GrpcError{ForeignError::of_value(13, "internal")}, "grpc error"},
      {E::NegotiationError{"link negotiation request rejected (empty link_id or replay)"},
       "link negotiation error link negotiation request rejected (empty link_id or replay)"},
      {E::NegotiationError{""}, "link negotiation error "},
      {E::UnknownMsgType{}, "unknown message type"},
      {E::InvalidMessage{header_missing}, "invalid message: VORN header not found"},
      {E::InvalidNameIdFormat{"x"}, "invalid name id format: x"},
      {E::InvalidNameFormat{"y"}, "invalid name format: y"},
      {E::NoMatchEncoded{255, 4096, 1, "NULL_COMPONENT"}, "no matching found for [ff, 1000, 1, NULL_COMPONENT]"},
      {DataPathError::subscription_not_found(vorn::proto::Name::from_strings("a", "b", "c")), "subscription not found"},
      {E::SubscriptionIdNotFound{9}, "subscription id not found: 9"},
      {E::IdNotFound{"00000000-0000-0001-0000-000000000002"}, "id not found: 00000000-0000-0001-0000-000000000002"},
      {E::ConnectionNotFound{7}, "connection not found: 7"},
      {E::ConnectionIdNotFound{3}, "connection id not found: 3"},
      {E::InvalidDefaultGateway{7, "gone"}, "invalid default gateway 7: gone"},
      {E::MalformedMessage{header_missing}, "malformed message"},
      {E::ProcessingError{header_missing}, "message processing error: VORN header not found"},
      {E::ConnectionSendError{}, "connection send error"},
      {E::ConnectionTableAddError{}, "error adding connection to connection table"},
      {nested(E::TtlExpired{}), "message processing error: message TTL expired"},
      {nested(nested(E::ConnectionSendError{})), "message processing error: message processing error: connection send error"},
      {E::ConfigurationError{ForeignError::of(FakeComponentError{"bad endpoint"})}, "configuration error"},
      {E::RemoteSubscriptionAckTimeout{3}, "remote subscription ack timed out after 3 retries"},
      {E::RemoteSubscriptionAckError{"a; b"}, "remote subscription ack error"},
      {E::AlreadyClosedError{}, "data path is already closed"},
      {E::ShuttingDownError{}, "data plane is shutting down"},
      {E::ShutdownTimeoutError{}, "timeout during shutdown"},
      {E::HeaderIntegrity{ForeignError::of(FakeComponentError{"VORN header integrity verification failed"})},
       "VORN header integrity: VORN header integrity verification failed"},
      {E::HeaderMacAwaitingLinkNegotiation{0}, "header MAC requires completed link negotiation on connection 0"},
      {E::LinkKeyGeneration{}, "inter-node ephemeral key generation failed"},
      {E::TtlExpired{}, "message TTL expired"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and name() tells which variant failed.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.name();
}

// Positions count from 0, so the last variant is 29 of 30. A variant inserted in the middle shifts
// the later indexes; one appended at the end changes only the size.
TEST(DataPathError, VariantOrderIsTheDeclaredOne) {
  EXPECT_EQ(DataPathError(E::ConnectionError{}).index(), 0u);
  EXPECT_EQ(DataPathError(E::NoMatchEncoded{}).index(), 8u);
  EXPECT_EQ(DataPathError(E::MessageProcessingError{}).index(), 19u);
  EXPECT_EQ(DataPathError(E::TtlExpired{}).index(), 29u);
  EXPECT_EQ(std::variant_size_v<DataPathError::Kind>, 30u);
}

TEST(DataPathError, OnlyWrappingKindsExposeACause) {
  const vorn::proto::MessageError err(vorn::proto::MessageError::Kind::SourceNotFound);
  const DataPathError header = E::HeaderIntegrity{ForeignError::of(FakeComponentError{"missing VORN header integrity tag"})};
  // The wrapped error itself comes first in the chain, followed by its own cause.
  EXPECT_EQ(vorn::base::cause_texts(header.cause()),
            (std::vector<std::string>{"missing VORN header integrity tag", "root cause"}));
  // The tag message appears twice because HeaderIntegrity both embeds the inner text in its own
  // and exposes the inner error as its cause.
  EXPECT_EQ(vorn::base::chain(header),
            "VORN header integrity: missing VORN header integrity tag\nCaused by:\n  -> missing VORN header integrity tag\n"
            "  -> root cause");

  const DataPathError processing = nested(E::ConnectionNotFound{4});
  // The inner error is the cause, and the list ends there since ConnectionNotFound wraps nothing
  // further.
  EXPECT_EQ(vorn::base::cause_texts(processing.cause()), (std::vector<std::string>{"connection not found: 4"}));
  // The display text is only "malformed message", so the reason can be read from the cause.
  EXPECT_EQ(vorn::base::cause_texts(DataPathError(E::MalformedMessage{err}).cause()),
            (std::vector<std::string>{err.display()}));
  EXPECT_NE(DataPathError(E::GrpcError{ForeignError::of_value(13, "status 13")}).cause(), nullptr);
  EXPECT_NE(DataPathError(E::ConfigurationError{ForeignError::of(FakeComponentError{"x"})}).cause(), nullptr);
  // These show their inner error in their own text instead.
  EXPECT_EQ(DataPathError(E::InvalidMessage{err}).cause(), nullptr);
  EXPECT_EQ(DataPathError(E::ProcessingError{err}).cause(), nullptr);
  // TtlExpired carries no payload at all, hence no cause.
  EXPECT_EQ(DataPathError(E::TtlExpired{}).cause(), nullptr);
}

// Repeats the wrapping checks with the real error types in place of the fake one, so their
// display, debug and cause functions must fit what ForeignError::of needs.
TEST(DataPathError, WrapsTheHeaderMacAndConfigurationErrors) {
  using vorn::datapath::HeaderMacError;
  const DataPathError mac = E::HeaderIntegrity{ForeignError::of(HeaderMacError(HeaderMacError::Kind::VerificationFailed))};
  EXPECT_EQ(mac.display(), "VORN header integrity: VORN header integrity verification failed");
  // A single entry here, unlike the fake: this HeaderMacError has no cause of its own.
  EXPECT_EQ(vorn::base::cause_texts(mac.cause()), (std::vector<std::string>{"VORN header integrity verification failed"}));
  // The debug form delegates to the wrapped value's own debug(), so the expectation is composed
  // from it instead of spelled out.
  EXPECT_EQ(mac.debug(), "HeaderIntegrity(" + HeaderMacError(HeaderMacError::Kind::VerificationFailed).debug() + ")");
  // Must be an ASSERT, as the next statement dereferences the pointer.
  ASSERT_NE(mac.get<E::HeaderIntegrity>()->error.get<HeaderMacError>(), nullptr);
  EXPECT_EQ(mac.get<E::HeaderIntegrity>()->error.get<HeaderMacError>()->kind(), HeaderMacError::Kind::VerificationFailed);

  // The kind is default-constructed and its text is not fixed here, so the expected cause is taken
  // from the error itself.
  const auto config_error = vorn::config::ConfigError::of(vorn::config::ConfigError::Kind{});
  const DataPathError config = E::ConfigurationError{ForeignError::of(config_error)};
  EXPECT_EQ(config.display(), "configuration error");
  EXPECT_EQ(vorn::base::cause_texts(config.cause()).front(), config_error.display());
}

TEST(DataPathError, ForeignErrorKeepsItsValueForCallersThatKnowTheType) {
  const DataPathError e = E::HeaderIntegrity{ForeignError::of(FakeComponentError{"key generation failed"})};
  const auto* inner = e.get<E::HeaderIntegrity>()->error.get<FakeComponentError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->text, "key generation failed");
  // Asking for a type other than the stored one gives null, not a conversion, so callers have to
  // test the pointer.
  EXPECT_EQ(e.get<E::HeaderIntegrity>()->error.get<int>(), nullptr);
}

// Positional payloads print in parentheses and named fields in braces, with strings quoted.
// Numbers stay decimal: the NoMatchEncoded that displays as ff, 1000 prints 255, 4096 here.
TEST(DataPathError, DebugFormShowsVariantAndPayload) {
  EXPECT_EQ(DataPathError(E::ConnectionNotFound{7}).debug(), "ConnectionNotFound(7)");
  EXPECT_EQ(DataPathError(E::DisconnectionError{5}).debug(), "DisconnectionError(5)");
  EXPECT_EQ(DataPathError(E::NegotiationError{"x"}).debug(), "NegotiationError(\"x\")");
  EXPECT_EQ(DataPathError(E::NoMatchEncoded{255, 4096, 1, "NULL_COMPONENT"}).debug(),
            "NoMatchEncoded(255, 4096, 1, \"NULL_COMPONENT\")");
  EXPECT_EQ(DataPathError(E::InvalidDefaultGateway{4, "gone"}).debug(),
            "InvalidDefaultGateway { conn_id: 4, reason: \"gone\" }");
  EXPECT_EQ(nested(E::TtlExpired{}).debug(), "MessageProcessingError { source: TtlExpired, msg: None }");
  EXPECT_EQ(DataPathError(E::TtlExpired{}).debug(), "TtlExpired");
  // A present message, even an empty one, is printed in full, while the null one above gives None.
  EXPECT_EQ(DataPathError::message_processing(E::TtlExpired{}, std::make_shared<const vorn::proto::Message>()).debug(),
            "MessageProcessingError { source: TtlExpired, msg: Message { metadata: {}, message_type: None } }");
  const std::string not_found = DataPathError::subscription_not_found(vorn::proto::Name::from_strings("a", "b", "c")).debug();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the encoded
  // values after the prefix are left unpinned.
  EXPECT_EQ(not_found.rfind("SubscriptionNotFound(Name { name: Some(EncodedName {", 0), 0u) << not_found;
}

TEST(DataPathError, MessageProcessingErrorKeepsTheMessage) {
  auto msg = std::make_shared<const vorn::proto::Message>();
  const DataPathError e = DataPathError::message_processing(E::TtlExpired{}, msg);
  // Comparing the shared pointers proves that the error holds the very same message object, not an
  // equal copy.
  EXPECT_EQ(e.get<E::MessageProcessingError>()->msg, msg);
  // The inner error sits behind a pointer, since a DataPathError cannot contain another one by
  // value.
  EXPECT_TRUE(e.get<E::MessageProcessingError>()->source->is<E::TtlExpired>());
}

}  // namespace
