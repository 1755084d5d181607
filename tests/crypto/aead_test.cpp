// AES-GCM against the published GCM test vectors (McGrew and Viega, test cases
// 4 and 16: AES-128 and AES-256 with associated data and a 60-byte message),
// and the refusals of altered, short or misdirected input.
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace vorn::crypto {
namespace {

using crypto::testing::hex;
using crypto::testing::unhex;

TEST(AesGcm, MatchesThePublishedVectors) {
  // The key's length selects the cipher: 32 hex digits make 16 bytes for AES-128, 64 make 32 bytes
  // for AES-256.
  struct Case {
    const char* key;
    // The tag follows the ciphertext directly, in one string, because that is the layout
    // aes_gcm_seal returns and aes_gcm_open expects.
    const char* ciphertext_and_tag;
  };
  const Case cases[] = {
      {"feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d"
       "58e091"
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abc"
       "c9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // Nonce, message and associated data are shared by both cases; only the key differs.
  const auto iv = unhex("cafebabefacedbaddecaf888");
  const auto pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  const auto aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  for (const auto& c : cases) {
    const auto key = unhex(c.key);
    // Associated data comes before the message. Both are byte strings, so swapping them would
    // compile and show up only as a wrong result.
    auto sealed = aes_gcm_seal(key, iv, aad, pt);
    ASSERT_TRUE(sealed) << c.key;
    EXPECT_EQ(hex(*sealed), c.ciphertext_and_tag);
    auto opened = aes_gcm_open(key, iv, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
  }
}

TEST(AesGcm, RefusesAlteredAndMisdirectedInput) {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Differs from key in the first byte only.
  const auto other = unhex("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = unhex("000000000000000000000001");
  const std::vector<std::uint8_t> pt = {1, 2, 3};
  const std::vector<std::uint8_t> aad = {9};
  auto sealed = aes_gcm_seal(key, nonce, aad, pt);
  ASSERT_TRUE(sealed);
  // GCM adds no padding: 3 bytes of message give 3 of ciphertext plus the 16-byte tag, 19 in all.
  EXPECT_EQ(sealed->size(), pt.size() + kGcmTagBytes);

  EXPECT_FALSE(aes_gcm_open(key, nonce, {}, *sealed));  // other associated data
  EXPECT_FALSE(aes_gcm_open(other, nonce, aad, *sealed));
  EXPECT_FALSE(aes_gcm_open(key, unhex("000000000000000000000002"), aad, *sealed));
  // At 18 bytes the input is still longer than a tag, but the last 16 bytes are now shifted by one
  // and no longer match.
  auto cut = *sealed;
  cut.pop_back();
  EXPECT_FALSE(aes_gcm_open(key, nonce, aad, cut));
  // One byte less than a tag cannot be split into ciphertext and tag, so it is reported as a
  // length error.
  EXPECT_EQ(aes_gcm_open(key, nonce, aad, std::vector<std::uint8_t>(15)).error().kind(), CryptoError::Kind::InvalidLength);
  // AES itself allows 24-byte keys, but this interface refuses them.
  EXPECT_EQ(aes_gcm_seal(std::vector<std::uint8_t>(24), nonce, aad, pt).error().kind(), CryptoError::Kind::InvalidLength);

  // An empty message is valid and seals to the tag alone. Opening it succeeds with an empty
  // result, so callers must tell failure by the error and not by emptiness.
  auto empty = aes_gcm_seal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kGcmTagBytes);
  EXPECT_TRUE(aes_gcm_open(key, nonce, {}, *empty)->empty());
}

}  // namespace
}  // namespace vorn::crypto
