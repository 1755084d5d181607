// The server side of OIDC links: verifies an issuer's access tokens against its
// published JWK set and adds its user-info claims. One verifier per listener,
// shared by every request of it. The JWK set is cached for jwks_ttl (its fetches
// paced: one at a time, at most one start per kMinFetchInterval), verified
// claims (with user info) for claim_cache_ttl when one is set, but never past the
// token's own exp, and for at most kClaimCacheCapacity tokens; each cache is behind
// its own lock, held only to copy out or replace, never across a request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/claims.h"
#include "auth/errors.h"
#include "auth/jose.h"
#include "auth/oidc.h"
#include "auth/oidc_http.h"
#include "config/auth/oidc.h"
#include "config/errors.h"

namespace vorn::auth::oidc {

// Tokens that expired less than this long ago still pass: clocks drift.
inline constexpr std::uint64_t kExpLeeway = 60;

class OidcVerifier {
 public:
  using Clock = std::chrono::steady_clock;
  // Every distinct valid token a client presents adds an entry; past this many the
  // entries whose token expires first go (expired ones before all others).
  static constexpr std::size_t kClaimCacheCapacity = 4096;
  // `request_timeout` bounds each discovery, key-set and user-info request as a
  // whole, so that an issuer that accepts and never answers fails the verification
  // instead of holding it.
  static AuthResult<OidcVerifier> create(std::string issuer_url, std::string audience,
                                         std::shared_ptr<const net::TlsClientContext> tls = nullptr,
                                         std::chrono::milliseconds request_timeout = kDefaultRequestTimeout);
  // The monotonic clock the key set's age, the fetch pacing and the claims cache
  // are read from; empty, the steady clock. Set it before the verifier is used.
  using Now = std::function<Clock::time_point()>;
  OidcVerifier& with_clock(Now now);
  OidcVerifier& with_jwks_ttl(Clock::duration ttl);
  OidcVerifier& with_claim_cache_ttl(Clock::duration ttl);
  // Lets the user-info endpoint stand on another origin than the issuer's. Off, a
  // foreign endpoint is not called (the caller's bearer token would go there).
  OidcVerifier& with_cross_origin_userinfo(bool allow);

  // Verifies the token (the cached claims when fresh), adds user info, caches.
  boost::asio::awaitable<AuthResult<MetadataMap>> get_claims(std::string token) const;
  // The cached claims only; WouldBlockOn when they would need a request.
  AuthResult<MetadataMap> try_get_claims(const std::string& token) const;

  struct Shared;

 private:
  OidcVerifier() = default;
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // The cached set (only while fresh, when `fresh_only`).
  std::optional<std::vector<jose::Jwk>> cached_jwks(bool fresh_only) const;
  boost::asio::awaitable<AuthResult<std::vector<jose::Jwk>>> get_jwks() const;
  boost::asio::awaitable<AuthResult<std::vector<jose::Jwk>>> fetch_jwks() const;
  AuthResult<nlohmann::json> verify_token(const std::string& token, const std::vector<jose::Jwk>& keys) const;
  boost::asio::awaitable<nlohmann::json> fetch_userinfo(const std::string& token) const;
  // Caches verified claims; the caller has checked that the cache is on.
  void remember_claims(const std::string& token, const nlohmann::json& claims) const;

  std::string issuer_;
  std::string audience_;
  Clock::duration jwks_ttl_ = std::chrono::hours(1);
  std::optional<Clock::duration> claim_cache_ttl_;
  bool cross_origin_userinfo_ = false;
  Now now_;
  std::shared_ptr<Shared> shared_;
};

// What the verifier takes from the issuer's discovery document: the key set's URL,
// on the issuer's origin, and the user-info endpoint when the document names one
// it may call (on the issuer's origin unless `cross_origin_userinfo`).
struct VerifierDiscovery {
  http::Url jwks_uri;
  std::optional<std::string> userinfo_endpoint;
};
AuthResult<VerifierDiscovery> read_verifier_discovery(const std::string& issuer_text, const http::Url& issuer,
                                                      std::string_view body, bool cross_origin_userinfo);
// The keys of a fetched JWK set's body; a body that is not one is an HttpError.
AuthResult<std::vector<jose::Jwk>> read_verifier_key_set(std::string_view body);

// The listener's verifier from its settings: audience required, jwks_ttl, and a
// claims cache only when claim_cache_ttl is set.
std::expected<OidcVerifier, config::auth::AuthConfigError> build_verifier(
    const config::auth::oidc::Config& c, std::shared_ptr<const net::TlsClientContext> tls = nullptr);

}  // namespace vorn::auth::oidc
