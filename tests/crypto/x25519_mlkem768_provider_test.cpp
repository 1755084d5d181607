// The hybrid KEM through OpenSSL's own EVP interface, the way libssl drives it: key
// generation and the client share, the server's encapsulation to that share, the
// client's decapsulation; which half of the secret each half of the server share
// feeds, implicit rejection, and the refusal of malformed shares. (Its wire layout
// against another implementation is checked in the TLS interop suite.)
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "crypto/openssl_handles.h"
#include "crypto/x25519_mlkem768_provider.h"

namespace vorn::crypto::x25519mlkem768 {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Pkey = crypto::openssl::Pkey;
using Ctx = crypto::openssl::PkeyCtx;

class HybridKem : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(install_provider()); }

  static Pkey generate(bool keypair) {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kGroupName.data(), nullptr));
    if (!ctx) return nullptr;
    if ((keypair ? EVP_PKEY_keygen_init(ctx.get()) : EVP_PKEY_paramgen_init(ctx.get())) != 1) return nullptr;
    if (EVP_PKEY_CTX_set_group_name(ctx.get(), kGroupName.data()) != 1) return nullptr;
    EVP_PKEY* out = nullptr;
    if ((keypair ? EVP_PKEY_generate(ctx.get(), &out) : EVP_PKEY_paramgen(ctx.get(), &out)) != 1) return nullptr;
    return Pkey(out);
  }

  static Bytes share_of(EVP_PKEY* key) {
    unsigned char* p = nullptr;
    std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
  }

  // The server's side: a key of the group holding only the client's share.
  static Pkey from_share(const Bytes& share) {
    Pkey peer = generate(false);
    if (!peer || EVP_PKEY_set1_encoded_public_key(peer.get(), share.data(), share.size()) != 1) return nullptr;
    return peer;
  }

  struct Encapsulated {
    Bytes ciphertext, secret;
  };
  static std::optional<Encapsulated> encapsulate(EVP_PKEY* peer) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr));
    if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1) return std::nullopt;
    std::size_t ct_len = 0, ss_len = 0;
    if (EVP_PKEY_encapsulate(ctx.get(), nullptr, &ct_len, nullptr, &ss_len) != 1) return std::nullopt;
    Encapsulated e{Bytes(ct_len), Bytes(ss_len)};
    if (EVP_PKEY_encapsulate(ctx.get(), e.ciphertext.data(), &ct_len, e.secret.data(), &ss_len) != 1) return std::nullopt;
    return e;
  }

  static std::optional<Bytes> decapsulate(EVP_PKEY* key, const Bytes& ct) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1) return std::nullopt;
    std::size_t len = 0;
    if (EVP_PKEY_decapsulate(ctx.get(), nullptr, &len, ct.data(), ct.size()) != 1) return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_decapsulate(ctx.get(), out.data(), &len, ct.data(), ct.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
  }
};

Bytes half(const Bytes& secret, int which) {
  return Bytes(secret.begin() + 32 * which, secret.begin() + 32 * (which + 1));
}

TEST_F(HybridKem, SharesAndSecretAgree) {
  Pkey client = generate(true);
  ASSERT_TRUE(client);
  const Bytes share = share_of(client.get());
  ASSERT_EQ(share.size(), kClientShareBytes);
  Pkey peer = from_share(share);
  ASSERT_TRUE(peer);
  auto enc = encapsulate(peer.get());
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->ciphertext.size(), kServerShareBytes);
  ASSERT_EQ(enc->secret.size(), kSecretBytes);
  auto dec = decapsulate(client.get(), enc->ciphertext);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, enc->secret);
  // Fresh randomness on both sides: a second exchange shares nothing with the first.
  auto again = encapsulate(peer.get());
  ASSERT_TRUE(again);
  EXPECT_NE(half(again->secret, 0), half(enc->secret, 0));
  EXPECT_NE(half(again->secret, 1), half(enc->secret, 1));
  EXPECT_NE(share_of(generate(true).get()), share);
  // A key with only the share cannot decapsulate; a key without a share cannot be encapsulated to.
  EXPECT_FALSE(decapsulate(peer.get(), enc->ciphertext));
  Pkey empty = generate(false);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(encapsulate(empty.get()));
}

// One changed byte in the ML-KEM ciphertext changes only the first half of the
// secret (implicit rejection: a value, the same on every try, not an error); one in
// the X25519 key only the second half. Shares of the wrong size, and an X25519 key
// whose agreement is all zeros, are refused.
TEST_F(HybridKem, ServerShareChangesAndRefusals) {
  Pkey client = generate(true);
  ASSERT_TRUE(client);
  Pkey peer = from_share(share_of(client.get()));
  ASSERT_TRUE(peer);
  auto enc = encapsulate(peer.get());
  ASSERT_TRUE(enc);
  struct Row {
    const char* name;
    std::function<void(Bytes&)> change;
    bool refused;
    bool first_half_same, second_half_same;
  };
  const Row rows[] = {
      {"first ML-KEM byte", [](Bytes& c) { c[0] ^= 1; }, false, false, true},
      {"last ML-KEM byte", [](Bytes& c) { c[1087] ^= 0x80; }, false, false, true},
      {"first X25519 byte", [](Bytes& c) { c[1088] ^= 2; }, false, true, false},
      {"X25519 key zero", [](Bytes& c) { std::fill(c.begin() + 1088, c.end(), 0); }, true, false, false},
      {"one byte short", [](Bytes& c) { c.pop_back(); }, true, false, false},
      {"one byte long", [](Bytes& c) { c.push_back(0); }, true, false, false},
      {"ML-KEM part alone", [](Bytes& c) { c.resize(1088); }, true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes ct = enc->ciphertext;
    r.change(ct);
    auto got = decapsulate(client.get(), ct);
    if (r.refused) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(half(*got, 0) == half(enc->secret, 0), r.first_half_same);
    EXPECT_EQ(half(*got, 1) == half(enc->secret, 1), r.second_half_same);
    EXPECT_EQ(decapsulate(client.get(), ct), got);  // deterministic
  }
  // The unchanged share still decapsulates after all the refusals.
  EXPECT_EQ(decapsulate(client.get(), enc->ciphertext), enc->secret);
}

TEST_F(HybridKem, MalformedClientSharesAreRefused) {
  Pkey client = generate(true);
  ASSERT_TRUE(client);
  const Bytes good = share_of(client.get());
  struct Row {
    const char* name;
    std::function<void(Bytes&)> change;
    bool share_refused;  // else: taken, but no encapsulation to it
  };
  const Row rows[] = {
      {"one byte short", [](Bytes& s) { s.pop_back(); }, true},
      {"one byte long", [](Bytes& s) { s.push_back(0); }, true},
      {"X25519 half missing", [](Bytes& s) { s.resize(1184); }, true},
      // 12-bit coefficients: 0xFFF is above q = 3329, which the key check refuses.
      {"ML-KEM coefficient above q", [](Bytes& s) { s[0] = 0xFF; s[1] |= 0x0F; }, true},
      {"X25519 key zero", [](Bytes& s) { std::fill(s.begin() + 1184, s.end(), 0); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes share = good;
    r.change(share);
    Pkey peer = from_share(share);
    if (r.share_refused) {
      EXPECT_FALSE(peer);
      continue;
    }
    ASSERT_TRUE(peer);
    EXPECT_FALSE(encapsulate(peer.get()));
  }
  EXPECT_TRUE(from_share(good));
}

}  // namespace
}  // namespace vorn::crypto::x25519mlkem768
