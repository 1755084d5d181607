// The outcome of one node's life when it is not success.
//
// NodeError is what the node entry (runtime.h) and the runner (runner.h) hand
// back to whoever started the node: a fixed context message saying which stage
// failed, with the failing component's error beneath it as the cause. The
// command line prints it as an error chain.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace vorn::vorn {

struct NodeError {
  enum class Kind : std::uint8_t {
    LoadConfiguration,   // "failed to load configuration": the file did not load
    InvalidRuntime,      // "invalid runtime configuration"
    InvalidTracing,      // "invalid tracing configuration"
    LoadServices,        // "error loading services"
    StartService,        // "failed to start service"
    StopService,         // "failed to stop service"
    ShutdownTimedOut,    // "Service shutdown timed out after 10s"
    BuildRuntime,        // "failed to build current_thread runtime!" / "failed to build threaded runtime!"
    Internal,            // the runner itself threw; the text says what
  };

  Kind kind = Kind::Internal;
  base::CausePtr source;
  base::Duration timeout;  // ShutdownTimedOut: the drain timeout that passed
  std::string detail;      // BuildRuntime: which kind; Internal: what happened

  static NodeError of(Kind k, base::CausePtr cause = nullptr) { return NodeError{k, std::move(cause), {}, {}}; }
  static NodeError timed_out(base::Duration d) { return NodeError{Kind::ShutdownTimedOut, nullptr, d, {}}; }

  std::string display() const;
  base::CausePtr cause() const { return source; }
};

}  // namespace vorn::vorn
