// SHA256_Init/Update/Final are deprecated in OpenSSL 3.0 but remain the only way
// to copy a hash state without an allocation (EVP_MD_CTX_copy allocates); they run
// the same SHA-NI code as EVP. Where the CPU has the SHA extensions, a MAC skips
// OpenSSL's buffering and runs the compression straight over the caller's bytes.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "crypto/hmac.h"

#include <openssl/sha.h>

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define VORN_SHA_NI 1
#endif

#include "crypto/cpu.h"
#include "crypto/secret.h"

namespace vorn::crypto {

static_assert(sizeof(SHA256_CTX) <= 128, "SHA256_CTX does not fit the prepared-state storage");

namespace {

#ifdef VORN_SHA_NI
// CPUID leaf 7, EBX bit 29: the SHA extensions (not every compiler's
// __builtin_cpu_supports knows the name).
bool have_sha_ni() {
  static const bool yes = [] {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return ((b >> 29) & 1) != 0 && __builtin_cpu_supports("sse4.1");
  }();
  return yes;
}

alignas(16) constexpr std::uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The byte order SHA-256 reads message words in, per 32-bit lane.
#define VORN_SHA_TARGET __attribute__((target("sha,sse4.1")))

VORN_SHA_TARGET inline __m128i bswap_words(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL));
}

// One SHA-256 compression with the SHA extensions, on a state held as the
// (ABEF, CDGH) register pair they use, of the block whose sixteen message words
// are w0..w3 (already in word order).
VORN_SHA_TARGET __attribute__((always_inline)) inline void rounds_sha_ni(__m128i& st0, __m128i& st1, __m128i w0,
                                                                          __m128i w1, __m128i w2, __m128i w3) {
  const __m128i save0 = st0, save1 = st1;
  __m128i w[4] = {w0, w1, w2, w3};
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    __m128i msg = _mm_add_epi32(w[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * g)));
    st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
    if (g >= 3 && g <= 14) {
      // w[g+1] = msg2(msg1(w[g-3], w[g-2]) + (w[g-1]:w[g] shifted by one word), w[g])
      __m128i& next = w[(g + 1) % 4];
      next = _mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
      next = _mm_sha256msg2_epu32(next, w[g % 4]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
  }
  st0 = _mm_add_epi32(st0, save0);
  st1 = _mm_add_epi32(st1, save1);
}

VORN_SHA_TARGET __attribute__((always_inline)) inline void compress_blocks(__m128i& st0, __m128i& st1,
                                                                            const std::uint8_t* data,
                                                                            std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, data += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(data);
    rounds_sha_ni(st0, st1, bswap_words(_mm_loadu_si128(p)), bswap_words(_mm_loadu_si128(p + 1)),
                  bswap_words(_mm_loadu_si128(p + 2)), bswap_words(_mm_loadu_si128(p + 3)));
  }
}

// state[8] (A..H in memory order) to the (ABEF, CDGH) pair, and back to
// (ABCD, EFGH) registers.
VORN_SHA_TARGET inline void load_state(const std::uint32_t state[8], __m128i& st0, __m128i& st1) {
  const __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // CDAB
  st1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);            // EFGH
  st0 = _mm_alignr_epi8(tmp, st1, 8);                                                                       // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);                                                                    // CDGH
}

VORN_SHA_TARGET inline void unpack_state(__m128i st0, __m128i st1, __m128i& abcd, __m128i& efgh) {
  const __m128i tmp = _mm_shuffle_epi32(st0, 0x1B);  // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);                // DCHG
  abcd = _mm_blend_epi16(tmp, st1, 0xF0);            // DCBA
  efgh = _mm_alignr_epi8(st1, tmp, 8);               // HGFE
}

// The whole MAC with the SHA extensions: `first_blocks` blocks from `first`,
// then `second_blocks` from `second` (the message, already padded as the inner
// hash of a 64-byte prefix plus the message), then the outer hash. The inner
// digest feeds the outer block straight from registers: its words are the
// outer message words, so it never goes through memory.
VORN_SHA_TARGET void hmac_sha_ni(const std::uint32_t inner[8], const std::uint32_t outer[8],
                                 const std::uint8_t* first, std::size_t first_blocks, const std::uint8_t* second,
                                 std::size_t second_blocks, std::uint8_t out[32]) {
  __m128i st0, st1;
  load_state(inner, st0, st1);
  compress_blocks(st0, st1, first, first_blocks);
  compress_blocks(st0, st1, second, second_blocks);
  __m128i abcd, efgh;
  unpack_state(st0, st1, abcd, efgh);
  load_state(outer, st0, st1);
  // Outer block: the 32-byte inner digest, 0x80, zeros, and the bit length of
  // pad block plus digest, (64 + 32) * 8 = 768.
  rounds_sha_ni(st0, st1, abcd, efgh, _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u)),
                _mm_set_epi32(768, 0, 0, 0));
  unpack_state(st0, st1, abcd, efgh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bswap_words(abcd));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), bswap_words(efgh));
}

// Writes the SHA-256 padding for a message of `len` bytes after one 64-byte
// prefix block into tail[0..], which starts at the message's last partial
// block and holds `rest` message bytes; returns the number of tail blocks.
std::size_t pad_tail(std::uint8_t* tail, std::size_t rest, std::size_t len) {
  const std::size_t tail_blocks = rest + 9 <= 64 ? 1 : 2;
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, tail_blocks * 64 - 8 - rest - 1);
  const std::uint64_t bits = (64 + static_cast<std::uint64_t>(len)) * 8;
  std::uint64_t be = __builtin_bswap64(bits);
  std::memcpy(tail + tail_blocks * 64 - 8, &be, 8);
  return tail_blocks;
}
#endif

}  // namespace

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) {
  std::uint8_t block[SHA256_CBLOCK] = {};
  if (key.size() > SHA256_CBLOCK) {
    SHA256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[SHA256_CBLOCK];
  SHA256_CTX ctx;
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, sizeof pad);
  std::memcpy(inner_.data(), &ctx, sizeof ctx);
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, sizeof pad);
  std::memcpy(outer_.data(), &ctx, sizeof ctx);
  cleanse(&ctx, sizeof ctx);
  cleanse(pad, sizeof pad);
  cleanse(block, sizeof block);
}

HmacSha256Key::~HmacSha256Key() {
  cleanse(inner_.data(), inner_.size());
  cleanse(outer_.data(), outer_.size());
}

void HmacSha256Key::mac(std::span<const std::uint8_t> data, std::span<std::uint8_t, kHmacSha256Bytes> out) const {
#ifdef VORN_SHA_NI
  if (use_avx2() && have_sha_ni()) {
    // After exactly one 64-byte pad block, the first eight words of the OpenSSL
    // state are the chaining value itself.
    const std::size_t full = data.size() / 64;
    const std::size_t rest = data.size() - full * 64;
    alignas(16) std::uint8_t tail[128];
    if (rest != 0) std::memcpy(tail, data.data() + full * 64, rest);
    const std::size_t tail_blocks = pad_tail(tail, rest, data.size());
    hmac_sha_ni(reinterpret_cast<const std::uint32_t*>(inner_.data()),
                reinterpret_cast<const std::uint32_t*>(outer_.data()), data.data(), full, tail, tail_blocks,
                out.data());
    return;
  }
#endif
  SHA256_CTX ctx;
  std::memcpy(&ctx, inner_.data(), sizeof ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  std::uint8_t inner_hash[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner_hash, &ctx);
  std::memcpy(&ctx, outer_.data(), sizeof ctx);
  SHA256_Update(&ctx, inner_hash, sizeof inner_hash);
  SHA256_Final(out.data(), &ctx);
  // No wipe of ctx here: after the finishes it holds only the two digests (the
  // tag and the inner hash), not the key's prepared state, and this is the
  // per-message hot path.
}

void HmacSha256Key::mac_padded(std::uint8_t* buf, std::size_t len,
                               std::span<std::uint8_t, kHmacSha256Bytes> out) const {
#ifdef VORN_SHA_NI
  if (use_avx2() && have_sha_ni()) {
    const std::size_t full = len / 64;
    const std::size_t blocks = full + pad_tail(buf + full * 64, len - full * 64, len);
    hmac_sha_ni(reinterpret_cast<const std::uint32_t*>(inner_.data()),
                reinterpret_cast<const std::uint32_t*>(outer_.data()), buf, blocks, nullptr, 0, out.data());
    return;
  }
#endif
  mac(std::span<const std::uint8_t>(buf, len), out);
}

HmacSha256Tag HmacSha256Key::mac(std::span<const std::uint8_t> data) const {
  HmacSha256Tag tag;
  mac(data, tag);
  return tag;
}

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256Key(key).mac(data);
}

}  // namespace vorn::crypto
