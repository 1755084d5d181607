// The identity-token provider and verifier: closed sets of kinds, every operation
// dispatched on the kind; and the payload signatures of session control messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/builder.h"
#include "auth/jwt.h"

namespace vorn::auth {

class SharedSecret;
class TokenCursor;

// The persisted identity of a provider.
struct ExportedIdentity {
  std::string id;
  Bytes credential;
  Bytes signature_secret_key;
  Bytes signature_public_key;
  friend bool operator==(const ExportedIdentity&, const ExportedIdentity&) = default;
};

class AuthProvider {
 public:
  using Kind = std::variant<JwtSigner, StaticTokenProvider, std::shared_ptr<SharedSecret>>;
  explicit AuthProvider(Kind k) : kind_(std::move(k)) {}

  AuthResult<std::string> get_token() const;
  // The same for a sender that keeps `cursor` for its tokens (a shared
  // secret's, see SharedSecret::get_token(TokenCursor&)); the other kinds
  // leave it alone.
  AuthResult<std::string> get_token(TokenCursor& cursor) const;
  // Whether prepare_token makes anything: a shared secret's tokens can be made
  // ahead of the message that takes one (SharedSecret::prepare_token).
  bool prepares_tokens() const { return is_shared_secret(); }
  // Whether every get_token makes a token no call before it made: a shared
  // secret's carry a fresh nonce each. A signer's or a static token may come
  // again.
  bool makes_each_token_once() const { return is_shared_secret(); }
  // Makes the next token now, for a caller with nothing else to do; nothing
  // for the other kinds. True when it made one, then copied to `made` if given.
  bool prepare_token(std::string* made = nullptr) const;
  AuthResult<std::string> get_id() const;
  AuthResult<MlsKeyPair> get_mls_signature_keys() const;
  bool has_mls_signature_keys() const;
  AuthResult<AuthProvider> set_mls_signature_keys(ExportedIdentity record) &&;
  std::optional<ExportedIdentity> export_identity() const;
  const Kind& kind() const { return kind_; }

 private:
  bool is_shared_secret() const { return std::holds_alternative<std::shared_ptr<SharedSecret>>(kind_); }

  Kind kind_;
};

class AuthVerifier {
 public:
  using Kind = std::variant<JwtVerifier, std::shared_ptr<SharedSecret>>;
  explicit AuthVerifier(Kind k) : kind_(std::move(k)) {}

  AuthResult<void> try_verify(std::string_view token) const;
  boost::asio::awaitable<AuthResult<void>> verify(std::string token) const;
  AuthResult<nlohmann::json> try_get_claims(std::string_view token) const;
  boost::asio::awaitable<AuthResult<nlohmann::json>> get_claims(std::string token) const;
  // The claims of a token that stands for a signature key long after it was
  // issued (an MLS member's credential, admitted while it was current): as
  // try_get_claims, every check made except the expiry.
  AuthResult<nlohmann::json> try_get_credential_claims(std::string_view token) const;

 private:
  Kind kind_;
};

namespace auth_provider {

// A new P-256 pair: the 65-byte uncompressed point and the big-endian scalar (at most 32 bytes).
AuthResult<MlsKeyPair> generate_mls_signature_keys();

// The canonical payload bytes: tag, H, the encoded Content, the metadata entries that
// are not excluded, sorted by key; every length an 8-byte big-endian number.
Bytes signing_payload(std::span<const std::uint8_t> header_integrity, std::span<const std::uint8_t> content,
                      const std::vector<std::pair<std::string, std::string>>& metadata);
// The scheme follows the public key's length: 32 Ed25519, 33 or 65 ECDSA P-256.
AuthResult<Bytes> sign_payload(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> secret_key,
                               std::span<const std::uint8_t> public_key);
AuthResult<void> verify_payload_signature(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature,
                                          std::span<const std::uint8_t> public_key);

}  // namespace auth_provider

}  // namespace vorn::auth
