// What a login leaves behind: the credentials record, the token files, and
// the configuration keys that make later commands use the token.
//
// The files hold secrets: each is written whole (cli_config's atomic write),
// 0600, in the CLI directory, which is made or narrowed to 0700 first.
#pragma once

#include <optional>
#include <string>

#include "vornctl/cli_config.h"

namespace vorn::vornctl {

struct StoredCredentials {
  std::string id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::string client_id;
  std::string issuer;
  std::optional<std::string> token_endpoint;

  // The record as credentials.yaml holds it: id_token, access_token,
  // refresh_token, client_id, issuer, token_endpoint, absent ones left out.
  std::string to_yaml() const;
  // credentials.yaml, then the token file (the access token, else the ID
  // token), in that order.
  cli_config::Result<void> save() const;
};

struct LoginRecord {
  cli_config::Path config_path;
  cli_config::Path token_path;
  std::optional<cli_config::Path> refresh_token_path;
};

// The configuration after a login: `endpoint` when a --server was given,
// `auth` as the token file, and the refresh token's file when one was issued
// (an earlier one is left as it is otherwise).
cli_config::Result<LoginRecord> record_login(const StoredCredentials& credentials,
                                             const std::optional<std::string>& config_path,
                                             const std::optional<std::string>& server);

}  // namespace vorn::vornctl
