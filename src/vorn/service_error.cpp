/*
 * Builds, names and prints the service's errors from one table, kKinds, which holds the name and
 * fixed text of each kind. The factory functions fill only the members their kind needs, and
 * display() and debug() then pick what to print by kind alone. Two switches decide that choice:
 * carries_text() for kinds that append a text, wraps() for kinds that show an inner error.
 * DifferentIdForConnection is in neither and is formatted by a branch of its own, so a new kind
 * with a payload needs a table row and a place in one of these.
 */
#include "vorn/service_error.h"

#include <array>
#include <utility>

#include <fmt/format.h>

// Angle brackets: the node's own config/errors.h sits beside this file.
#include <config/errors.h>

namespace vorn::vorn {

namespace {

using K = ServiceError::Kind;

struct KindInfo {
  std::string_view name;
  std::string_view text;  // the fixed part; text kinds append their payload
};

// Indexed by the numeric value of Kind, so the rows must stay in the enum's declaration order.
// Swapping two rows compiles but prints the wrong name and text. When a kind is added, the array
// size must grow with it: a size without a matching row leaves an entry with empty strings.
constexpr std::array<KindInfo, 36> kKinds{{
    {"NoServerOrClientConfigured", "no server or client configured"},
    {"ConfigError", "grpc configuration error"},
    {"InvalidConfig", "invalid configuration: "},
    {"IdError", "id error"},
    {"NoAppName", "application name missing"},
    {"NoIdentityProvider", "identity provider missing"},
    {"NoIdentityVerifier", "identity verifier missing"},
    {"AppAlreadyRegistered", "app already registered"},
    {"AppNotFound", "app not found: "},
    {"ProviderAuthError", "provider auth error"},
    {"ConnectionError", "connection error: "},
    {"DisconnectError", "disconnect error: "},
    {"ClientAlreadyConnected", "client already connected: "},
    {"ServerNotFound", "server not found: "},
    {"ConnectionNotFoundForEndpoint", "connection not found: "},
    {"DifferentIdForConnection", "different id found for connection "},
    {"SubscriptionError", "error sending subscription"},
    {"UnsubscriptionError", "error sending unsubscription"},
    {"SetRouteError", "error on set route: "},
    {"RemoveRouteError", "error on remove route: "},
    {"PublishError", "error publishing message: "},
    {"ReceiveTimeout", "receive timeout waiting for item"},
    {"ReceiveChannelClosed", "receive channel closed"},
    {"ReceiveDecodeFailure", "message decode failure: "},
    {"MessageSendingError", "error sending message: "},
    {"SessionNotFound", "session not found"},
    {"SessionMustBeMulticast", "to be able to call invite/remove, session must be multicast: "},
    {"SessionError", "error in session"},
    {"Controller", "controller error"},
    {"DataPath", "datapath error"},
    {"StorageError", "storage error: "},
    {"StorageIo", "storage I/O error"},
    {"HomeDirUnavailable", "storage home directory unavailable"},
    {"NoDrainSignal", "drain signal missing"},
    {"DrainTimeoutError", "timed out while waiting for sessions to close"},
    {"Unknown", "unknown error"},
}};

const KindInfo& info(K k) { return kKinds[static_cast<std::size_t>(k)]; }

// A kind left out here prints only its fixed part, even when with_text() stored a text for it.
bool carries_text(K k) {
  switch (k) {
    case K::InvalidConfig:
    case K::AppNotFound:
    case K::ConnectionError:
    case K::DisconnectError:
    case K::ClientAlreadyConnected:
    case K::ServerNotFound:
    case K::ConnectionNotFoundForEndpoint:
    case K::SetRouteError:
    case K::RemoveRouteError:
    case K::PublishError:
    case K::ReceiveDecodeFailure:
    case K::MessageSendingError:
    case K::SessionMustBeMulticast:
    case K::StorageError: return true;
    default: return false;
  }
}

// Shares no kind with carries_text(), so the order of the two tests in debug() does not matter.
// display() doesn't ask it, since the inner error shows through cause().
bool wraps(K k) {
  switch (k) {
    case K::ConfigError:
    case K::IdError:
    case K::ProviderAuthError:
    case K::SubscriptionError:
    case K::UnsubscriptionError:
    case K::SessionError:
    case K::Controller:
    case K::DataPath:
    case K::StorageIo: return true;
    default: return false;
  }
}

// Puts a backslash before quotes and backslashes, so the end of the text stays recognisable in
// debug output: a"b becomes "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

ServiceError ServiceError::with_text(Kind kind, std::string text) {
  ServiceError e(kind);
  e.text_ = std::move(text);
  return e;
}

// The inner error's debug form is stored as a finished string, because the cause link alone does
// not give debug() that text.
ServiceError ServiceError::wrapping(Kind kind, base::CausePtr inner, std::string inner_debug) {
  ServiceError e(kind);
  e.cause_ = std::move(inner);
  e.inner_debug_ = std::move(inner_debug);
  return e;
}

ServiceError ServiceError::data_path(datapath::DataPathError error) {
  // Must come before the move on the next line: wrap() still reads `error` to build the cause and
  // the debug form.
  ServiceError e = wrap(Kind::DataPath, error);
  e.data_path_ = std::move(error);
  return e;
}

ServiceError ServiceError::controller_config(const config::ConfigError& error) {
  // Adds a middle link, so the chain reads "controller error", "configuration error", then the
  // error itself. The debug form is nested to match: Controller(ConfigError(...)).
  return wrapping(Kind::Controller, base::make_cause("configuration error", base::to_cause(error)),
                  "ConfigError(" + error.debug() + ")");
}

ServiceError ServiceError::different_id(std::string endpoint, std::uint64_t expected, std::uint64_t found) {
  ServiceError e(Kind::DifferentIdForConnection);
  // The endpoint goes into the text slot, so text() returns it for this kind too.
  e.text_ = std::move(endpoint);
  e.expected_ = expected;
  e.found_ = found;
  return e;
}

std::string_view ServiceError::name(Kind kind) { return info(kind).name; }

std::string ServiceError::display() const {
  std::string out(info(kind_).text);
  // Handled first because its payload is three fields. Endpoint "a:1" with ids 4 and 7 gives
  // "different id found for connection a:1: expected 4, found 7".
  if (kind_ == Kind::DifferentIdForConnection)
    return fmt::format("{}{}: expected {}, found {}", out, text_, expected_, found_);
  if (carries_text(kind_)) out += text_;
  return out;
}

std::string ServiceError::debug() const {
  std::string out(info(kind_).name);
  if (kind_ == Kind::DifferentIdForConnection)
    return fmt::format("{} {{ endpoint: {}, expected: {}, found: {} }}", out, quoted(text_), expected_, found_);
  // ClientAlreadyConnected with text a:1 gives ClientAlreadyConnected("a:1"); an empty text still
  // prints its quotes.
  if (carries_text(kind_)) return out + "(" + quoted(text_) + ")";
  if (wraps(kind_)) return out + "(" + inner_debug_ + ")";
  return out;
}

}  // namespace vorn::vorn
