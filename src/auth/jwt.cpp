/*
 * Issues signed JWTs and verifies received ones, returning their claims as standard claims, raw
 * JSON or a metadata map. A verification first asks the shared store of verified tokens; on a miss
 * it resolves candidate keys, checks the signature, then the registered claims, then the binding
 * of subject to key, and stores the result. The blocking and coroutine paths differ in how they
 * obtain keys and share the rest. Issuing fills the claims from a template and the clock, then
 * signs under a shared lock on the key. The functions marked unverified read a token before any
 * signature check, so their results serve to pick a key, not to grant access.
 */
#include "auth/jwt.h"

#include <time.h>

#include <array>

#include "auth/token_time.h"
#include "base/log.h"

namespace vorn::auth {

namespace {

using json = nlohmann::json;
using K = AuthError::Kind;
using JK = jose::JoseError::Kind;

constexpr std::string_view kTarget = "vorn_auth::jwt";

// Process-wide test clock: while the flag is set, both clock functions below return the fixed
// value instead of system time.
std::atomic<bool> g_fixed_clock{false};
std::atomic<std::uint64_t> g_fixed_now{0};

jose::JoseError jerr(JK k, std::string detail = {}) { return jose::JoseError{k, std::move(detail)}; }

// The registered-claim rules, checked after the signature.
jose::JoseResult<void> validate_claims(const json& c, const Validation& v, std::uint64_t now) {
  if (!c.is_object()) return std::unexpected(jerr(JK::Json, "the claims are not a JSON object"));
  // Presence is enough here: a required claim whose value is null passes this loop, and type
  // checks come later for the claims that have them.
  for (const auto& name : v.required_claims)
    if (!c.contains(name)) return std::unexpected(jerr(JK::MissingRequiredClaim, name));
  auto exp = c.find("exp");
  if (exp != c.end()) {
    // The type of exp is checked even when validate_exp is off. A negative number, a fraction or a
    // string is a format error, not an expired token.
    if (!exp->is_number_unsigned()) return std::unexpected(jerr(JK::InvalidClaimFormat, "exp"));
    auto e = exp->get<std::uint64_t>();
    // The comparison is strict, so the last second of the leeway still passes: with exp 1000 and
    // leeway 60 the token is accepted at 1060 and refused at 1061.
    if (v.validate_exp && add_secs(e, v.leeway) < now) return std::unexpected(jerr(JK::ExpiredSignature));
  }
  if (v.validate_nbf) {
    auto nbf = c.find("nbf");
    if (nbf != c.end()) {
      if (!nbf->is_number_unsigned()) return std::unexpected(jerr(JK::InvalidClaimFormat, "nbf"));
      // Leeway works the other way here: with nbf 1000 and leeway 60 the token is accepted from
      // 940 on. A token without nbf passes.
      if (nbf->get<std::uint64_t>() > add_secs(now, v.leeway)) return std::unexpected(jerr(JK::ImmatureSignature));
    }
  }
  if (v.iss) {
    // A configured issuer is required, not only checked when present.
    auto iss = c.find("iss");
    if (iss == c.end() || !iss->is_string() || !v.iss->contains(iss->get<std::string>()))
      return std::unexpected(jerr(JK::InvalidIssuer));
  }
  // With no audience configured, a token that carries any aud is refused, since it was meant for
  // someone in particular. With one configured, a single match in a string or array suffices;
  // array elements that are not strings are skipped, and an empty array fails.
  if (v.validate_aud) {
    auto aud = c.find("aud");
    if (!v.aud) {
      if (aud != c.end()) return std::unexpected(jerr(JK::InvalidAudience));
    } else {
      // A configured audience is required, not only checked when present.
      bool ok = false;
      if (aud != c.end() && aud->is_string()) ok = v.aud->contains(aud->get<std::string>());
      if (aud != c.end() && aud->is_array())
        for (const auto& a : *aud) ok = ok || (a.is_string() && v.aud->contains(a.get<std::string>()));
      if (!ok) return std::unexpected(jerr(JK::InvalidAudience));
    }
  }
  return {};
}

// Left without a general body: a form of claims has to be added as a specialization, like the
// three below.
template <class T>
AuthResult<T> claims_as(const VerifiedClaims& v);

template <>
AuthResult<StandardClaims> claims_as<StandardClaims>(const VerifiedClaims& v) {
  // The form parsed during verification is copied out when present. Otherwise the payload is read
  // again, which yields the error text that verification did not keep.
  if (v.standard) return *v.standard;
  auto c = read_standard_claims(v.payload);
  if (!c) return std::unexpected(jwt_invalid(jerr(JK::Json, c.error())));
  return std::move(*c);
}
template <>
AuthResult<json> claims_as<json>(const VerifiedClaims& v) {
  // Raw JSON has no stored form, so each request parses the payload again, cache hit or not.
  auto c = read_claims_object(v.payload);
  if (!c) return std::unexpected(jwt_invalid(jerr(JK::Json, c.error())));
  return std::move(*c);
}
template <>
AuthResult<MetadataMap> claims_as<MetadataMap>(const VerifiedClaims& v) {
  if (v.map) return *v.map;
  auto c = read_claims_map(v.payload);
  if (!c) return std::unexpected(jwt_invalid(jerr(JK::Json, c.error())));
  return std::move(*c);
}

// The claims of a verification in the form asked for. Only a verification whose
// claims read in that form is kept: no failure changes the cache.
template <class T>
AuthResult<T> remembered(const JwtVerifier& v, std::string_view token, const std::shared_ptr<const VerifiedClaims>& verified) {
  // The conversion comes before the insert, so a token with good claims but the wrong shape for T
  // returns its error and leaves no entry.
  auto c = claims_as<T>(*verified);
  if (c) v.core().verified_tokens->insert(std::string(token), verified, now_unix_secs());
  return c;
}

template <class T>
AuthResult<T> sync_claims(const JwtVerifier& v, std::string_view token) {
  // A hit skips key resolution and the signature check. If the stored claims do not read as T,
  // control falls through to a full verification, and the caller gets that outcome.
  if (auto cached = v.lookup_verified(token)) {
    if (auto c = claims_as<T>(*cached)) return c;
  }
  auto keys = v.try_resolve_keys(token);
  if (!keys) return std::unexpected(keys.error());
  auto verified = v.verify_with_keys(token, *keys);
  if (!verified) return std::unexpected(verified.error());
  return remembered<T>(v, token, *verified);
}

// The token is taken by value because the coroutine can suspend while keys are fetched, and a view
// could outlive its text. The verifier is held by reference and must outlive the coroutine.
template <class T>
boost::asio::awaitable<AuthResult<T>> async_claims(const JwtVerifier& v, std::string token) {
  if (auto cached = v.lookup_verified(token)) {
    if (auto c = claims_as<T>(*cached)) co_return c;
  }
  auto keys = co_await v.resolve_keys(token);
  if (!keys) co_return std::unexpected(keys.error());
  auto verified = v.verify_with_keys(token, *keys);
  if (!verified) co_return std::unexpected(verified.error());
  co_return remembered<T>(v, token, *verified);
}

}  // namespace

// Flattens the codec's error into display text under one kind. Code that must branch on the
// codec's kind, as the candidate loop does, has to look before calling this.
AuthError jwt_invalid(const jose::JoseError& e) { return AuthError::wrap(K::JwtTokenInvalid, e.display()); }

std::uint64_t now_unix_secs() {
  if (g_fixed_clock.load(std::memory_order_relaxed)) return g_fixed_now.load(std::memory_order_relaxed);
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t issue_unix_secs() {
  if (g_fixed_clock.load(std::memory_order_relaxed)) return g_fixed_now.load(std::memory_order_relaxed);
  timespec ts{};
  // The coarse clock is cheaper to read but advances only at timer ticks, so just after a second
  // begins it may still report the previous one. If it cannot be read, the ordinary clock answers.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return now_unix_secs();
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

// Passing nullopt returns both clocks to system time.
void set_clock_for_test(std::optional<std::uint64_t> now) {
  g_fixed_now.store(now.value_or(0));
  g_fixed_clock.store(now.has_value());
}

std::shared_ptr<const VerifiedClaims> VerifiedTokens::find(std::string_view token, std::uint64_t now) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(token);
  // An entry stops being served at exp itself: with exp 1000 it is found at 999 and not at 1000.
  // Leeway is not counted, so a token inside its leeway is verified anew on each use.
  if (it == map_.end() || it->second->exp <= now) return nullptr;
  // The caller gets shared ownership, so the claims stay valid after the lock is released even if
  // another thread evicts the entry.
  return it->second;
}

void VerifiedTokens::insert(std::string token, std::shared_ptr<const VerifiedClaims> claims, std::uint64_t now) {
  std::unique_lock lock(mu_);
  // Room is made only for a new token; replacing an existing entry does not grow the map. Expired
  // entries go first, and if that is not enough, entries are dropped from the front of the map,
  // which is not a choice by age or use.
  if (map_.size() >= kCapacity && map_.find(token) == map_.end()) {
    std::erase_if(map_, [now](const auto& e) { return e.second->exp <= now; });
    while (map_.size() >= kCapacity) map_.erase(map_.begin());
  }
  map_.insert_or_assign(std::move(token), std::move(claims));
}

std::size_t VerifiedTokens::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

AuthResult<std::string> JwtSigner::get_token() const {
  std::uint64_t now = now_unix_secs();
  StandardClaims c;
  c.iss = core_.claims_template.iss;
  c.sub = core_.claims_template.sub;
  c.aud = core_.claims_template.aud;
  c.jti = core_.claims_template.jti;
  c.iat = now;
  c.nbf = now;
  // With now at 1000 and a duration of 300 seconds, iat and nbf are 1000 and exp is 1300.
  c.exp = add_secs(now, static_cast<std::uint64_t>(core_.token_duration.count()));
  c.custom_claims = core_.claims_template.custom_claims;
  // Overwrites a "pubkey" the template may already hold, so the token carries this signer's own
  // public key. The change is made on the copy, and the template stays as it was.
  c.custom_claims.inner.insert_or_assign("pubkey", MetadataValue::of_string(jose::b64_encode(core_.mls_signature_keys.second)));
  return sign_claims(c);
}

AuthResult<std::string> JwtSigner::sign_claims(const StandardClaims& claims) const {
  if (!core_.encoding_key) return fail(K::JwtMissingPrivateKey);
  // The first configured algorithm signs, so the list must not be empty and its first entry must
  // suit the encoding key.
  jose::Algorithm alg = core_.validation.algorithms.front();
  std::string h = R"({"typ":"JWT","alg":)" + json(std::string(jose::algorithm_name(alg))).dump();
  // The kid comes from the template's subject, not from the claims passed in. Going through json
  // and dump adds the quotes and escapes: subject "a" with ES256 gives
  // {"typ":"JWT","alg":"ES256","kid":"a"}.
  if (core_.claims_template.sub) h += R"(,"kid":)" + json(*core_.claims_template.sub).dump();
  h += '}';
  auto payload = write_standard_claims(claims);
  if (!payload) return std::unexpected(jwt_invalid(jerr(JK::Json, payload.error())));
  // Held until encode returns, because the key is used in place. Signers can run side by side,
  // while code that replaces the key must take the mutex exclusively.
  std::shared_lock lock(core_.encoding_key->mu);
  auto token = jose::encode(alg, core_.encoding_key->value, h, *payload);
  if (!token) return std::unexpected(jwt_invalid(token.error()));
  return std::move(*token);
}

JwtSigner JwtSigner::with_mls_signature_keys(Bytes secret_key, Bytes public_key) && {
  core_.mls_signature_keys = {std::move(secret_key), std::move(public_key)};
  return std::move(*this);
}

std::shared_ptr<const VerifiedClaims> JwtVerifier::lookup_verified(std::string_view token) const {
  return core_.verified_tokens->find(token, now_unix_secs());
}

AuthResult<std::vector<CandidateKey>> JwtVerifier::try_resolve_keys(std::string_view token) const {
  // A fixed decoding key takes precedence over a resolver, and the token is not read at all. It is
  // paired with the first configured algorithm and no trusted key, so the subject binding does not
  // apply to it.
  if (core_.decoding_key) {
    CandidateKey c{core_.decoding_key->get(), std::nullopt, core_.validation.algorithms.front()};
    return std::vector<CandidateKey>{std::move(c)};
  }
  if (!core_.key_resolver) return fail(K::JwtNoKeyResolver);
  auto decoded = jwt::decode_unverified(token);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->second.iss) return fail(K::JwtMissingIssuer);
  auto keys = core_.key_resolver->cached_key(*decoded->second.iss, decoded->first.header);
  // The resolver has nothing cached for this issuer and header. This path cannot wait, so the
  // error tells the caller to use the coroutine path.
  if (!keys) return fail(K::WouldBlockOn);
  return keys;
}

boost::asio::awaitable<AuthResult<std::vector<CandidateKey>>> JwtVerifier::resolve_keys(std::string token) const {
  // Neither case needs to wait: a fixed key is at hand, or the missing resolver is reported as an
  // error.
  if (core_.decoding_key || !core_.key_resolver) co_return try_resolve_keys(token);
  auto decoded = jwt::decode_unverified(token);
  if (!decoded) co_return std::unexpected(decoded.error());
  if (!decoded->second.iss) co_return fail(K::JwtMissingIssuer);
  const std::string& iss = *decoded->second.iss;
  // The issuer is still unverified here. Checking it before the resolver runs keeps a token from
  // an unaccepted issuer from starting a key lookup; the same rule is applied again after the
  // signature.
  if (core_.validation.iss && !core_.validation.iss->contains(iss))
    co_return std::unexpected(jwt_invalid(jerr(JK::InvalidIssuer)));
  auto resolver = core_.key_resolver;
  co_return co_await resolver->resolve_key(iss, decoded->first.header);
}

AuthResult<std::shared_ptr<const VerifiedClaims>> JwtVerifier::verify_with_keys(std::string_view token,
                                                      const std::vector<CandidateKey>& candidates) const {
  auto parts = jose::split(token);
  if (!parts) return std::unexpected(jwt_invalid(parts.error()));
  // The answer when the candidate list is empty. Once a candidate's signature fails, that error
  // replaces it.
  AuthError pending = AuthError::of(K::JwksNoSuitableKey);
  std::uint64_t now = now_unix_secs();
  for (const auto& c : candidates) {
    // Each candidate accepts its own algorithm alone, so the token's header cannot choose another
    // one for that key.
    std::array<jose::Algorithm, 1> accepted{c.algorithm};
    if (auto v = jose::verify(*parts, accepted, c.key); !v) {
      // Only a signature mismatch moves on to the next candidate, as happens when an issuer
      // publishes several keys. Any other error, such as an algorithm that is not this
      // candidate's, ends the search.
      if (v.error().kind == JK::InvalidSignature) {
        pending = jwt_invalid(v.error());
        continue;
      }
      return std::unexpected(jwt_invalid(v.error()));
    }
    // One strict parse serves the rules, the expiry and both typed forms; a registered
    // claim given twice is refused.
    auto claims = parse_claims_strict(parts->payload);
    if (!claims) return std::unexpected(jwt_invalid(jerr(JK::Json, claims.error())));
    // From here on the signature is good, so a failed rule ends the call instead of trying another
    // key.
    if (auto r = validate_claims(*claims, core_.validation, now); !r) return std::unexpected(jwt_invalid(r.error()));
    if (auto b = check_subject_binding(core_.subject_binding, token, c.trusted); !b) return std::unexpected(b.error());
    auto exp = claims->find("exp");
    // Required even when the validation does not ask for exp, because the store needs an expiry
    // for each entry.
    if (exp == claims->end() || !exp->is_number_unsigned())
      return std::unexpected(jwt_invalid(jerr(JK::Json, "missing field `exp`")));
    auto verified = std::make_shared<VerifiedClaims>();
    verified->exp = exp->get<std::uint64_t>();
    // Failing to read as either typed form is not an error here. The field stays empty, and the
    // caller that asks for that form gets the error.
    if (auto standard = standard_claims_from_json(*claims)) verified->standard = std::move(*standard);
    if (auto map = metadata_map_from_json(*claims)) verified->map = std::move(*map);
    // The payload is moved out last; the loop returns right after, so no later candidate sees the
    // emptied parts.
    verified->payload = std::move(parts->payload);
    return std::shared_ptr<const VerifiedClaims>(std::move(verified));
  }
  return std::unexpected(pending);
}

AuthResult<void> JwtVerifier::try_verify(std::string_view token) const {
  // Answers a hit without copying the claims. An entry stored through another form may lack
  // standard claims, and then the full path decides.
  if (auto cached = lookup_verified(token); cached && cached->standard) return {};
  auto c = sync_claims<StandardClaims>(*this, token);
  if (!c) return std::unexpected(c.error());
  return {};
}
AuthResult<StandardClaims> JwtVerifier::try_get_standard_claims(std::string_view token) const {
  return sync_claims<StandardClaims>(*this, token);
}
AuthResult<json> JwtVerifier::try_get_claims(std::string_view token) const { return sync_claims<json>(*this, token); }
AuthResult<MetadataMap> JwtVerifier::try_get_claims_map(std::string_view token) const {
  return sync_claims<MetadataMap>(*this, token);
}

boost::asio::awaitable<AuthResult<void>> JwtVerifier::verify(std::string token) const {
  auto c = co_await async_claims<StandardClaims>(*this, std::move(token));
  if (!c) co_return std::unexpected(c.error());
  co_return AuthResult<void>{};
}
boost::asio::awaitable<AuthResult<json>> JwtVerifier::get_claims(std::string token) const {
  co_return co_await async_claims<json>(*this, std::move(token));
}
boost::asio::awaitable<AuthResult<MetadataMap>> JwtVerifier::get_claims_map(std::string token) const {
  co_return co_await async_claims<MetadataMap>(*this, std::move(token));
}

// Compares the subject with the identity of the trusted key that signed. It checks no signature
// itself, so it must run after one has been verified.
AuthResult<void> check_subject_binding(std::optional<IdentityBinding> mode, std::string_view token,
                                       const std::optional<TrustedKey>& trusted) {
  if (!mode || *mode == IdentityBinding::Off || !trusted) return {};
  auto decoded = jwt::decode_unverified(token);
  if (!decoded) return std::unexpected(decoded.error());
  const auto& sub = decoded->second.sub;
  // Matching either the kid or the did is enough. A token without a subject never matches.
  if (sub && ((trusted->kid && *sub == *trusted->kid) || (trusted->did && *sub == *trusted->did))) return {};
  // Modes other than Off and Enforce log the mismatch and let the token pass: subject "b" under
  // kid "a" gives a warning, and under Enforce also TokenInvalid.
  bool enforced = *mode == IdentityBinding::Enforce;
  log::warn(kTarget, "token subject does not belong to the trusted key that signed it",
            log::kv("sub", sub.value_or("none")), log::kv("kid", trusted->kid.value_or("none")),
            log::kv("enforced", enforced));
  if (enforced) return fail(K::TokenInvalid);
  return {};
}

namespace jwt {

// The returned parts hold views into the token, so its text must outlive them. A payload that does
// not read as standard claims fails here, before any key is looked up.
AuthResult<std::pair<jose::Parts, StandardClaims>> decode_unverified(std::string_view token) {
  auto parts = jose::split(token);
  if (!parts) return std::unexpected(jwt_invalid(parts.error()));
  auto claims = read_standard_claims(parts->payload);
  if (!claims) return std::unexpected(jwt_invalid(jerr(JK::Json, claims.error())));
  return std::pair{std::move(*parts), std::move(*claims)};
}

// Reports the expiry without comparing it to the clock or checking the signature.
AuthResult<std::uint64_t> decode_exp_unverified(std::string_view token) {
  auto parts = jose::split(token);
  if (!parts) return std::unexpected(jwt_invalid(parts.error()));
  auto exp = read_exp_claim(parts->payload);
  if (!exp) return std::unexpected(jwt_invalid(jerr(JK::Json, exp.error())));
  return exp->exp;
}

AuthResult<std::pair<std::string, std::string>> extract_pubkey_and_subject(const json& claims) {
  std::optional<std::string> pubkey;
  // A top-level pubkey wins over the one nested in custom_claims; a value that is not a string
  // counts as absent.
  if (auto it = claims.find("pubkey"); it != claims.end() && it->is_string()) pubkey = it->get<std::string>();
  if (!pubkey) {
    auto cc = claims.find("custom_claims");
    if (cc != claims.end() && cc->is_object()) {
      auto it = cc->find("pubkey");
      if (it != cc->end() && it->is_string()) pubkey = it->get<std::string>();
    }
  }
  if (!pubkey) return fail(K::PublicKeyNotFound);
  std::optional<std::string> subject;
  // The id claim stands in when sub is missing or not a string:
  // {"id":"a","custom_claims":{"pubkey":"k"}} gives the pair "a", "k".
  if (auto it = claims.find("sub"); it != claims.end() && it->is_string()) subject = it->get<std::string>();
  else if (auto id = claims.find("id"); id != claims.end() && id->is_string()) subject = id->get<std::string>();
  if (!subject) return fail(K::SubjectNotFound);
  // The subject comes first in the pair, the reverse of the function's name; both are strings, so
  // a swap would still compile.
  return std::pair{std::move(*subject), std::move(*pubkey)};
}

// Gives the subject and, if present, the issuer. The public key is left out of the result but
// still required: claims without one give nullopt.
std::optional<std::pair<std::string, std::optional<std::string>>> identity_from_claims(const json& claims) {
  auto r = extract_pubkey_and_subject(claims);
  if (!r) return std::nullopt;
  std::optional<std::string> iss;
  if (auto it = claims.find("iss"); it != claims.end() && it->is_string()) iss = it->get<std::string>();
  return std::pair{std::move(r->first), std::move(iss)};
}

}  // namespace jwt

}  // namespace vorn::auth
