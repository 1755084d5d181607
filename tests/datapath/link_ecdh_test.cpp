// The link key schedule: both ends agree, the salt and labels separate keys,
// bad peer inputs give KeyAgreement, private keys are consumed.
#include <gtest/gtest.h>

#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "datapath/link_ecdh/constants.h"
#include "datapath/header_mac.h"
#include "datapath/link_ecdh/link_ecdh.h"

namespace vorn::datapath::link_ecdh {
namespace {

// Copies the 32 secret bytes into a plain vector, which EXPECT_EQ can compare with an expected
// value and print on a mismatch.
std::vector<std::uint8_t> bytes(const crypto::SecretBytes<32>& s) { return {s.data(), s.data() + 32}; }
// The span borrows the characters, so the string must outlive it; the callers pass literals and
// the label constants.
std::span<const std::uint8_t> text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct Pair {
  EcdhKeyPair a, b;
};
Pair two_pairs() {
  auto a = generate_ecdh_keypair();
  auto b = generate_ecdh_keypair();
  EXPECT_TRUE(a && b);
  return Pair{std::move(*a), std::move(*b)};
}

TEST(LinkEcdh, LabelsAreFixedAndDistinct) {
  // The label is the HKDF info input, so a changed label changes each key derived under it. The
  // pinned lengths catch an edit that adds or drops a character.
  EXPECT_EQ(kClassicKeyLabel.size(), 26u);
  EXPECT_EQ(kHybridKeyLabel.size(), 29u);
  EXPECT_NE(kClassicKeyLabel, kHybridKeyLabel);
  for (char c : kHybridKeyLabel) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

TEST(LinkEcdh, ClassicEndsAgreeAndMatchTheSchedule) {
  auto p = two_pairs();
  const auto a_pub = p.a.public_key, b_pub = p.b.public_key;
  // The material must be HKDF-SHA256(salt = link_id, IKM = X25519 secret, info = classic label).
  auto shared = p.a.private_key.agree(b_pub);
  ASSERT_TRUE(shared);
  std::vector<std::uint8_t> expected(32);
  ASSERT_TRUE(crypto::hkdf_sha256(text("link-a"), shared->span(), text(kClassicKeyLabel), expected));

  // Comes after agree() above because the derivation consumes the private key; the secret behind
  // the expected value has to be taken first.
  auto ka = derive_key_material(std::move(p.a.private_key), b_pub, nullptr, "link-a");
  auto kb = derive_key_material(std::move(p.b.private_key), a_pub, nullptr, "link-a");
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(bytes(*ka), bytes(*kb));
  // Equal ends alone would also pass if both changed in the same way; the separately computed
  // value pins the schedule itself.
  EXPECT_EQ(bytes(*ka), expected);
}

TEST(LinkEcdh, HybridEndsAgreeThroughMlKem) {
  auto p = two_pairs();
  const auto a_pub = p.a.public_key, b_pub = p.b.public_key;
  auto kem = mlkem768_generate_keypair();  // a is the initiator
  ASSERT_TRUE(kem);
  // ML-KEM-768 packs three polynomials of 256 twelve-bit coefficients, 384 bytes each, and a
  // 32-byte seed: 3 * 384 + 32 = 1184.
  ASSERT_EQ(kem->encapsulation_key.size(), 1184u);
  auto enc = mlkem768_encapsulate(kem->encapsulation_key);  // b responds
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->ciphertext.size(), 1088u);
  auto kem_secret = mlkem768_decapsulate(std::move(kem->decapsulation_key), enc->ciphertext);
  ASSERT_TRUE(kem_secret);

  auto shared = p.a.private_key.agree(b_pub);
  std::vector<std::uint8_t> ikm(shared->data(), shared->data() + 32);
  // The order is part of the schedule: the 32 bytes from X25519 first, then the 32 from ML-KEM.
  // Swapped halves would give another key.
  ikm.insert(ikm.end(), kem_secret->data(), kem_secret->data() + 32);
  std::vector<std::uint8_t> expected(32);
  ASSERT_TRUE(crypto::hkdf_sha256(text("link-h"), ikm, text(kHybridKeyLabel), expected));

  // Each end passes the KEM secret it got on its own side, a by decapsulating and b by
  // encapsulating, so equal keys also show that the two KEM secrets match.
  auto ka = derive_key_material(std::move(p.a.private_key), b_pub, &*kem_secret, "link-h");
  auto kb = derive_key_material(std::move(p.b.private_key), a_pub, &enc->shared_secret, "link-h");
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(bytes(*ka), bytes(*kb));
  EXPECT_EQ(bytes(*ka), expected);
}

// From the same X25519 secret: another link_id, or hybrid against classic, gives
// another key.
TEST(LinkEcdh, SaltAndLabelSeparateKeys) {
  auto fixed = crypto::X25519PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x42));
  auto peer = crypto::X25519PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x24));
  ASSERT_TRUE(fixed && peer);
  const auto peer_pub = *peer->public_key();
  // Each derivation consumes its private key, so every call needs a fresh one built from the same
  // bytes. The check on fixed above covers the unchecked dereference here.
  auto again = [&] { return *crypto::X25519PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x42)); };
  // Its content is not what matters: a non-null pointer selects the hybrid schedule, with its own
  // label and longer input.
  crypto::mlkem768::SharedSecret zero_kem;
  auto classic1 = derive_key_material(again(), peer_pub, nullptr, "link-1");
  auto classic1b = derive_key_material(again(), peer_pub, nullptr, "link-1");
  auto classic2 = derive_key_material(again(), peer_pub, nullptr, "link-2");
  auto hybrid1 = derive_key_material(again(), peer_pub, &zero_kem, "link-1");
  ASSERT_TRUE(classic1 && classic1b && classic2 && hybrid1);
  // Repeating the same inputs gives the same key, so the differences below come from the salt or
  // the schedule and not from chance.
  EXPECT_EQ(bytes(*classic1), bytes(*classic1b));
  EXPECT_NE(bytes(*classic1), bytes(*classic2));
  EXPECT_NE(bytes(*classic1), bytes(*hybrid1));
}

TEST(LinkEcdh, BadPeerInputsGiveKeyAgreement) {
  // One byte short, one byte over, and empty.
  for (std::size_t len : {31u, 33u, 0u}) {
    auto p = generate_ecdh_keypair();
    ASSERT_TRUE(p);
    auto r = derive_classic_key(std::move(p->private_key), std::vector<std::uint8_t>(len, 9), "l");
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind(), HeaderMacError::Kind::KeyAgreement);
    // The failed derivation consumed the key all the same.
    EXPECT_FALSE(p->private_key.valid());
  }
  {
    auto p = generate_ecdh_keypair();
    // The length is right here, so the failure comes from the agreement itself: this point yields
    // an all-zero shared secret with any private key.
    auto r = derive_classic_key(std::move(p->private_key), std::vector<std::uint8_t>(32, 0), "l");  // low-order point
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HeaderMacError::Kind::KeyAgreement);
  }
  auto kem = mlkem768_generate_keypair();
  ASSERT_TRUE(kem);
  std::vector<std::uint8_t> short_ek(kem->encapsulation_key.begin(), kem->encapsulation_key.end() - 1);
  EXPECT_EQ(mlkem768_encapsulate(short_ek).error().kind(), HeaderMacError::Kind::KeyAgreement);
  std::vector<std::uint8_t> bad_ek = kem->encapsulation_key;
  bad_ek[0] = 0xff;
  // Coefficients are packed little-endian in 12 bits: the first is byte 0 plus the low nibble of
  // byte 1 shifted left by 8, so 0xff and 0x0f give 0xfff = 4095, while q is 3329. The length
  // stays valid, so only the range check can refuse this key.
  bad_ek[1] |= 0x0f;  // first coefficient 4095 >= q
  EXPECT_EQ(mlkem768_encapsulate(bad_ek).error().kind(), HeaderMacError::Kind::KeyAgreement);
  // One byte short of the 1088 a ciphertext has.
  EXPECT_EQ(mlkem768_decapsulate(std::move(kem->decapsulation_key), std::vector<std::uint8_t>(1087, 0)).error().kind(),
            HeaderMacError::Kind::KeyAgreement);
}

TEST(LinkEcdh, TamperedCiphertextGivesAnotherKeyWithoutError) {
  auto kem = mlkem768_generate_keypair();
  ASSERT_TRUE(kem);
  auto enc = mlkem768_encapsulate(kem->encapsulation_key);
  ASSERT_TRUE(enc);
  auto ct = enc->ciphertext;
  // Flipping one bit keeps the length valid. ML-KEM then rejects implicitly: decapsulation
  // succeeds with an unrelated secret, so the ends notice only when their keys disagree.
  ct[100] ^= 0x10;
  auto ss = mlkem768_decapsulate(std::move(kem->decapsulation_key), ct);
  ASSERT_TRUE(ss);
  EXPECT_NE(std::vector<std::uint8_t>(ss->data(), ss->data() + 32),
            std::vector<std::uint8_t>(enc->shared_secret.data(), enc->shared_secret.data() + 32));
}

TEST(LinkEcdh, DerivedSessionsSignAlike) {
  auto p = two_pairs();
  const auto a_pub = p.a.public_key, b_pub = p.b.public_key;
  auto sa = derive_classic_key(std::move(p.a.private_key), b_pub, "link-s");
  auto sb = derive_classic_key(std::move(p.b.private_key), a_pub, "link-s");
  ASSERT_TRUE(sa && sb);
  proto::VornHeader h;
  h.identity = "x";
  // The MAC is carried in h itself: verify gets nothing else from the signing side, and checks it
  // with the session the other end derived.
  ASSERT_TRUE(header_mac::sign(*sa, h, "link-s"));
  EXPECT_TRUE(header_mac::verify(*sb, h, "link-s"));
}

}  // namespace
}  // namespace vorn::datapath::link_ecdh
