// What a login leaves behind: the credentials record, the token files, and
// the configuration keys that make later commands use the token.
//
// The files hold secrets: each is written whole (cli_config's atomic write),
// 0600, in the CLI directory, which is made or narrowed to 0700 first.
#pragma once

#include <optional>
#include <string>

#include "auth/credentials.h"
#include "vornctl/cli_config.h"

namespace vorn::vornctl {

// The record the refresh-token rotation reads back (auth/credentials.h).
using StoredCredentials = auth::StoredCredentials;

// credentials.yaml (absent tokens left out), then the token file (the access
// token, else the ID token), in that order.
cli_config::Result<void> save_credentials(const StoredCredentials& credentials);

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
