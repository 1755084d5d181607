// The client-credentials token source of OIDC links: the provider that finds the
// token endpoint by discovery, fetches tokens with the client-credentials grant,
// keeps them in a TokenCache and renews them from one background task.
//
// A provider is a handle: copies share the cache, the HTTP client and the task.
// get_token only copies out of the cache under its read lock, so the request layer
// calls it on every request. The task holds the cache, the client and the stop
// signal, never the handles, so releasing the last handle stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "auth/errors.h"
#include "auth/http_fetch.h"
#include "auth/oidc_http.h"
#include "auth/task_stops.h"

namespace vorn::auth::oidc {

inline constexpr std::string_view kTarget = "vorn_auth::oidc";
inline constexpr std::string_view kUserAgent = "BROMIK Vorn Auth OAuth2";
inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::uint64_t kDefaultExpiresIn = 3600;
// A cached token is not handed out in its last minute: a request must still be
// in flight with it when it reaches the server.
inline constexpr std::uint64_t kExpiryMargin = 60;
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
inline constexpr std::chrono::seconds kRefreshInterval{30};
// The background task never wakes more often than this, whatever the token's
// lifetime or the number of failures: a very short expires_in cannot spin it.
inline constexpr std::chrono::seconds kMinWakeInterval{1};

// Whole Unix seconds of the wall clock; 0 before 1970.
std::uint64_t unix_now();
// Seconds since the epoch, or TimeError for a clock that reads before it.
AuthResult<std::uint64_t> unix_now_checked();
// Test hook: the OIDC client's wall clock in signed seconds (nullopt: the system's).
void set_wall_clock_for_test(std::optional<std::int64_t> seconds);

// The issuer as a URL: https, or any scheme to a loopback host.
AuthResult<http::Url> validate_issuer_url(std::string_view issuer);
bool same_origin(const http::Url& a, const http::Url& b);

struct CachedToken {
  std::string access_token;
  std::uint64_t expires_at = 0;
  std::uint64_t refresh_at = 0;
};

// Tokens by provider key. Entries are replaced, never removed.
class TokenCache {
 public:
  void insert(const std::string& key, std::string token, std::uint64_t expires_at, std::uint64_t refresh_at);
  std::optional<CachedToken> get(const std::string& key) const;
  // Keys with now >= refresh_at and more than the margin left before expiry.
  std::vector<std::string> keys_due_for_refresh(std::uint64_t now) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, CachedToken> entries_;
};

struct OidcProviderSettings {
  std::string client_id;
  std::string client_secret;  // never logged
  std::string issuer_url;
  std::optional<std::string> scope;
  std::optional<std::chrono::milliseconds> timeout;  // 30 s when absent
  // How often the task looks at the cache; tests shorten it.
  std::chrono::milliseconds refresh_interval = kRefreshInterval;
  // Trust anchors for the issuer; the system roots when empty.
  std::shared_ptr<const net::TlsClientContext> tls;
  // A token endpoint on another origin than the issuer's is refused unless this is
  // set: the client secret goes to that endpoint.
  bool allow_cross_origin_endpoints = false;
};

// Wakes the refresh task early when the provider's last handle goes, or the node
// cancels or drains. The task runs on a strand and owns its timer; it publishes
// the timer here for its frame's life, so a stop cancels the pending wait on that
// strand (never lost between the task's look at `stopped` and its next wait) and,
// once the frame is gone, posts nowhere.
class StopSignal {
 public:
  // Any thread. True when a running task took the request; false when none was
  // left to take it (never started, or already ended).
  bool request();
  bool stopped() const { return stopped_.load(); }
  void publish(std::shared_ptr<boost::asio::steady_timer> timer);
  void unpublish();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::shared_ptr<boost::asio::steady_timer> timer_;  // guarded by mutex_
};

class OidcTokenProvider {
 public:
  static AuthResult<OidcTokenProvider> create(OidcProviderSettings settings);

  const std::string& cache_key() const { return key_; }
  // The cached token while it has more than a minute left; GetTokenError otherwise.
  AuthResult<std::string> get_token() const;
  // Discovery, the grant and the cache insert; the cache is unchanged on failure.
  boost::asio::awaitable<AuthResult<std::string>> fetch_new_token() const;
  // Starts the refresh task on `ex` (once per provider) and fetches the first
  // token. A failed first fetch is logged; the task then keeps trying with backoff.
  // The task ends when the last handle goes or either of `stops` is requested.
  boost::asio::awaitable<void> initialize(boost::asio::any_io_executor ex, TaskStops stops = {}) const;

  const OidcProviderSettings& settings() const { return settings_; }
  const std::shared_ptr<TokenCache>& cache() const { return shared_->cache; }

  struct Shared {
    std::shared_ptr<TokenCache> cache = std::make_shared<TokenCache>();
    std::shared_ptr<const oidc_http::Client> client;
    std::mutex slot_mutex;
    std::shared_ptr<StopSignal> stop;  // set once the task runs
    ~Shared();
  };

 private:
  OidcTokenProvider(OidcProviderSettings s, std::shared_ptr<Shared> shared);
  OidcProviderSettings settings_;
  std::string key_;  // made once: get_token runs on every request
  std::shared_ptr<Shared> shared_;
};

// The token endpoint's JSON answer turned into an outcome: the error checks in the
// order both grants make them. `revoked_on_invalid_grant` is the refresh grant's rule.
struct GrantAnswer {
  std::string access_token;
  std::uint64_t expires_in = kDefaultExpiresIn;
  std::optional<std::string> refresh_token;
};
AuthResult<GrantAnswer> read_token_answer(const oidc_http::Response& response, bool revoked_on_invalid_grant);

// An identity provider's JSON answer (a discovery document, user info), read under
// the depth bound; a body that is no JSON, or too deep, is an HttpError.
AuthResult<nlohmann::json> read_response_document(std::string_view body);

// The `token_endpoint` of a fetched discovery document's body, on the issuer's
// origin unless `allow_cross_origin` says another origin will do.
AuthResult<std::string> read_token_endpoint(const http::Url& issuer, std::string_view body, bool allow_cross_origin);

// Discovery: the issuer's document fetched, then read_token_endpoint.
boost::asio::awaitable<AuthResult<std::string>> discover_token_endpoint(const oidc_http::Client& client,
                                                                       const std::string& issuer_url,
                                                                       bool allow_cross_origin = false);

// exp and iat of a JWT, read without any check of signature or times.
struct ExpIatClaim {
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
};
AuthResult<ExpIatClaim> decode_claims_unverified(std::string_view token);

}  // namespace vorn::auth::oidc
