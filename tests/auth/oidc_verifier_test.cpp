// The OIDC verifier against the JWK set of a real OpenID provider: signatures,
// audience, the set's lifetime across a key rotation, and the claims cache; and
// a user-info endpoint on another origin, called only when the setting allows it.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "auth/jose.h"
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
  if (!peer.ready()) GTEST_SKIP() << "tests/interop/node_modules missing (make interop-deps)";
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
  if (!peer.ready()) GTEST_SKIP() << "tests/interop/node_modules missing (make interop-deps)";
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

}  // namespace
}  // namespace vorn::auth::oidc
