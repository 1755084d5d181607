// The provider and verifier sets: the static-token kind in full, and the kinds'
// answers about MLS keys and identity records.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include <nlohmann/json.hpp>

#include "auth/auth_provider.h"
#include "auth/builder.h"
#include "auth/did_key.h"
#include "auth/identity_binding.h"
#include "auth/shared_secret.h"

namespace vorn::auth {
namespace {

using K = AuthError::Kind;

AuthProvider static_provider(const std::string& token) {
  // One fixed path, overwritten by each call. The test below builds another provider straight from
  // this file and relies on it still being there.
  std::string file = ::testing::TempDir() + "/static-provider-token";
  std::ofstream(file) << token;
  auto built = build_static_provider(config::auth::static_jwt::Config{{file}, {}});
  return AuthProvider(AuthProvider::Kind(std::in_place_type<StaticTokenProvider>, *built));
}

// Encodes a token's middle part. The parts around it are placeholders, which is enough because the
// static provider reads the subject without checking header or signature.
std::string segment(const std::string& json) { return jose::b64url_encode(std::string_view(json)); }

TEST(StaticTokenProviderTest, SubjectReadWithoutVerification) {
  struct Case {
    std::string token;
    std::optional<std::string> id;
    // Looked at only when no id is expected.
    K error = K::TokenInvalid;
  } cases[] = {
      {"h." + segment(R"({"sub":"agent-9"})") + ".not-a-signature", "agent-9"},
      {"h." + segment(R"({"sub":5})") + ".s", std::nullopt, K::TokenInvalidMissingSub},
      {"nodots", std::nullopt, K::JwtTokenInvalid},
      {"h.!!.s", std::nullopt, K::JwtTokenInvalid},
      {"h." + segment("[1]") + ".s", std::nullopt, K::JwtTokenInvalid},
  };
  // The token comes back unchanged even where it is malformed; only get_id() takes it apart. A
  // numeric sub has an error kind of its own, while a missing dot, a segment that is not base64url
  // and a payload that is an array rather than an object share JwtTokenInvalid.
  for (const auto& c : cases) {
    auto p = static_provider(c.token);
    EXPECT_EQ(p.get_token().value(), c.token);
    auto id = p.get_id();
    if (c.id) {
      EXPECT_EQ(id.value(), *c.id) << c.token;
    } else {
      EXPECT_EQ(id.error().kind, c.error) << c.token;
    }
  }
  auto p = static_provider("a.b.c");
  EXPECT_FALSE(p.has_mls_signature_keys());
  EXPECT_EQ(p.get_mls_signature_keys().error().kind, K::MlsNotSupported);
  EXPECT_FALSE(p.export_identity().has_value());
  // The call consumes the provider and returns the one to go on with, so p must not be used after
  // this line. The static kind accepts the keys and keeps its token.
  EXPECT_EQ(std::move(p).set_mls_signature_keys({}).value().get_token().value(), "a.b.c");
  // A replaced token is what later calls return.
  auto sp = build_static_provider(config::auth::static_jwt::Config{{::testing::TempDir() + "/static-provider-token"}, {}}).value();
  // Nothing is written to the file here, so the new subject below comes from the replaced token
  // alone.
  sp.replace_token("h." + segment(R"({"sub":"new"})") + ".s");
  EXPECT_EQ(sp.get_id().value(), "new");
  // A missing file is reported when the provider is built, not at the first use of its token.
  EXPECT_EQ(build_static_provider(config::auth::static_jwt::Config{{"/nonexistent/token"}, {}}).error().kind,
            K::JwtTokenInvalid);
}

TEST(AuthVerifierTest, SharedSecretVerifierAnswersTheSameSyncAndAsync) {
  // Issuer and verifier have different names but the same secret, which is what lets one check the
  // other's tokens.
  auto issuer = SharedSecret::make("a", std::string(32, 'k')).value();
  AuthVerifier v(SharedSecret::make("b", std::string(32, 'k')).value());
  std::string good = issuer->get_token().value();
  // The second token is put together by hand. The loop does not say whether it verifies, only that
  // both ways agree on it and on the kind of error.
  for (const std::string& token : {good, std::string("x:1:n:c:") + std::string(43, 'A')}) {
    auto sync = v.try_verify(token);
    // A context per token: run() returns once the coroutine has finished, so the result is there
    // to read, and a context that has run out of work would need a restart before it could run
    // again.
    boost::asio::io_context io;
    std::optional<AuthResult<void>> async;
    boost::asio::co_spawn(io, v.verify(token), [&](std::exception_ptr, AuthResult<void> r) { async = r; });
    io.run();
    ASSERT_TRUE(async.has_value());
    EXPECT_EQ(sync.has_value(), async->has_value());
    if (!sync) {
      // WouldBlockOn would mean the synchronous path had declined to answer, which this verifier
      // has no reason to do.
      EXPECT_NE(sync.error().kind, K::WouldBlockOn);
      EXPECT_EQ(sync.error().kind, async->error().kind);
    }
  }
  // The subject is the id of the issuing side, not of the verifier that reads it.
  EXPECT_EQ(v.try_get_claims(good).value()["sub"], issuer->unique_id());
}

// The node's verifier from its JWT auth entry: its trusted_keys (inline or from a
// file) as an EdDSA key set, tokens of 3600 s and the process-wide identity
// binding. A token signed by a trusted key verifies; one signed by another key,
// whatever kid it names, does not.
TEST(NodeVerifierTest, TrustsTokensSignedByItsTrustedKeysOnly) {
  auto trusted = SigningKey::from_pem(jose::Key::generate(jose::KeyKind::Ed25519)->private_pem()).value();
  auto other = SigningKey::from_pem(jose::Key::generate(jose::KeyKind::Ed25519)->private_pem()).value();
  // Only the public half of the trusted key goes into the set, with its DID as the kid.
  const std::string set =
      R"({"keys":[)" + jose::key_to_jwk_json(jose::Key::public_from_pem(trusted.key().public_pem()).value(),
                                             trusted.did(), "EdDSA") + "]}";
  const std::string file = ::testing::TempDir() + "/node-trusted-keys.json";
  std::ofstream(file) << set;
  // Signer and kid are chosen separately, so a token can name the trusted key while another key
  // signed it. The subject is the signer's own DID.
  auto token = [](const SigningKey& by, std::optional<std::string> kid) {
    nlohmann::json h{{"alg", "EdDSA"}, {"typ", "JWT"}};
    if (kid) h["kid"] = *kid;
    nlohmann::json claims{{"iss", "acme"}, {"sub", by.did()}, {"exp", 4102444800}};
    return jose::encode(jose::Algorithm::EdDSA, by.key(), h.dump(), claims.dump()).value();
  };
  // The same set is given inline and by file, and both must lead to the same verifier behaviour.
  for (const auto& keys : {config::auth::KeyData::data(set), config::auth::KeyData::file(file)}) {
    SCOPED_TRACE(keys.kind == config::auth::KeyData::Kind::File ? "from a file" : "inline");
    config::auth::NodeJwtConfig node{config::auth::KeyData::data("unused here"), keys};
    const auto c = node_verifier_config(node);
    EXPECT_EQ(c.subject_binding, identity_binding::current());
    EXPECT_EQ(c.duration, base::Duration::from_secs(3600));
    EXPECT_EQ(c.key.kind, config::auth::JwtKey::Kind::Decoding);
    // The keys are carried over as configured, so a file stays a file reference in the verifier's
    // configuration.
    EXPECT_EQ(c.key.key, (config::auth::Key{config::auth::Algorithm::EdDSA, config::auth::KeyFormat::Jwks, keys}));
    auto verifier = build_node_verifier(node);
    ASSERT_TRUE(verifier) << verifier.error().chain();
    // Without a kid the verifier has to find the key by other means; the outcome must be the same
    // for the trusted and for the other signer.
    for (std::optional<std::string> kid : {std::optional<std::string>{trusted.did()}, std::optional<std::string>{}}) {
      SCOPED_TRACE(kid ? "kid of the trusted key" : "no kid");
      auto good = verifier->try_get_claims(token(trusted, kid));
      ASSERT_TRUE(good) << good.error().chain();
      EXPECT_EQ((*good)["sub"], trusted.did());
      // With the kid set this token claims the trusted key's name but carries the other key's
      // signature, so a match on the name alone must not be enough.
      auto forged = verifier->try_get_claims(token(other, kid));
      ASSERT_FALSE(forged);
      EXPECT_EQ(forged.error().kind, K::JwtTokenInvalid) << forged.error().chain();
    }
  }
  // A key set that cannot be parsed stops the verifier from being built, so the mistake does not
  // wait for the first token.
  config::auth::NodeJwtConfig broken{config::auth::KeyData::data("unused"), config::auth::KeyData::data("not a key set")};
  EXPECT_FALSE(build_node_verifier(broken));
}

}  // namespace
}  // namespace vorn::auth
