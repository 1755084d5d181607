// Where a login leaves its tokens: the CLI directory `.vornctl` under the home
// directory, holding credentials.yaml, token and refresh_token.
//
// Every file holding a token is private: mode 0600 in a directory of mode 0700,
// and written whole or not at all (a temporary file beside it, flushed, then
// renamed over it), so a crash or a full disk never leaves a half-written token
// that a later command would send.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornctl/login/discovery.h"

namespace vorn::vornctl::login {

// The login's credentials record, written in this key order (absent optional
// keys left out).
struct StoredCredentials {
  std::string id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::string client_id;
  std::string issuer;
  std::optional<std::string> token_endpoint;
};

// What recording a login wrote.
struct LoginRecord {
  std::filesystem::path config_path;
  std::filesystem::path token_path;
  std::optional<std::filesystem::path> refresh_token_path;
};

LoginResult<std::filesystem::path> cli_dir();
LoginResult<std::filesystem::path> credentials_path();
LoginResult<std::filesystem::path> token_path();

// Replaces `path` with `content` atomically, the file 0600 and its directory
// (created when missing) 0700.
LoginResult<void> write_private_file(const std::filesystem::path& path, std::string_view content,
                                     std::string_view what);

// credentials.yaml, then the token file (the access token, else the ID token).
LoginResult<void> save_credentials(const StoredCredentials& credentials);
// The configuration's endpoint (when `server` is given) and auth pointing at the
// token file, then the refresh-token file when one was issued.
LoginResult<LoginRecord> record_login(const StoredCredentials& credentials, const std::optional<std::string>& config_path,
                                      const std::optional<std::string>& server);

}  // namespace vorn::vornctl::login
