// The OIDC verifier against the JWK set of a real OpenID provider: signatures,
// audience, the set's lifetime across a key rotation, and the claims cache; and
// a user-info endpoint on another origin, called only when the setting allows it.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/jose.h"
#include "auth/jwt.h"
#include "auth/oidc.h"
#include "auth/oidc_peer.h"
#include "auth/oidc_verifier.h"
#include "fake_issuer.h"

namespace vorn::auth::oidc {
namespace {

using test::OidcPeer;
namespace asio = boost::asio;
using K = AuthError::Kind;

config::auth::oidc::Config verifier_config(const OidcPeer& peer) {
  config::auth::oidc::Config c;
  c.issuer_url = peer.issuer();
  c.audience = "urn:vorn:api";
  c.jwks_ttl = base::Duration::from_millis(1500);
  return c;
}

std::string subject_of(const MetadataMap& m) {
  auto it = m.inner.find("sub");
  return it == m.inner.end() ? "" : it->second.string;
}

TEST(OidcVerifier, VerifiesAgainstTheProvidersKeysAcrossARotation) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  asio::io_context io;
  auto verifier = build_verifier(verifier_config(peer), peer.tls());
  ASSERT_TRUE(verifier) << verifier.error().display();

  std::string old_key_token = peer.command("jwt urn:vorn:api", "JWT").value_or("");
  auto claims = test::run_on(io, verifier->get_claims(old_key_token));
  ASSERT_TRUE(claims) << claims.error().chain();
  EXPECT_EQ(subject_of(*claims), "cc-client");
  EXPECT_EQ(peer.counts().jwks, 1);

  auto other = test::run_on(io, verifier->get_claims(peer.command("jwt urn:other", "JWT").value_or("")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, K::JwtTokenInvalid);
  EXPECT_EQ(peer.counts().jwks, 1);  // the set is cached

  ASSERT_TRUE(peer.command("rotate", "ROTATED"));
  std::string new_key_token = peer.command("jwt urn:vorn:api", "JWT").value_or("");
  // The cached set does not know the new key, and it is not fetched again early.
  auto early = test::run_on(io, verifier->get_claims(new_key_token));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, K::OidcKeyNotFound);
  EXPECT_EQ(peer.counts().jwks, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto later = test::run_on(io, verifier->get_claims(new_key_token));
  ASSERT_TRUE(later) << later.error().chain();
  EXPECT_EQ(peer.counts().jwks, 2);
  // The old key is still published, so its tokens still pass.
  EXPECT_TRUE(test::run_on(io, verifier->get_claims(old_key_token)));

  // A signature from elsewhere fails whatever the claims say.
  std::string forged = old_key_token.substr(0, old_key_token.rfind('.') + 1) + std::string(86, 'A');
  auto f = test::run_on(io, verifier->get_claims(forged));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, K::JwtTokenInvalid);
}

TEST(OidcVerifier, ClaimsCacheAnswersWithoutRequestsOnlyWhenConfigured) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  asio::io_context io;
  auto c = verifier_config(peer);
  auto uncached = build_verifier(c, peer.tls());
  ASSERT_TRUE(uncached);
  std::string token = peer.command("jwt urn:vorn:api", "JWT").value_or("");
  ASSERT_TRUE(test::run_on(io, uncached->get_claims(token)));
  EXPECT_EQ(uncached->try_get_claims(token).error().kind, K::WouldBlockOn);

  c.claim_cache_ttl = base::Duration::from_secs(60);
  auto cached = build_verifier(c, peer.tls());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->try_get_claims(token).error().kind, K::WouldBlockOn);
  ASSERT_TRUE(test::run_on(io, cached->get_claims(token)));
  auto hit = cached->try_get_claims(token);
  ASSERT_TRUE(hit);
  EXPECT_EQ(subject_of(*hit), "cc-client");

  c.audience.reset();
  EXPECT_EQ(build_verifier(c).error().kind, config::auth::AuthConfigError::Kind::AuthJwtAudienceRequired);
}

// A loopback issuer whose tokens the test signs itself, with the times it wants,
// under a fixed wall clock.
struct OwnIssuer {
  explicit OwnIssuer(asio::io_context& io) : issuer(io) {
    issuer.routes["/.well-known/openid-configuration"] = {
        200, nlohmann::json{{"issuer", issuer.url()}, {"jwks_uri", issuer.url() + "/jwks"}}.dump()};
    issuer.routes["/jwks"] = {200, R"({"keys":[)" + jose::key_to_jwk_json(key, "k1", "ES256") + "]}"};
  }
  std::string token(const std::string& sub, std::uint64_t exp) const { return token_by(key, "k1", sub, exp); }
  std::string token_by(const jose::Key& signer, const std::string& kid, const std::string& sub, std::uint64_t exp) const {
    nlohmann::json claims{{"iss", issuer.url()}, {"aud", "api"}, {"sub", sub}, {"exp", exp}};
    nlohmann::json header{{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid}};
    return jose::encode(jose::Algorithm::ES256, signer, header.dump(), claims.dump()).value();
  }
  config::auth::oidc::Config config() const {
    config::auth::oidc::Config c;
    c.issuer_url = issuer.url();
    c.audience = "api";
    c.claim_cache_ttl = base::Duration::from_secs(3600);
    return c;
  }
  test::FakeIssuer issuer;
  jose::Key key = jose::Key::generate(jose::KeyKind::EcP256).value();
};

struct FixedWallClock {
  explicit FixedWallClock(std::uint64_t now) { set_clock_for_test(now); }
  ~FixedWallClock() { set_clock_for_test(std::nullopt); }
  void set(std::uint64_t now) { set_clock_for_test(now); }
};

// A verifier with an hour of claim_cache_ttl for an OwnIssuer, under a wall clock
// fixed at kNow.
struct CachingVerifier {
  static constexpr std::uint64_t kNow = 1'700'000'000;
  FixedWallClock clock{kNow};
  asio::io_context io;
  OwnIssuer own{io};
  std::optional<OidcVerifier> verifier = build_verifier(own.config()).value();
};

// An hour of claim_cache_ttl does not stretch a token that expires in a minute and a half.
TEST(OidcVerifier, CachedClaimsNeverOutliveTheTokensExp) {
  CachingVerifier setup;
  constexpr std::uint64_t kNow = CachingVerifier::kNow;
  auto& [clock, io, own, verifier] = setup;
  std::string token = own.token("short", kNow + 90);
  ASSERT_TRUE(test::run_on(io, verifier->get_claims(token)));
  EXPECT_TRUE(verifier->try_get_claims(token));
  clock.set(kNow + 89);
  EXPECT_TRUE(verifier->try_get_claims(token));
  clock.set(kNow + 90);
  EXPECT_EQ(verifier->try_get_claims(token).error().kind, K::WouldBlockOn);
  // Past exp by more than the leeway the full check refuses it, cache or not.
  clock.set(kNow + 90 + kExpLeeway + 1);
  auto late = test::run_on(io, verifier->get_claims(token));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, K::JwtTokenInvalid);
}

// The cache holds at most kClaimCacheCapacity tokens: expired entries go first, then
// the ones whose tokens expire soonest; the others stay answerable.
TEST(OidcVerifier, ClaimsCacheIsBoundedAndDropsTheSoonestToExpire) {
  CachingVerifier setup;
  constexpr std::uint64_t kNow = CachingVerifier::kNow;
  constexpr std::size_t kCap = OidcVerifier::kClaimCacheCapacity;
  auto& [clock, io, own, verifier] = setup;
  std::string soon = own.token("soon", kNow + 50);
  std::vector<std::string> later;
  for (std::size_t i = 0; i < kCap; ++i) later.push_back(own.token("t" + std::to_string(i), kNow + 1000 + i));
  auto verify_all = [&](std::vector<std::string> tokens) -> asio::awaitable<std::size_t> {
    std::size_t ok = 0;
    for (const auto& t : tokens) ok += (co_await verifier->get_claims(t)).has_value() ? 1 : 0;
    co_return ok;
  };
  EXPECT_EQ(test::run_on(io, verify_all({soon})), 1u);
  // A full cache plus one: the entry that expires first went to make room.
  EXPECT_EQ(test::run_on(io, verify_all(later)), kCap);
  EXPECT_EQ(verifier->try_get_claims(soon).error().kind, K::WouldBlockOn);
  EXPECT_TRUE(verifier->try_get_claims(later.front()));
  EXPECT_TRUE(verifier->try_get_claims(later.back()));
  // Later, with the first eleven expired, a new token finds room and every live
  // entry stays.
  clock.set(kNow + 1010);
  std::string fresh = own.token("new", kNow + 5000);
  EXPECT_EQ(test::run_on(io, verify_all({fresh})), 1u);
  for (std::size_t i : {std::size_t{11}, std::size_t{12}, kCap / 2, kCap - 1})
    EXPECT_TRUE(verifier->try_get_claims(later[i])) << i;
  EXPECT_TRUE(verifier->try_get_claims(fresh));
}

TEST(OidcVerifier, UserInfoOnAnotherOriginIsCalledOnlyWhenAllowed) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    asio::io_context io;
    test::FakeIssuer issuer(io);
    test::FakeIssuer elsewhere(io);
    auto key = jose::Key::generate(jose::KeyKind::EcP256);
    ASSERT_TRUE(key);
    nlohmann::json doc{{"issuer", issuer.url()},
                       {"jwks_uri", issuer.url() + "/jwks"},
                       {"userinfo_endpoint", elsewhere.url() + "/userinfo"}};
    issuer.routes["/.well-known/openid-configuration"] = {200, doc.dump()};
    issuer.routes["/jwks"] = {200, R"({"keys":[)" + jose::key_to_jwk_json(*key, "k1", "ES256") + "]}"};
    elsewhere.routes["/userinfo"] = {200, R"({"email":"agent@example.test"})"};
    nlohmann::json claims{{"iss", issuer.url()}, {"aud", "api"}, {"sub", "agent"}, {"exp", unix_now() + 600}};
    auto token = jose::encode(jose::Algorithm::ES256, *key, R"({"alg":"ES256","typ":"JWT","kid":"k1"})", claims.dump());
    ASSERT_TRUE(token);

    config::auth::oidc::Config c;
    c.issuer_url = issuer.url();
    c.audience = "api";
    c.allow_cross_origin_endpoints = allow;
    auto verifier = build_verifier(c);
    ASSERT_TRUE(verifier);
    auto got = test::run_on(io, verifier->get_claims(*token));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(subject_of(*got), "agent");
    EXPECT_EQ(got->inner.contains("email"), allow);
    EXPECT_EQ(elsewhere.hits["/userinfo"], allow ? 1 : 0);  // the caller's token never went there
  }
}

// Without a fresh key set, forged tokens cost the issuer at most one discovery and
// one key-set request per interval: lookups that arrive while a fetch runs share its
// outcome, and later ones within the interval get the last fetch's failure.
TEST(OidcVerifier, FetchesWithoutAFreshSetArePacedAndShared) {
  asio::io_context io;
  test::FakeIssuer issuer(io);
  issuer.routes["/.well-known/openid-configuration"] = {
      200, nlohmann::json{{"issuer", issuer.url()}, {"jwks_uri", issuer.url() + "/jwks"}}.dump()};
  issuer.routes["/jwks"] = {500, "down"};
  auto key = jose::Key::generate(jose::KeyKind::EcP256).value();
  config::auth::oidc::Config c;
  c.issuer_url = issuer.url();
  c.audience = "api";
  auto verifier = build_verifier(c).value();
  auto forged = [&](int i) {
    nlohmann::json claims{{"iss", issuer.url()}, {"aud", "api"}, {"sub", "s" + std::to_string(i)}, {"exp", unix_now() + 600}};
    return jose::encode(jose::Algorithm::ES256, key, R"({"alg":"ES256","kid":"k1"})", claims.dump()).value();
  };
  int finished = 0;
  std::vector<AuthError::Kind> kinds;
  for (int i = 0; i < 20; ++i)
    asio::co_spawn(io, verifier.get_claims(forged(i)), [&](std::exception_ptr, AuthResult<MetadataMap> r) {
      ++finished;
      if (!r) kinds.push_back(r.error().kind);
    });
  ASSERT_TRUE(test::run_until(io, [&] { return finished == 20; }));
  for (int i = 20; i < 40; ++i) {
    auto r = test::run_on(io, verifier.get_claims(forged(i)));
    ASSERT_FALSE(r);
    kinds.push_back(r.error().kind);
  }
  EXPECT_EQ(issuer.hits["/.well-known/openid-configuration"], 1);
  EXPECT_EQ(issuer.hits["/jwks"], 1);
  ASSERT_EQ(kinds.size(), 40u);
  for (auto k : kinds) EXPECT_EQ(k, K::HttpError);
}

// A loopback issuer counts as one whatever its scheme; one that cannot be spoken
// fails its discovery when it is sent (the verifier's, and the token sources'
// discovery of the token endpoint), before anything reaches the host.
TEST(OidcVerifier, ALoopbackIssuerOfAnotherSchemeFailsWhenSent) {
  asio::io_context io;
  test::FakeIssuer issuer(io);
  const std::string ws_issuer = "ws://127.0.0.1:" + std::to_string(issuer.acceptor.local_endpoint().port());
  config::auth::oidc::Config c;
  c.issuer_url = ws_issuer;
  c.audience = "api";
  auto verifier = build_verifier(c);
  ASSERT_TRUE(verifier);
  auto got = test::run_on(io, verifier->get_claims("a.b.c"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::HttpError) << got.error().chain();

  auto client = oidc_http::Client::create({}).value();
  auto endpoint = test::run_on(io, discover_token_endpoint(*client, ws_issuer, false));
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().kind, K::HttpError) << endpoint.error().chain();
  EXPECT_EQ(test::total_hits(issuer), 0);
}

// An issuer that accepts and never answers holds a verification only until the
// request deadline: at the discovery and at the key set it fails, at user info it
// goes on without its claims.
TEST(OidcVerifier, AnIssuerThatNeverAnswersEndsTheVerificationAtTheDeadline) {
  struct Case {
    const char* silent;
    bool verified;
  } cases[] = {{"/.well-known/openid-configuration", false}, {"/jwks", false}, {"/me", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silent);
    asio::io_context io;
    OwnIssuer own(io);
    own.issuer.routes["/.well-known/openid-configuration"] = {
        200, nlohmann::json{{"issuer", own.issuer.url()},
                            {"jwks_uri", own.issuer.url() + "/jwks"},
                            {"userinfo_endpoint", own.issuer.url() + "/me"}}
                 .dump()};
    own.issuer.routes["/me"] = {200, R"({"email":"agent@example.test"})"};
    own.issuer.silent.insert(c.silent);
    auto verifier = OidcVerifier::create(own.issuer.url(), "api", nullptr, std::chrono::milliseconds(200)).value();
    std::optional<AuthResult<MetadataMap>> got;
    asio::co_spawn(io, verifier.get_claims(own.token("agent", unix_now() + 600)),
                   [&](std::exception_ptr, AuthResult<MetadataMap> r) { got = std::move(r); });
    // The limit is far below the default deadline: the run ends at the one set here.
    ASSERT_TRUE(test::run_until(io, [&] { return got.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(own.issuer.hits[c.silent], 1);
    if (c.verified) {
      ASSERT_TRUE(*got) << got->error().chain();
      EXPECT_EQ(subject_of(**got), "agent");
      EXPECT_FALSE((*got)->inner.contains("email"));
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind, K::HttpError) << got->error().chain();
    }
  }
}

// The key set is fresh while its age is at most jwks_ttl: at exactly the ttl the
// cached set still answers (a key published since is not known yet); one tick
// later it is fetched again and the new key verifies.
TEST(OidcVerifier, KeySetIsFreshUpToItsTtlAndFetchedAgainOneTickAfter) {
  using Clock = OidcVerifier::Clock;
  constexpr auto kTtl = std::chrono::seconds(30);
  asio::io_context io;
  OwnIssuer own(io);
  const Clock::time_point fetched_at = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point mono = fetched_at;
  auto verifier = OidcVerifier::create(own.issuer.url(), "api").value();
  verifier.with_jwks_ttl(kTtl).with_clock([&] { return mono; });
  ASSERT_TRUE(test::run_on(io, verifier.get_claims(own.token("agent", unix_now() + 600))));
  EXPECT_EQ(own.issuer.hits["/jwks"], 1);

  const auto next = jose::Key::generate(jose::KeyKind::EcP256).value();
  own.issuer.routes["/jwks"] = {200, R"({"keys":[)" + jose::key_to_jwk_json(own.key, "k1", "ES256") + "," +
                                         jose::key_to_jwk_json(next, "k2", "ES256") + "]}"};
  const std::string by_next = own.token_by(next, "k2", "agent", unix_now() + 600);
  mono = fetched_at + kTtl;
  auto at_ttl = test::run_on(io, verifier.get_claims(by_next));
  ASSERT_FALSE(at_ttl);
  EXPECT_EQ(at_ttl.error().kind, K::OidcKeyNotFound);
  EXPECT_EQ(own.issuer.hits["/jwks"], 1);

  mono = fetched_at + kTtl + Clock::duration(1);
  auto past_ttl = test::run_on(io, verifier.get_claims(by_next));
  ASSERT_TRUE(past_ttl) << past_ttl.error().chain();
  EXPECT_EQ(own.issuer.hits["/jwks"], 2);
}

// The verifier's rules for one token against the issuer's set, each case with a
// fresh verifier (so a fresh fetch) under a fixed wall clock: which key a token
// picks, which algorithm the key allows, exp within and past the leeway, the
// audience and issuer forms, the merge with user info, and the body cap.
TEST(OidcVerifier, VerifyTokenRulesCaseByCase) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  FixedWallClock clock{kNow};
  asio::io_context io;
  test::FakeIssuer issuer(io);
  const auto ec = jose::Key::generate(jose::KeyKind::EcP256).value();
  const auto ec2 = jose::Key::generate(jose::KeyKind::EcP256).value();
  const auto rsa = jose::Key::generate(jose::KeyKind::Rsa).value();
  const auto ed = jose::Key::generate(jose::KeyKind::Ed25519).value();
  const auto hs = jose::Key::hmac(std::string_view("0123456789abcdef0123456789abcdef"));
  using A = jose::Algorithm;
  using J = nlohmann::json;
  auto jwk = [](const jose::Key& k, std::optional<std::string> kid, std::optional<std::string> alg) {
    return jose::key_to_jwk_json(k, std::move(kid), std::move(alg));
  };
  auto set = [](std::vector<std::string> keys) {
    std::string out = R"({"keys":[)";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
    return out + "]}";
  };
  const J base{{"iss", issuer.url()}, {"aud", "api"}, {"sub", "agent"}, {"exp", kNow + 600}};
  auto with = [&](J changes) {
    J c = base;
    for (auto& [k, v] : changes.items()) {
      if (v.is_null()) c.erase(k);
      else c[k] = v;
    }
    return c;
  };
  auto token = [](A alg, const jose::Key& k, std::optional<std::string> kid, const J& claims) {
    J h{{"alg", std::string(jose::algorithm_name(alg))}, {"typ", "JWT"}};
    if (kid) h["kid"] = *kid;
    return jose::encode(alg, k, h.dump(), claims.dump()).value();
  };
  const std::string one_ec = set({jwk(ec, "k1", "ES256")});
  struct Case {
    std::string name;
    std::string key_set;
    std::string token;
    std::optional<K> error;  // nothing: verified
    std::string userinfo = "{}";
    std::map<std::string, std::string> expect;  // claims of the answer
  };
  const std::vector<Case> cases = {
      {"kid picks its key", set({jwk(ec2, "k2", "ES256"), jwk(ec, "k1", "ES256")}), token(A::ES256, ec, "k1", base), {}},
      {"kid the set lacks", one_ec, token(A::ES256, ec, "k9", base), K::OidcKeyNotFound},
      {"no kid, one key", set({jwk(ec, std::nullopt, "ES256")}), token(A::ES256, ec, std::nullopt, base), {}},
      {"no kid, two keys", set({jwk(ec, "k1", "ES256"), jwk(ec2, "k2", "ES256")}), token(A::ES256, ec, std::nullopt, base),
       K::OidcMissingKidWithMultipleKeys},
      {"no kid, no key", set({}), token(A::ES256, ec, std::nullopt, base), K::OidcMissingKidWithMultipleKeys},
      {"an HS key in the set", set({jwk(hs, "h", "HS256")}), token(A::HS256, hs, "h", base), K::JwtUnsupportedKeyAlgorithm},
      {"an oct key without alg", set({jwk(hs, "h", std::nullopt)}), token(A::HS256, hs, "h", base), K::JwtMissingKeyAlgorithm},
      {"EC without alg allows ES256", set({jwk(ec, "k1", std::nullopt)}), token(A::ES256, ec, "k1", base), {}},
      {"RSA without alg allows RS256", set({jwk(rsa, "r", std::nullopt)}), token(A::RS256, rsa, "r", base), {}},
      {"RSA without alg refuses PS256", set({jwk(rsa, "r", std::nullopt)}), token(A::PS256, rsa, "r", base),
       K::JwtTokenInvalid},
      {"OKP without alg allows EdDSA", set({jwk(ed, "e", std::nullopt)}), token(A::EdDSA, ed, "e", base), {}},
      {"a header alg other than the key's", set({jwk(rsa, "r", "RS384")}), token(A::RS256, rsa, "r", base),
       K::JwtTokenInvalid},
      {"exp 59 s ago", one_ec, token(A::ES256, ec, "k1", with({{"exp", kNow - 59}})), {}},
      {"exp 61 s ago", one_ec, token(A::ES256, ec, "k1", with({{"exp", kNow - 61}})), K::JwtTokenInvalid},
      {"no exp", one_ec, token(A::ES256, ec, "k1", with({{"exp", nullptr}})), K::JwtTokenInvalid},
      {"no aud", one_ec, token(A::ES256, ec, "k1", with({{"aud", nullptr}})), K::JwtTokenInvalid},
      {"an empty aud list", one_ec, token(A::ES256, ec, "k1", with({{"aud", J::array()}})), K::JwtTokenInvalid},
      {"an empty aud text", one_ec, token(A::ES256, ec, "k1", with({{"aud", ""}})), K::JwtTokenInvalid},
      {"aud a list holding ours", one_ec, token(A::ES256, ec, "k1", with({{"aud", J::array({"other", "api"})}})), {}},
      {"aud a list without ours", one_ec, token(A::ES256, ec, "k1", with({{"aud", J::array({"other"})}})),
       K::JwtTokenInvalid},
      {"iss another issuer", one_ec, token(A::ES256, ec, "k1", with({{"iss", "https://other.test"}})), K::JwtTokenInvalid},
      {"iss a list holding ours", one_ec, token(A::ES256, ec, "k1", with({{"iss", J::array({issuer.url()})}})), {}},
      {"iss a list without ours", one_ec, token(A::ES256, ec, "k1", with({{"iss", J::array({"https://other.test"})}})),
       K::JwtTokenInvalid},
      {"iss neither text nor a list of texts", one_ec, token(A::ES256, ec, "k1", with({{"iss", J::array({1})}})), {}},
      {"no iss", one_ec, token(A::ES256, ec, "k1", with({{"iss", nullptr}})), {}},
      {"the token's claim wins over user info", one_ec, token(A::ES256, ec, "k1", with({{"email", "x@token.test"}})), {},
       R"({"sub":"someone else","email":"y@info.test","name":"n"})",
       {{"sub", "agent"}, {"email", "x@token.test"}, {"name", "n"}}},
      {"a key set past the body cap", R"({"keys":[],"pad":")" + std::string(oidc_http::kMaxBody, 'p') + "\"}",
       token(A::ES256, ec, "k1", base), K::HttpError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    issuer.routes["/.well-known/openid-configuration"] = {
        200, J{{"issuer", issuer.url()}, {"jwks_uri", issuer.url() + "/jwks"}, {"userinfo_endpoint", issuer.url() + "/me"}}
                 .dump()};
    issuer.routes["/jwks"] = {200, c.key_set};
    issuer.routes["/me"] = {200, c.userinfo};
    config::auth::oidc::Config cfg;
    cfg.issuer_url = issuer.url();
    cfg.audience = "api";
    auto verifier = build_verifier(cfg).value();
    auto got = test::run_on(io, verifier.get_claims(c.token));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.error) << got.error().chain();
    } else {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(subject_of(*got), "agent");
      for (const auto& [k, v] : c.expect) EXPECT_EQ(got->inner.at(k).string, v) << k;
    }
  }
}

}  // namespace
}  // namespace vorn::auth::oidc
