/*
 * Checks the number, display text and debug text of the controller's error kinds, then how a
 * wrapped inner error is reported. A table pairs each error, made by a factory or straight from a
 * kind, with the strings expected of it, and a single loop walks the table while counting kinds up
 * from 0. The second test turns to cause() and base::chain, where the inner error appears although
 * display() leaves it out.
 */
#include "controller/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/status.h"

namespace vorn::controller {
namespace {

using K = ControllerError::Kind;

struct Case {
  const char* name;
  // A bare Kind converts to this type, so rows for kinds without a payload give just the
  // enumerator.
  ControllerError error;
  std::string display;
  // Text given to with_text is quoted here, as in MalformedName("a/b"), while the third argument
  // of wrapping stands bare, as in Datapath(ConnectionError).
  std::string debug;
};

TEST(ControllerError, EveryKindShowsItsFixedTextAndName) {
  const Case cases[] = {
      {"config", ControllerError::wrapping(K::ConfigError, base::make_cause("missing endpoint"), "MissingEndpoint"),
       "configuration error", "ConfigError(MissingEndpoint)"},
      {"started", K::AlreadyStarted, "controller already started", "AlreadyStarted"},
      {"stopped", K::AlreadyStopped, "controller already stopped", "AlreadyStopped"},
      {"shutdown timeout", K::ShutdownTimeout, "timeout waiting for shutdown to complete", "ShutdownTimeout"},
      {"canceled, one l", K::Canceled, "connection canceled", "Canceled"},
      {"grpc", ControllerError::wrap(K::GrpcError, base::Status(base::StatusCode::Unavailable, "down")), "grpc error",
       "GrpcError(\"" + base::Status(base::StatusCode::Unavailable, "down").display() + "\")"},
      {"client running", ControllerError::with_text(K::ClientAlreadyRunning, "http://127.0.0.1:1"),
       "client already running: http://127.0.0.1:1", "ClientAlreadyRunning(\"http://127.0.0.1:1\")"},
      {"server running", ControllerError::with_text(K::ServerAlreadyRunning, "127.0.0.1:2"),
       "server already running: 127.0.0.1:2", "ServerAlreadyRunning(\"127.0.0.1:2\")"},
      {"name", ControllerError::with_text(K::MalformedName, "a/b"), "malformed name: a/b", "MalformedName(\"a/b\")"},
      {"datapath", ControllerError::wrapping(K::Datapath, base::make_cause("connection error"), "ConnectionError"),
       "datapath error", "Datapath(ConnectionError)"},
      {"send", ControllerError::with_text(K::DatapathSendError, "queue closed"),
       "error sending message to data plane: queue closed", "DatapathSendError(\"queue closed\")"},
      {"message", ControllerError::wrapping(K::MessageError, base::make_cause("bad name"), "BadName"), "message error",
       "MessageError(BadName)"},
      {"payload", K::PayloadMissing, "payload missing", "PayloadMissing"},
  };
  // Rows are tied to the enum by position: "config" must be kind 0, "started" 1, and so on to
  // "payload" at 12. A kind inserted in the middle needs its row at the same place, or the rows
  // after it fail.
  int kind = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), kind++) << c.name;
    EXPECT_EQ(c.error.display(), c.display) << c.name;
    EXPECT_EQ(c.error.debug(), c.debug) << c.name;
  }
}

TEST(ControllerError, WrappingKindsKeepTheInnerErrorAsTheirCauseOnly) {
  const ControllerError e = ControllerError::wrapping(K::Datapath, base::make_cause("connection error"), "x");
  EXPECT_EQ(e.display(), "datapath error");
  // The chain prints the cause's own text; the debug text "x" shows up in neither string.
  EXPECT_EQ(base::chain(e), "datapath error\nCaused by:\n  -> connection error");
  EXPECT_EQ(ControllerError(K::Canceled).cause(), nullptr);
  EXPECT_EQ(base::chain(ControllerError::with_text(K::ClientAlreadyRunning, "e")), "client already running: e");
}

}  // namespace
}  // namespace vorn::controller
