/*
 * Builds the controller's errors and renders them in two forms, both driven by one table indexed
 * by kind: display for users and debug for developers.
 */
#include "controller/errors.h"

#include "base/quote.h"

#include <array>
#include <utility>

namespace vorn::controller {

namespace {

using K = ControllerError::Kind;

struct KindInfo {
  std::string_view name;
  std::string_view text;  // the fixed part; text kinds append their payload
};

// Rows must stand in the order of Kind, since info() indexes by the enum's number: MalformedName
// is 8 and reads the ninth row. A new kind needs its row at the same position and a larger array
// size.
constexpr std::array<KindInfo, 13> kKinds{{
    {"ConfigError", "configuration error"},
    {"AlreadyStarted", "controller already started"},
    {"AlreadyStopped", "controller already stopped"},
    {"ShutdownTimeout", "timeout waiting for shutdown to complete"},
    {"Canceled", "connection canceled"},
    {"GrpcError", "grpc error"},
    {"ClientAlreadyRunning", "client already running: "},
    {"ServerAlreadyRunning", "server already running: "},
    {"MalformedName", "malformed name: "},
    {"Datapath", "datapath error"},
    {"DatapathSendError", "error sending message to data plane: "},
    {"MessageError", "message error"},
    {"PayloadMissing", "payload missing"},
}};

const KindInfo& info(K k) { return kKinds[static_cast<std::size_t>(k)]; }

// Decides whether text_ is shown. MalformedName with the text "a/b" displays "malformed name:
// a/b"; a text given to a kind not listed here is stored but not rendered.
bool carries_text(K k) {
  return k == K::ClientAlreadyRunning || k == K::ServerAlreadyRunning || k == K::MalformedName ||
         k == K::DatapathSendError;
}

bool wraps(K k) { return k == K::ConfigError || k == K::GrpcError || k == K::Datapath || k == K::MessageError; }

std::string quoted(std::string_view s) { return base::escaped(s, base::kBracedDebug); }

}  // namespace

ControllerError ControllerError::with_text(Kind kind, std::string text) {
  ControllerError e(kind);
  e.text_ = std::move(text);
  return e;
}

ControllerError ControllerError::wrapping(Kind kind, base::CausePtr inner, std::string inner_debug) {
  ControllerError e(kind);
  e.cause_ = std::move(inner);
  e.inner_debug_ = std::move(inner_debug);
  return e;
}

std::string_view ControllerError::name(Kind kind) { return info(kind).name; }

std::string ControllerError::display() const {
  std::string out(info(kind_).text);
  if (carries_text(kind_)) out += text_;
  return out;
}

std::string ControllerError::debug() const {
  std::string out(info(kind_).name);
  if (carries_text(kind_)) return out + "(" + quoted(text_) + ")";
  // A wrapping kind built without an inner error prints its bare name, such as GrpcError, whereas
  // a text kind keeps its parentheses even around an empty text.
  if (wraps(kind_) && !inner_debug_.empty()) return out + "(" + inner_debug_ + ")";
  return out;
}

}  // namespace vorn::controller
