/*
 * Turns a token's issuer and header into the candidate keys its signature may be checked against.
 * A resolver answers either from a fixed key set or from sets fetched over HTTP from the issuers
 * it was configured with. resolve_key tries the cache first, then claims a fetch slot for the
 * issuer, so that simultaneous lookups share one download, and reads the result back through
 * cached_key. The download asks the issuer's discovery document for the key set's address and
 * otherwise uses a conventional path. The cache and the slots share one lock, which is released
 * before each network wait.
 */
#include "auth/resolver.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/did_key.h"
#include "auth/http_fetch.h"
#include "auth/jwt.h"
#include "base/async_stop.h"
#include "base/bounded_json.h"

namespace vorn::auth {

namespace {

using json = nlohmann::json;
using K = AuthError::Kind;
// Cache slot of the fixed set, in the same map as the fetched ones; has_static_ tells whether it
// counts.
constexpr const char* kStaticKey = "static_jwks";
constexpr std::chrono::seconds kRequestTimeout{10};

bool is_encryption_alg(std::string_view a) { return a == "RSA1_5" || a == "RSA-OAEP" || a == "RSA-OAEP-256"; }

// Spelling used in error text only: "RSA-OAEP" is shown as "RSA_OAEP", and a name outside this
// table as a fixed placeholder, so text from a key set is not echoed.
std::string key_algorithm_name(std::string_view a) {
  if (jose::parse_algorithm(a)) return std::string(a);
  if (a == "RSA1_5") return "RSA1_5";
  if (a == "RSA-OAEP") return "RSA_OAEP";
  if (a == "RSA-OAEP-256") return "RSA_OAEP_256";
  return "UNKNOWN_ALGORITHM";
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

AuthResult<http::Url> issuer_url(const std::string& issuer) {
  auto u = http::parse_url(issuer);
  if (!u) return std::unexpected(AuthError::wrap(K::UrlParseError, u.error()));
  // Plain http passes only for a loopback host, since keys fetched without TLS could be swapped on
  // the way.
  if (u->scheme != "https" && !u->is_loopback()) return std::unexpected(AuthError::with_text(K::OidcInsecureIssuerUrl, issuer));
  return std::move(*u);
}

AuthResult<std::string> with_suffix(const std::string& issuer, std::string_view suffix) {
  auto u = issuer_url(issuer);
  if (!u) return std::unexpected(u.error());
  // Stripping first avoids a double slash: path "/realm/" gives "/realm/.well-known/jwks.json",
  // and "/" gives "/.well-known/jwks.json".
  u->path = strip_trailing_slashes(u->path) + std::string(suffix);
  return u->serialize();
}

}  // namespace

AuthResult<CandidateKey> CandidateKey::from_jwk(const jose::Jwk& jwk, bool from_static_set, jose::Algorithm algorithm) {
  auto key = jose::key_from_jwk(jwk);
  if (!key) return std::unexpected(jwt_invalid(key.error()));
  CandidateKey c{std::move(*key), std::nullopt, algorithm};
  // Only keys of the fixed set carry a trusted identity. The DID is added just for Ed25519 keys
  // whose x decodes to 32 bytes; other keys keep their kid alone.
  if (from_static_set) {
    TrustedKey t{jwk.kid, std::nullopt};
    if (jwk.kty == "OKP" && jwk.crv == "Ed25519" && jwk.x) {
      auto raw = jose::b64url_decode(*jwk.x);
      if (raw && raw->size() == 32) t.did = did_key::encode(*raw);
    }
    c.trusted = std::move(t);
  }
  return c;
}

CachedJwks::CachedJwks(std::vector<jose::Jwk> k, std::chrono::steady_clock::time_point at,
                       std::chrono::steady_clock::duration t)
    : keys(std::move(k)), fetched_at(at), ttl(t) {
  // The index stores positions in keys, not pointers, so it stays valid when the entry is copied
  // or moved. With a duplicate kid the first key wins; keys without one are reachable only by the
  // algorithm scan.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].kid) by_kid.try_emplace(*keys[i].kid, i);
}

std::shared_ptr<KeyResolver> KeyResolver::for_issuers(std::set<std::string> trusted_issuers) {
  auto r = std::make_shared<KeyResolver>();
  r->trusted_issuers_ = std::move(trusted_issuers);
  return r;
}

std::shared_ptr<KeyResolver> KeyResolver::with_jwks(std::vector<jose::Jwk> jwks) {
  auto r = std::make_shared<KeyResolver>();
  r->cache_.emplace(kStaticKey, CachedJwks(std::move(jwks), std::chrono::steady_clock::now(),
                                           std::chrono::steady_clock::duration::max()));
  r->has_static_ = true;
  return r;
}

// A kid found in the index decides alone: one candidate or an error, never a scan. Without a
// match, every signing key whose alg equals the header's becomes a candidate, in set order.
AuthResult<std::vector<CandidateKey>> KeyResolver::select_keys(const CachedJwks& entry, const jose::Header& header,
                                                               bool from_static_set) {
  if (header.kid && !entry.by_kid.empty()) {
    if (auto it = entry.by_kid.find(*header.kid); it != entry.by_kid.end()) {
      const jose::Jwk& jwk = entry.keys[it->second];
      if (!jwk.alg) return fail(K::JwksNoSuitableKey);
      auto alg = jose::parse_algorithm(*jwk.alg);
      if (!alg) return std::unexpected(AuthError::with_text(K::JwtUnsupportedKeyAlgorithm, key_algorithm_name(*jwk.alg)));
      // The algorithm comes from the key itself, not from the token's header.
      auto c = CandidateKey::from_jwk(jwk, from_static_set, *alg);
      if (!c) return std::unexpected(c.error());
      return std::vector<CandidateKey>{std::move(*c)};
    }
  }
  // Counted before any key is built: building one is most of a try's cost.
  auto tried = [&](const jose::Jwk& jwk) {
    return jwk.alg && !is_encryption_alg(*jwk.alg) && *jwk.alg == header.alg && jose::parse_algorithm(*jwk.alg);
  };
  if (static_cast<std::size_t>(std::count_if(entry.keys.begin(), entry.keys.end(), tried)) > kMaxKeysPerToken)
    return std::unexpected(AuthError::wrap(K::JwksNoSuitableKey, "the token names no key of the set, which holds more than " +
                                                                     std::to_string(kMaxKeysPerToken) + " keys of its algorithm"));
  std::vector<CandidateKey> out;
  for (const auto& jwk : entry.keys) {
    if (!tried(jwk)) continue;
    auto alg = jose::parse_algorithm(*jwk.alg);
    auto c = CandidateKey::from_jwk(jwk, from_static_set, *alg);
    // One matching key that cannot be built fails the whole lookup, even if others were usable.
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  if (out.empty()) return fail(K::JwksNoSuitableKey);
  return out;
}

AuthResult<std::vector<CandidateKey>> KeyResolver::cached_key(const std::string& issuer, const jose::Header& header) const {
  std::shared_lock lock(mu_);
  // The fixed set answers for whatever issuer is asked, and before any age check.
  if (auto s = cache_.find(kStaticKey); has_static_ && s != cache_.end()) return select_keys(s->second, header, true);
  auto it = cache_.find(issuer);
  if (it == cache_.end()) return std::unexpected(AuthError::with_text(K::JwksCacheMiss, issuer));
  auto now = std::chrono::steady_clock::now();
  auto age = now > it->second.fetched_at ? now - it->second.fetched_at : std::chrono::steady_clock::duration::zero();
  // An entry exactly ttl old is still served.
  if (age > it->second.ttl) return std::unexpected(AuthError::with_text(K::JwksCacheExpired, issuer));
  return select_keys(it->second, header, false);
}

// Issuer and header are taken by value because the frame outlives the call expression across its
// waits. The resolver itself must outlive the frame, which uses `this` after each wait.
boost::asio::awaitable<AuthResult<std::vector<CandidateKey>>> KeyResolver::resolve_key(std::string issuer, jose::Header header) {
  {
    std::shared_lock lock(mu_);
    if (auto s = cache_.find(kStaticKey); has_static_ && s != cache_.end()) co_return select_keys(s->second, header, true);
  }
  bool fresh_but_unknown_kid = false;
  {
    // A kid the fetched set does not hold means the issuer rotated its keys: refetch
    // rather than fall back to a scan of the old set.
    std::shared_lock lock(mu_);
    auto it = cache_.find(issuer);
    // False for a token without a kid and for an issuer not cached yet; cached_key handles both.
    fresh_but_unknown_kid = header.kid && it != cache_.end() && !it->second.by_kid.contains(*header.kid);
  }
  if (!fresh_but_unknown_kid) {
    // Any failure here, be it a miss, an expired entry or no suitable key, goes on to a fetch.
    if (auto cached = cached_key(issuer, header)) co_return cached;
  }
  // Only issuers the configuration names are ever asked for keys.
  if (!trusted_issuers_.contains(issuer))
    co_return std::unexpected(jwt_invalid(jose::JoseError{jose::JoseError::Kind::InvalidIssuer, {}}));
  FetchSlot::Claim claim;
  {
    std::unique_lock lock(mu_);
    // Claimed under the exclusive lock, so two lookups cannot both win. A slot is created only
    // past the issuer check above, so tokens with invented issuers cannot grow the map.
    claim = fetches_[issuer].claim(std::chrono::steady_clock::now(), kMinRefetchInterval);
  }
  if (!claim.fetch) co_return cached_key(issuer, header);  // fetched too recently: what the cache holds
  auto running = claim.fetch;
  if (!claim.mine) {
    // Waiters share the failure of the fetch they waited for; on success each selects keys for its
    // own header.
    if (auto error = co_await await_fetch(running)) co_return std::unexpected(*error);
    co_return cached_key(issuer, header);
  }
  // Ends the turn however this frame goes (a return, or the frame destroyed while
  // it waits), so the lookups waiting for it are never left waiting.
  FetchTurn turn{running, [this, &issuer, running] {
                   // Takes the lock itself, so no lock on mu_ may be held when the turn is
                   // destroyed; hence the inner scopes around the other locks.
                   std::unique_lock lock(mu_);
                   if (auto it = fetches_.find(issuer); it != fetches_.end()) it->second.end(running);
                 }};
  auto fetched = co_await fetch_jwks(issuer);
  if (!fetched) {
    running->error = fetched.error();  // before the turn ends: waiters read it after
    // An older cached set is left in place and can still serve tokens whose kid it holds until it
    // expires.
    co_return std::unexpected(fetched.error());
  }
  {
    std::unique_lock lock(mu_);
    // Makes room only for a new issuer; the entry dropped is the map's first, not the oldest.
    if (cache_.size() >= kMaxIssuers && !cache_.contains(issuer)) cache_.erase(cache_.begin());
    // Replaces the set and its index whole, so withdrawn keys disappear. Stored before the turn
    // ends, because waiters then read the cache.
    cache_.insert_or_assign(issuer, CachedJwks(std::move(*fetched), std::chrono::steady_clock::now(), kJwksTtl));
  }
  co_return cached_key(issuer, header);
}

// Backdates fetch starts as well as entries, so the refetch interval passes along with the ttl.
void KeyResolver::age_entries_for_test(std::chrono::steady_clock::duration by) {
  std::unique_lock lock(mu_);
  for (auto& [k, v] : cache_)
    if (k != kStaticKey) v.fetched_at -= by;
  for (auto& [k, slot] : fetches_)
    if (slot.started) *slot.started -= by;
}

AuthResult<std::string> KeyResolver::discovery_url(const std::string& issuer) {
  return with_suffix(issuer, "/.well-known/openid-configuration");
}

AuthResult<std::string> KeyResolver::fallback_jwks_url(const std::string& issuer) {
  return with_suffix(issuer, "/.well-known/jwks.json");
}

boost::asio::awaitable<AuthResult<std::vector<jose::Jwk>>> KeyResolver::fetch_jwks(const std::string& issuer) {
  auto url = co_await discover_jwks_uri(issuer);
  if (!url) co_return std::unexpected(url.error());
  co_return co_await fetch_jwks_from(*url);
}

// Falls back to the conventional path when the document cannot be had, is not a JSON object or has
// no jwks_uri string. Excessive nesting, another issuer's name or an unacceptable jwks_uri is an
// error instead, with no fallback.
boost::asio::awaitable<AuthResult<std::string>> KeyResolver::discover_jwks_uri(const std::string& issuer) {
  auto base = issuer_url(issuer);
  if (!base) co_return std::unexpected(base.error());
  auto disc = discovery_url(issuer);
  if (!disc) co_return std::unexpected(disc.error());
  auto disc_url = http::parse_url(*disc);
  if (disc_url) {
    auto res = co_await http::get(*disc_url, kMaxBody, kRequestTimeout);
    if (res && res->status == 200) {
      auto parsed = base::json::parse(res->body);
      if (!parsed && parsed.error().too_deep())
        co_return std::unexpected(AuthError::wrap(K::JsonError, "error decoding response body: " + parsed.error().message));
      if (parsed && parsed->is_object()) {
        const json& doc = *parsed;
        if (auto it = doc.find("issuer"); it != doc.end() && it->is_string()) {
          std::string got = it->get<std::string>();
          if (strip_trailing_slashes(got) != strip_trailing_slashes(issuer))
            co_return std::unexpected(AuthError::issuer_mismatch(issuer, got));
        }
        if (auto it = doc.find("jwks_uri"); it != doc.end() && it->is_string()) {
          std::string text = it->get<std::string>();
          auto u = http::parse_url(text);
          if (!u) co_return std::unexpected(AuthError::wrap(K::UrlParseError, u.error()));
          // The origin is settled here; fetch_jwks_from requests whatever URL it is given.
          if (!u->same_origin(*base)) co_return std::unexpected(AuthError::origin_mismatch("jwks_uri", text));
          co_return text;
        }
      }
    }
  }
  co_return fallback_jwks_url(issuer);
}

boost::asio::awaitable<AuthResult<std::vector<jose::Jwk>>> KeyResolver::fetch_jwks_from(const std::string& text) {
  auto url = http::parse_url(text);
  if (!url) co_return std::unexpected(AuthError::wrap(K::HttpError, url.error()));
  auto res = co_await http::get(*url, kMaxBody, kRequestTimeout);
  if (!res) co_return std::unexpected(AuthError::wrap(K::HttpError, res.error()));
  // No second address is tried at this stage: any status but 200 ends the lookup.
  if (res->status != 200) co_return std::unexpected(AuthError::fetch_jwks_failed(static_cast<std::uint16_t>(res->status)));
  auto set = jose::parse_jwk_set(res->body);
  if (!set) co_return std::unexpected(AuthError::wrap(K::JsonError, set.error().display()));
  co_return std::move(*set);
}

}  // namespace vorn::auth
