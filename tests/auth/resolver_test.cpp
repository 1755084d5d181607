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
#include "support/run_test.h"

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
    // Rotation: a new kid refetches and verifies (once the last fetch is old enough).
    iss.routes["/keys"] = {200, jwks({&k2})};
    v.core().key_resolver->age_entries_for_test(KeyResolver::kMinRefetchInterval);
    auto rotated = co_await v.verify(k2.token(iss.url()));
    EXPECT_TRUE(rotated.has_value()) << rotated.error().chain();
    EXPECT_EQ(iss.hits["/keys"], 2);
    // A kid the issuer does not publish is refused (after one more refetch).
    v.core().key_resolver->age_entries_for_test(KeyResolver::kMinRefetchInterval);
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

// Tokens naming kids the issuer never published cost it at most one fetch per
// interval; lookups that come while a fetch runs wait for it and share its outcome.
TEST(KeyResolverTest, FetchesArePacedPerIssuerAndSharedByConcurrentLookups) {
  asio::io_context io;
  FakeIssuer iss(io);
  Signing k1{.kid = "k1"};
  iss.routes["/.well-known/openid-configuration"] = {200, json{{"issuer", iss.url()}, {"jwks_uri", iss.url() + "/keys"}}.dump()};
  iss.routes["/keys"] = {200, jwks({&k1})};
  auto v = autoresolve(iss.url());
  run(io, [&]() -> asio::awaitable<void> {
    // A cold cache and five lookups at once: one fetch, five verified tokens.
    int verified = 0, finished = 0;
    for (int i = 0; i < 5; ++i)
      asio::co_spawn(io, v.verify(k1.token(iss.url(), 4102444800 + static_cast<std::uint64_t>(i))),
                     [&](std::exception_ptr, AuthResult<void> r) {
                       ++finished;
                       verified += r.has_value() ? 1 : 0;
                     });
    while (finished < 5) co_await vorn::test::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(verified, 5);
    EXPECT_EQ(iss.hits["/keys"], 1);
    EXPECT_EQ(iss.hits["/.well-known/openid-configuration"], 1);

    // Made-up kids right after: refused from the cache, no request.
    for (int i = 0; i < 20; ++i) {
      Signing forged{.kid = "forged-" + std::to_string(i)};
      EXPECT_FALSE((co_await v.verify(forged.token(iss.url()))).has_value());
    }
    EXPECT_EQ(iss.hits["/keys"], 1);
    EXPECT_EQ(iss.hits["/.well-known/openid-configuration"], 1);
    // The cached key still works meanwhile.
    EXPECT_TRUE((co_await v.verify(k1.token(iss.url(), 4102444900))).has_value());

    // An interval later one made-up kid gets its fetch; the next one does not.
    v.core().key_resolver->age_entries_for_test(KeyResolver::kMinRefetchInterval);
    Signing forged{.kid = "forged-late"};
    EXPECT_FALSE((co_await v.verify(forged.token(iss.url()))).has_value());
    EXPECT_EQ(iss.hits["/keys"], 2);
    EXPECT_FALSE((co_await v.verify(forged.token(iss.url(), 4102444901))).has_value());
    EXPECT_EQ(iss.hits["/keys"], 2);
  });
}

// The name lookup is part of the request's time limit: a lookup that never answers
// fails the request when the limit passes.
TEST(KeyResolverTest, ANameLookupThatNeverAnswersEndsAtTheRequestsTimeLimit) {
  asio::io_context io;
  // Declared after the context, so the unanswered callbacks (and the channel they
  // hold) go first, and the system's lookup is back whatever the test's outcome.
  struct StuckLookup {
    std::vector<http::LookupDone> unanswered;
    StuckLookup() {
      http::set_lookup_for_test([this](asio::any_io_executor, const std::string&, const std::string&,
                                       http::LookupDone done) { unanswered.push_back(std::move(done)); });
    }
    ~StuckLookup() {
      http::set_lookup_for_test({});
      unanswered.clear();
    }
  } stuck;
  auto url = http::parse_url("http://localhost:9/keys").value();
  std::optional<std::expected<http::Response, std::string>> got;
  run(io, [&]() -> asio::awaitable<void> { got = co_await http::get(url, 1024, std::chrono::seconds(1)); });
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), "no address for localhost within the request's time limit");
  EXPECT_EQ(stuck.unanswered.size(), 1u);
}

// A URL of a scheme the fetch cannot speak is refused before anything is sent,
// even to a loopback host.
TEST(KeyResolverTest, AUrlOfAnotherSchemeIsNeverSent) {
  asio::io_context io;
  FakeIssuer iss(io);
  auto url = http::parse_url_any_scheme("ws://127.0.0.1:" + std::to_string(iss.acceptor.local_endpoint().port()) + "/keys");
  ASSERT_TRUE(url);
  std::optional<std::expected<http::Response, std::string>> got;
  run(io, [&]() -> asio::awaitable<void> { got = co_await http::get(*url, 1024, std::chrono::seconds(1)); });
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), "unsupported URL scheme: ws");
  EXPECT_EQ(test::total_hits(iss), 0);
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

// A token whose kid picks no key is tried against the set's keys of its algorithm,
// but never more than kMaxKeysPerToken of them: past that the token is refused
// before any key is built, on the synchronous and the asynchronous path alike.
TEST(KeyResolverTest, KeysTriedForATokenWithoutAUsableKidAreBounded) {
  asio::io_context io;
  for (std::size_t count : {KeyResolver::kMaxKeysPerToken, KeyResolver::kMaxKeysPerToken + 1}) {
    for (std::optional<std::string> kid : {std::optional<std::string>{}, std::optional<std::string>{"unknown"}}) {
      SCOPED_TRACE(std::to_string(count) + " keys, kid " + kid.value_or("none"));
      std::vector<Signing> keys(count);
      std::string set = R"({"keys":[)";
      for (std::size_t i = 0; i < count; ++i)
        set += (i ? "," : "") +
               jose::key_to_jwk_json(jose::Key::public_from_pem(keys[i].key.public_pem()).value(), std::nullopt, "ES256");
      set += "]}";
      config::auth::Key k{config::auth::Algorithm::ES256, config::auth::KeyFormat::Jwks, config::auth::KeyData::data(set)};
      auto v = JwtBuilder().issuer("https://id.example.test").public_key(k).build_verifier().value();
      json h{{"alg", "ES256"}};
      if (kid) h["kid"] = *kid;
      // Signed by the last key of the set: found only by trying them all.
      const std::string token =
          jose::encode(jose::Algorithm::ES256, keys.back().key, h.dump(), json{{"iss", "https://id.example.test"}, {"exp", 4102444800}, {"sub", "s"}}.dump())
              .value();
      const bool within = count <= KeyResolver::kMaxKeysPerToken;
      auto sync = v.try_verify(token);
      std::optional<AuthResult<void>> async;
      run(io, [&]() -> asio::awaitable<void> { async = co_await v.verify(token); });
      io.restart();
      ASSERT_TRUE(async.has_value());
      // The synchronous path passes a refusal on as "go asynchronous"; neither tries a key.
      ASSERT_EQ(sync.has_value(), within) << (sync ? "" : sync.error().chain());
      ASSERT_EQ(async->has_value(), within) << (*async ? "" : async->error().chain());
      if (!within) {
        EXPECT_EQ(async->error().kind, K::JwksNoSuitableKey) << async->error().chain();
        EXPECT_NE(async->error().chain().find("more than 4 keys of its algorithm"), std::string::npos)
            << async->error().chain();
      }
    }
  }
}

}  // namespace
}  // namespace vorn::auth
