// Finds the keys that may have signed a token, from a JSON Web Key Set.
//
// Two set-ups: a static set given at build time (never any request), or automatic
// resolution, which fetches the set of the token's issuer by OpenID discovery or
// at "/.well-known/jwks.json" and caches it per issuer for an hour. Automatic
// resolution only ever asks the issuers it was told to trust, and fetches only
// over https (plain http is allowed for loopback hosts, which tests use).
//
// Fetches are paced per issuer (auth/fetch_pacing.h): one at a time, at most one
// start per kMinRefetchInterval. Anyone can send a token naming a kid the cached set
// lacks, and each such lookup would otherwise cost the issuer two requests.
//
// A token names its key by kid; one without (or with a kid the set lacks) is tried
// against the set's keys of its algorithm, at most kMaxKeysPerToken of them: each
// try is a signature check, which a forged token would otherwise buy by the
// thousand with one large set.
//
// The cache is one reader-writer lock, never held across a suspension point: the
// synchronous `cached_key` takes the read lock only, `resolve_key` takes the write
// lock to claim a fetch and for one insertion after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/errors.h"
#include "auth/fetch_pacing.h"
#include "auth/jose.h"

namespace vorn::auth {

// The identity a static-set key vouches for: its kid and, for Ed25519, its did:key.
struct TrustedKey {
  std::optional<std::string> kid;
  std::optional<std::string> did;
};

// One key to try, with the algorithm it is tried under.
struct CandidateKey {
  jose::Key key;
  std::optional<TrustedKey> trusted;
  jose::Algorithm algorithm = jose::Algorithm::HS256;

  static AuthResult<CandidateKey> from_jwk(const jose::Jwk& jwk, bool from_static_set, jose::Algorithm algorithm);
};

// One cached set: its keys in document order and the first JWK of each kid.
struct CachedJwks {
  std::vector<jose::Jwk> keys;
  std::chrono::steady_clock::time_point fetched_at;
  std::chrono::steady_clock::duration ttl;
  std::unordered_map<std::string, std::size_t> by_kid;

  CachedJwks(std::vector<jose::Jwk> keys, std::chrono::steady_clock::time_point fetched_at,
             std::chrono::steady_clock::duration ttl);
};

class KeyResolver {
 public:
  static constexpr std::chrono::seconds kJwksTtl{3600};
  // Fetched sets of at most this many issuers are kept; the trusted-issuer list
  // bounds it already, this guards a resolver built without one.
  static constexpr std::size_t kMaxIssuers = 64;
  // JWKS and discovery bodies above this size are refused.
  static constexpr std::size_t kMaxBody = 1 << 20;
  // Between two fetch starts for one issuer. A rotated key is picked up at most this
  // late, while tokens with made-up kids cost the issuer at most one fetch per interval.
  static constexpr std::chrono::seconds kMinRefetchInterval = kMinFetchInterval;
  // Keys of the token's algorithm a token without a usable kid may be tried
  // against; a set holding more of them refuses such a token.
  static constexpr std::size_t kMaxKeysPerToken = 4;

  // Automatic resolution for the given issuers (compared byte for byte with `iss`).
  static std::shared_ptr<KeyResolver> for_issuers(std::set<std::string> trusted_issuers);
  // A static set; no request is ever made.
  static std::shared_ptr<KeyResolver> with_jwks(std::vector<jose::Jwk> jwks);

  // Synchronous; cache only: JwksCacheMiss / JwksCacheExpired when it cannot answer.
  AuthResult<std::vector<CandidateKey>> cached_key(const std::string& issuer, const jose::Header& header) const;
  // May fetch the issuer's set (a refetch also when a fresh set has no suitable key).
  boost::asio::awaitable<AuthResult<std::vector<CandidateKey>>> resolve_key(std::string issuer, jose::Header header);

  // Test hook: ages every cached entry, and the start of every fetch, by `by`.
  void age_entries_for_test(std::chrono::steady_clock::duration by);
  bool has_static_set() const { return has_static_; }

  // The discovery document URL and the fallback for an issuer (exposed for tests).
  static AuthResult<std::string> discovery_url(const std::string& issuer);
  static AuthResult<std::string> fallback_jwks_url(const std::string& issuer);

  static AuthResult<std::vector<CandidateKey>> select_keys(const CachedJwks& entry, const jose::Header& header,
                                                           bool from_static_set);

 private:
  boost::asio::awaitable<AuthResult<std::vector<jose::Jwk>>> fetch_jwks(const std::string& issuer);
  boost::asio::awaitable<AuthResult<std::string>> discover_jwks_uri(const std::string& issuer);
  boost::asio::awaitable<AuthResult<std::vector<jose::Jwk>>> fetch_jwks_from(const std::string& url);

  mutable std::shared_mutex mu_;
  std::map<std::string, CachedJwks> cache_;
  std::map<std::string, FetchSlot> fetches_;  // guarded by mu_; trusted issuers only
  bool has_static_ = false;
  std::set<std::string> trusted_issuers_;
};

}  // namespace vorn::auth
