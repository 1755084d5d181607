// Makes the JWT-based auth objects from settings: the signer, the verifier and the
// static-token provider. Turns key texts into keys, chooses between a single key, a
// static key set and automatic resolution, and fills in the validation settings.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "auth/jwt.h"
#include "config/auth/authentication.h"
#include "config/auth/node.h"

namespace vorn::auth {

// A ready-made token read from a file; the cell is shared by every copy.
class StaticTokenProvider {
 public:
  explicit StaticTokenProvider(JwtCore core) : core_(std::move(core)) {}
  AuthResult<std::string> get_token() const;
  // The "sub" of the current token, read without verification.
  AuthResult<std::string> get_id() const;
  // Replaces the held token (the token-file reload does this).
  void replace_token(std::string token) const;

 private:
  JwtCore core_;
};

// What a verification key text gives: one key or a key set.
using DecodedKey = std::variant<jose::Key, std::vector<jose::Jwk>>;

class JwtBuilder {
 public:
  using Key = config::auth::Key;

  JwtBuilder() = default;
  JwtBuilder issuer(std::string iss) &&;
  JwtBuilder audience(std::vector<std::string> aud) &&;
  JwtBuilder subject(std::string sub) &&;
  JwtBuilder required_claims(std::vector<std::string> claims) &&;
  JwtBuilder private_key(Key key) &&;
  JwtBuilder public_key(Key key) &&;
  JwtBuilder auto_resolve_keys(bool on) &&;
  JwtBuilder custom_claims(MetadataMap claims) &&;
  JwtBuilder token_file(std::string path) &&;
  JwtBuilder token_duration(std::chrono::seconds d) &&;
  // Key and token files are watched, their reloads running on this executor; without
  // one they are read once.
  JwtBuilder watch_files(boost::asio::any_io_executor ex) &&;

  AuthResult<JwtSigner> build_signer() &&;
  AuthResult<JwtVerifier> build_verifier() &&;
  AuthResult<StaticTokenProvider> build_static_token_provider() &&;

  static AuthResult<jose::Key> read_signing_key(const Key& key);
  static AuthResult<DecodedKey> read_verifying_key(const Key& key);

 private:
  Validation validation() const;
  JwtCore core() const;

  std::optional<Key> encoding_key_;
  std::optional<Key> decoding_key_;
  std::vector<std::string> required_claims_;
  std::optional<std::string> issuer_;
  std::optional<std::vector<std::string>> audience_;
  std::optional<std::string> subject_;
  std::optional<std::string> token_file_;
  std::chrono::seconds token_duration_{3600};
  MetadataMap custom_claims_;
  bool auto_resolve_keys_ = false;
  jose::Algorithm algorithm_ = jose::Algorithm::HS256;
  std::optional<boost::asio::any_io_executor> watch_executor_;
};

// The configuration's builds; with an executor, key and token files are watched.
AuthResult<JwtSigner> build_signer(const config::auth::jwt::Config& c,
                                   std::optional<boost::asio::any_io_executor> watch = std::nullopt);
AuthResult<JwtVerifier> build_verifier(const config::auth::jwt::Config& c,
                                       std::optional<boost::asio::any_io_executor> watch = std::nullopt);
// The verification settings a node derives from its own JWT auth entry: the keys
// it trusts (`trusted_keys`, an EdDSA key set), tokens of 3600 s, and the
// process-wide identity binding (identity_binding::current()) for the check of a
// token's subject against the key that signed it.
config::auth::jwt::Config node_verifier_config(const config::auth::NodeJwtConfig& node);
// The node's verifier of those settings: tokens signed by a trusted key pass.
AuthResult<JwtVerifier> build_node_verifier(const config::auth::NodeJwtConfig& node);

AuthResult<StaticTokenProvider> build_static_provider(const config::auth::static_jwt::Config& c,
                                                      std::optional<boost::asio::any_io_executor> watch = std::nullopt);

}  // namespace vorn::auth
