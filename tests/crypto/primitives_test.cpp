// The OpenSSL wrappers against their RFC test vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <openssl/hmac.h>

#include "crypto/constant_time.h"
#include "crypto/cpu.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "hex.h"

namespace vorn::crypto {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::unhex;

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748DiffieHellmanVector) {
  const auto alice_priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob_priv = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice = X25519PrivateKey::from_bytes(alice_priv);
  auto bob = X25519PrivateKey::from_bytes(bob_priv);
  ASSERT_TRUE(alice && bob);
  auto alice_pub = alice->public_key();
  auto bob_pub = bob->public_key();
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto k1 = alice->agree(*bob_pub);
  auto k2 = bob->agree(*alice_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex(k1->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(k2->span()), hex(k1->span()));
}

// RFC 7748 section 5.2, first single-scalar vector.
TEST(X25519, Rfc7748ScalarMultVector) {
  auto k = X25519PrivateKey::from_bytes(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
  ASSERT_TRUE(k);
  auto out = k->agree(unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(hex(out->span()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, RefusesBadPeerKeys) {
  auto k = X25519PrivateKey::generate();
  ASSERT_TRUE(k);
  for (std::size_t len : {0u, 31u, 33u}) {
    std::vector<std::uint8_t> peer(len, 9);
    auto r = k->agree(peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidLength);
  }
  // The all-zero point is of low order: the agreement would be all zeros.
  auto zero = k->agree(std::vector<std::uint8_t>(32, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), CryptoError::Kind::KeyAgreement);
  // A released key agrees with nothing.
  k->reset();
  EXPECT_FALSE(k->valid());
  EXPECT_FALSE(k->agree(std::vector<std::uint8_t>(32, 9)));
}

TEST(X25519, GeneratedKeysAgree) {
  auto a = X25519PrivateKey::generate();
  auto b = X25519PrivateKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex(*a->public_key()), hex(*b->public_key()));
  EXPECT_EQ(hex(a->agree(*b->public_key())->span()), hex(b->agree(*a->public_key())->span()));
}

struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t len;
  const char* okm;
};

// RFC 5869 appendix A, the three SHA-256 cases.
TEST(Hkdf, Rfc5869Vectors) {
  const HkdfCase cases[] = {
      {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738"
       "393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798"
       "999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8"
       "e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b836"
       "7793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(c.len);
    ASSERT_TRUE(hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), out));
    EXPECT_EQ(hex(out), c.okm);
  }
  std::vector<std::uint8_t> too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256({}, unhex("00"), {}, too_long));
}

struct HmacCase {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  const char* tag;  // a prefix for the truncated case
};

// RFC 4231 section 4, all seven cases (case 5 is truncated to 128 bits there).
TEST(Hmac, Rfc4231Vectors) {
  const HmacCase cases[] = {
      {"1", std::vector<std::uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", std::vector<std::uint8_t>(20, 0x0c), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", std::vector<std::uint8_t>(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::vector<std::uint8_t>(131, 0xaa),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
                "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HmacSha256Key key(c.key);
    const std::string got = hex(key.mac(c.data));
    EXPECT_EQ(got.substr(0, std::strlen(c.tag)), c.tag);
    // The prepared key is not changed by use: a second MAC is the same.
    EXPECT_EQ(hex(key.mac(c.data)), got);
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), got);
  }
}

// Every message length up to five blocks, with short and long keys, against
// OpenSSL's own HMAC, on the SHA-extension path and on the portable one.
TEST(Hmac, MatchesOpenSslForEveryLength) {
  std::vector<std::uint8_t> data(330), long_key(100), short_key(32);
  ASSERT_TRUE(random_bytes(data) && random_bytes(long_key) && random_bytes(short_key));
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    for (const auto* key : {&short_key, &long_key}) {
      const HmacSha256Key prepared(*key);
      for (std::size_t len = 0; len <= data.size(); ++len) {
        unsigned char want[32];
        unsigned int want_len = 0;
        HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), data.data(), len, want, &want_len);
        ASSERT_EQ(hex(prepared.mac(std::span(data).first(len))), hex(std::span<const std::uint8_t>(want, 32)))
            << "len " << len << " portable " << portable;
      }
    }
  }
  force_portable_code(false);
}

// The in-place form writes its padding after the message: whatever those bytes
// held before, the tag is OpenSSL's, and the message itself is left alone.
TEST(Hmac, PaddedInPlaceMatchesOpenSslForEveryLength) {
  std::vector<std::uint8_t> data(330), key(32), junk(HmacSha256Key::kPaddingRoom);
  ASSERT_TRUE(random_bytes(data) && random_bytes(key) && random_bytes(junk));
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    const HmacSha256Key prepared(key);
    for (std::size_t len = 0; len <= data.size(); ++len) {
      std::vector<std::uint8_t> buf(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
      buf.insert(buf.end(), junk.begin(), junk.end());
      HmacSha256Tag got;
      prepared.mac_padded(buf.data(), len, got);
      unsigned char want[32];
      unsigned int want_len = 0;
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), len, want, &want_len);
      ASSERT_EQ(hex(got), hex(std::span<const std::uint8_t>(want, 32))) << "len " << len << " portable " << portable;
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len), data.begin())) << len;
    }
  }
  force_portable_code(false);
}

// OpenSSL's HMAC-SHA256, the reference for the streaming forms.
std::string openssl_hmac(const std::vector<std::uint8_t>& key, std::span<const std::uint8_t> data) {
  // OpenSSL refuses a null pointer even with a zero length.
  static const std::uint8_t nothing = 0;
  unsigned char want[32];
  unsigned int want_len = 0;
  const bool done = HMAC(EVP_sha256(), key.empty() ? &nothing : key.data(), static_cast<int>(key.size()),
                         data.empty() ? &nothing : data.data(), data.size(), want, &want_len) != nullptr;
  EXPECT_TRUE(done);
  return hex(std::span<const std::uint8_t>(want, want_len));
}

// Lengths around every block and padding boundary, and a long one.
constexpr std::size_t kStreamLengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 191, 192, 1000};
// Ways to hand a message over: in pieces of this many bytes (0: all at once).
constexpr std::size_t kPieceSizes[] = {0, 1, 7, 63, 64, 65, 200};

std::vector<std::vector<std::uint8_t>> stream_keys() {
  std::vector<std::vector<std::uint8_t>> keys;
  for (std::size_t n : {0, 32, 64, 65, 131}) {
    std::vector<std::uint8_t> k(n);
    EXPECT_TRUE(random_bytes(k));
    keys.push_back(std::move(k));
  }
  return keys;
}

// Feeds data[0, len) to `put` in pieces of `piece` bytes.
template <class Put>
void feed(std::span<const std::uint8_t> data, std::size_t piece, Put&& put) {
  if (piece == 0) piece = data.size() + 1;
  for (std::size_t at = 0; at < data.size(); at += piece) put(data.data() + at, std::min(piece, data.size() - at));
}

TEST(HmacStream, MatchesOpenSslForEveryLengthKeyAndSplit) {
  std::vector<std::uint8_t> data(1000);
  ASSERT_TRUE(random_bytes(data));
  const auto keys = stream_keys();
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    for (const auto& key : keys) {
      const HmacSha256Key prepared(key);
      for (std::size_t len : kStreamLengths) {
        const auto message = std::span<const std::uint8_t>(data).first(len);
        const std::string want = openssl_hmac(key, message);
        for (std::size_t piece : kPieceSizes) {
          HmacSha256Stream stream(prepared);
          feed(message, piece, [&](const std::uint8_t* p, std::size_t n) { stream.update(p, n); });
          HmacSha256Tag got;
          stream.finish(got);
          ASSERT_EQ(hex(got), want) << "len " << len << " key " << key.size() << " piece " << piece << " portable "
                                    << portable;
        }
      }
    }
  }
  force_portable_code(false);
}

// A MAC that goes on from a kept start is OpenSSL's HMAC of the whole
// message, for every message length around the block and padding boundaries,
// every start from none to all of the message's whole blocks, several keys,
// and a start kept across several messages that share it (each with its own
// tail), on both code paths.
TEST(HmacPrefix, ResumedTagMatchesOpenSslForEveryLengthAndStart) {
  std::vector<std::uint8_t> data(1000);
  ASSERT_TRUE(random_bytes(data));
  const auto keys = stream_keys();
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    for (const auto& key : keys) {
      const HmacSha256Key prepared(key);
      for (std::size_t len : kStreamLengths) {
        for (std::size_t blocks = 0; blocks <= len / 64 && blocks <= 5; ++blocks) {
          HmacSha256Prefix start;
          start.set(prepared, data.data(), blocks);
          ASSERT_EQ(start.blocks(), blocks);
          // The same start under three tails: the message as it is, and with
          // its first and last byte past the start changed.
          std::vector<std::uint8_t> message(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
          for (int variant = 0; variant < 3; ++variant) {
            if (variant == 1 && len > blocks * 64) message[blocks * 64] ^= 0x5A;
            if (variant == 2 && len > blocks * 64) message[len - 1] ^= 0xA5;
            HmacSha256Tag got;
            start.mac(prepared, message.data(), message.size(), got);
            ASSERT_EQ(hex(got), openssl_hmac(key, message))
                << "len " << len << " start blocks " << blocks << " variant " << variant << " key " << key.size()
                << " portable " << portable;
          }
        }
      }
    }
  }
  force_portable_code(false);
}

// Two MACs computed side by side, each going on from its own start, are each
// OpenSSL's HMAC of its own message: the two under different keys, of lengths
// that end in the same block, in different ones and one far beyond the
// other, with starts from none to a few blocks each, on both code paths.
TEST(HmacPrefix, TwoResumedSideBySideMatchOpenSslEach) {
  std::vector<std::uint8_t> data(1000);
  ASSERT_TRUE(random_bytes(data));
  const auto keys = stream_keys();
  ASSERT_GE(keys.size(), 2u);
  const HmacSha256Key first_key(keys[0]);
  const HmacSha256Key second_key(keys[1]);
  constexpr std::size_t kLengths[] = {0, 55, 56, 64, 119, 200, 311, 600};
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    for (std::size_t a_len : kLengths) {
      for (std::size_t b_len : kLengths) {
        for (std::size_t a_blocks = 0; a_blocks <= a_len / 64 && a_blocks <= 3; ++a_blocks) {
          for (std::size_t b_blocks = 0; b_blocks <= b_len / 64 && b_blocks <= 3; ++b_blocks) {
            // The second message from other bytes than the first.
            const std::uint8_t* a = data.data();
            const std::uint8_t* b = data.data() + 300;
            HmacSha256Prefix a_start;
            HmacSha256Prefix b_start;
            if (a_blocks != 0) a_start.set(first_key, a, a_blocks);
            if (b_blocks != 0) b_start.set(second_key, b, b_blocks);
            HmacSha256Tag a_tag;
            HmacSha256Tag b_tag;
            HmacSha256Prefix::mac_two(first_key, a_start, a, a_len, a_tag, second_key, b_start, b, b_len, b_tag);
            ASSERT_EQ(hex(a_tag), openssl_hmac(keys[0], std::span<const std::uint8_t>(a, a_len)))
                << a_len << "/" << b_len << " starts " << a_blocks << "/" << b_blocks << " portable " << portable;
            ASSERT_EQ(hex(b_tag), openssl_hmac(keys[1], std::span<const std::uint8_t>(b, b_len)))
                << a_len << "/" << b_len << " starts " << a_blocks << "/" << b_blocks << " portable " << portable;
          }
        }
      }
    }
  }
  force_portable_code(false);
}

// Lengths for the messages of a batch: the block and padding boundaries, a
// typical header, and a long one.
constexpr std::size_t kBatchLengths[] = {0, 1, 55, 56, 63, 64, 119, 120, 250, 255, 256, 311, 600};

// Batches that go on from one kept start: messages sharing their first
// blocks (the start) and each with a tail of its own, of mixed lengths
// around the block and padding boundaries, in every count around the lane
// count and from every start of none to four blocks: each tag is OpenSSL's
// HMAC of its own whole message, on the lanes and on the portable path.
TEST(HmacPrefix, ABatchGoingOnFromOneStartMatchesOpenSslForEveryMessage) {
  std::vector<std::uint8_t> data(64 * 700);
  ASSERT_TRUE(random_bytes(data));
  const auto keys = stream_keys();
  constexpr std::size_t kCounts[] = {1, 2, 7, 8, 9, 15, 16, 17, 33};
  constexpr std::size_t kTails[] = {0, 1, 55, 56, 63, 64, 119, 120, 250, 311};
  constexpr std::uint8_t kUntouched = 0xEE;
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    for (const auto& key : keys) {
      const HmacSha256Key prepared(key);
      for (std::size_t blocks = 0; blocks <= 4; ++blocks) {
        for (std::size_t count : kCounts) {
          for (std::size_t lanes_from : {std::size_t{1}, HmacSha256Key::kLanesFrom}) {
            // Every message starts with the same `blocks` blocks, then bytes
            // of its own (no two alike).
            std::vector<std::vector<std::uint8_t>> messages;
            std::vector<HmacSha256Job> jobs;
            std::vector<std::uint8_t> tags(32 * (count + 1), kUntouched);
            for (std::size_t i = 0; i < count; ++i) {
              const std::size_t tail = kTails[(i * 3 + count + blocks) % std::size(kTails)];
              std::vector<std::uint8_t> m(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(blocks * 64));
              const auto own = data.begin() + static_cast<std::ptrdiff_t>(64 * 40 + 700 * i);
              m.insert(m.end(), own, own + static_cast<std::ptrdiff_t>(tail));
              messages.push_back(std::move(m));
            }
            for (std::size_t i = 0; i < count; ++i)
              jobs.push_back({messages[i].data(), messages[i].size(), tags.data() + 32 * i});
            HmacSha256Prefix start;
            if (blocks != 0) start.set(prepared, data.data(), blocks);
            start.mac_many(prepared, jobs, lanes_from);
            for (std::size_t i = 0; i < count; ++i) {
              ASSERT_EQ(hex(std::span<const std::uint8_t>(jobs[i].out, 32)), openssl_hmac(key, messages[i]))
                  << "message " << i << " of " << count << " len " << jobs[i].len << " start blocks " << blocks
                  << " key " << key.size() << " lanes from " << lanes_from << " portable " << portable;
            }
            ASSERT_TRUE(std::all_of(tags.end() - 32, tags.end(), [](std::uint8_t b) { return b == kUntouched; }))
                << count;
          }
        }
      }
    }
  }
  force_portable_code(false);
}

// Batches of every size around the lane count, of messages all of one length
// and of mixed lengths (lanes that end at different blocks), under several
// keys: each tag is OpenSSL's HMAC of its own message, with the lanes used
// from one message on and as mac_many chooses, and on the portable path.
TEST(HmacBatch, EveryTagMatchesOpenSslForEveryLaneCountAndLengthMix) {
  std::vector<std::uint8_t> data(64 * 700);
  ASSERT_TRUE(random_bytes(data));
  const auto keys = stream_keys();
  constexpr std::size_t kCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 64};
  constexpr std::uint8_t kUntouched = 0xEE;
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    for (const auto& key : keys) {
      const HmacSha256Key prepared(key);
      for (std::size_t count : kCounts) {
        for (bool mixed : {false, true}) {
          for (std::size_t lanes_from : {std::size_t{1}, HmacSha256Key::kLanesFrom}) {
            std::vector<HmacSha256Job> jobs;
            // One tag more than asked for, to see that nothing writes past the last.
            std::vector<std::uint8_t> tags(32 * (count + 1), kUntouched);
            for (std::size_t i = 0; i < count; ++i) {
              const std::size_t len = mixed ? kBatchLengths[(i * 5 + count) % std::size(kBatchLengths)] : 250;
              jobs.push_back({data.data() + 700 * i, len, tags.data() + 32 * i});
            }
            prepared.mac_many(jobs, lanes_from);
            for (std::size_t i = 0; i < count; ++i) {
              ASSERT_EQ(hex(std::span<const std::uint8_t>(jobs[i].out, 32)),
                        openssl_hmac(key, std::span<const std::uint8_t>(jobs[i].data, jobs[i].len)))
                  << "message " << i << " of " << count << " len " << jobs[i].len << " key " << key.size()
                  << " lanes from " << lanes_from << " portable " << portable;
            }
            ASSERT_TRUE(std::all_of(tags.end() - 32, tags.end(), [](std::uint8_t b) { return b == kUntouched; }))
                << count;
          }
        }
      }
    }
  }
  force_portable_code(false);
  // Without AVX-512 every batch took the single-message path: say so, so such
  // a run is not mistaken for a check of the lanes.
  if (!use_avx512()) GTEST_SKIP() << "no AVX-512 on this CPU: the lanes were not run";
}

// Two messages under two keys, each a private prefix, a shared middle and a
// private suffix, of lengths that put the lanes in and out of step: both tags
// are what two separate HMACs give.
TEST(HmacPair, MatchesTwoOpenSslMacsForEveryShape) {
  std::vector<std::uint8_t> a_bytes(1200), b_bytes(1200), shared(1000);
  ASSERT_TRUE(random_bytes(a_bytes) && random_bytes(b_bytes) && random_bytes(shared));
  const auto keys = stream_keys();
  struct Shape {
    std::size_t a_prefix, b_prefix, middle, a_suffix, b_suffix;
  };
  std::vector<Shape> shapes = {
      {0, 0, 0, 0, 0},        // both empty
      {0, 0, 64, 0, 0},       // one shared block
      {36, 36, 150, 13, 13},  // a header between two links with ids of one length
      {1, 100, 150, 13, 5},   // ids of very different lengths
      {0, 200, 0, 0, 0},      // one message empty, the other several blocks
      {130, 0, 0, 0, 1},
      {5, 5, 1000, 9, 1},     // a long shared run
      {300, 2, 55, 0, 120},
  };
  for (std::size_t len : kStreamLengths) shapes.push_back({0, 0, len, 0, 0});
  for (std::size_t len : kStreamLengths) shapes.push_back({len, 56, 10, 0, 0});
  for (bool portable : {false, true}) {
    force_portable_code(portable);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const HmacSha256Key first(keys[k]);
      const HmacSha256Key second(keys[(k + 1) % keys.size()]);
      for (const Shape& s : shapes) {
        std::vector<std::uint8_t> a(a_bytes.begin(), a_bytes.begin() + static_cast<std::ptrdiff_t>(s.a_prefix));
        std::vector<std::uint8_t> b(b_bytes.begin(), b_bytes.begin() + static_cast<std::ptrdiff_t>(s.b_prefix));
        a.insert(a.end(), shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(s.middle));
        b.insert(b.end(), shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(s.middle));
        a.insert(a.end(), a_bytes.end() - static_cast<std::ptrdiff_t>(s.a_suffix), a_bytes.end());
        b.insert(b.end(), b_bytes.end() - static_cast<std::ptrdiff_t>(s.b_suffix), b_bytes.end());
        const std::string want_a = openssl_hmac(keys[k], a);
        const std::string want_b = openssl_hmac(keys[(k + 1) % keys.size()], b);
        for (std::size_t piece : kPieceSizes) {
          HmacSha256Pair pair(first, second);
          const auto at = [](const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
            return std::span<const std::uint8_t>(v).subspan(from, n);
          };
          feed(at(a, 0, s.a_prefix), piece, [&](const std::uint8_t* p, std::size_t n) { pair.update_first(p, n); });
          feed(at(b, 0, s.b_prefix), piece, [&](const std::uint8_t* p, std::size_t n) { pair.update_second(p, n); });
          feed(at(a, s.a_prefix, s.middle), piece, [&](const std::uint8_t* p, std::size_t n) { pair.update(p, n); });
          feed(at(a, s.a_prefix + s.middle, s.a_suffix), piece,
               [&](const std::uint8_t* p, std::size_t n) { pair.update_first(p, n); });
          feed(at(b, s.b_prefix + s.middle, s.b_suffix), piece,
               [&](const std::uint8_t* p, std::size_t n) { pair.update_second(p, n); });
          HmacSha256Tag got_a, got_b;
          pair.finish(got_a, got_b);
          ASSERT_EQ(hex(got_a), want_a) << "shape " << s.a_prefix << "/" << s.b_prefix << "/" << s.middle << "/"
                                        << s.a_suffix << "/" << s.b_suffix << " piece " << piece << " portable "
                                        << portable;
          ASSERT_EQ(hex(got_b), want_b) << "shape " << s.a_prefix << "/" << s.b_prefix << "/" << s.middle << "/"
                                        << s.a_suffix << "/" << s.b_suffix << " piece " << piece << " portable "
                                        << portable;
        }
      }
    }
  }
  force_portable_code(false);
}

TEST(ConstantTime, EqualityOverEveryPosition) {
  std::vector<std::uint8_t> a(33);
  ASSERT_TRUE(random_bytes(a));
  EXPECT_TRUE(constant_time_equal(a, a));
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto b = a;
    b[i] ^= 0x80;
    EXPECT_FALSE(constant_time_equal(a, b)) << i;
  }
  EXPECT_FALSE(constant_time_equal(a, std::span(a).first(32)));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

// Below a word, one word, between words and past them (identity tokens run to a
// hundred bytes and more): a difference in any bit of any byte is seen, in
// copies that are not the same memory.
TEST(ConstantTime, EqualityOverEveryLengthAroundAWord) {
  for (const std::size_t n : {1u, 5u, 7u, 8u, 9u, 14u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 40u, 63u, 64u, 120u, 121u}) {
    std::vector<std::uint8_t> a(n);
    ASSERT_TRUE(random_bytes(a));
    const std::vector<std::uint8_t> same = a;
    EXPECT_TRUE(constant_time_equal(a, same)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
        auto b = a;
        b[i] ^= bit;
        EXPECT_FALSE(constant_time_equal(a, b)) << "length " << n << ", byte " << i << ", bit " << int{bit};
      }
    }
  }
}

TEST(Random, FillsAndDiffers) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace vorn::crypto
