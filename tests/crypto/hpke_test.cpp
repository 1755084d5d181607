// HPKE base mode for DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM:
// the RFC 9180 test vector of that suite (appendix A.3.1), and interoperation
// with @hpke/core both ways, with equal ephemeral seeds giving equal bytes.
#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "hex.h"
#include "node_peer.h"
#include "support/peer_required.h"

namespace vorn::crypto::hpke {
namespace {

using crypto::testing::hex;
using crypto::testing::unhex;
using nlohmann::json;

// RFC 9180 A.3.1, mode 0.
constexpr const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";
// Seeds named kIkm are inputs to key derivation; the kSk and kPk strings are the key pairs
// expected from them.
constexpr const char* kIkmE = "4270e54ffd08d79d5928020af4686d8f6b7d35dbe470265f1f5aa22816ce860e";
constexpr const char* kSkEm = "4995788ef4b9d6132b249ce59a77281493eb39af373d236a1fe415cb0c2d7beb";
// Public keys are uncompressed points of 65 bytes: the prefix 04, then 32 bytes each for x and y.
constexpr const char* kPkEm =
    "04a92719c6195d5085104f469a8b9814d5838ff72b60501e2c4466e5e67b325ac98536d7b61a1af4b78e5b7f951c0900be863c403ce65c9bf"
    "cb9382657222d18c4";
constexpr const char* kIkmR = "668b37171f1072f3cf12ea8a236a45df23fc13b82af3609ad1e354f6ef817550";
constexpr const char* kSkRm = "f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2";
constexpr const char* kPkRm =
    "04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62fb3d30ad6aa8f80e30f1d1"
    "28aafd68a2ce72ea0";
constexpr const char* kKey = "868c066ef58aae6dc589b6cfdd18f97e";
// The nonce of a message is this value XORed with its sequence number, so message 0 uses it
// unchanged.
constexpr const char* kBaseNonce = "4e0bc5018beba4bf004cca59";
constexpr const char* kExporterSecret = "14a70199e3f0898ea52348c19b3c0f5fe1c86691eeb3e4468eec5e15b01719ec";
// The plaintext has 29 bytes, so kCt0 has 29 + 16 = 45 with the tag.
constexpr const char* kPt = "4265617574792069732074727574682c20747275746820626561757479";
constexpr const char* kCt0 =
    "5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e3ab2523f39513434";

TEST(HpkeVectors, DeriveKeyPairMatchesTheRfc) {
  auto e = derive_key_pair(unhex(kIkmE));
  ASSERT_TRUE(e);
  EXPECT_EQ(hex(e->private_key.span()), kSkEm);
  EXPECT_EQ(hex(e->public_key), kPkEm);
  auto r = derive_key_pair(unhex(kIkmR));
  ASSERT_TRUE(r);
  EXPECT_EQ(hex(r->private_key.span()), kSkRm);
  EXPECT_EQ(hex(r->public_key), kPkRm);
}

TEST(HpkeVectors, SenderAndReceiverScheduleAndFirstMessageMatchTheRfc) {
  // Fixing the ephemeral seed makes the whole sender side deterministic, which is what allows
  // exact comparison with published values.
  auto s = setup_base_s_derand(unhex(kPkRm), unhex(kInfo), unhex(kIkmE));
  ASSERT_TRUE(s);
  // In this KEM the encapsulation is simply the serialized ephemeral public key.
  EXPECT_EQ(hex(s->enc), kPkEm);
  EXPECT_EQ(hex(s->context.key()), kKey);
  EXPECT_EQ(hex(s->context.base_nonce()), kBaseNonce);
  EXPECT_EQ(hex(s->context.exporter_secret()), kExporterSecret);
  // This has to be the first seal on the context, as kCt0 belongs to sequence number 0.
  auto ct = s->context.seal(unhex("436f756e742d30"), unhex(kPt));
  ASSERT_TRUE(ct);
  EXPECT_EQ(hex(*ct), kCt0);

  // No public key is passed to this overload. The KEM hashes the recipient's public key into the
  // shared secret, so it must be obtained from the private one.
  auto r = setup_base_r(s->enc, unhex(kSkRm), unhex(kInfo));
  ASSERT_TRUE(r);
  EXPECT_EQ(hex(r->key()), kKey);
  // Opens the published ciphertext rather than ct, so the receiver is tested against the RFC and
  // not just against our sender.
  auto pt = r->open(unhex("436f756e742d30"), unhex(kCt0));
  ASSERT_TRUE(pt);
  EXPECT_EQ(hex(*pt), kPt);
}

TEST(Hpke, SequenceNumbersAdvanceAndOnlyOnSuccess) {
  auto kp = generate_key_pair();
  ASSERT_TRUE(kp);
  auto s = setup_base_s(kp->public_key, {});
  ASSERT_TRUE(s);
  // Both calls have equal plaintext and associated data, leaving the sequence number as the only
  // thing that can make the results differ.
  auto c0 = s->context.seal({}, unhex("00"));
  auto c1 = s->context.seal({}, unhex("00"));
  ASSERT_TRUE(c0 && c1);
  EXPECT_NE(*c0, *c1);  // a different nonce for each message
  auto r = setup_base_r(s->enc, kp->private_key.span(), kp->public_key, {});
  ASSERT_TRUE(r);
  auto bad = *c0;
  bad[0] ^= 1;
  // A refused open must leave the receiver at sequence 0. If the two failures here advanced it, c0
  // would be tried with the nonce of message 2 and would fail as well.
  EXPECT_FALSE(r->open({}, bad));
  EXPECT_FALSE(r->open(unhex("01"), *c0));  // other associated data
  EXPECT_TRUE(r->open({}, *c0));
  // Opens only after c0 has moved the receiver on to sequence 1, so these two lines cannot be
  // swapped.
  EXPECT_TRUE(r->open({}, *c1));
}

TEST(Hpke, MalformedInputsAreErrors) {
  auto kp = generate_key_pair();
  ASSERT_TRUE(kp);
  auto sealed = seal_base(kp->public_key, {}, {}, unhex("abcd"));
  ASSERT_TRUE(sealed);
  // Each case damages one part of a valid message and keeps the other intact, so a refusal points
  // to that part. The off-curve case changes a byte inside x (bytes 1 to 32) and leaves y alone;
  // the truncated ciphertext drops from 2 + 16 = 18 bytes to 17.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> enc, ct;
  } cases[] = {
      {"short enc", std::vector<std::uint8_t>(sealed->enc.begin(), sealed->enc.end() - 1), sealed->ciphertext},
      {"enc off the curve", [&] { auto e = sealed->enc; e[5] ^= 0x40; return e; }(), sealed->ciphertext},
      {"truncated ciphertext", sealed->enc, std::vector<std::uint8_t>(sealed->ciphertext.begin(), sealed->ciphertext.end() - 1)},
      {"empty ciphertext", sealed->enc, {}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(open_base(c.enc, kp->private_key.span(), kp->public_key, {}, {}, c.ct)) << c.what;
  // The sender must refuse a bad recipient key too; this one is a point prefix without
  // coordinates.
  EXPECT_FALSE(seal_base(unhex("04"), {}, {}, unhex("00")));
}

// Fixture for the tests that need the Node.js peer. A fatal failure in SetUp keeps the test body
// from running, so the bodies can assume that the peer's package is installed.
class HpkeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!crypto::testing::node_peer_ready("@hpke/core", why)) {
      // node_peer_ready returns false for two reasons, so the executable is looked at again to
      // tell an absent node from an absent package.
      if (std::string(VORN_NODE_EXECUTABLE).empty()) VORN_PEER_MISSING(why);
      FAIL() << why;
    }
  }
};

TEST_F(HpkeInterop, EqualSeedsGiveEqualKeysEncapsulationsAndCiphertexts) {
  json ops = json::array();
  // Holds pairs: even entries are recipient seeds, odd entries the ephemeral seeds used to seal to
  // them. Four rounds give eight entries.
  std::vector<std::vector<std::uint8_t>> ikms;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> a(32), b(32);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    ikms.push_back(a);
    ikms.push_back(b);
    ops.push_back({{"op", "derive"}, {"ikm", hex(a)}});
  }
  const auto info = unhex("0102");
  const auto aad = unhex("aa");
  std::vector<std::uint8_t> pt(300, 0x5a);
  for (std::size_t i = 0; i < ikms.size(); i += 2) {
    auto r = derive_key_pair(ikms[i]);
    ASSERT_TRUE(r);
    // The seal operations follow the four derive operations, so they sit at 4 to 7. The plaintexts
    // cover a long message, an empty one and the first one again under a later sequence number.
    // The 40-byte export exceeds one 32-byte SHA-256 output, so HKDF has to expand twice.
    ops.push_back({{"op", "seal"}, {"pk", hex(r->public_key)}, {"info", hex(info)}, {"aad", hex(aad)},
                   {"pts", {hex(pt), "", hex(pt)}}, {"ikm_e", hex(ikms[i + 1])}, {"export_context", "0708"},
                   {"export_len", 40}});
  }
  const json out = crypto::testing::run_node_peer("hpke_peer.mjs", ops);
  ASSERT_TRUE(out.is_array()) << out.dump();
  for (std::size_t i = 0; i < 4; ++i) {
    // Result i answers the derive operation for recipient seed 2 * i; i = 3 reads ikms[6].
    auto kp = derive_key_pair(ikms[2 * i]);
    ASSERT_TRUE(kp);
    ASSERT_FALSE(out[i].contains("error")) << out[i].dump();
    EXPECT_EQ(out[i]["sk"], hex(kp->private_key.span()));
    EXPECT_EQ(out[i]["pk"], hex(kp->public_key));
  }
  for (std::size_t i = 0; i < ikms.size(); i += 2) {
    // Maps the pair at i to its seal result: i = 6 gives out[7].
    const json& o = out[4 + i / 2];
    ASSERT_FALSE(o.contains("error")) << o.dump();
    auto r = derive_key_pair(ikms[i]);
    auto s = setup_base_s_derand(r->public_key, info, ikms[i + 1]);
    ASSERT_TRUE(s);
    EXPECT_EQ(o["enc"], hex(s->enc));
    // The three seals must run in the order of the peer's "pts", since each one advances the
    // sequence number that enters the nonce.
    EXPECT_EQ(o["cts"][0], hex(*s->context.seal(aad, pt)));
    EXPECT_EQ(o["cts"][1], hex(*s->context.seal(aad, {})));
    EXPECT_EQ(o["cts"][2], hex(*s->context.seal(aad, pt)));
    // Exporting depends on the exporter secret and not on the sequence number, so the seals before
    // it do not affect the result.
    EXPECT_EQ(o["exported"], hex(*s->context.export_secret(unhex("0708"), 40)));
  }
}

TEST_F(HpkeInterop, EachSideOpensWhatTheOtherSealed) {
  auto ours = generate_key_pair();
  ASSERT_TRUE(ours);
  // A fixed seed is enough here, because the fresh values come from our ephemeral key and from our
  // own key pair.
  std::vector<std::uint8_t> theirs_ikm(32, 7);
  auto theirs = derive_key_pair(theirs_ikm);
  ASSERT_TRUE(theirs);
  // We seal to their key; they open. They seal to our key; we open.
  auto s = setup_base_s(theirs->public_key, unhex("69"));
  ASSERT_TRUE(s);
  // c0 and c1 take sequence numbers 0 and 1, and the peer gets them in that order in "cts".
  const auto c0 = *s->context.seal(unhex("61"), unhex("68656c6c6f"));
  const auto c1 = *s->context.seal(unhex("61"), unhex("776f726c64"));
  json ops = json::array({
      {{"op", "open"}, {"sk", hex(theirs->private_key.span())}, {"enc", hex(s->enc)}, {"info", "69"}, {"aad", "61"},
       {"cts", {hex(c0), hex(c1)}}},
      {{"op", "seal"}, {"pk", hex(ours->public_key)}, {"info", "69"}, {"aad", "62"}, {"pts", {"0001", "0203"}}},
  });
  const json out = crypto::testing::run_node_peer("hpke_peer.mjs", ops);
  ASSERT_TRUE(out.is_array() && out.size() == 2) << out.dump();
  ASSERT_FALSE(out[0].contains("error")) << out[0].dump();
  EXPECT_EQ(out[0]["pts"][0], "68656c6c6f");
  EXPECT_EQ(out[0]["pts"][1], "776f726c64");
  ASSERT_FALSE(out[1].contains("error")) << out[1].dump();
  // The peer's encapsulation is needed to set up the receiving context, so this half can only run
  // after the peer has answered.
  auto r = setup_base_r(unhex(out[1]["enc"].get<std::string>()), ours->private_key.span(), unhex("69"));
  ASSERT_TRUE(r);
  // One context opens both messages, first "cts"[0] and then "cts"[1], to keep in step with the
  // peer's sequence numbers.
  EXPECT_EQ(hex(*r->open(unhex("62"), unhex(out[1]["cts"][0].get<std::string>()))), "0001");
  EXPECT_EQ(hex(*r->open(unhex("62"), unhex(out[1]["cts"][1].get<std::string>()))), "0203");
}

}  // namespace
}  // namespace vorn::crypto::hpke

namespace vorn::crypto::p256 {
namespace {

using crypto::testing::unhex;

TEST(P256, ScalarsWithoutLeadingZerosAreThePaddedKeyAndOutOfRangeOnesAreRefused) {
  const auto short_key = unhex("01020304050607080910111213141516171819202122232425262728293031");  // 31 bytes
  // Adds the leading zero that brings the scalar to the full 32 bytes without changing its value.
  auto padded = short_key;
  padded.insert(padded.begin(), 0);
  ASSERT_TRUE(public_from_private(short_key));
  EXPECT_EQ(*public_from_private(short_key), *public_from_private(padded));
  auto sig = sign(short_key, unhex("abcd"));
  ASSERT_TRUE(sig);
  // Signing with the short form and verifying under the padded form's public key shows that sign
  // reads the scalar in the same way as public_from_private.
  EXPECT_TRUE(verify(*public_from_private(padded), unhex("abcd"), *sig));
  EXPECT_FALSE(verify(*public_from_private(padded), unhex("abce"), *sig));

  // Valid private scalars run from 1 to the order minus 1, so the order itself is the smallest
  // value that is too large.
  const std::vector<std::uint8_t> order =
      unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> key;
    CryptoError::Kind kind;
  } cases[] = {
      {"empty", {}, CryptoError::Kind::InvalidLength},
      {"33 bytes", std::vector<std::uint8_t>(33, 1), CryptoError::Kind::InvalidLength},
      {"zero", std::vector<std::uint8_t>(32, 0), CryptoError::Kind::InvalidPrivateKey},
      {"the group order", order, CryptoError::Kind::InvalidPrivateKey},
  };
  for (const auto& c : cases) {
    auto r = public_from_private(c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    // Signing must refuse the same keys, not just the derivation of a public key.
    EXPECT_FALSE(sign(c.key, unhex("00"))) << c.what;
  }
  auto kp = generate();
  ASSERT_TRUE(kp);
  EXPECT_FALSE(ecdh(kp->private_key.span(), unhex("04")));
  // A compressed peer point agrees like the uncompressed one.
  std::vector<std::uint8_t> compressed(kp->public_key.begin(), kp->public_key.begin() + 33);
  // A compressed point is a parity prefix and x: 02 for even y, 03 for odd. Byte 64 is the last
  // byte of y, so its low bit is the parity.
  compressed[0] = (kp->public_key[64] & 1) ? 0x03 : 0x02;
  auto other = generate();
  auto a = ecdh(other->private_key.span(), kp->public_key);
  auto b = ecdh(other->private_key.span(), compressed);
  ASSERT_TRUE(a && b);
  // Both encodings name the same point, so the 32-byte shared secrets must be equal.
  EXPECT_TRUE(std::equal(a->data(), a->data() + 32, b->data()));
}

}  // namespace
}  // namespace vorn::crypto::p256
