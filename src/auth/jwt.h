// JWT signer and verifier: the JWT kinds of the identity-token provider and verifier.
//
// Both are made by the JwtBuilder from one JwtCore. Copies share the key cell, the
// key resolver and the verified-token cache; the other fields are copied. Every
// lock here is short and never held across a suspension point: the key cell's
// read lock while a key is copied or used, the cache's read lock for one lookup
// and its write lock for one insertion.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/claims.h"
#include "auth/errors.h"
#include "auth/identity_binding.h"
#include "auth/jose.h"
#include "auth/resolver.h"
#include "base/file_watcher.h"

namespace vorn::auth {

using Bytes = std::vector<std::uint8_t>;
// (secret key, public key) of the MLS signature scheme.
using MlsKeyPair = std::pair<Bytes, Bytes>;

// The claim rules a verifier applies after the signature check.
struct Validation {
  std::vector<jose::Algorithm> algorithms{jose::Algorithm::HS256};
  std::set<std::string> required_claims{"exp"};
  std::uint64_t leeway = 60;
  bool validate_exp = true;
  // On, unlike the default of common JWT libraries: a token that is not valid yet
  // is refused (within the leeway).
  bool validate_nbf = true;
  bool validate_aud = true;
  std::optional<std::set<std::string>> iss;
  std::optional<std::set<std::string>> aud;
};

// A value shared by every copy of its owner and swapped whole by a reload.
template <class T>
struct SharedCell {
  mutable std::shared_mutex mu;
  T value;
  explicit SharedCell(T v) : value(std::move(v)) {}
  T get() const {
    std::shared_lock lock(mu);
    return value;
  }
  void set(T v) {
    std::unique_lock lock(mu);
    value = std::move(v);
  }
};

// What a verification established about one token: its claims text and the typed
// claims that read from it, kept so a repeated token costs one lookup.
struct VerifiedClaims {
  std::uint64_t exp = 0;
  std::string payload;
  std::optional<StandardClaims> standard;
  std::optional<MetadataMap> map;
};

// Tokens already verified, by their exact text. An entry is used only while
// now < exp, so a cached verification never outlives its token; the map is bounded
// (expired entries go first, then arbitrary ones).
class VerifiedTokens {
 public:
  static constexpr std::size_t kCapacity = 4096;
  std::shared_ptr<const VerifiedClaims> find(std::string_view token, std::uint64_t now) const;
  void insert(std::string token, std::shared_ptr<const VerifiedClaims> claims, std::uint64_t now);
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const VerifiedClaims>, Hash, std::equal_to<>> map_;
};

// Seconds since the epoch; 0 for a clock before it.
std::uint64_t now_unix_secs();
// The same from the kernel's coarse clock, for what a token carries as its
// time of issue: it reads in a few nanoseconds where the precise clock takes
// tens (a busy sender reads it for every token), and it lags the precise one
// by at most a tick, so a time it gives is never ahead of the clock that
// checks it. Follows set_clock_for_test as now_unix_secs does.
std::uint64_t issue_unix_secs();
// Test hook: a fixed clock for the JWT and shared-secret code (nullopt: the system clock).
void set_clock_for_test(std::optional<std::uint64_t> now);

// The record behind the signer, the verifier and the static-token provider.
struct JwtCore {
  StandardClaims claims_template;
  Validation validation;
  MlsKeyPair mls_signature_keys;
  std::chrono::seconds token_duration{3600};
  std::shared_ptr<VerifiedTokens> verified_tokens = std::make_shared<VerifiedTokens>();
  std::shared_ptr<SharedCell<jose::Key>> encoding_key;
  std::shared_ptr<SharedCell<jose::Key>> decoding_key;
  std::shared_ptr<KeyResolver> key_resolver;
  std::shared_ptr<SharedCell<std::optional<std::string>>> static_token;
  std::optional<IdentityBinding> subject_binding;
  // The watchers that reload the key or token file; they stop with the last copy.
  std::shared_ptr<std::vector<std::unique_ptr<base::FileWatcher>>> watchers =
      std::make_shared<std::vector<std::unique_ptr<base::FileWatcher>>>();
};

class JwtSigner {
 public:
  explicit JwtSigner(JwtCore core) : core_(std::move(core)) {}
  // A fresh token: iat = nbf = now, exp = now + duration, "pubkey" the MLS public key.
  AuthResult<std::string> get_token() const;
  AuthResult<std::string> sign_claims(const StandardClaims& claims) const;
  JwtSigner with_mls_signature_keys(Bytes secret_key, Bytes public_key) &&;
  const JwtCore& core() const { return core_; }

 private:
  JwtCore core_;
};

class JwtVerifier {
 public:
  explicit JwtVerifier(JwtCore core) : core_(std::move(core)) {}

  // Synchronous: cached token, configured key or cached key set; WouldBlockOn when
  // keys would have to be fetched.
  AuthResult<void> try_verify(std::string_view token) const;
  AuthResult<StandardClaims> try_get_standard_claims(std::string_view token) const;
  AuthResult<nlohmann::json> try_get_claims(std::string_view token) const;
  AuthResult<MetadataMap> try_get_claims_map(std::string_view token) const;
  // Asynchronous: fetches missing keys through the resolver.
  boost::asio::awaitable<AuthResult<void>> verify(std::string token) const;
  boost::asio::awaitable<AuthResult<nlohmann::json>> get_claims(std::string token) const;
  boost::asio::awaitable<AuthResult<MetadataMap>> get_claims_map(std::string token) const;

  // The verified claims for the keys given (tried in order).
  AuthResult<std::shared_ptr<const VerifiedClaims>> verify_with_keys(std::string_view token, const std::vector<CandidateKey>& candidates) const;
  AuthResult<std::vector<CandidateKey>> try_resolve_keys(std::string_view token) const;
  boost::asio::awaitable<AuthResult<std::vector<CandidateKey>>> resolve_keys(std::string token) const;
  // The claims of a cached and unexpired token.
  std::shared_ptr<const VerifiedClaims> lookup_verified(std::string_view token) const;

  void set_subject_binding(std::optional<IdentityBinding> mode) { core_.subject_binding = mode; }
  const JwtCore& core() const { return core_; }

 private:
  JwtCore core_;
};

// The subject check of a token signed by a trusted key.
AuthResult<void> check_subject_binding(std::optional<IdentityBinding> mode, std::string_view token,
                                       const std::optional<TrustedKey>& trusted);

namespace jwt {
// The token's exp, without a signature check.
AuthResult<std::uint64_t> decode_exp_unverified(std::string_view token);
// (subject, pubkey): "pubkey" or "custom_claims"."pubkey"; "sub" or "id".
AuthResult<std::pair<std::string, std::string>> extract_pubkey_and_subject(const nlohmann::json& claims);
// (subject, issuer) when the claims name a public key and a subject.
std::optional<std::pair<std::string, std::optional<std::string>>> identity_from_claims(const nlohmann::json& claims);
// Header and claims without a signature check.
AuthResult<std::pair<jose::Parts, StandardClaims>> decode_unverified(std::string_view token);
}  // namespace jwt

// A codec error as the auth error that carries it.
AuthError jwt_invalid(const jose::JoseError& e);

}  // namespace vorn::auth
