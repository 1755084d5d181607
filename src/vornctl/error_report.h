// How a failed command reaches the user: the error chain printed on standard
// error, and the hint for a rejected session.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::vornctl {

// A command's failure: a context message with the error chain beneath it.
struct CliError {
  std::string text;
  base::CausePtr source;

  std::string display() const { return text; }
  base::CausePtr cause() const { return source; }

  template <base::ChainableError E>
  static CliError wrap(std::string text, const E& inner) {
    return CliError{std::move(text), base::to_cause(inner)};
  }
  template <base::ChainableError E>
  static CliError from(const E& inner) {
    return CliError{inner.display(), inner.cause()};
  }
};

// The texts of the error's causes, outermost first, each said once: a cause is
// left out when the text before it (the error's, or the cause kept before it)
// already ends with it (an error that shows the one it wraps, and hands it on).
std::vector<std::string> distinct_causes(const CliError& error);

// A dial of `endpoint` that failed with `error`: `text`, then the endpoint
// tried, once, in front of the transport's own words.
template <base::ChainableError E>
CliError dial_failure(std::string text, std::string_view endpoint, const E& error) {
  return CliError{std::move(text),
                  base::make_cause(std::string(endpoint) + ": " + std::string(error.display()), error.cause())};
}

// What every command handler returns.
using CommandResult = std::expected<void, CliError>;

// Writes a command's output on standard output and flushes it. Output that
// does not arrive (a full disk, a reader that went away) fails the command:
// `vornctl config list > saved.yaml` must not end with status 0 and an empty
// file.
CommandResult write_stdout(std::string_view text);

inline constexpr std::string_view kAuthFailureHint =
    "authentication failed \u2014 your session may have expired; re-run `vornctl login`";
// For basic credentials, which no login renews.
inline constexpr std::string_view kBasicAuthFailureHint =
    "authentication failed \u2014 the server refused the basic credentials (-b/--basic-auth-creds or the config's auth)";

// How the command authenticated: a login's token (or nothing, which a login
// would mend), or basic credentials.
enum class AuthUsed : std::uint8_t { TokenOrNone, Basic };

// The whole error wrapped in the hint when some link of its chain (itself
// included) is a gRPC status PermissionDenied or Unauthenticated; else the
// error unchanged. The hint suggests a login only where a login can help.
CliError auth_failure_hint(CliError error, AuthUsed used = AuthUsed::TokenOrNone);

// "Error: " and the outermost message; with causes, a blank line, "Caused by:"
// and one line per cause, innermost last: indented by four spaces when there
// is one, numbered from 0 in five columns when there are more. Ends with a
// line feed.
std::string render_report(const CliError& error);

}  // namespace vorn::vornctl
