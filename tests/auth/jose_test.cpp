// The JWS layer on its own: strict segments, the header refusals, signatures of
// every family, JWK conversion and thumbprints.
#include <gtest/gtest.h>

#include "auth/jose.h"

namespace vorn::auth::jose {
namespace {

using JK = JoseError::Kind;

// Drives the codec directly, with no builder, cache or claim rules in between. A token first goes
// through split, which refuses malformed segments, and its parts then go to verify with the
// accepted algorithms and a key. This helper signs whatever header text it is given with a
// separately chosen algorithm, so a header can disagree with its signature or carry a member that
// must be refused. The remaining tests work below the token level, on raw signatures, key
// conversions and thumbprints.
std::string token_with_header(const std::string& header_json, const Key& key, Algorithm alg) {
  return encode(alg, key, header_json, R"({"exp":4102444800})").value();
}

TEST(JoseTest, HeaderRefusalsComeBeforeAnySignatureWork) {
  Key hmac = Key::hmac("0123456789abcdef0123456789abcdef");
  Key rsa = Key::generate(KeyKind::Rsa).value();
  // The "crit" token is correctly signed with the right key, so only its header can cause the
  // refusal. The HS256 token checked against an RSA key could never match either, yet it must
  // report InvalidAlgorithm: the header is judged first. Only "wrong key" gets as far as the
  // signature.
  struct Case {
    std::string name;
    std::string token;
    Key key;
    std::vector<Algorithm> accepted;
    JK expected;
  } cases[] = {
      {"crit", token_with_header(R"({"alg":"HS256","crit":["b64"],"b64":false})", hmac, Algorithm::HS256), hmac,
       {Algorithm::HS256}, JK::CritUnsupported},
      {"none", b64url_encode(std::string_view(R"({"alg":"none"})")) + ".e30.", hmac, {Algorithm::HS256}, JK::InvalidAlgorithm},
      {"not accepted", token_with_header(R"({"alg":"HS384"})", hmac, Algorithm::HS384), hmac, {Algorithm::HS256},
       JK::InvalidAlgorithm},
      {"alg of another key kind", token_with_header(R"({"alg":"HS256"})", hmac, Algorithm::HS256), rsa,
       {Algorithm::HS256}, JK::InvalidAlgorithm},
      {"lower-case name", token_with_header(R"({"alg":"hs256"})", hmac, Algorithm::HS256), hmac, {Algorithm::HS256},
       JK::InvalidAlgorithm},
      {"wrong key", token_with_header(R"({"alg":"HS256"})", Key::hmac("another secret another secret!!!"), Algorithm::HS256),
       hmac, {Algorithm::HS256}, JK::InvalidSignature},
  };
  for (const auto& c : cases) {
    // Each token must split cleanly, even "none" with its empty signature, so that the refusal
    // comes from verify.
    auto parts = split(c.token);
    ASSERT_TRUE(parts.has_value()) << c.name;
    auto r = verify(*parts, c.accepted, c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.expected) << c.name << ": " << r.error().display();
  }
}

TEST(JoseTest, SegmentsMustBeCanonicalUnpaddedBase64url) {
  Key k = Key::hmac("0123456789abcdef0123456789abcdef");
  std::string good = token_with_header(R"({"alg":"HS256"})", k, Algorithm::HS256);
  ASSERT_TRUE(split(good).has_value());
  auto dot = good.find('.');
  // Too few dots is InvalidToken, while a dot too many shows up as a Base64 error. The padded case
  // puts "=" just before the last dot, and the alphabet case swaps the claims for "+/", which
  // base64url spells "-_".
  struct Case {
    std::string name;
    std::string token;
    JK expected;
  } cases[] = {
      {"no dot", "abc", JK::InvalidToken},
      {"one dot", "abc.def", JK::InvalidToken},
      {"padded claims", good.substr(0, good.rfind('.')) + "=" + good.substr(good.rfind('.')), JK::Base64},
      {"standard alphabet", good.substr(0, dot) + ".+/" + good.substr(good.find('.', dot + 1)), JK::Base64},
      {"header with a dot inside", "a." + good, JK::Base64},
      {"header not an object", "WzFd.e30.", JK::Json},
  };
  for (const auto& c : cases) {
    auto r = split(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.expected) << c.name;
  }
  // "AB" has non-zero unused bits after its one byte: refused.
  EXPECT_FALSE(b64url_decode("AB").has_value());
  // Two characters carry 12 bits, 8 for the byte and 4 unused. B has the value 1 and sets one of
  // the unused bits; the second A leaves them all zero.
  EXPECT_TRUE(b64url_decode("AA").has_value());
}

TEST(JoseTest, EveryAlgorithmSignsAndVerifiesAndDetectsAFlippedBit) {
  const std::pair<Algorithm, KeyKind> table[] = {
      {Algorithm::HS256, KeyKind::Hmac},  {Algorithm::HS384, KeyKind::Hmac}, {Algorithm::HS512, KeyKind::Hmac},
      {Algorithm::ES256, KeyKind::EcP256}, {Algorithm::ES384, KeyKind::EcP384}, {Algorithm::RS256, KeyKind::Rsa},
      {Algorithm::RS384, KeyKind::Rsa},   {Algorithm::RS512, KeyKind::Rsa},  {Algorithm::PS256, KeyKind::Rsa},
      {Algorithm::PS384, KeyKind::Rsa},   {Algorithm::PS512, KeyKind::Rsa},  {Algorithm::EdDSA, KeyKind::Ed25519}};
  for (auto [alg, kind] : table) {
    SCOPED_TRACE(std::string(algorithm_name(alg)));
    Key priv = Key::generate(kind).value();
    // HMAC has no public half, so the same key verifies. The others pass through a public PEM,
    // which proves that verifying needs no private part.
    Key pub = kind == KeyKind::Hmac ? priv : Key::public_from_pem(priv.public_pem()).value();
    auto sig = sign_bytes(alg, priv, "header.payload").value();
    if (alg == Algorithm::ES256) {
      // JWS carries an ECDSA signature as r and s side by side at fixed width, not as DER: 32 + 32
      // bytes here and 48 + 48 for ES384.
      EXPECT_EQ(sig.size(), 64u);
    }
    if (alg == Algorithm::ES384) {
      EXPECT_EQ(sig.size(), 96u);
    }
    EXPECT_TRUE(verify_bytes(alg, pub, "header.payload", sig));
    EXPECT_FALSE(verify_bytes(alg, pub, "header.payloaD", sig));
    // Damages one bit in the middle of the signature; for ES256 that is byte 32, the first byte of
    // s.
    sig[sig.size() / 2] ^= 1;
    EXPECT_FALSE(verify_bytes(alg, pub, "header.payload", sig));
    // Through a JWK and back, the public key still verifies.
    auto jwk = parse_jwk(key_to_jwk_json(pub)).value();
    auto back = key_from_jwk(jwk).value();
    // Signs again because sig was damaged above.
    auto sig2 = sign_bytes(alg, priv, "x").value();
    EXPECT_TRUE(verify_bytes(alg, back, "x", sig2));
  }
  // A public key cannot sign.
  Key pub = Key::public_from_pem(Key::generate(KeyKind::Ed25519)->public_pem()).value();
  EXPECT_FALSE(sign_bytes(Algorithm::EdDSA, pub, "x").has_value());
}

TEST(JoseTest, ThumbprintOfTheRfc7638Example) {
  // RFC 7638 hashes only the required members, for RSA e, kty and n, so the "alg" and "kid" given
  // here must not change the result.
  auto jwk = parse_jwk(R"({"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB","alg":"RS256","kid":"2011-04-29"})");
  ASSERT_TRUE(jwk.has_value());
  EXPECT_EQ(jwk_thumbprint(*jwk).value(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JoseTest, KeyKindsComeFromTheKeyNotFromTheCaller) {
  EXPECT_EQ(Key::generate(KeyKind::EcP384)->kind(), KeyKind::EcP384);
  // An ECDSA algorithm is tied to one curve, so being an EC key is not enough, whereas a single
  // RSA kind serves both the RS and the PS families.
  EXPECT_FALSE(suits(Algorithm::ES256, KeyKind::EcP384));
  EXPECT_FALSE(suits(Algorithm::RS256, KeyKind::Hmac));
  EXPECT_TRUE(suits(Algorithm::PS512, KeyKind::Rsa));
  EXPECT_FALSE(Key::private_from_pem("not a pem").has_value());
  EXPECT_FALSE(parse_algorithm("none").has_value());
  // Debug text may end up in logs, so it must not contain the secret.
  EXPECT_EQ(Key::hmac("secret-material").debug().find("secret-material"), std::string::npos);
}

}  // namespace
}  // namespace vorn::auth::jose
