#include "vornctl/credentials.h"

#include <sys/stat.h>


namespace vorn::vornctl {

namespace {

using cli_config::Path;
using cli_config::Result;

CliError plain(std::string text) { return CliError{std::move(text), nullptr}; }

CliError with_io(std::string text, std::error_code ec) { return CliError{std::move(text), base::io_cause(ec)}; }

// The directory a secret goes into: made 0700 when missing, narrowed to 0700
// when an earlier run (or the user) left it open to others.
Result<void> private_parent(const Path& file, const char* no_parent) {
  if (!file.has_filename() || !file.has_parent_path()) return std::unexpected(plain(no_parent));
  const Path dir = file.parent_path();
  if (auto made = cli_config::create_secret_dir(dir); !made)
    return std::unexpected(with_io("failed to create config directory: " + dir.string(), made.error()));
  return {};
}

}  // namespace

Result<void> save_credentials(const StoredCredentials& credentials) {
  auto path = cli_config::credentials_path();
  if (!path) return std::unexpected(path.error());
  if (auto dir = private_parent(*path, "credentials path must have a parent"); !dir) return dir;
  std::string text = auth::write_stored_credentials(credentials, auth::AbsentToken::Omit);
  if (!text.ends_with('\n')) text += '\n';
  if (auto w = cli_config::write_file_atomically(*path, text); !w)
    return std::unexpected(with_io("failed to write credentials: " + path->string(), w.error()));
  auto token = cli_config::token_path();
  if (!token) return std::unexpected(token.error());
  if (auto dir = private_parent(*token, "credentials path must have a parent"); !dir) return dir;
  if (auto w = cli_config::write_file_atomically(*token, credentials.access_token ? *credentials.access_token : credentials.id_token); !w)
    return std::unexpected(with_io("failed to write token: " + token->string(), w.error()));
  return {};
}

Result<LoginRecord> record_login(const StoredCredentials& credentials, const std::optional<std::string>& config_path,
                                 const std::optional<std::string>& server) {
  if (server)
    if (auto set = cli_config::set_string("endpoint", *server, config_path); !set) return std::unexpected(set.error());
  auto token = cli_config::token_path();
  if (!token) return std::unexpected(token.error());
  config::auth::client::AuthenticationConfig auth;
  auth.kind = config::auth::static_jwt::Config{config::auth::JwtSource{token->string()}, base::Duration::from_secs(3600)};
  auto written = cli_config::set_auth("auth", auth, config_path);
  if (!written) return std::unexpected(written.error());
  LoginRecord record{*written, *token, std::nullopt};
  if (credentials.refresh_token) {
    auto path = cli_config::refresh_token_path();
    if (!path) return std::unexpected(path.error());
    if (auto dir = private_parent(*path, "refresh token path must have a parent"); !dir)
      return std::unexpected(dir.error());
    if (auto w = cli_config::write_file_atomically(*path, *credentials.refresh_token); !w)
      return std::unexpected(with_io("failed to write refresh token: " + path->string(), w.error()));
    record.refresh_token_path = *path;
  }
  return record;
}

}  // namespace vorn::vornctl
