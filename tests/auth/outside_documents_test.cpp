// Documents that come from outside (an identity provider's discovery document,
// key sets, user info, token answers, a token's own segments): each nesting past
// the depth bound is refused with the bound's error, whatever else it holds, and
// the process goes on. Without the bound, copying or printing such a document
// recursed as deep as it went.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "auth/builder.h"
#include "auth/jose.h"
#include "auth/jwt.h"
#include "auth/oidc.h"
#include "auth/oidc_peer.h"
#include "auth/oidc_verifier.h"
#include "base/bounded_json.h"
#include "fake_issuer.h"

namespace vorn::auth {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using K = AuthError::Kind;

// 300,000 levels: about 600 kB, under every body cap.
const std::string& deep() {
  // The closing brackets match the opening ones, so the text is well-formed JSON and its depth is
  // the only thing a reader can object to. It is built once, on the first call, and handed out by
  // reference.
  static const std::string d = std::string(300'000, '[') + std::string(300'000, ']');
  return d;
}
std::string b64(std::string_view s) { return jose::b64url_encode(s); }
// Built by the bound's own message function from its own limit, so a change of either is followed
// here without touching the expectations.
const std::string kTooDeep = base::json::too_deep_message(base::json::kMaxDepth);

TEST(OutsideDocuments, EachReaderRefusesADeepDocumentWithTheBoundsError) {
  auto key = jose::Key::generate(jose::KeyKind::EcP256).value();
  json jwk = json::parse(jose::key_to_jwk_json(key, "k1", "ES256"));
  std::string jwk_text = jwk.dump();
  // The last character of the dumped key is its closing brace, so the insertion adds one more
  // member: {"kty":"EC"} would become {"kty":"EC","x5c":[[...]]}. It is done on the text because
  // dumping a json value that held the nesting would itself recurse through every level.
  jwk_text.insert(jwk_text.size() - 1, ",\"x5c\":" + deep());
  const std::string key_set = R"({"keys":[)" + jwk_text + "]}";
  // The issuer matches the one the discovery readers are given, so a mismatch cannot be the reason
  // for a refusal. The same text also serves as a token answer, where it lacks an access token;
  // the check on the error's text tells a refusal for depth from a complaint about that.
  const std::string member = R"({"issuer":"https://id.example.test","deep":)" + deep() + "}";
  const auto issuer = http::parse_url("https://id.example.test").value();
  // Each token has one deep segment: here the header, with empty claims, and in the next one the
  // claims, behind a shallow header. The refusal can therefore be traced to the segment the case
  // names.
  const std::string deep_header_token = b64(R"({"alg":"ES256","x":)" + deep() + "}") + "." + b64("{}") + ".sig";
  const std::string deep_claims_token = b64(R"({"alg":"ES256"})") + "." + b64(R"({"exp":1,"x":)" + deep() + "}") + ".sig";

  // Each reader's error text, or nothing when it accepted the document.
  struct Case {
    const char* name;
    // The lambdas capture the texts above by reference, so the table must not outlive this test
    // body.
    std::function<std::optional<std::string>()> read;
  };
  // The readers return different error types. The requires check is resolved for each type at
  // compile time and takes chain() where the type has it, otherwise display(), so that a depth
  // error wrapped as a cause is still found.
  auto text_of = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    if constexpr (requires { r.error().chain(); }) return r.error().chain();
    else return r.error().display();
  };
  const Case cases[] = {
      {"a JWK", [&] { return text_of(jose::parse_jwk(jwk_text)); }},
      {"a JWK set", [&] { return text_of(jose::parse_jwk_set(key_set)); }},
      {"the verifier's key set", [&] { return text_of(oidc::read_verifier_key_set(key_set)); }},
      {"the verifier's discovery",
       [&] { return text_of(oidc::read_verifier_discovery("https://id.example.test", issuer, member, false)); }},
      {"a discovery for the token endpoint", [&] { return text_of(oidc::read_token_endpoint(issuer, member, false)); }},
      {"a token answer",
       [&] {
         return text_of(oidc::read_token_answer(oidc_http::Response{200, "application/json", member}, false));
       }},
      {"a token answer with an error status",
       [&] {
         // Same body as the case before but with status 400: an error answer is parsed too, and
         // has to meet the same bound.
         return text_of(oidc::read_token_answer(oidc_http::Response{400, "application/json", member}, true));
       }},
      {"a token's header", [&] { return text_of(jose::split(deep_header_token)); }},
      {"a token's claims read unverified", [&] { return text_of(oidc::decode_claims_unverified(deep_claims_token)); }},
      {"a static key set in the configuration",
       [&] {
         // The key set goes in as inline data, so the configured key's own reading path is
         // exercised without a file.
         config::auth::Key k{config::auth::Algorithm::ES256, config::auth::KeyFormat::Jwks,
                             config::auth::KeyData::data(key_set)};
         return text_of(JwtBuilder::read_verifying_key(k));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = c.read();
    // Fatal, because the next line dereferences the optional. A reader that accepts its document
    // therefore ends the test, and the cases after it do not run.
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(kTooDeep), std::string::npos) << *error;
  }
}

// The verifier end to end, against an issuer on loopback: a deep user-info answer
// for a valid token adds nothing and the token's claims come back; a deep key set
// or discovery document fails the verification with the bound's error.
TEST(OutsideDocuments, TheOidcVerifierSurvivesDeepAnswersOfItsIssuer) {
  asio::io_context io;
  test::FakeIssuer issuer(io);
  auto key = jose::Key::generate(jose::KeyKind::EcP256).value();
  // A shallow, valid discovery document. Its URLs come from the running fake issuer, so it can
  // only be built once that exists.
  const std::string discovery = json{{"issuer", issuer.url()},
                                     {"jwks_uri", issuer.url() + "/jwks"},
                                     {"userinfo_endpoint", issuer.url() + "/userinfo"}}
                                    .dump();
  const std::string good_set = R"({"keys":[)" + jose::key_to_jwk_json(key, "k1", "ES256") + "]}";
  issuer.routes["/userinfo"] = {200, R"({"email":"a@example.test","deep":)" + deep() + "}"};
  // Issuer, audience and expiry all fit the configuration below, ten minutes ahead of now, so a
  // failed case cannot be blamed on the claims.
  json claims{{"iss", issuer.url()}, {"aud", "api"}, {"sub", "agent"}, {"exp", oidc::unix_now() + 600}};
  const std::string token =
      jose::encode(jose::Algorithm::ES256, key, R"({"alg":"ES256","kid":"k1"})", claims.dump()).value();
  config::auth::oidc::Config c;
  c.issuer_url = issuer.url();
  c.audience = "api";

  struct Case {
    const char* name;
    std::string discovery, key_set;
    bool verifies;
  };
  std::string deep_set = good_set;
  // The set ends in the three characters }]} and the first of them closes the key, so inserting
  // three from the end puts the member inside the key and not beside "keys".
  deep_set.insert(deep_set.size() - 3, ",\"x5c\":" + deep());
  const Case cases[] = {
      {"deep user info", discovery, good_set, true},
      {"deep key set", discovery, deep_set, false},
      {"deep discovery", R"({"issuer":")" + issuer.url() + R"(","x":)" + deep() + "}", good_set, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    issuer.routes["/.well-known/openid-configuration"] = {200, cs.discovery};
    issuer.routes["/jwks"] = {200, cs.key_set};
    // A verifier per case, built after the routes are set, so that nothing a verifier holds from
    // one case can answer for the next.
    auto verifier = oidc::build_verifier(c).value();
    auto got = test::run_on(io, verifier.get_claims(token));
    ASSERT_EQ(got.has_value(), cs.verifies) << (got ? "" : got.error().chain());
    if (got) {
      EXPECT_EQ(got->inner.at("sub").string, "agent");
      // The user info is dropped as a whole: its deep member must not show up among the token's
      // claims.
      EXPECT_FALSE(got->inner.contains("deep"));
    } else {
      EXPECT_NE(got.error().chain().find(kTooDeep), std::string::npos) << got.error().chain();
    }
  }
}

// The key resolver's fetch of a trusted issuer's set and discovery document.
TEST(OutsideDocuments, TheKeyResolverRefusesDeepAnswersOfATrustedIssuer) {
  asio::io_context io;
  test::FakeIssuer issuer(io);
  auto key = jose::Key::generate(jose::KeyKind::EcP256).value();
  std::string set = R"({"keys":[)" + jose::key_to_jwk_json(key, "k1", "ES256") + "]}";
  // As above, three from the end is just before the key's closing brace.
  set.insert(set.size() - 3, ",\"x5c\":" + deep());
  const std::string good_discovery = json{{"issuer", issuer.url()}, {"jwks_uri", issuer.url() + "/jwks"}}.dump();
  json claims{{"iss", issuer.url()}, {"sub", "s"}, {"exp", oidc::unix_now() + 600}};
  const std::string token =
      jose::encode(jose::Algorithm::ES256, key, R"({"alg":"ES256","kid":"k1"})", claims.dump()).value();
  struct Case {
    const char* name;
    std::string discovery, key_set;
  };
  // The deep discovery document names neither an issuer nor a jwks_uri. A reader that looked at
  // the fields first would report those, and the check for the bound's message would fail.
  const Case cases[] = {
      {"deep key set", good_discovery, set},
      {"deep discovery", R"({"x":)" + deep() + "}", "{}"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    issuer.routes["/.well-known/openid-configuration"] = {200, cs.discovery};
    issuer.routes["/jwks"] = {200, cs.key_set};
    // No key is configured, so the verifier depends on what it fetches from the issuer, and both
    // documents are read on the way to a key.
    auto v = JwtBuilder().issuer(issuer.url()).auto_resolve_keys(true).build_verifier().value();
    auto got = test::run_on(io, v.verify(token));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().chain().find(kTooDeep), std::string::npos) << got.error().chain();
  }
}

}  // namespace
}  // namespace vorn::auth
