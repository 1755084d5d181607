// Our Keccak sponge against FIPS 202 answers and against OpenSSL's SHA-3/SHAKE.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/cpu.h"
#include "crypto/keccak.h"
#include "crypto/random.h"
#include "hex.h"

namespace vorn::crypto {
namespace {

using testing::bytes_of;
using testing::hex;

// Computes reference digests with OpenSSL, against which the tests hold the one-shot functions,
// the incremental Shake128 object and the job scheduler. Fixed digests and extendable outputs
// share this one helper, which picks the finishing call from the algorithm's flags. Inputs are
// mostly random bytes, so agreement with OpenSSL carries the proof, while a few fixed answers
// anchor both. The scheduler test switches a process-wide choice between vector and portable code
// and has to switch it back.
std::vector<std::uint8_t> openssl_digest(const char* name, std::span<const std::uint8_t> in, std::size_t out_len) {
  std::vector<std::uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  // An ASSERT macro would not compile here, because it returns without a value and this function
  // returns a vector.
  EXPECT_NE(md, nullptr);
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  // SHAKE fills as many bytes as asked for. A fixed digest writes its own size whatever out_len
  // says, so callers must pass at least 32 for SHA3-256 and 64 for SHA3-512.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Keccak, KnownAnswers) {
  EXPECT_EQ(hex(sha3_256(bytes_of("abc"))), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(hex(sha3_512(bytes_of("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592"
            "f8274eec53f0");
  std::vector<std::uint8_t> out(32);
  // Empty input still goes through one padded block, so the output is well defined.
  shake128({}, out);
  EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  shake256({}, out);
  EXPECT_EQ(hex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

// Lengths around every rate boundary (72, 136, 168), absorbed whole and in
// uneven pieces, must agree with OpenSSL.
TEST(Keccak, MatchesOpenSslAcrossLengthsAndSplits) {
  std::vector<std::uint8_t> data(700);
  ASSERT_TRUE(random_bytes(data));
  for (std::size_t len : {0u, 1u, 71u, 72u, 73u, 135u, 136u, 137u, 167u, 168u, 169u, 335u, 336u, 500u, 700u}) {
    SCOPED_TRACE(len);
    std::span<const std::uint8_t> in(data.data(), len);
    EXPECT_EQ(hex(sha3_256(in)), hex(openssl_digest("SHA3-256", in, 32)));
    EXPECT_EQ(hex(sha3_512(in)), hex(openssl_digest("SHA3-512", in, 64)));
    Shake128 x;
    // No rate is a multiple of 13, so pieces straddle block boundaries: 71 bytes arrive as five
    // pieces of 13 and one of 6. With length 0 the loop never runs, and squeeze follows
    // construction directly.
    for (std::size_t off = 0; off < len; off += 13) x.absorb(in.subspan(off, std::min<std::size_t>(13, len - off)));
    // 400 bytes need three SHAKE128 blocks (2 * 168 = 336), so the permutation between output
    // blocks is tested too; 300 bytes do the same for SHAKE256 at 136.
    std::vector<std::uint8_t> out(400);
    x.squeeze(out);
    EXPECT_EQ(hex(out), hex(openssl_digest("SHAKE128", in, 400)));
    std::vector<std::uint8_t> out256(300);
    shake256(in, out256);
    EXPECT_EQ(hex(out256), hex(openssl_digest("SHAKE256", in, 300)));
  }
}

// Squeezing in pieces (bytes, odd chunks, whole blocks) gives one continuous stream.
TEST(Keccak, IncrementalSqueezeIsOneStream) {
  const auto seed = bytes_of("incremental squeeze");
  // 5 * 168 + 17 = 857 bytes, read below as 1, then 171, then 685.
  const auto expected = openssl_digest("SHAKE128", seed, 5 * kShake128Rate + 17);
  Shake128 x;
  x.absorb(seed);
  std::vector<std::uint8_t> got;
  std::uint8_t one[1];
  x.squeeze(one);
  got.push_back(one[0]);
  // Starting at offset 1, these 171 bytes cross the first block boundary and stop at 172, four
  // bytes into the second block.
  std::vector<std::uint8_t> chunk(kShake128Rate + 3);
  x.squeeze(chunk);
  got.insert(got.end(), chunk.begin(), chunk.end());
  // Starts in the middle of a block, passes over whole blocks and ends with a partial one.
  std::vector<std::uint8_t> rest(expected.size() - got.size());
  x.squeeze(rest);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(hex(got), hex(expected));

  Shake128 y;
  y.absorb(seed);
  // squeeze_blocks writes whole blocks to a raw pointer, so the buffer must hold count * rate
  // bytes, here 504.
  std::vector<std::uint8_t> blocks(3 * kShake128Rate);
  y.squeeze_blocks(blocks.data(), 3);
  EXPECT_EQ(hex(blocks), hex(std::span(expected).first(blocks.size())));
}

// The four-lane scheduler gives every job the stream a single sponge gives,
// whatever mix of rates, input lengths and block counts shares the lanes, on
// the vector path and on the portable one.
struct Collect {
  std::vector<std::uint8_t> out;
  std::size_t blocks_wanted;
  // A static function with a void pointer, because SpongeJob takes a plain callback and a context.
  // It appends the block and returns true once enough has arrived: with three blocks wanted at
  // rate 168 it returns false at 168 and 336 bytes and true at 504.
  static bool on_block(void* c, const std::uint8_t* block, std::size_t rate) {
    auto* self = static_cast<Collect*>(c);
    self->out.insert(self->out.end(), block, block + rate);
    return self->out.size() >= self->blocks_wanted * rate;
  }
};

TEST(Keccak, SpongeJobsMatchSingleSponges) {
  std::vector<std::uint8_t> data(1200);
  ASSERT_TRUE(random_bytes(data));
  // Describes one job together with the OpenSSL name of the same function. The domain byte is 0x1f
  // for SHAKE and 0x06 for SHA-3, and a wrong one changes all output.
  struct JobShape {
    std::size_t len, rate, blocks;
    std::uint8_t domain;
    const char* openssl;
  };
  // Nine jobs for four lanes mean that lanes must be reused as jobs finish. Inputs range from
  // empty to 1184 bytes, and the lengths 136 and 168 fill their last block exactly, which calls
  // for a further block of padding.
  const JobShape shapes[] = {
      {34, kShake128Rate, 3, 0x1f, "SHAKE128"}, {1184, 136, 1, 0x06, "SHA3-256"}, {34, kShake128Rate, 4, 0x1f, "SHAKE128"},
      {1120, kShake256Rate, 1, 0x1f, "SHAKE256"}, {33, kShake256Rate, 1, 0x1f, "SHAKE256"}, {64, 72, 1, 0x06, "SHA3-512"},
      {136, 136, 2, 0x1f, "SHAKE256"}, {0, kShake128Rate, 2, 0x1f, "SHAKE128"}, {168, kShake128Rate, 1, 0x1f, "SHAKE128"},
  };
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable);
    force_portable_code(portable);
    // Sized once before the loop, since each job keeps a pointer to its element and growing the
    // vector would leave those pointers dangling.
    std::vector<Collect> sinks(std::size(shapes));
    std::vector<SpongeJob> jobs;
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      sinks[i].blocks_wanted = shapes[i].blocks;
      // Starting at offset i gives the jobs different data and mostly unaligned addresses, so a
      // mix-up between lanes shows in the output.
      jobs.push_back(SpongeJob{std::span<const std::uint8_t>(data.data() + i, shapes[i].len), shapes[i].rate,
                               shapes[i].domain, &Collect::on_block, &sinks[i]});
    }
    run_sponge_jobs(jobs);
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      SCOPED_TRACE(i);
      const auto& sp = shapes[i];
      std::span<const std::uint8_t> in(data.data() + i, sp.len);
      const bool xof = std::string_view(sp.openssl).starts_with("SHAKE");
      // SHA-3 jobs also collect a whole block, but just the first 64 or 32 bytes of it are the
      // digest.
      const std::size_t n = xof ? sp.blocks * sp.rate : (sp.rate == 72 ? 64 : 32);
      EXPECT_EQ(hex(std::span(sinks[i].out).first(n)), hex(openssl_digest(sp.openssl, in, n)));
    }
  }
  // The setting outlives this test, so it is put back for the ones that follow.
  force_portable_code(false);
}

}  // namespace
}  // namespace vorn::crypto
