// The node's own identity towards the control plane: a shared secret, or an
// Ed25519 signing key with the keys it trusts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/auth/jwt_key.h"
#include "config/errors.h"

namespace vorn::config::auth {

// A shared secret and the identity it is sent under.
struct SharedSecretConfig {
  std::optional<std::string> id;
  std::string secret;
  friend bool operator==(const SharedSecretConfig&, const SharedSecretConfig&) = default;
};

// The node's Ed25519 signing key and the keys it trusts.
struct NodeJwtConfig {
  KeyData private_key;
  KeyData trusted_keys;
  friend bool operator==(const NodeJwtConfig&, const NodeJwtConfig&) = default;
};

// The node's identity towards the control plane.
struct AuthConfig {
  std::variant<SharedSecretConfig, NodeJwtConfig> kind;

  // No key for a shared secret; the 32 raw public-key bytes of the signing
  // key otherwise. The private key is not kept.
  std::expected<std::optional<std::vector<std::uint8_t>>, AuthConfigError> public_key_bytes() const;
  // A copy whose shared-secret `id`, given or not, is `identity`: the node
  // always names itself by its own identity. A jwt section is unchanged.
  AuthConfig with_identity(std::string_view identity) const;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

ReadResult<AuthConfig> read_node_auth(const Value& v, Ctx ctx);
// Secrets and inline keys masked.
std::string debug(const AuthConfig& a);

namespace did_key {
// The 32 raw public-key bytes of a PKCS#8 Ed25519 key in a "PRIVATE KEY" PEM block.
std::expected<std::vector<std::uint8_t>, AuthConfigError> public_key_bytes_from_pem(std::string_view pem);
}  // namespace did_key

// The whole file as UTF-8 text, or the I/O error's text.
std::expected<std::string, std::string> read_text_file(const std::string& path);

}  // namespace vorn::config::auth
