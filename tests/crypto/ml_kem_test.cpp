// ML-KEM-768 against FIPS 203 behaviour and against @noble/post-quantum, an
// independent implementation run under Node.js: equal outputs from equal seeds
// (exact, not only round trips), interoperation both ways, implicit rejection
// and the refusal of malformed inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/cpu.h"
#include "crypto/keccak.h"
#include "crypto/ml_kem.h"
#include "crypto/random.h"
#include "hex.h"
#include "node_peer.h"
#include "support/peer_required.h"

namespace vorn::crypto::mlkem768 {
namespace {

using crypto::testing::hex;
using crypto::testing::unhex;
using nlohmann::json;

// Checks ML-KEM-768 by running the same operations here and in a Node.js peer and comparing hex
// strings. The interop tests gather operations in a JSON array, send them in one run and match
// results by position, so the order of pushing fixes the order of reading. Seeded calls make exact
// comparison possible; unseeded ones test interoperation. Several tests also flip the process-wide
// portable switch, which has to be off again when they end.
std::vector<std::uint8_t> random_vec(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  EXPECT_TRUE(random_bytes(v));
  return v;
}

json run_peer(const json& ops) { return crypto::testing::run_node_peer("ml_kem_peer.mjs", ops); }

// Fixture for the tests that call the peer. It separates an absent node from absent npm packages,
// and a fatal failure here keeps the test body from running.
class MlKemInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VORN_NODE_EXECUTABLE).empty()) VORN_PEER_MISSING("node is not installed");
    if (access(VORN_INTEROP_DIR "/node_modules/@noble/post-quantum", F_OK) != 0)
      FAIL() << "tests/interop/node_modules is missing: run npm ci in tests/interop (make test does)";
  }
};

TEST_F(MlKemInterop, EqualSeedsGiveEqualKeysCiphertextsAndSecrets) {
  struct Case {
    std::vector<std::uint8_t> d, z, m;
  };
  std::vector<Case> cases;
  // All-zero and all-one seeds are fixed extremes that repeat on every run; the six random cases
  // below vary.
  cases.push_back({std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 0)});
  cases.push_back({std::vector<std::uint8_t>(32, 0xff), std::vector<std::uint8_t>(32, 0xff), std::vector<std::uint8_t>(32, 0xff)});
  for (int i = 0; i < 6; ++i) cases.push_back({random_vec(32), random_vec(32), random_vec(32)});

  json ops = json::array();
  std::vector<KeyPair> ours;
  std::vector<Encapsulation> encs;
  for (const auto& c : cases) {
    auto kp = keypair_from_seed(Seed(c.d.data(), 32), Seed(c.z.data(), 32));
    auto enc = encapsulate_derand(kp.encapsulation_key, Seed(c.m.data(), 32));
    ASSERT_TRUE(enc);
    // FIPS 203 seeds are d followed by z, and the peer takes them as a single string of 64 bytes.
    // The order matters, since d drives the key pair and z serves implicit rejection only.
    std::vector<std::uint8_t> seed = c.d;
    seed.insert(seed.end(), c.z.begin(), c.z.end());
    // Each case adds exactly three operations: keygen, encaps, decaps. The result indices further
    // down rely on this.
    ops.push_back({{"op", "keygen"}, {"seed", hex(seed)}});
    ops.push_back({{"op", "encaps"}, {"pk", hex(kp.encapsulation_key)}, {"m", hex(c.m)}});
    ops.push_back({{"op", "decaps"}, {"ct", hex(enc->ciphertext)}, {"sk", hex(kp.decapsulation_key.bytes())}});
    // The moves come last because the operations above still read from kp and enc.
    ours.push_back(std::move(kp));
    encs.push_back(std::move(*enc));
  }
  const json res = run_peer(ops);
  ASSERT_TRUE(res.is_array());
  ASSERT_EQ(res.size(), ops.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Three results per case: case 2 reads entries 6, 7 and 8.
    const auto& kg = res[3 * i];
    const auto& en = res[3 * i + 1];
    const auto& de = res[3 * i + 2];
    // A field absent from the result reads as an empty string, which cannot equal a real key, so
    // it shows up as a mismatch.
    EXPECT_EQ(kg.value("pk", ""), hex(ours[i].encapsulation_key));
    EXPECT_EQ(kg.value("sk", ""), hex(ours[i].decapsulation_key.bytes()));
    EXPECT_EQ(en.value("ct", ""), hex(encs[i].ciphertext));
    EXPECT_EQ(en.value("ss", ""), hex(encs[i].shared_secret.span()));
    EXPECT_EQ(de.value("ss", ""), hex(encs[i].shared_secret.span()));
    // Closes the loop locally: our own decapsulation must return the secret that the peer
    // confirmed.
    auto back = decapsulate(ours[i].decapsulation_key, encs[i].ciphertext);
    ASSERT_TRUE(back);
    EXPECT_EQ(hex(back->span()), hex(encs[i].shared_secret.span()));
  }

  // The portable code, which CPUs without AVX2 run, gives the same bytes.
  force_portable_code(true);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    auto kp = keypair_from_seed(Seed(c.d.data(), 32), Seed(c.z.data(), 32));
    // Compares with the peer's results from above, so the portable code is held to the independent
    // answer and not just to the vector code.
    EXPECT_EQ(res[3 * i].value("pk", ""), hex(kp.encapsulation_key));
    EXPECT_EQ(res[3 * i].value("sk", ""), hex(kp.decapsulation_key.bytes()));
    auto enc = encapsulate_derand(kp.encapsulation_key, Seed(c.m.data(), 32));
    ASSERT_TRUE(enc);
    EXPECT_EQ(res[3 * i + 1].value("ct", ""), hex(enc->ciphertext));
    EXPECT_EQ(res[3 * i + 1].value("ss", ""), hex(enc->shared_secret.span()));
    Ciphertext bad = enc->ciphertext;
    // One flipped bit sends decapsulation down the rejection path, which the valid ciphertexts
    // above never show.
    bad[7] ^= 1;
    auto portable_reject = decapsulate(kp.decapsulation_key, bad);
    // Switches to the vector code for a single call on the same key and ciphertext, then back, so
    // that the next round starts on the portable code again.
    force_portable_code(false);
    auto vector_reject = decapsulate(kp.decapsulation_key, bad);
    force_portable_code(true);
    ASSERT_TRUE(portable_reject && vector_reject);
    EXPECT_EQ(hex(portable_reject->span()), hex(vector_reject->span()));
  }
  force_portable_code(false);
}

// Fresh randomness on both sides: its encapsulation to our key decapsulates here,
// ours to its key decapsulates there.
TEST_F(MlKemInterop, InteroperatesBothWaysWithFreshRandomness) {
  auto ours = generate_keypair();
  ASSERT_TRUE(ours);
  json first = json::array({{{"op", "encaps"}, {"pk", hex(ours->encapsulation_key)}}, {{"op", "keygen"}}});
  const json r1 = run_peer(first);
  ASSERT_TRUE(r1.is_array() && r1.size() == 2) << r1.dump();
  auto their_ss = decapsulate(ours->decapsulation_key, unhex(r1[0].value("ct", "")));
  ASSERT_TRUE(their_ss);
  // The fallback "x" can never come out of hex, so a missing secret cannot pass as equal.
  EXPECT_EQ(hex(their_ss->span()), r1[0].value("ss", "x"));

  const auto their_pk = unhex(r1[1].value("pk", ""));
  auto enc = encapsulate(their_pk);
  ASSERT_TRUE(enc);
  // Their decapsulation key also passes our own decapsulation-key check.
  ASSERT_TRUE(DecapsulationKey::from_bytes(unhex(r1[1].value("sk", ""))));
  // A second run is needed, because this ciphertext depends on the key that the first run
  // returned.
  const json r2 = run_peer(json::array({{{"op", "decaps"}, {"ct", hex(enc->ciphertext)}, {"sk", r1[1].value("sk", "")}}}));
  ASSERT_TRUE(r2.is_array() && r2.size() == 1) << r2.dump();
  EXPECT_EQ(r2[0].value("ss", ""), hex(enc->shared_secret.span()));
}

// A tampered ciphertext yields J(z || c) on both sides, never an error.
TEST_F(MlKemInterop, ImplicitRejectionMatchesOnBothSides) {
  const auto d = random_vec(32), z = random_vec(32), m = random_vec(32);
  auto kp = keypair_from_seed(Seed(d.data(), 32), Seed(z.data(), 32));
  auto enc = encapsulate_derand(kp.encapsulation_key, Seed(m.data(), 32));
  ASSERT_TRUE(enc);
  json ops = json::array();
  std::vector<std::string> expected;
  // A ciphertext is 960 bytes of compressed u followed by 128 bytes of compressed v, 1088 in all.
  // The positions touch both ends of each part and the middle of u.
  for (std::size_t pos : {0u, 500u, 959u, 960u, 1087u}) {
    Ciphertext bad = enc->ciphertext;
    bad[pos] ^= 0x01;
    auto ss = decapsulate(kp.decapsulation_key, bad);
    // Tampering must still yield a secret; an error here would tell a sender that the ciphertext
    // was rejected.
    ASSERT_TRUE(ss);
    EXPECT_NE(hex(ss->span()), hex(enc->shared_secret.span()));
    // FIPS 203: K-bar = J(z || c) = SHAKE256(z || c, 32).
    std::vector<std::uint8_t> jin(z);
    // The hash covers the altered ciphertext, not the original, so each position gives a different
    // secret.
    jin.insert(jin.end(), bad.begin(), bad.end());
    std::vector<std::uint8_t> kbar(32);
    shake256(jin, kbar);
    EXPECT_EQ(hex(ss->span()), hex(kbar));
    expected.push_back(hex(ss->span()));
    ops.push_back({{"op", "decaps"}, {"ct", hex(bad)}, {"sk", hex(kp.decapsulation_key.bytes())}});
  }
  const json res = run_peer(ops);
  ASSERT_TRUE(res.is_array() && res.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(res[i].value("ss", ""), expected[i]) << i;
}

// An encapsulation key with a coefficient at or above q is refused here, and by
// the independent implementation as well.
TEST_F(MlKemInterop, MalformedEncapsulationKeyIsRefused) {
  auto kp = generate_keypair();
  ASSERT_TRUE(kp);
  json ops = json::array();
  // 3329 is q, the smallest value that is out of range, and 4095 is the largest that 12 bits can
  // hold.
  for (std::uint16_t value : {3329, 4095}) {
    for (std::size_t coeff : {0u, 1u, 767u}) {
      EncapsulationKey ek = kp->encapsulation_key;
      // Two 12-bit coefficients share three bytes, so a pair starts at (coeff / 2) * 3.
      // Coefficient 767 gives 383 * 3 = 1149 and ends at byte 1151, the last before the 32-byte
      // seed.
      const std::size_t at = (coeff / 2) * 3;
      if (coeff % 2 == 0) {
        // For 3329 (0xd01) the even slot stores 01 in the first byte and d in the low half of the
        // second, keeping the neighbour's high half.
        ek[at] = static_cast<std::uint8_t>(value);
        ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0xf0) | (value >> 8));
      } else {
        // The odd slot stores the low four bits in the high half of the middle byte and the upper
        // eight in the last: 1 and d0 for 3329.
        ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
        ek[at + 2] = static_cast<std::uint8_t>(value >> 4);
      }
      EXPECT_FALSE(check_encapsulation_key(ek));
      // Encapsulation must run the check by itself, without relying on the caller to have done so.
      auto r = encapsulate(ek);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidPublicKey);
      ops.push_back({{"op", "encaps"}, {"pk", hex(ek)}});
    }
  }
  const json res = run_peer(ops);
  ASSERT_TRUE(res.is_array() && res.size() == ops.size());
  // Reads the refusals from the peer's results, where each entry must carry an "error" field.
  for (const auto& r : res) EXPECT_TRUE(r.contains("error")) << r.dump();
}

// Writes a 12-bit value at coefficient `coeff` of an encoded key.
void set_coefficient(EncapsulationKey& ek, std::size_t coeff, std::uint16_t value) {
  // Coefficient 5 belongs to the pair at byte 6 and, being odd, changes the high half of byte 7
  // and all of byte 8. Coefficient 4 keeps its value.
  const std::size_t at = (coeff / 2) * 3;
  if (coeff % 2 == 0) {
    ek[at] = static_cast<std::uint8_t>(value);
    ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0xf0) | (value >> 8));
  } else {
    ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
    ek[at + 2] = static_cast<std::uint8_t>(value >> 4);
  }
}

// The modulus check looks at every coefficient, on both code paths (the vector
// one checks sixteen at a time): q - 1 anywhere is accepted, q anywhere is not.
TEST(MlKem, ModulusCheckCoversEveryCoefficient) {
  auto kp = generate_keypair();
  ASSERT_TRUE(kp);
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    // 768 is three polynomials of 256 coefficients each.
    for (std::size_t coeff = 0; coeff < 768; ++coeff) {
      // Starting from a valid key each time leaves one coefficient at fault, so a refusal can only
      // come from this position.
      EncapsulationKey ek = kp->encapsulation_key;
      // 3328 must pass first: a check that refused everything would otherwise satisfy the second
      // expectation.
      set_coefficient(ek, coeff, 3328);
      EXPECT_TRUE(check_encapsulation_key(ek)) << coeff << " portable " << portable;
      set_coefficient(ek, coeff, 3329);
      EXPECT_FALSE(check_encapsulation_key(ek)) << coeff << " portable " << portable;
    }
  }
  force_portable_code(false);
}

TEST(MlKem, RefusesWrongLengthsAndCorruptDecapsulationKeys) {
  auto kp = generate_keypair();
  ASSERT_TRUE(kp);
  EXPECT_TRUE(check_encapsulation_key(kp->encapsulation_key));
  // One byte short of the 1184 that make up a key, 1152 for the coefficients and 32 for the seed.
  std::vector<std::uint8_t> short_ek(kp->encapsulation_key.begin(), kp->encapsulation_key.end() - 1);
  auto e = encapsulate(short_ek);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), CryptoError::Kind::InvalidLength);

  auto enc = encapsulate(kp->encapsulation_key);
  ASSERT_TRUE(enc);
  // Covers empty input and both neighbours of the valid 1088. A wrong length is a real error,
  // unlike a tampered ciphertext of the right length.
  for (std::size_t len : {0u, 1087u, 1089u}) {
    std::vector<std::uint8_t> ct(len, 0);
    auto d = decapsulate(kp->decapsulation_key, ct);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), CryptoError::Kind::InvalidLength);
  }

  const auto dk = kp->decapsulation_key.bytes();
  std::vector<std::uint8_t> raw(dk.begin(), dk.end());
  ASSERT_TRUE(DecapsulationKey::from_bytes(raw));
  // The embedded ek no longer matches H(ek): the FIPS 203 hash check refuses it.
  raw[1152 + 10] ^= 1;
  auto bad = DecapsulationKey::from_bytes(raw);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CryptoError::Kind::InvalidPrivateKey);
  // One byte less than the full 1152 + 1184 + 32 + 32 = 2400.
  EXPECT_FALSE(DecapsulationKey::from_bytes(std::span(raw).first(2399)));
}

TEST(MlKem, FreshKeysDifferAndRoundTrip) {
  auto a = generate_keypair();
  auto b = generate_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex(a->encapsulation_key), hex(b->encapsulation_key));
  // Every round draws new randomness for the same key, so the round trip is tried on 20 different
  // ciphertexts.
  for (int i = 0; i < 20; ++i) {
    auto enc = encapsulate(a->encapsulation_key);
    ASSERT_TRUE(enc);
    auto ss = decapsulate(a->decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(ss);
    EXPECT_EQ(hex(ss->span()), hex(enc->shared_secret.span()));
    // The other key's decapsulation gives an unrelated (rejection) secret.
    auto other = decapsulate(b->decapsulation_key, enc->ciphertext);
    // A foreign ciphertext has a valid length, so decapsulation succeeds formally and the wrong
    // key shows only in the secret.
    ASSERT_TRUE(other);
    EXPECT_NE(hex(other->span()), hex(enc->shared_secret.span()));
  }
}

}  // namespace
}  // namespace vorn::crypto::mlkem768
