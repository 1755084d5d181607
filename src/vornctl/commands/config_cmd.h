// `config list` and `config set`: the CLI configuration file shown with its
// secrets hidden, and changed one setting at a time.
//
// The listing is the file as the commands read it (references resolved,
// defaults filled in), without the global options. A setter rewrites the raw
// mapping, so references and keys unknown to the CLI survive it.
#pragma once

#include <optional>
#include <string>

#include "config/value.h"
#include "vornctl/cli/grammar.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::commands::config_cmd {

inline constexpr std::string_view kRedacted = "(redacted)";

// The listing's text: every key of the settings in their order, redacted.
std::expected<std::string, CliError> list_text(const std::optional<std::string>& config_path);
// Prints list_text on standard output.
CommandResult list(const std::optional<std::string>& config_path);
// Writes the one setting; prints nothing on success.
CommandResult set(const cli::SetArgs& args, const std::optional<std::string>& config_path);

// Replaces, in place, passwords, client secrets, refresh tokens, every header
// value, the key of a PEM source and key material under `key`; null and empty
// values stay as they are.
void redact(config::Value& value);

}  // namespace vorn::vornctl::commands::config_cmd
