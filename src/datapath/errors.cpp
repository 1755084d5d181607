/*
 * Turns data-plane errors into text and cause links, and builds the kinds that need heap-held or
 * derived payloads. Each error has two renderings: `display()` gives a fixed sentence that may
 * leave payload out, while `debug()` gives the variant name followed by the payload. Both visit
 * the same variant, and nested errors are rendered by calling the matching method on the inner
 * error. `cause()` is separate from the text and links to the inner error for only some of the
 * kinds that carry one. The variant's declaration order ties a kind to its name, so the header's
 * list and the name table here must change together.
 */
#include "datapath/errors.h"

#include <array>
#include <fmt/format.h>

#include "datapath/link_ecdh/constants.h"
#include "proto/debug.h"
#include "proto/name.h"

namespace vorn::datapath {

namespace {
// The debug form of a text: in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash goes in before the character it escapes, so the three characters a"b become
    // "a\"b" with the outer quotes. Other characters, line breaks included, pass through
    // unchanged, and an empty text gives just the two quotes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

// Gives the `ForeignError` templates in the header a way to reach `quoted`, which has internal
// linkage and cannot be called from other translation units that instantiate them.
std::string ForeignError::quote(std::string_view text) { return quoted(text); }

// `detail_` does not appear in this text, not even for KeyGenerationFailed; only `debug()` shows
// it.
std::string HeaderMacError::display() const {
  switch (kind_) {
    case Kind::KeyTooShort:
      // The minimum is read from the constant, so the message follows any change to the limit.
      return "header_mac key must be at least " + std::to_string(header_mac::kMinKeyBytes) + " bytes";
    case Kind::EmptyLinkId: return "link_id must not be empty";
    case Kind::MissingTag: return "missing VORN header integrity tag";
    case Kind::InvalidTagLength: return "invalid integrity tag length";
    case Kind::VerificationFailed: return "VORN header integrity verification failed";
    case Kind::KeyAgreement: return "inter-node link key agreement failed";
    case Kind::KeyGenerationFailed: return "key generation failed";
  }
  // Reached only if `kind_` holds a value outside the named enumerators. With no `default` in the
  // switch, compilers that check enum switches can still warn when a new kind has no case.
  return "VORN header integrity verification failed";
}

std::string HeaderMacError::debug() const {
  switch (kind_) {
    case Kind::KeyTooShort: return "KeyTooShort";
    case Kind::EmptyLinkId: return "EmptyLinkId";
    case Kind::MissingTag: return "MissingTag";
    case Kind::InvalidTagLength: return "InvalidTagLength";
    case Kind::VerificationFailed: return "VerificationFailed";
    case Kind::KeyAgreement: return "KeyAgreement";
    // The only kind whose detail is printed, for example KeyGenerationFailed("ml-kem-768 keygen").
    // The public constructor accepts a detail for any kind; on the others it stays invisible here
    // but still counts in `operator==`.
    case Kind::KeyGenerationFailed: return "KeyGenerationFailed(" + quoted(detail_) + ")";
  }
  return "VerificationFailed";
}

// The source goes behind a pointer because a `DataPathError` cannot contain another one by value:
// the type would have to contain itself. Copies of the resulting error share the same immutable
// source and message. A null `msg` is accepted and shows as None in `debug()`.
DataPathError DataPathError::message_processing(DataPathError source, std::shared_ptr<const proto::Message> msg) {
  return MessageProcessingError{std::make_shared<const DataPathError>(std::move(source)), std::move(msg)};
}

// The error owns its own heap copy, so it may outlive the caller's name, and copying the error
// does not copy the name again.
DataPathError DataPathError::subscription_not_found(const proto::Name& name) {
  return SubscriptionNotFound{std::make_shared<const proto::Name>(name)};
}

// Takes the components and the rendered id text out of the name, so the error keeps no reference
// to it.
DataPathError DataPathError::no_match(const proto::EncodedName& name) {
  return NoMatchEncoded{name.component_0, name.component_1, name.component_2, name.id_string()};
}

namespace {

// Indexed by the variant index, so the order must match the `Kind` alternatives exactly. One entry
// too many fails to compile, but a missing entry leaves an empty name at the end, and swapped
// entries go unnoticed by the compiler.
constexpr std::array<std::string_view, std::variant_size_v<DataPathError::Kind>> kNames = {
    "ConnectionError",
    "DisconnectionError",
    "GrpcError",
    "NegotiationError",
    "UnknownMsgType",
    "InvalidMessage",
    "InvalidNameIdFormat",
    "InvalidNameFormat",
    "NoMatchEncoded",
    "SubscriptionNotFound",
    "SubscriptionIdNotFound",
    "IdNotFound",
    "ConnectionNotFound",
    "ConnectionIdNotFound",
    "InvalidDefaultGateway",
    "MalformedMessage",
    "ProcessingError",
    "ConnectionSendError",
    "ConnectionTableAddError",
    "MessageProcessingError",
    "ConfigurationError",
    "RemoteSubscriptionAckTimeout",
    "RemoteSubscriptionAckError",
    "AlreadyClosedError",
    "ShuttingDownError",
    "ShutdownTimeoutError",
    "HeaderIntegrity",
    "HeaderMacAwaitingLinkNegotiation",
    "LinkKeyGeneration",
    "TtlExpired",
};

// Merges several lambdas into one callable for `std::visit`. The using-declaration puts their call
// operators into a single overload set; without it, the call would be ambiguous between the bases.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduces the base list from the braced lambdas, whose types cannot be written out.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

// The view points at a string literal, so it stays valid after the error is destroyed.
std::string_view DataPathError::name() const { return kNames[kind_.index()]; }

std::string DataPathError::display() const {
  using E = DataPathError;
  // There is no catch-all lambda, so a new kind does not compile until it gets a text. The
  // explicit return types are needed because `std::visit` requires one common type, and bare
  // literals would deduce `const char*`.
  return std::visit(
      Overload{
          [](const E::ConnectionError&) -> std::string { return "connection error"; },
          [](const E::DisconnectionError&) -> std::string { return "disconnection error"; },
          [](const E::GrpcError&) -> std::string { return "grpc error"; },
          [](const E::NegotiationError& e) -> std::string { return "link negotiation error " + e.text; },
          [](const E::UnknownMsgType&) -> std::string { return "unknown message type"; },
          [](const E::InvalidMessage& e) -> std::string { return "invalid message: " + e.error.display(); },
          [](const E::InvalidNameIdFormat& e) -> std::string { return "invalid name id format: " + e.text; },
          [](const E::InvalidNameFormat& e) -> std::string { return "invalid name format: " + e.text; },
          [](const E::NoMatchEncoded& e) -> std::string {
            // Components print in hexadecimal without a prefix, whereas `debug()` prints them in
            // decimal: 255 is ff here and 255 there.
            return fmt::format("no matching found for [{:x}, {:x}, {:x}, {}]", e.component_0, e.component_1,
                               e.component_2, e.id);
          },
          [](const E::SubscriptionNotFound&) -> std::string { return "subscription not found"; },
          [](const E::SubscriptionIdNotFound& e) -> std::string {
            return fmt::format("subscription id not found: {}", e.subscription_id);
          },
          [](const E::IdNotFound& e) -> std::string { return "id not found: " + e.id; },
          [](const E::ConnectionNotFound& e) -> std::string {
            return fmt::format("connection not found: {}", e.conn_id);
          },
          [](const E::ConnectionIdNotFound& e) -> std::string {
            return fmt::format("connection id not found: {}", e.conn_id);
          },
          [](const E::InvalidDefaultGateway& e) -> std::string {
            return fmt::format("invalid default gateway {}: {}", e.conn_id, e.reason);
          },
          [](const E::MalformedMessage&) -> std::string { return "malformed message"; },
          [](const E::ProcessingError& e) -> std::string {
            return "message processing error: " + e.error.display();
          },
          [](const E::ConnectionSendError&) -> std::string { return "connection send error"; },
          [](const E::ConnectionTableAddError&) -> std::string {
            return "error adding connection to connection table";
          },
          [](const E::MessageProcessingError& e) -> std::string {
            // Recurses through the wrapped errors, so each wrapping adds the prefix again:
            // TtlExpired wrapped twice reads "message processing error: message processing error:
            // message TTL expired". A null source leaves the prefix alone. ProcessingError uses
            // the same prefix, so only the name or `debug()` tells the two apart.
            return "message processing error: " + (e.source ? e.source->display() : std::string());
          },
          [](const E::ConfigurationError&) -> std::string { return "configuration error"; },
          [](const E::RemoteSubscriptionAckTimeout& e) -> std::string {
            return fmt::format("remote subscription ack timed out after {} retries", e.retries);
          },
          [](const E::RemoteSubscriptionAckError&) -> std::string { return "remote subscription ack error"; },
          [](const E::AlreadyClosedError&) -> std::string { return "data path is already closed"; },
          [](const E::ShuttingDownError&) -> std::string { return "data plane is shutting down"; },
          [](const E::ShutdownTimeoutError&) -> std::string { return "timeout during shutdown"; },
          [](const E::HeaderIntegrity& e) -> std::string { return "VORN header integrity: " + e.error.display(); },
          [](const E::HeaderMacAwaitingLinkNegotiation& e) -> std::string {
            return fmt::format("header MAC requires completed link negotiation on connection {}", e.conn_id);
          },
          [](const E::LinkKeyGeneration&) -> std::string { return "inter-node ephemeral key generation failed"; },
          [](const E::TtlExpired&) -> std::string { return "message TTL expired"; },
      },
      kind_);
}

// Kinds not tested here have no cause. That includes InvalidMessage and ProcessingError, whose
// inner error is already part of their display text.
base::CausePtr DataPathError::cause() const {
  using E = DataPathError;
  if (auto* g = get<E::GrpcError>()) return g->status.as_cause();
  if (auto* m = get<E::MalformedMessage>()) return base::to_cause(m->error);
  // Links the inner data-plane error itself; the message is not part of the chain.
  if (auto* p = get<E::MessageProcessingError>()) return p->source ? base::to_cause(*p->source) : nullptr;
  if (auto* c = get<E::ConfigurationError>()) return c->error.as_cause();
  if (auto* h = get<E::HeaderIntegrity>()) return h->error.as_cause();
  return nullptr;
}

// Foreign errors are inserted without `quoted`, because their debug text was fixed, and quoted
// where it is plain text, when they were created.
std::string DataPathError::debug() const {
  using E = DataPathError;
  // An owned `std::string` rather than the view, so that the catch-all lambda returns the same
  // type as the `fmt::format` ones. That catch-all now covers only kinds without fields; a new
  // kind with a payload would compile but print just its name until it gets its own lambda.
  const std::string n(name());
  return std::visit(
      Overload{
          [&](const E::DisconnectionError& e) { return fmt::format("{}({})", n, e.conn_id); },
          [&](const E::GrpcError& e) { return fmt::format("{}({})", n, e.status.debug()); },
          [&](const E::NegotiationError& e) { return fmt::format("{}({})", n, quoted(e.text)); },
          [&](const E::InvalidMessage& e) { return fmt::format("{}({})", n, e.error.debug()); },
          [&](const E::InvalidNameIdFormat& e) { return fmt::format("{}({})", n, quoted(e.text)); },
          [&](const E::InvalidNameFormat& e) { return fmt::format("{}({})", n, quoted(e.text)); },
          [&](const E::NoMatchEncoded& e) {
            return fmt::format("{}({}, {}, {}, {})", n, e.component_0, e.component_1, e.component_2, quoted(e.id));
          },
          [&](const E::SubscriptionNotFound& e) {
            // The factory always sets the name, but the struct can also be built directly with a
            // null pointer, which prints as None.
            return fmt::format("{}({})", n, e.name ? vorn::proto::debug_string(*e.name) : std::string("None"));
          },
          [&](const E::SubscriptionIdNotFound& e) { return fmt::format("{}({})", n, e.subscription_id); },
          [&](const E::IdNotFound& e) { return fmt::format("{}({})", n, quoted(e.id)); },
          [&](const E::ConnectionNotFound& e) { return fmt::format("{}({})", n, e.conn_id); },
          [&](const E::ConnectionIdNotFound& e) { return fmt::format("{}({})", n, e.conn_id); },
          [&](const E::InvalidDefaultGateway& e) {
            // Doubled braces are fmt's escape for literal ones, giving for example
            // InvalidDefaultGateway { conn_id: 7, reason: "down" }.
            return fmt::format("{} {{ conn_id: {}, reason: {} }}", n, e.conn_id, quoted(e.reason));
          },
          [&](const E::MalformedMessage& e) { return fmt::format("{}({})", n, e.error.debug()); },
          [&](const E::ProcessingError& e) { return fmt::format("{}({})", n, e.error.debug()); },
          [&](const E::MessageProcessingError& e) {
            // The message's own debug form shows its identity token by length only.
            return fmt::format("{} {{ source: {}, msg: {} }}", n, e.source ? e.source->debug() : std::string("None"),
                               e.msg ? vorn::proto::debug_string(*e.msg) : std::string("None"));
          },
          [&](const E::ConfigurationError& e) { return fmt::format("{}({})", n, e.error.debug()); },
          [&](const E::RemoteSubscriptionAckTimeout& e) { return fmt::format("{}({})", n, e.retries); },
          [&](const E::RemoteSubscriptionAckError& e) { return fmt::format("{}({})", n, quoted(e.text)); },
          [&](const E::HeaderIntegrity& e) { return fmt::format("{}({})", n, e.error.debug()); },
          [&](const E::HeaderMacAwaitingLinkNegotiation& e) { return fmt::format("{}({})", n, e.conn_id); },
          [&](const auto&) { return n; },
      },
      kind_);
}

}  // namespace vorn::datapath
