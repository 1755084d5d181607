// did:key encoding, the PKCS#8 PEM reader, and the payload signatures.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "auth/auth_provider.h"
#include "auth/did_key.h"

namespace vorn::auth {
namespace {

using K = AuthError::Kind;

Bytes from_hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(DidKeyTest, PublishedVectorAndShape) {
  // The Ed25519 example of the did:key method (publicKeyBase58 B12NYF8RrR3h41TDCTJojY59usg3mbtbjnFs7Eud1Y6u).
  auto pk = from_hex("94966b7c08e405775f8de6cc1c4508f6eb227403e1025b2c8ad2d7477398c5b2");
  EXPECT_EQ(did_key::encode(pk), "did:key:z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH");
  for (int i = 0; i < 8; ++i) {
    Bytes k(32, static_cast<std::uint8_t>(i * 37));
    auto did = did_key::encode(k);
    EXPECT_EQ(did.size(), 56u);
    EXPECT_EQ(did.substr(0, 12), "did:key:z6Mk");
  }
}

std::string pkcs8_pem(jose::KeyKind kind) { return jose::Key::generate(kind)->private_pem(); }

TEST(DidKeyTest, PemReading) {
  std::string pem = pkcs8_pem(jose::KeyKind::Ed25519);
  auto key = SigningKey::from_pem(pem).value();
  // CRLF line ends and a one-line body read the same.
  std::string crlf, oneline;
  for (char c : pem) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  auto begin = pem.find('\n'), end = pem.rfind("-----END");
  oneline = pem.substr(0, begin + 1);
  for (char c : pem.substr(begin + 1, end - begin - 1))
    if (c != '\n') oneline += c;
  oneline += "\n" + pem.substr(end);
  EXPECT_EQ(SigningKey::from_pem("leading text\n" + crlf)->did(), key.did());
  EXPECT_EQ(SigningKey::from_pem(oneline)->did(), key.did());
  // Unicode white space in the body (a no-break space, an ideographic one) is no
  // part of the base64 either.
  std::string spaced = oneline;
  spaced.insert(oneline.find('\n') + 5, "\u00A0");
  spaced.insert(oneline.find('\n') + 1, "\u3000");
  auto from_spaced = SigningKey::from_pem(spaced);
  ASSERT_TRUE(from_spaced.has_value()) << from_spaced.error().display();
  EXPECT_EQ(from_spaced->did(), key.did());
  // Deterministic 88-character signatures.
  EXPECT_EQ(key.sign("abc").size(), 88u);
  EXPECT_EQ(key.sign("abc"), key.sign("abc"));

  const std::string missing = "invalid Ed25519 key: no -----BEGIN PRIVATE KEY----- block";
  EXPECT_EQ(SigningKey::from_pem("nothing here").error().display(), missing);
  EXPECT_EQ(SigningKey::from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n").error().display(), missing);
  EXPECT_EQ(SigningKey::from_pem("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n").error().display(), missing);
  auto p256 = SigningKey::from_pem(pkcs8_pem(jose::KeyKind::EcP256));
  ASSERT_FALSE(p256.has_value());
  EXPECT_EQ(p256.error().kind, K::InvalidEd25519Key);
  EXPECT_EQ(SigningKey::from_pem("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----").error().kind,
            K::InvalidEd25519Key);
}

TEST(PayloadTest, CanonicalBytes) {
  Bytes h{1, 2, 3};
  auto empty = auth_provider::signing_payload(h, {}, {});
  ASSERT_EQ(empty.size(), 15u + 8 + 3 + 8);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 15), "vorn-payload-v1");
  EXPECT_TRUE(std::all_of(empty.end() - 8, empty.end(), [](auto b) { return b == 0; }));
  std::vector<std::pair<std::string, std::string>> md{{"b", "1"}, {"B", "2"}, {"a", "3"}};
  auto base = auth_provider::signing_payload(h, {}, md);
  std::vector<std::pair<std::string, std::string>> reordered{{"a", "3"}, {"b", "1"}, {"B", "2"}};
  EXPECT_EQ(auth_provider::signing_payload(h, {}, reordered), base);
  for (const char* k : {"traceparent", "tracestate", "baggage", "vorn-payload-sig", "vorn-peer-subject"}) {
    auto with = md;
    with.emplace_back(k, "x");
    EXPECT_EQ(auth_provider::signing_payload(h, {}, with), base) << k;
  }
  auto with = md;
  with.emplace_back("other", "x");
  EXPECT_NE(auth_provider::signing_payload(h, {}, with), base);
  // "B" sorts before "a" and "b": its entry follows the payload length.
  std::size_t at = 15 + 8 + 3 + 8;
  EXPECT_EQ(base[at + 8], 'B');
}

TEST(PayloadTest, SignaturesByKeyLength) {
  Bytes msg{'h', 'i'};
  auto [sk, pk] = auth_provider::generate_mls_signature_keys().value();
  ASSERT_EQ(pk.size(), 65u);
  ASSERT_LE(sk.size(), 32u);
  auto sig = auth_provider::sign_payload(msg, sk, pk).value();
  EXPECT_LE(sig.size(), 72u);
  EXPECT_EQ(sig[0], 0x30);
  EXPECT_TRUE(auth_provider::verify_payload_signature(msg, sig, pk).has_value());
  Bytes other{'h', 'o'};
  EXPECT_EQ(auth_provider::verify_payload_signature(other, sig, pk).error().kind, K::TokenInvalid);
  // A scalar given with a leading zero byte dropped or kept signs alike.
  Bytes padded(32 - sk.size(), 0);
  padded.insert(padded.end(), sk.begin(), sk.end());
  EXPECT_TRUE(auth_provider::verify_payload_signature(msg, auth_provider::sign_payload(msg, padded, pk).value(), pk));
  // The compressed point verifies too.
  Bytes compressed(pk.begin(), pk.begin() + 33);
  compressed[0] = (pk[64] & 1) ? 0x03 : 0x02;
  EXPECT_TRUE(auth_provider::verify_payload_signature(msg, sig, compressed).has_value());
  Bytes bad_point = pk;
  bad_point[0] = 0x07;
  EXPECT_EQ(auth_provider::verify_payload_signature(msg, sig, bad_point).error().kind, K::MlsKeyGenerationFailed);
  EXPECT_EQ(auth_provider::verify_payload_signature(msg, Bytes(64, 1), pk).error().kind, K::TokenInvalid);
  auto [sk2, pk2] = auth_provider::generate_mls_signature_keys().value();
  EXPECT_EQ(auth_provider::sign_payload(msg, sk2, pk).error().kind, K::MlsKeyGenerationFailed);
  EXPECT_EQ(auth_provider::verify_payload_signature(msg, sig, Bytes(16, 1)).error().kind, K::TokenInvalid);
  EXPECT_EQ(auth_provider::sign_payload(msg, sk, Bytes(16, 1)).error().kind, K::MlsKeyGenerationFailed);

  // Ed25519: the 32-byte seed and the 64-byte seed-and-public form sign alike.
  auto ed = jose::Key::generate(jose::KeyKind::Ed25519).value();
  Bytes seed(32), pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(ed.pkey(), seed.data(), &n);
  EVP_PKEY_get_raw_public_key(ed.pkey(), pub.data(), &n);
  Bytes full = seed;
  full.insert(full.end(), pub.begin(), pub.end());
  auto s1 = auth_provider::sign_payload(msg, seed, pub).value();
  EXPECT_EQ(s1, auth_provider::sign_payload(msg, full, pub).value());
  EXPECT_TRUE(auth_provider::verify_payload_signature(msg, s1, pub).has_value());
  Bytes wrong_pub = pub;
  wrong_pub[0] ^= 1;
  EXPECT_EQ(auth_provider::sign_payload(msg, seed, wrong_pub).error().kind, K::MlsKeyGenerationFailed);
  Bytes wrong_full = full;
  wrong_full[40] ^= 1;
  EXPECT_EQ(auth_provider::sign_payload(msg, wrong_full, pub).error().kind, K::MlsKeyGenerationFailed);
}

}  // namespace
}  // namespace vorn::auth
