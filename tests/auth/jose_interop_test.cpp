// Cross-checks with the npm `jose` package: tokens it signs verify here, ours verify
// there, for every algorithm; its refused tokens are refused here with the right
// codec error; JWK thumbprints agree.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "auth/builder.h"
#include "interop_peer.h"

namespace vorn::auth {
namespace {

using json = nlohmann::json;
using config::auth::Key;
using config::auth::KeyData;
using config::auth::KeyFormat;

// Trades tokens with a Node.js process in both directions, through temporary JSON files and the
// lines the process prints. In one direction the peer writes keys, signed tokens and deliberately
// bad tokens, and verifiers built from those keys must accept or refuse them. In the other,
// signers built here mint the tokens and the peer prints a verdict for each. The helpers turn an
// entry of the peer's document into a key and a verifier, and cut an error down to its codec name.
// The fixture checks for the peer's directory first, because run_node dereferences that path.
class JoseInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::interop_dir()) VORN_PEER_MISSING("tests/interop/node_modules missing: run `make interop-deps`");
  }
};

Key key_for(const json& entry, KeyFormat format) {
  auto alg = *jose::parse_algorithm(entry["alg"].get<std::string>());
  if (format == KeyFormat::Jwk) return Key{alg, format, KeyData::data(entry["jwk"].get<std::string>())};
  // Every entry needs a "secret" member, null for the asymmetric algorithms, because the const
  // operator[] may not be used on an absent key. An HMAC secret is passed as raw text under the
  // Pem format.
  if (!entry["secret"].is_null()) return Key{alg, KeyFormat::Pem, KeyData::data(entry["secret"].get<std::string>())};
  return Key{alg, KeyFormat::Pem, KeyData::data(entry["pem"].get<std::string>())};
}

JwtVerifier verifier_for(const json& doc, Key key) {
  auto v = JwtBuilder()
               .issuer(doc["issuer"].get<std::string>())
               .audience({doc["audience"].get<std::string>()})
               .public_key(std::move(key))
               .build_verifier();
  EXPECT_TRUE(v.has_value()) << v.error().chain();
  return std::move(*v);
}

// Keeps the text before the first colon, so "InvalidAudience: x" becomes "InvalidAudience";
// without a colon, find gives npos and the whole text stays. An error of another kind comes back
// as its debug text, so a failed comparison shows what really happened.
std::string codec_error(const AuthError& e) {
  if (e.kind != AuthError::Kind::JwtTokenInvalid || !e.source) return e.debug();
  return e.source->text.substr(0, e.source->text.find(':'));
}

TEST_F(JoseInteropTest, TokensSignedByJoseVerifyHereAndItsRefusalsAreRefused) {
  auto out = test::temp_path("jose-issue.json");
  auto lines = test::run_node("jose_peer.mjs", {"issue", out});
  // run_node returns an empty list when node cannot start or prints nothing, and back() needs at
  // least one line.
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "done");
  json doc = json::parse(test::slurp(out));
  std::remove(out.c_str());
  // One entry for each of the twelve algorithms; a shorter list would let the loop below pass
  // while checking less.
  ASSERT_EQ(doc["entries"].size(), 12u);

  // The last two are refused for the algorithm their header names, not for their signature. A
  // refusal name that the peer adds needs a row here, because at() throws on an unknown one.
  const std::map<std::string, std::string> expected_refusal{
      {"tampered_signature", "InvalidSignature"}, {"tampered_payload", "InvalidSignature"},
      {"expired", "ExpiredSignature"},            {"not_yet_valid", "ImmatureSignature"},
      {"wrong_audience", "InvalidAudience"},      {"missing_audience", "InvalidAudience"},
      {"wrong_issuer", "InvalidIssuer"},          {"missing_issuer", "InvalidIssuer"},
      {"none", "InvalidAlgorithm"},               {"hmac_with_public_key", "InvalidAlgorithm"},
  };
  for (const auto& entry : doc["entries"]) {
    std::string alg = entry["alg"];
    SCOPED_TRACE(alg);
    for (KeyFormat format : {KeyFormat::Pem, KeyFormat::Jwk}) {
      // Each format gets its own verifier, so the token cannot pass from a cache filled under the
      // other.
      JwtVerifier v = verifier_for(doc, key_for(entry, format));
      auto claims = v.try_get_claims(entry["token"].get<std::string>());
      ASSERT_TRUE(claims.has_value()) << claims.error().chain();
      EXPECT_EQ((*claims)["sub"], "agent-1");
      EXPECT_EQ((*claims)["role"], "reader");
    }
    JwtVerifier v = verifier_for(doc, key_for(entry, KeyFormat::Pem));
    for (const auto& [name, token] : entry["refusals"].items()) {
      auto r = v.try_verify(token.get<std::string>());
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(codec_error(r.error()), expected_refusal.at(name)) << name << ": " << r.error().chain();
    }
    auto jwk = jose::parse_jwk(entry["jwk"].get<std::string>());
    ASSERT_TRUE(jwk.has_value());
    EXPECT_EQ(jose::jwk_thumbprint(*jwk).value(), entry["thumbprint"]);
  }
}

TEST_F(JoseInteropTest, TokensSignedHereVerifyInJose) {
  using KK = jose::KeyKind;
  const std::vector<std::pair<std::string, KK>> algs{
      {"HS256", KK::Hmac}, {"HS384", KK::Hmac},  {"HS512", KK::Hmac},  {"ES256", KK::EcP256},
      {"ES384", KK::EcP384}, {"RS256", KK::Rsa}, {"RS384", KK::Rsa},   {"RS512", KK::Rsa},
      {"PS256", KK::Rsa},  {"PS384", KK::Rsa},   {"PS512", KK::Rsa},   {"EdDSA", KK::Ed25519}};
  json items = json::array();
  for (const auto& [name, kind] : algs) {
    auto alg = *jose::parse_algorithm(name);
    Key key{alg, KeyFormat::Pem, {}};
    json item{{"alg", name}, {"issuer", "https://issuer.test"}, {"audience", "vorn"}, {"secret", nullptr}};
    if (kind == KK::Hmac) {
      key.key = KeyData::data("a shared HMAC secret of forty-eight bytes or so!!");
      // The peer needs the same secret to verify an HMAC token; in the other branch it gets only
      // the public half.
      item["secret"] = key.key.value;
    } else {
      auto k = jose::Key::generate(kind);
      ASSERT_TRUE(k.has_value());
      key.key = KeyData::data(k->private_pem());
      item["pem"] = k->public_pem();
    }
    auto signer = JwtBuilder().issuer("https://issuer.test").audience({"vorn"}).subject("agent-7").private_key(key).build_signer();
    ASSERT_TRUE(signer.has_value()) << name << ": " << signer.error().chain();
    auto token = signer->get_token();
    ASSERT_TRUE(token.has_value()) << name;
    item["token"] = *token;
    items.push_back(item);
    // A token whose audience jose was not told to expect: jose must refuse it too.
    json wrong = item;
    // The token stays as it was and only the expected audience differs, so items alternate between
    // one to accept and one to refuse.
    wrong["audience"] = "someone-else";
    items.push_back(wrong);
  }
  auto in = test::temp_path("jose-verify.json");
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before node opens it.
  std::ofstream(in) << items.dump();
  auto lines = test::run_node("jose_peer.mjs", {"verify", in});
  std::remove(in.c_str());
  // One verdict for each item and a closing line: 12 algorithms give 24 items and 25 lines.
  // Stopping here on a mismatch keeps the indexing below in range.
  ASSERT_EQ(lines.size(), items.size() + 1);
  for (std::size_t i = 0; i < items.size(); i += 2) {
    EXPECT_EQ(lines[i], "ok") << items[i]["alg"];
    EXPECT_EQ(lines[i + 1], "err ERR_JWT_CLAIM_VALIDATION_FAILED") << items[i]["alg"];
  }
}

}  // namespace
}  // namespace vorn::auth
