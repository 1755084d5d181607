#include "vornctl/error_report.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/status.h"

namespace vorn::vornctl {

namespace {

// Causes are kept as texts, so a status is known by the display form every
// status has ("code: '<description>'", then ", message: ..." or ", source: ..."
// or nothing).
bool is_status_with(std::string_view text, base::StatusCode code) {
  const std::string head = "code: '" + std::string(base::code_description(code)) + "'";
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  return text.empty() || text.starts_with(", message: ") || text.starts_with(", source: ");
}

bool is_auth_status(std::string_view text) {
  return is_status_with(text, base::StatusCode::PermissionDenied) ||
         is_status_with(text, base::StatusCode::Unauthenticated);
}

}  // namespace

CliError auth_failure_hint(CliError error, AuthUsed used) {
  bool found = is_auth_status(error.text);
  for (const base::Cause* c = error.source.get(); c != nullptr && !found; c = c->source.get())
    found = is_auth_status(c->text);
  if (!found) return error;
  const std::string_view hint = used == AuthUsed::Basic ? kBasicAuthFailureHint : kAuthFailureHint;
  return CliError{std::string(hint), base::make_cause(std::move(error.text), std::move(error.source))};
}

CommandResult write_stdout(std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && written) return {};
  const int err = errno != 0 ? errno : EIO;
  if (err == EPIPE) {
    // The reader has gone (`vornctl node list | head -1`): end as a program
    // that leaves SIGPIPE alone does, quietly, by that signal. The process
    // ignores it only so that a closed socket fails a write instead.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
  std::clearerr(stdout);
  return std::unexpected(
      CliError{"failed to write to standard output", base::io_cause(std::error_code(err, std::generic_category()))});
}

std::vector<std::string> distinct_causes(const CliError& error) {
  std::vector<std::string> out;
  std::string_view before = error.text;
  for (const base::Cause* c = error.source.get(); c != nullptr; c = c->source.get()) {
    if (before.ends_with(c->text)) continue;
    out.push_back(c->text);
    before = out.back();
  }
  return out;
}

std::string render_report(const CliError& error) {
  std::string out = "Error: " + error.text;
  const auto causes = distinct_causes(error);
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    " + causes[0];
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n{:>5}: {}", i, causes[i]);
    }
  }
  out += '\n';
  return out;
}

}  // namespace vorn::vornctl
