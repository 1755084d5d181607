// The key resolver against a JWKS server on loopback: discovery, the fallback URL,
// caching, rotation, unknown kids, expiry and every refusal; and key selection.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "auth/builder.h"
#include "auth/http_fetch.h"
#include "fake_issuer.h"

namespace vorn::auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using K = AuthError::Kind;
using test::FakeIssuer;

struct Signing {
  jose::Key key = jose::Key::generate(jose::KeyKind::EcP256).value();
  std::string kid;
  std::string jwk() const {
    return jose::key_to_jwk_json(jose::Key::public_from_pem(key.public_pem()).value(), kid, "ES256");
  }
  std::string token(const std::string& iss, std::uint64_t exp = 4102444800) const {
    json h{{"alg", "ES256"}, {"kid", kid}};
    return jose::encode(jose::Algorithm::ES256, key, h.dump(), json{{"iss", iss}, {"exp", exp}, {"sub", "s"}}.dump()).value();
  }
};

std::string jwks(std::initializer_list<const Signing*> keys) {
  std::string out = R"({"keys":[)";
  for (const auto* k : keys) out += (out.back() == '[' ? "" : ",") + k->jwk();
  return out + "]}";
}

template <class F>
void run(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done);
}

JwtVerifier autoresolve(const std::string& issuer) {
  return JwtBuilder().issuer(issuer).auto_resolve_keys(true).build_verifier().value();
}

TEST(KeyResolverTest, DiscoveryCachingRotationAndUnknownKids) {
  asio::io_context io;
  FakeIssuer iss(io);
  Signing k1{.kid = "k1"}, k2{.kid = "k2"}, k3{.kid = "k3"};
  iss.routes["/.well-known/openid-configuration"] = {200, json{{"issuer", iss.url() + "/"}, {"jwks_uri", iss.url() + "/keys"}}.dump()};
  iss.routes["/keys"] = {200, jwks({&k1})};
  auto v = autoresolve(iss.url());
  run(io, [&]() -> asio::awaitable<void> {
    // Cold cache: the synchronous path cannot answer, the asynchronous one fetches.
    EXPECT_EQ(v.try_verify(k1.token(iss.url())).error().kind, K::WouldBlockOn);
    auto first = co_await v.verify(k1.token(iss.url()));
    EXPECT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_EQ(iss.hits["/keys"], 1);
    // Warm: another token of the same key verifies synchronously, no request.
    EXPECT_TRUE(v.try_verify(k1.token(iss.url(), 4102444801)).has_value());
    // Rotation: a new kid refetches and verifies.
    iss.routes["/keys"] = {200, jwks({&k2})};
    auto rotated = co_await v.verify(k2.token(iss.url()));
    EXPECT_TRUE(rotated.has_value()) << rotated.error().chain();
    EXPECT_EQ(iss.hits["/keys"], 2);
    // A kid the issuer does not publish is refused (after one more refetch).
    auto unknown = co_await v.verify(k3.token(iss.url()));
    EXPECT_TRUE(!unknown.has_value() && unknown.error().kind == K::JwtTokenInvalid);
    EXPECT_EQ(iss.hits["/keys"], 3);
    // An entry past its hour is refetched; a failed refetch changes nothing.
    v.core().key_resolver->age_entries_for_test(std::chrono::seconds(3601));
    EXPECT_EQ(v.try_verify(k2.token(iss.url(), 4102444802)).error().kind, K::WouldBlockOn);
    iss.routes["/keys"] = {500, ""};
    auto failed = co_await v.verify(k2.token(iss.url(), 4102444803));
    EXPECT_EQ(failed.error().kind, K::JwtFetchJwksFailed);
    EXPECT_EQ(failed.error().display(), "failed to fetch JWKS for issuer - status_code: 500 Internal Server Error");
    // Another issuer is never asked.
    auto other = co_await v.verify(k1.token("http://127.0.0.1:1"));
    EXPECT_EQ(other.error().kind, K::JwtTokenInvalid);
    EXPECT_EQ(other.error().source->text, "InvalidIssuer");
  });
}

TEST(KeyResolverTest, DiscoveryDocumentRules) {
  asio::io_context io;
  FakeIssuer iss(io);
  Signing k{.kid = "k"};
  struct Case {
    std::string name;
    std::optional<std::pair<unsigned, std::string>> discovery;
    std::optional<K> error;
  } cases[] = {
      {"no discovery: the fallback URL", std::nullopt, std::nullopt},
      {"not JSON: the fallback URL", std::pair<unsigned, std::string>{200, "<html>"}, std::nullopt},
      {"no jwks_uri: the fallback URL", std::pair<unsigned, std::string>{200, R"({"issuer":"ISS"})"}, std::nullopt},
      {"other issuer", std::pair<unsigned, std::string>{200, R"({"issuer":"https://evil.test"})"}, K::OidcDiscoveryIssuerMismatch},
      {"jwks_uri on another origin", std::pair<unsigned, std::string>{200, R"({"jwks_uri":"http://127.0.0.1:1/keys"})"},
       K::OidcDiscoveryUrlOriginMismatch},
      {"relative jwks_uri", std::pair<unsigned, std::string>{200, R"({"jwks_uri":"/keys"})"}, K::UrlParseError},
  };
  iss.routes["/.well-known/jwks.json"] = {200, jwks({&k})};
  for (const auto& c : cases) {
    iss.routes.erase("/.well-known/openid-configuration");
    if (c.discovery) {
      std::string body = c.discovery->second;
      if (auto at = body.find("ISS"); at != std::string::npos) body.replace(at, 3, iss.url());
      iss.routes["/.well-known/openid-configuration"] = {c.discovery->first, body};
    }
    auto v = autoresolve(iss.url());
    io.restart();
    run(io, [&]() -> asio::awaitable<void> {
      auto r = co_await v.verify(k.token(iss.url()));
      if (c.error) EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().chain();
      else EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().chain();
    });
  }
}

TEST(KeyResolverTest, IssuerUrls) {
  EXPECT_EQ(KeyResolver::discovery_url("https://id.test/realms/a/").value(),
            "https://id.test/realms/a/.well-known/openid-configuration");
  EXPECT_EQ(KeyResolver::discovery_url("https://id.test").value(), "https://id.test/.well-known/openid-configuration");
  EXPECT_EQ(KeyResolver::discovery_url("https://id.test/t?x=1").value(), "https://id.test/t/.well-known/openid-configuration?x=1");
  EXPECT_EQ(KeyResolver::fallback_jwks_url("https://id.test:8443/").value(), "https://id.test:8443/.well-known/jwks.json");
  EXPECT_EQ(KeyResolver::discovery_url("http://id.test").error().kind, K::OidcInsecureIssuerUrl);
  EXPECT_TRUE(KeyResolver::discovery_url("http://localhost:8080").has_value());
  EXPECT_EQ(KeyResolver::discovery_url("static_jwks").error().kind, K::UrlParseError);
}

TEST(KeyResolverTest, KeySelection) {
  auto entry = [](std::string keys) {
    return CachedJwks(jose::parse_jwk_set(keys).value(), std::chrono::steady_clock::now(), KeyResolver::kJwksTtl);
  };
  Signing a{.kid = "a"}, b{.kid = "b"};
  auto pub = [](const Signing& s, std::optional<std::string> kid, std::optional<std::string> alg) {
    return jose::key_to_jwk_json(jose::Key::public_from_pem(s.key.public_pem()).value(), kid, alg);
  };
  jose::Header es{"ES256", std::nullopt, std::nullopt, false};
  jose::Header es_a{"ES256", "a", std::nullopt, false};
  jose::Header es_x{"ES256", "x", std::nullopt, false};
  // By kid: a JWK without alg, or with an encryption alg, is refused.
  EXPECT_EQ(KeyResolver::select_keys(entry("{\"keys\":[" + pub(a, "a", std::nullopt) + "," + pub(b, "b", "ES256") + "]}"), es_a, false)
                .error().kind,
            K::JwksNoSuitableKey);
  auto oaep = KeyResolver::select_keys(entry("{\"keys\":[" + pub(a, "a", "RSA-OAEP") + "]}"), es_a, false);
  EXPECT_EQ(oaep.error().display(), "unsupported key algorithm: RSA_OAEP");
  // An unknown kid scans; no kid gives every key of the header's alg, in order.
  auto two = entry("{\"keys\":[" + pub(a, "a", "ES256") + "," + pub(b, std::nullopt, "ES256") + "," + pub(b, "z", "WHATEVER") + "]}");
  EXPECT_EQ(KeyResolver::select_keys(two, es_x, false)->size(), 2u);
  EXPECT_EQ(KeyResolver::select_keys(two, es, false)->size(), 2u);
  EXPECT_EQ(KeyResolver::select_keys(entry(R"({"keys":[]})"), es, false).error().kind, K::JwksNoSuitableKey);
  // Static-set Ed25519 keys carry their did:key; fetched keys carry no trust.
  auto ed = jose::Key::public_from_pem(jose::Key::generate(jose::KeyKind::Ed25519)->public_pem()).value();
  auto ed_set = entry("{\"keys\":[" + jose::key_to_jwk_json(ed, "e", "EdDSA") + "]}");
  jose::Header eh{"EdDSA", "e", std::nullopt, false};
  auto trusted = KeyResolver::select_keys(ed_set, eh, true).value();
  ASSERT_TRUE(trusted[0].trusted.has_value());
  EXPECT_EQ(trusted[0].trusted->kid, "e");
  EXPECT_EQ(trusted[0].trusted->did->substr(0, 12), "did:key:z6Mk");
  EXPECT_FALSE(KeyResolver::select_keys(ed_set, eh, false).value()[0].trusted.has_value());
  auto short_x = entry(R"({"keys":[{"kty":"OKP","crv":"Ed25519","alg":"EdDSA","kid":"e","x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})");
  // A 31-byte Ed25519 key is no key at all: the conversion refuses it.
  EXPECT_EQ(KeyResolver::select_keys(short_x, eh, true).error().kind, K::JwtTokenInvalid);
}

}  // namespace
}  // namespace vorn::auth
