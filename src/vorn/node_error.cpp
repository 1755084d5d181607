/*
 * Turns the kind of a node failure into its message text, leaving out the underlying error, which
 * cause() hands back separately.
 */
#include "vorn/node_error.h"

namespace vorn::vorn {

std::string NodeError::display() const {
  switch (kind) {
    case Kind::LoadConfiguration: return "failed to load configuration";
    case Kind::InvalidRuntime: return "invalid runtime configuration";
    case Kind::InvalidTracing: return "invalid tracing configuration";
    case Kind::LoadServices: return "error loading services";
    case Kind::StartService: return "failed to start service";
    case Kind::StopService: return "failed to stop service";
    case Kind::ShutdownTimedOut: return "Service shutdown timed out after " + base::debug_duration(timeout);
    // NodeError::of() leaves detail empty, so a BuildRuntime or Internal error made through it
    // would show a blank message.
    case Kind::BuildRuntime: return detail;
    case Kind::Internal: return detail;
  }
  return detail;
}

}  // namespace vorn::vorn
