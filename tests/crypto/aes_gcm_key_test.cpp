// AES-256-GCM sealing: the published GCM test vector (McGrew and Viega, test
// case 16), the sealed layout, and the refusals of altered or short input.
#include "crypto/aes_gcm_key.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace vorn::crypto {
namespace {

using crypto::testing::hex;
using crypto::testing::unhex;

// Builds AES-256 keys from hex and drives sealing and opening through create, seal,
// seal_with_nonce and open. The first test fixes the nonce so that the output can be compared byte
// for byte; the second lets seal supply it, so it checks relations and refusals instead. Key
// strings need exactly 64 digits, since the copy fills a 32-byte array.
std::array<std::uint8_t, 32> key_of(std::string_view h) {
  std::array<std::uint8_t, 32> k{};
  const auto v = unhex(h);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

TEST(AesGcmKey, MatchesThePublishedVector) {
  auto key = AesGcmKey::create(key_of("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  ASSERT_TRUE(key);
  const auto iv = unhex("cafebabefacedbaddecaf888");
  const auto pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  const auto aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto sealed = key->seal_with_nonce(std::span<const std::uint8_t, 12>(iv.data(), 12), pt, aad);
  ASSERT_TRUE(sealed);
  // Nonce, ciphertext and tag follow one another: 12 + 60 + 16 = 88 bytes. The plaintext ends in a
  // partial block of 12 bytes.
  EXPECT_EQ(hex(*sealed),
            "cafebabefacedbaddecaf888"
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
            "0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = key->open(*sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt);
}

TEST(AesGcmKey, RandomNoncesAndRefusals) {
  auto key = AesGcmKey::create(key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  auto other = AesGcmKey::create(key_of("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  ASSERT_TRUE(key && other);
  const std::vector<std::uint8_t> pt = {1, 2, 3};
  const std::vector<std::uint8_t> aad = {9};
  auto a = key->seal(pt, aad);
  auto b = key->seal(pt, aad);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), pt.size() + kAesGcmSealOverhead);
  // Equal inputs under one key must differ, because a repeated nonce breaks GCM.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*key->open(*b, aad), pt);

  EXPECT_FALSE(key->open(*a, {}));        // other associated data
  EXPECT_FALSE(other->open(*a, aad));     // other key
  auto cut = *a;
  cut.pop_back();
  // At 30 bytes this still exceeds the 28 bytes of overhead, so the length alone cannot refuse it.
  EXPECT_FALSE(key->open(cut, aad));      // truncated tag
  EXPECT_EQ(key->open(std::vector<std::uint8_t>(27), aad).error().kind(), CryptoError::Kind::InvalidLength);

  // Empty plaintext gives the shortest valid message, 28 bytes, one more than the length refused
  // above.
  auto empty = key->seal({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kAesGcmSealOverhead);
  EXPECT_TRUE(key->open(*empty, {})->empty());
}

}  // namespace
}  // namespace vorn::crypto
