/*
 * Checks bearer tokens against an issuer's published keys and returns their claims, enriched with
 * user info. get_claims looks in the claim cache, obtains the key set through get_jwks, runs
 * verify_token, and only then sends the token to the user-info endpoint that discovery found.
 * try_get_claims covers just the cached case and never waits for the network. The caches and the
 * fetch slot live in Shared behind separate mutexes, and no lock is held across a co_await. The
 * read_verifier_* functions judge fetched documents without any network access.
 */
#include "auth/oidc_verifier.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <unordered_map>

#include "auth/fetch_pacing.h"
#include "auth/jwt.h"
#include "auth/oidc.h"
#include "auth/token_time.h"
#include "base/bounded_json.h"
#include "base/log.h"

namespace vorn::auth::oidc {

namespace asio = boost::asio;
using json = nlohmann::json;
using K = AuthError::Kind;
using JK = jose::JoseError::Kind;

namespace {
// Verified claims of one token: usable while the monotonic clock is before `until`
// (insertion + claim_cache_ttl) and the wall clock before the token's exp.
struct ClaimsEntry {
  json claims;
  OidcVerifier::Clock::time_point until;
  std::uint64_t exp = 0;
  // Both bounds are exclusive: with exp 1000 an entry serves at wall second 999 and not at 1000.
  // The leeway that verify_token grants does not apply here, so a token past its exp is verified
  // anew on each call.
  bool usable(OidcVerifier::Clock::time_point mono_now, std::uint64_t wall_now) const {
    return mono_now < until && wall_now < exp;
  }
};

// The exp claim (a number, as verify_token has checked) in whole seconds.
std::uint64_t exp_seconds(const json& claims) {
  auto it = claims.find("exp");
  if (it == claims.end() || !it->is_number()) return 0;
  // The unsigned test has to come first, since is_number_integer is also true for unsigned values.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return 0;  // negative
  double d = std::floor(it->get<double>());
  // Written as a negation so that NaN ends here too. A result of 0 makes the cache entry unusable
  // from the start.
  if (!(d > 0)) return 0;
  // The bound is 2^64, one more than the largest uint64; converting a double that large would be
  // undefined, so it is capped instead.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}
}  // namespace

// State held through a shared pointer, so a fetch in progress can keep it alive. The key set is
// replaced as a whole, and a failed fetch leaves the earlier set and its time untouched.
struct OidcVerifier::Shared {
  std::shared_ptr<const oidc_http::Client> client;
  mutable std::shared_mutex jwks_mutex;
  std::optional<std::pair<std::vector<jose::Jwk>, Clock::time_point>> jwks;  // the set and when it was fetched
  std::mutex fetch_mutex;
  FetchSlot fetches;  // guarded by fetch_mutex
  mutable std::mutex userinfo_mutex;
  // Guarded by userinfo_mutex. The first endpoint that discovery yields is kept; later discoveries
  // do not replace it.
  std::optional<std::string> userinfo_endpoint;
  mutable std::shared_mutex claims_mutex;
  std::unordered_map<std::string, ClaimsEntry> claims;  // by token text; at most kClaimCacheCapacity
};

// Makes the HTTP client but contacts nobody: the issuer URL is checked and discovery runs when a
// key set is first needed. The one failure is a client that cannot be made.
AuthResult<OidcVerifier> OidcVerifier::create(std::string issuer_url, std::string audience,
                                              std::shared_ptr<const net::TlsClientContext> tls,
                                              std::chrono::milliseconds request_timeout) {
  oidc_http::ClientOptions options;
  options.timeout = request_timeout;
  options.tls = std::move(tls);
  auto client = oidc_http::Client::create(std::move(options));
  if (!client) return std::unexpected(AuthError::wrap(K::HttpError, client.error()));
  OidcVerifier v;
  v.issuer_ = std::move(issuer_url);
  v.audience_ = std::move(audience);
  v.shared_ = std::make_shared<Shared>();
  v.shared_->client = std::move(*client);
  return v;
}

OidcVerifier& OidcVerifier::with_clock(Now now) {
  now_ = std::move(now);
  return *this;
}

// Besides the age at which a set goes stale, this ttl caps the pause between fetches in get_jwks.
// Like the other with_ setters it changes this object and not Shared.
OidcVerifier& OidcVerifier::with_jwks_ttl(Clock::duration ttl) {
  jwks_ttl_ = ttl;
  return *this;
}
// Setting a ttl is what turns the claim cache on; while claim_cache_ttl_ is empty, try_get_claims
// fails for every token and get_claims verifies each time.
OidcVerifier& OidcVerifier::with_claim_cache_ttl(Clock::duration ttl) {
  claim_cache_ttl_ = ttl;
  return *this;
}

// This loosens the origin rule for user info alone; jwks_uri has to be on the issuer's origin
// either way.
OidcVerifier& OidcVerifier::with_cross_origin_userinfo(bool allow) {
  cross_origin_userinfo_ = allow;
  return *this;
}

namespace {
AuthResult<MetadataMap> to_map(const json& claims) {
  auto m = metadata_map_from_json(claims);
  if (!m) return std::unexpected(AuthError::wrap(K::JsonError, m.error()));
  return std::move(*m);
}
std::string trimmed(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}
// True when the claim is the value itself or a list containing it: ["a", 7, "b"] names "b", and
// the 7 is passed over. Any other type names nothing.
bool names(const json& claim, const std::string& value) {
  if (claim.is_string()) return claim.get<std::string>() == value;
  if (claim.is_array())
    for (const auto& v : claim)
      if (v.is_string() && v.get<std::string>() == value) return true;
  return false;
}
AuthError invalid(JK kind, std::string why = {}) { return jwt_invalid(jose::JoseError{kind, std::move(why)}); }
}  // namespace

// WouldBlockOn stands for a disabled cache, an unknown token and a lapsed entry alike; get_claims
// can then do the full check. The conversion runs under the lock because another thread may erase
// the entry.
AuthResult<MetadataMap> OidcVerifier::try_get_claims(const std::string& token) const {
  if (!claim_cache_ttl_) return fail(K::WouldBlockOn);
  std::shared_lock lock(shared_->claims_mutex);
  auto it = shared_->claims.find(token);
  if (it == shared_->claims.end() || !it->second.usable(now(), now_unix_secs())) return fail(K::WouldBlockOn);
  return to_map(it->second.claims);
}

void OidcVerifier::remember_claims(const std::string& token, const json& claims) const {
  auto mono_now = now();
  auto wall_now = now_unix_secs();
  // Needs claim_cache_ttl_ to be set. The entry, with its copy of the claims, is built before the
  // exclusive lock is taken, which keeps readers waiting for less time.
  ClaimsEntry entry{claims, base::deadline_after(mono_now, *claim_cache_ttl_), exp_seconds(claims)};
  std::unique_lock lock(shared_->claims_mutex);
  auto& cache = shared_->claims;
  // A token already present only has its entry replaced, so a full cache needs no room for it.
  if (cache.size() >= kClaimCacheCapacity && !cache.contains(token)) {
    std::erase_if(cache, [&](const auto& e) { return !e.second.usable(mono_now, wall_now); });
    // Still full of live entries: the one whose token expires first goes.
    if (cache.size() >= kClaimCacheCapacity) {
      // With live entries expiring at 100, 200 and 300, the one at 100 goes. The scan is linear,
      // but runs only when the purge freed nothing.
      auto first = std::min_element(cache.begin(), cache.end(),
                                    [](const auto& a, const auto& b) { return a.second.exp < b.second.exp; });
      cache.erase(first);
    }
  }
  cache.insert_or_assign(token, std::move(entry));
}

asio::awaitable<AuthResult<MetadataMap>> OidcVerifier::get_claims(std::string token) const {
  if (claim_cache_ttl_) {
    std::shared_lock lock(shared_->claims_mutex);
    auto it = shared_->claims.find(token);
    if (it != shared_->claims.end() && it->second.usable(now(), now_unix_secs()))
      co_return to_map(it->second.claims);
  }
  auto keys = co_await get_jwks();
  if (!keys) co_return std::unexpected(keys.error());
  auto claims = verify_token(token, *keys);
  if (!claims) co_return std::unexpected(claims.error());
  json info = co_await fetch_userinfo(token);
  // The verified token wins over user info: {sub: a} merged with {sub: b, email: e} gives {sub: a,
  // email: e}. Anything but an object adds nothing.
  if (claims->is_object() && info.is_object())
    for (auto& [k, v] : info.items())
      if (!claims->contains(k)) (*claims)[k] = v;
  // The merged claims are stored, so a cache hit repeats neither the signature check nor the
  // user-info request.
  if (claim_cache_ttl_) remember_claims(token, *claims);
  co_return to_map(*claims);
}

std::optional<std::vector<jose::Jwk>> OidcVerifier::cached_jwks(bool fresh_only) const {
  std::shared_lock lock(shared_->jwks_mutex);
  if (!shared_->jwks) return std::nullopt;
  // Fresh while its age is at most the ttl.
  if (fresh_only && now() - shared_->jwks->second > jwks_ttl_) return std::nullopt;
  return shared_->jwks->first;
}

// Without a fresh set, fetches are paced as the key resolver's are; a ttl shorter
// than the interval shortens it, so that a set is still refetched once per ttl.
asio::awaitable<AuthResult<std::vector<jose::Jwk>>> OidcVerifier::get_jwks() const {
  if (auto fresh = cached_jwks(true)) co_return std::move(*fresh);
  FetchSlot::Claim claim;
  std::optional<AuthError> last_error;
  {
    std::lock_guard lock(shared_->fetch_mutex);
    // The shorter pause applies: were the interval 10 s and the ttl 2 s, a new fetch could start
    // after 2 s. last_error is read under the same lock, so it matches this claim.
    claim = shared_->fetches.claim(now(), std::min<Clock::duration>(kMinFetchInterval, jwks_ttl_));
    last_error = shared_->fetches.last_error;
  }
  if (!claim.fetch) {
    // Fetched too recently: the last fetch's failure stands until the next may
    // start. A stale set is never used.
    if (last_error) co_return std::unexpected(*last_error);
    co_return fail(K::JwksCacheMiss);
  }
  if (!claim.mine) {
    if (auto error = co_await await_fetch(claim.fetch)) co_return std::unexpected(*error);
    // Waiters take the set whatever its age, because with a very short ttl it could already count
    // as stale by the time they resume.
    if (auto any = cached_jwks(false)) co_return std::move(*any);
    co_return fail(K::JwksCacheMiss);
  }
  auto running = claim.fetch;
  // The callback owns a reference to Shared instead of using this, so the slot can still be ended
  // if the verifier is gone. It locks fetch_mutex itself, which must not be held here.
  FetchTurn turn{running, [shared = shared_, running] {
                   std::lock_guard lock(shared->fetch_mutex);
                   shared->fetches.end(running);
                 }};
  auto fetched = co_await fetch_jwks();
  if (!fetched) running->error = fetched.error();  // before the turn ends: waiters read it after
  co_return fetched;
}

// Makes two requests in turn, the discovery document and then the key set it names. An error at
// any step returns before the cached keys are touched.
asio::awaitable<AuthResult<std::vector<jose::Jwk>>> OidcVerifier::fetch_jwks() const {
  auto issuer = validate_issuer_url(issuer_);
  if (!issuer) co_return std::unexpected(issuer.error());
  auto url = http::parse_url_any_scheme(issuer_ + std::string(kDiscoveryPath));
  if (!url) co_return std::unexpected(AuthError::wrap(K::UrlParseError, url.error()));
  auto res = co_await shared_->client->request("GET", *url, {}, {});
  if (!res) co_return std::unexpected(AuthError::wrap(K::HttpError, res.error()));
  auto found = read_verifier_discovery(issuer_, *issuer, res->body, cross_origin_userinfo_);
  if (!found) co_return std::unexpected(found.error());
  if (found->userinfo_endpoint) {
    std::lock_guard lock(shared_->userinfo_mutex);
    if (!shared_->userinfo_endpoint) shared_->userinfo_endpoint = std::move(found->userinfo_endpoint);
  }
  const http::Url jwks_url = std::move(found->jwks_uri);
  auto set_res = co_await shared_->client->request("GET", jwks_url, {}, {});
  if (!set_res) co_return std::unexpected(AuthError::wrap(K::HttpError, set_res.error()));
  auto keys = read_verifier_key_set(set_res->body);
  if (!keys) co_return std::unexpected(keys.error());
  std::unique_lock lock(shared_->jwks_mutex);
  // The time is taken after both requests, so the set's age counts from its arrival and not from
  // the start of the fetch.
  shared_->jwks = std::pair{*keys, now()};
  co_return std::move(*keys);
}

AuthResult<json> OidcVerifier::verify_token(const std::string& token, const std::vector<jose::Jwk>& keys) const {
  auto parts = jose::split(token);
  if (!parts) return std::unexpected(jwt_invalid(parts.error()));
  const jose::Jwk* key = nullptr;
  if (parts->header.kid) {
    // The first key with the token's kid is used, so a later duplicate is ignored.
    for (const auto& k : keys)
      if (k.kid && *k.kid == *parts->header.kid) {
        key = &k;
        break;
      }
    if (!key) return std::unexpected(AuthError::with_text(K::OidcKeyNotFound, *parts->header.kid));
  } else {
    // Without a kid there must be exactly one key to choose; an empty set gives this same error.
    if (keys.size() != 1) return fail(K::OidcMissingKidWithMultipleKeys);
    key = &keys.front();
  }
  auto verification_key = jose::key_from_jwk(*key);
  if (!verification_key) return std::unexpected(jwt_invalid(verification_key.error()));
  // The algorithm is derived from the key and not from the token's header, so the token cannot
  // choose how it is verified.
  std::optional<jose::Algorithm> alg;
  if (key->alg) {
    static constexpr std::string_view kAsymmetric[] = {"ES256", "ES384", "RS256", "RS384", "RS512",
                                                       "PS256", "PS384", "PS512", "EdDSA"};
    if (std::find(std::begin(kAsymmetric), std::end(kAsymmetric), *key->alg) != std::end(kAsymmetric))
      alg = jose::parse_algorithm(*key->alg);
    if (!alg) {
      // The error carries a fixed set of names: RSA-OAEP is reported as RSA_OAEP, HS256 as itself,
      // and an unlisted name such as FOO as UNKNOWN_ALGORITHM.
      std::string name = *key->alg;
      if (name == "RSA-OAEP") name = "RSA_OAEP";
      else if (name == "RSA-OAEP-256") name = "RSA_OAEP_256";
      else if (name != "HS256" && name != "HS384" && name != "HS512" && name != "RSA1_5") name = "UNKNOWN_ALGORITHM";
      return std::unexpected(AuthError::with_text(K::JwtUnsupportedKeyAlgorithm, name));
    }
  } else if (key->kty == "EC") {
    alg = jose::parse_algorithm("ES256");
  } else if (key->kty == "RSA") {
    // A key without alg gets a single default for its type, so such an RSA key is tried with RS256
    // and not with RS512 or PS256.
    alg = jose::parse_algorithm("RS256");
  } else if (key->kty == "OKP") {
    alg = jose::parse_algorithm("EdDSA");
  } else {
    return fail(K::JwtMissingKeyAlgorithm);
  }
  jose::Algorithm accepted[] = {*alg};
  if (auto v = jose::verify(*parts, accepted, *verification_key); !v) return std::unexpected(jwt_invalid(v.error()));
  // The payload is parsed only after the signature has held.
  auto parsed = base::json::parse(parts->payload);
  if (!parsed && parsed.error().too_deep()) return std::unexpected(invalid(JK::Json, parsed.error().message));
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid(JK::Json, "the claims are not a JSON object"));
  json claims = std::move(*parsed);
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return std::unexpected(invalid(JK::MissingRequiredClaim, "exp"));
  // Computed in doubles, so a leeway larger than the clock cannot wrap around and a fractional exp
  // keeps its fraction. Were the leeway 60 and the time 1000, exp 940 would pass and 939 fail.
  if (exp->get<double>() < static_cast<double>(now_unix_secs()) - static_cast<double>(kExpLeeway))
    return std::unexpected(invalid(JK::ExpiredSignature));
  // An iss that is neither a text nor a list of texts is no issuer claim at all:
  // the key the token was signed with is the issuer's, whatever it says.
  auto texts = [](const json& v) {
    return v.is_string() || (v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); }));
  };
  // This comparison is exact, unlike the one in read_verifier_discovery, which ignores trailing
  // slashes.
  if (auto iss = claims.find("iss"); iss != claims.end() && texts(*iss) && !names(*iss, issuer_))
    return std::unexpected(invalid(JK::InvalidIssuer));
  auto aud = claims.find("aud");
  // Unlike iss, aud is required: a token without it is refused.
  if (aud == claims.end() || !names(*aud, audience_)) return std::unexpected(invalid(JK::InvalidAudience));
  return claims;
}

asio::awaitable<json> OidcVerifier::fetch_userinfo(const std::string& token) const {
  std::optional<std::string> endpoint;
  {
    std::lock_guard lock(shared_->userinfo_mutex);
    // Copied out so that the lock is released before the request is awaited.
    endpoint = shared_->userinfo_endpoint;
  }
  if (!endpoint) {
    log::emit(log::Level::Debug, kTarget, "userinfo_endpoint not discovered yet");
    co_return json::object();
  }
  auto url = http::parse_url(*endpoint);
  if (!url) co_return json::object();
  oidc_http::Client::Headers headers;
  headers.emplace_back("Authorization", "Bearer " + token);
  auto res = co_await shared_->client->request("GET", *url, std::move(headers), {});
  // User info is optional, so a failure here is logged and answered with an empty object;
  // get_claims then goes on with the token's own claims.
  if (!res || (res->status >= 400 && res->status <= 599)) {
    std::string why = res ? "HTTP status " + std::to_string(res->status) : res.error();
    log::emit(log::Level::Debug, kTarget, "userinfo fetch failed, proceeding without", log::kv("error", why));
    co_return json::object();
  }
  // A body that is no JSON adds nothing; one nesting past the bound is refused
  // like a failed request, so that nothing deeper is ever copied or converted.
  auto doc = base::json::parse(res->body);
  if (!doc) {
    if (doc.error().too_deep())
      log::emit(log::Level::Debug, kTarget, "userinfo fetch failed, proceeding without",
                log::kv("error", doc.error().message));
    co_return json(nullptr);
  }
  co_return std::move(*doc);
}

AuthResult<VerifierDiscovery> read_verifier_discovery(const std::string& issuer_text, const http::Url& issuer,
                                                      std::string_view body, bool cross_origin_userinfo) {
  auto parsed = read_response_document(body);
  if (!parsed) return std::unexpected(parsed.error());
  json& doc = *parsed;
  // contains is checked before each [] because that operator would insert a null member into this
  // non-const document.
  if (!doc.is_object() || !doc.contains("issuer") || !doc["issuer"].is_string()) return fail(K::OidcDiscoveryMissingIssuer);
  std::string got = doc["issuer"].get<std::string>();
  // The document must name the configured issuer before any of its URLs is used. Trailing slashes
  // are stripped from both sides, so "issuer/" and "issuer" agree.
  if (trimmed(got) != trimmed(issuer_text)) return std::unexpected(AuthError::issuer_mismatch(issuer_text, got));
  if (!doc.contains("jwks_uri") || !doc["jwks_uri"].is_string()) return fail(K::OidcDiscoveryMissingJwksUri);
  std::string jwks_text = doc["jwks_uri"].get<std::string>();
  auto jwks_url = http::parse_url(jwks_text);
  if (!jwks_url) return std::unexpected(AuthError::wrap(K::UrlParseError, jwks_url.error()));
  if (!same_origin(issuer, *jwks_url)) return std::unexpected(AuthError::origin_mismatch("jwks_uri", jwks_text));
  VerifierDiscovery out{std::move(*jwks_url), std::nullopt};
  // User info goes out with the caller's bearer token, so it must stay on the
  // issuer's origin like the key set: a discovery document cannot send tokens elsewhere.
  if (doc.contains("userinfo_endpoint") && doc["userinfo_endpoint"].is_string()) {
    std::string info = doc["userinfo_endpoint"].get<std::string>();
    auto info_url = http::parse_url(info);
    // An endpoint that does not parse or is refused is left out with a warning, and discovery
    // still succeeds, whereas a bad jwks_uri fails it.
    if (info_url && (cross_origin_userinfo || same_origin(issuer, *info_url))) {
      out.userinfo_endpoint = std::move(info);
    } else {
      log::emit(log::Level::Warn, kTarget, "userinfo_endpoint is not on the issuer's origin; user info is not fetched",
                log::kv("url", info));
    }
  }
  return out;
}

AuthResult<std::vector<jose::Jwk>> read_verifier_key_set(std::string_view body) {
  auto keys = jose::parse_jwk_set(body);
  if (!keys) return std::unexpected(AuthError::wrap(K::HttpError, "error decoding response body: " + keys.error().display()));
  return std::move(*keys);
}

std::expected<OidcVerifier, config::auth::AuthConfigError> build_verifier(const config::auth::oidc::Config& c,
                                                                          std::shared_ptr<const net::TlsClientContext> tls) {
  using ACE = config::auth::AuthConfigError;
  // The audience is demanded up front, since verify_token compares each token's aud with it.
  if (!c.audience) return std::unexpected(ACE::of(ACE::Kind::AuthJwtAudienceRequired));
  auto v = OidcVerifier::create(c.issuer_url, *c.audience, std::move(tls));
  if (!v) return std::unexpected(ACE::internal(base::to_cause(v.error())));
  // An absent ttl leaves the verifier's own default in place.
  if (c.jwks_ttl) v->with_jwks_ttl(std::chrono::duration_cast<OidcVerifier::Clock::duration>(c.jwks_ttl->to_chrono_saturating()));
  if (c.claim_cache_ttl)
    v->with_claim_cache_ttl(std::chrono::duration_cast<OidcVerifier::Clock::duration>(c.claim_cache_ttl->to_chrono_saturating()));
  v->with_cross_origin_userinfo(c.allow_cross_origin_endpoints);
  return std::move(*v);
}

}  // namespace vorn::auth::oidc
