// The CLI's own files and the client settings every command starts from.
//
// The CLI directory is `.vornctl` under the home directory (HOME, else
// USERPROFILE; an empty value counts as unset, so nothing is ever written
// under a relative `.vornctl` in whatever directory the user stands in). It
// holds `config.yaml` (ClientConfig keys), and what a login leaves:
// `credentials.yaml`, `token` and `refresh_token`.
//
// Two ways of reading the configuration file: as settings (load: references
// resolved, read into a ClientConfig), and as a raw mapping for writes
// (load_mapping / save_mapping / the setters: references and keys unknown to
// the CLI survive a `config set`). Nothing is cached; each call reads again.
//
// Every file written here is written whole or not at all: a temporary file
// beside it, flushed to disk, then renamed over it. Files are 0600; the
// directories created for them 0700, and the CLI directory is narrowed to
// 0700 when a secret is written into it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "config/auth/authentication.h"
#include "config/client.h"
#include "config/tls/client.h"
#include "config/value.h"
#include "vornctl/cli/grammar.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::cli_config {

using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, CliError>;

inline constexpr std::string_view kConfigFile = "config.yaml";
// What a refused duration is told to look like.
inline constexpr std::string_view kDurationForm =
    "a duration is a number and a unit (ns, us, ms, s, m, h, d, w, y), several summed: 15s, 500ms, 1m30s";
// What a duration past the largest one is told instead: its form was right.
inline constexpr std::string_view kDurationTooLong =
    "the value is too large: a duration is at most 18446744073709551615s (about 584 billion years)";

// Paths; each fails with "could not determine home directory".
Result<Path> home_dir();
Result<Path> cli_dir();
Result<Path> token_path();
Result<Path> credentials_path();
Result<Path> refresh_token_path();

// config.yaml in the CLI directory (when there is a home), then in the
// working directory.
std::vector<Path> candidates();
// The given path; else the first candidate that exists; else config.yaml in
// the CLI directory.
Result<Path> writable_path(const std::optional<std::string>& given);

// The settings in the file (the given one, else the first candidate that
// exists, else the defaults).
Result<config::ClientConfig> load(const std::optional<std::string>& given);
// The settings in one file's text: references resolved, a missing `endpoint`
// taken as empty.
Result<config::ClientConfig> parse(std::string_view text);

// The effective settings: the global options laid over the loaded file, with
// the command's own default endpoint.
Result<config::ClientConfig> resolve_client_config(const config::ClientConfig& loaded,
                                                   std::string_view default_endpoint, const cli::GlobalOpts& opts);

// The raw mapping of the file writes go to (empty when there is no file).
Result<config::Value> load_mapping(const std::optional<std::string>& given);
Result<void> save_mapping(const config::Value& mapping, const std::optional<std::string>& given);

// One top-level key set to a value and the file saved; each returns the path
// written. A key already there keeps its place; a new one goes at the end.
// set_auth writes a secret: a file in the CLI directory narrows it to 0700.
Result<Path> set_string(std::string_view key, std::string_view value, const std::optional<std::string>& given);
Result<Path> set_duration(std::string_view key, base::Duration value, const std::optional<std::string>& given);
Result<Path> set_auth(std::string_view key, const config::auth::client::AuthenticationConfig& value,
                      const std::optional<std::string>& given);
Result<Path> set_tls(std::string_view key, const config::tls::TlsClientConfig& value,
                     const std::optional<std::string>& given);
// The key's value as TLS settings, the defaults when it is absent.
Result<config::tls::TlsClientConfig> read_tls(std::string_view key, const std::optional<std::string>& given);

// A value tree as YAML text.
std::string to_yaml_text(const config::Value& value);

// Writes `text` to `path` whole: a 0600 temporary file in the same directory,
// written, flushed with fsync and renamed over `path`; the directory is
// flushed after the rename. On failure the temporary file is removed and
// `path` is as it was. A `path` that is a symbolic link is written through:
// the file it leads to is replaced, and the link stays (renewed in place, so
// a watcher of its directory sees the change).
std::expected<void, std::error_code> write_file_atomically(const Path& path, std::string_view text);
// Creates `dir` and its missing ancestors, each new one 0700.
std::expected<void, std::error_code> create_private_dirs(const Path& dir);
// As create_private_dirs, and `dir` narrowed to 0700 when an earlier run (or the
// user) left it open to others: for the directory a secret is written into.
std::expected<void, std::error_code> create_secret_dir(const Path& dir);

}  // namespace vorn::vornctl::cli_config
