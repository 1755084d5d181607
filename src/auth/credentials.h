// The stored login credentials ("credentials.yaml" in the user's ".vornctl"
// directory) and the file helpers of the OIDC client's token sources.
//
// The record has two writers that agree on keys and order (id_token, access_token,
// refresh_token, client_id, issuer, token_endpoint): the login writes an absent
// token not at all, the rotation writer writes it as null. Debug forms mask tokens.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/errors.h"

namespace vorn::auth {

struct StoredCredentials {
  std::string id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::string client_id;
  std::string issuer;
  std::string token_endpoint;
  friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

// Unknown keys ignored; client_id and issuer required; a repeated key refused.
std::expected<StoredCredentials, config::TextError> read_stored_credentials(std::string_view yaml);
enum class AbsentToken { Omit, WriteNull };
std::string write_stored_credentials(const StoredCredentials& c, AbsentToken absent);
std::string debug(const StoredCredentials& c);

namespace oidc {
// $HOME/.vornctl/credentials.yaml; nothing without HOME (no other variable is consulted).
std::optional<std::string> credentials_file_path();
// The lock file beside a refresh token file: the configured text plus ".lock".
std::string lock_file_path(std::string_view refresh_token_file);
// The whole file, trimmed; IdentityProviderNotConfigured after an ERROR event when it
// cannot be read or holds only white space.
std::expected<std::string, config::auth::AuthConfigError> read_token_file(const std::string& path);
}  // namespace oidc

}  // namespace vorn::auth
