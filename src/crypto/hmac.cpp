// SHA256_Init/Update/Transform are deprecated in OpenSSL 3.0 but remain the only
// way to reach the block function on a hash state of our own without an
// allocation (EVP_MD_CTX_copy allocates); they run the same code as EVP. Where
// the CPU has the SHA extensions, a MAC runs the compression itself, straight
// over the caller's bytes; elsewhere OpenSSL's block function does it.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "crypto/hmac.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
// GCC 12's AVX-512 intrinsics start from an "undefined" register that its own
// flow analysis then reports as (maybe) uninitialised. The warnings point into
// the header, so they are silenced for its lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#define VORN_SHA_NI 1
#endif

#include "crypto/cpu.h"
#include "crypto/secret.h"

namespace vorn::crypto {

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

// Two compressions at once, one per lane: the rounds of one chain fill the
// latency of the other's. Each lane is (st0, st1, four message words); the
// schedule is rounds_sha_ni's, step by step for both.
VORN_SHA_TARGET __attribute__((always_inline)) inline void rounds_sha_ni_x2(__m128i& a0, __m128i& a1, __m128i aw0,
                                                                             __m128i aw1, __m128i aw2, __m128i aw3,
                                                                             __m128i& b0, __m128i& b1, __m128i bw0,
                                                                             __m128i bw1, __m128i bw2, __m128i bw3) {
  const __m128i save_a0 = a0, save_a1 = a1, save_b0 = b0, save_b1 = b1;
  __m128i wa[4] = {aw0, aw1, aw2, aw3};
  __m128i wb[4] = {bw0, bw1, bw2, bw3};
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * g));
    __m128i ma = _mm_add_epi32(wa[g % 4], k);
    __m128i mb = _mm_add_epi32(wb[g % 4], k);
    a1 = _mm_sha256rnds2_epu32(a1, a0, ma);
    b1 = _mm_sha256rnds2_epu32(b1, b0, mb);
    if (g >= 3 && g <= 14) {
      __m128i& na = wa[(g + 1) % 4];
      __m128i& nb = wb[(g + 1) % 4];
      na = _mm_add_epi32(na, _mm_alignr_epi8(wa[g % 4], wa[(g + 3) % 4], 4));
      nb = _mm_add_epi32(nb, _mm_alignr_epi8(wb[g % 4], wb[(g + 3) % 4], 4));
      na = _mm_sha256msg2_epu32(na, wa[g % 4]);
      nb = _mm_sha256msg2_epu32(nb, wb[g % 4]);
    }
    ma = _mm_shuffle_epi32(ma, 0x0E);
    mb = _mm_shuffle_epi32(mb, 0x0E);
    a0 = _mm_sha256rnds2_epu32(a0, a1, ma);
    b0 = _mm_sha256rnds2_epu32(b0, b1, mb);
    if (g >= 1 && g <= 12) {
      wa[(g + 3) % 4] = _mm_sha256msg1_epu32(wa[(g + 3) % 4], wa[g % 4]);
      wb[(g + 3) % 4] = _mm_sha256msg1_epu32(wb[(g + 3) % 4], wb[g % 4]);
    }
  }
  a0 = _mm_add_epi32(a0, save_a0);
  a1 = _mm_add_epi32(a1, save_a1);
  b0 = _mm_add_epi32(b0, save_b0);
  b1 = _mm_add_epi32(b1, save_b1);
}

// The streams keep a state in the registers' own (ABEF, CDGH) layout, so a
// block costs no shuffles on the way in and out.
VORN_SHA_TARGET inline void load_ni(const std::uint32_t state[8], __m128i& st0, __m128i& st1) {
  st0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
}

VORN_SHA_TARGET inline void store_ni(__m128i st0, __m128i st1, std::uint32_t state[8]) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), st1);
}

VORN_SHA_TARGET inline void block_words(const std::uint8_t* data, __m128i w[4]) {
  const auto* p = reinterpret_cast<const __m128i*>(data);
  for (int i = 0; i < 4; ++i) w[i] = bswap_words(_mm_loadu_si128(p + i));
}

// The outer block's message words from an inner state: the inner digest (its
// words A..H as they are), 0x80, zeros, and the bit length of pad block plus
// digest, (64 + 32) * 8.
VORN_SHA_TARGET inline void outer_words(__m128i st0, __m128i st1, __m128i w[4]) {
  unpack_state(st0, st1, w[0], w[1]);
  w[2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  w[3] = _mm_set_epi32(768, 0, 0, 0);
}

VORN_SHA_TARGET void compress_ni(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  __m128i st0, st1;
  load_ni(state, st0, st1);
  compress_blocks(st0, st1, data, blocks);
  store_ni(st0, st1, state);
}

// `pairs` blocks of each lane, compressed two at a time.
VORN_SHA_TARGET __attribute__((always_inline)) inline void compress_pairs(__m128i& a0, __m128i& a1,
                                                                           const std::uint8_t* a_data, __m128i& b0,
                                                                           __m128i& b1, const std::uint8_t* b_data,
                                                                           std::size_t pairs) {
  for (std::size_t i = 0; i < pairs; ++i, a_data += 64, b_data += 64) {
    __m128i wa[4], wb[4];
    block_words(a_data, wa);
    block_words(b_data, wb);
    rounds_sha_ni_x2(a0, a1, wa[0], wa[1], wa[2], wa[3], b0, b1, wb[0], wb[1], wb[2], wb[3]);
  }
}

VORN_SHA_TARGET void compress_ni_x2(std::uint32_t a[8], const std::uint8_t* a_data, std::uint32_t b[8],
                                    const std::uint8_t* b_data, std::size_t pairs) {
  __m128i a0, a1, b0, b1;
  load_ni(a, a0, a1);
  load_ni(b, b0, b1);
  compress_pairs(a0, a1, a_data, b0, b1, b_data, pairs);
  store_ni(a0, a1, a);
  store_ni(b0, b1, b);
}

VORN_SHA_TARGET inline void store_tag_ni(__m128i st0, __m128i st1, std::uint8_t out[32]) {
  __m128i abcd, efgh;
  unpack_state(st0, st1, abcd, efgh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bswap_words(abcd));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), bswap_words(efgh));
}

// The last (padded) blocks of one HMAC's message and its outer hash, the state
// kept in registers throughout.
VORN_SHA_TARGET void finish_ni(const std::uint32_t inner[8], const std::uint32_t outer[8], const std::uint8_t* data,
                               std::size_t blocks, std::uint8_t out[32]) {
  __m128i st0, st1, w[4];
  load_ni(inner, st0, st1);
  compress_blocks(st0, st1, data, blocks);
  outer_words(st0, st1, w);
  load_ni(outer, st0, st1);
  rounds_sha_ni(st0, st1, w[0], w[1], w[2], w[3]);
  store_tag_ni(st0, st1, out);
}

// The same for two HMACs: their last blocks in pairs as far as both go, the
// longer one's others alone, then both outer hashes together.
VORN_SHA_TARGET void finish_ni_x2(const std::uint32_t a_inner[8], const std::uint32_t a_outer[8],
                                  const std::uint8_t* a_data, std::size_t a_blocks, std::uint8_t a_out[32],
                                  const std::uint32_t b_inner[8], const std::uint32_t b_outer[8],
                                  const std::uint8_t* b_data, std::size_t b_blocks, std::uint8_t b_out[32]) {
  __m128i a0, a1, b0, b1, wa[4], wb[4];
  load_ni(a_inner, a0, a1);
  load_ni(b_inner, b0, b1);
  const std::size_t pairs = std::min(a_blocks, b_blocks);
  compress_pairs(a0, a1, a_data, b0, b1, b_data, pairs);
  compress_blocks(a0, a1, a_data + 64 * pairs, a_blocks - pairs);
  compress_blocks(b0, b1, b_data + 64 * pairs, b_blocks - pairs);
  outer_words(a0, a1, wa);
  outer_words(b0, b1, wb);
  load_ni(a_outer, a0, a1);
  load_ni(b_outer, b0, b1);
  rounds_sha_ni_x2(a0, a1, wa[0], wa[1], wa[2], wa[3], b0, b1, wb[0], wb[1], wb[2], wb[3]);
  store_tag_ni(a0, a1, a_out);
  store_tag_ni(b0, b1, b_out);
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
  rounds_sha_ni(st0, st1, abcd, efgh, _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u)),
                _mm_set_epi32(768, 0, 0, 0));
  unpack_state(st0, st1, abcd, efgh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bswap_words(abcd));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), bswap_words(efgh));
}

// ---- sixteen messages side by side (AVX-512) ------------------------------------------
//
// SHA-256 on one message is a chain of dependent rounds; the SHA extensions
// run it fast but one block at a time. Sixteen messages under one key, one per
// 32-bit lane of a 512-bit register, run the rounds on all of them with the
// plain integer instructions (three-input logic and rotates make a round a
// dozen of them), which for a burst of messages is far more blocks per cycle.
#define VORN_LANES_TARGET __attribute__((target("avx512f,avx512bw")))

constexpr std::size_t kLaneCount = HmacSha256Key::kLanes;

VORN_LANES_TARGET __attribute__((always_inline)) inline __m512i big_sigma0(__m512i a) {
  return _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
}
VORN_LANES_TARGET __attribute__((always_inline)) inline __m512i big_sigma1(__m512i e) {
  return _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
}
VORN_LANES_TARGET __attribute__((always_inline)) inline __m512i small_sigma0(__m512i x) {
  return _mm512_ternarylogic_epi32(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3), 0x96);
}
VORN_LANES_TARGET __attribute__((always_inline)) inline __m512i small_sigma1(__m512i x) {
  return _mm512_ternarylogic_epi32(_mm512_ror_epi32(x, 17), _mm512_ror_epi32(x, 19), _mm512_srli_epi32(x, 10), 0x96);
}

// One compression of every lane in `active`, over the block whose word i is
// w[i] across the lanes; the other lanes' states are left as they are.
VORN_LANES_TARGET __attribute__((always_inline)) inline void compress_lanes(__m512i s[8], __m512i w[16],
                                                                             __mmask16 active) {
  __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    if (i >= 16) {
      __m512i& x = w[i % 16];
      x = _mm512_add_epi32(_mm512_add_epi32(x, small_sigma0(w[(i + 1) % 16])),
                           _mm512_add_epi32(w[(i + 9) % 16], small_sigma1(w[(i + 14) % 16])));
    }
    const __m512i kw = _mm512_add_epi32(w[i % 16], _mm512_set1_epi32(static_cast<int>(kK256[i])));
    // Ch(e, f, g) = e ? f : g; Maj(a, b, c) = majority, as three-input logic.
    const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, kw),
                                        _mm512_add_epi32(big_sigma1(e), _mm512_ternarylogic_epi32(e, f, g, 0xCA)));
    const __m512i t2 = _mm512_add_epi32(big_sigma0(a), _mm512_ternarylogic_epi32(a, b, c, 0xE8));
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi32(t1, t2);
  }
  s[0] = _mm512_mask_add_epi32(s[0], active, s[0], a);
  s[1] = _mm512_mask_add_epi32(s[1], active, s[1], b);
  s[2] = _mm512_mask_add_epi32(s[2], active, s[2], c);
  s[3] = _mm512_mask_add_epi32(s[3], active, s[3], d);
  s[4] = _mm512_mask_add_epi32(s[4], active, s[4], e);
  s[5] = _mm512_mask_add_epi32(s[5], active, s[5], f);
  s[6] = _mm512_mask_add_epi32(s[6], active, s[6], g);
  s[7] = _mm512_mask_add_epi32(s[7], active, s[7], h);
}

// Sixteen blocks, one per lane (row l is lane l's 64 bytes), to the sixteen
// message words across the lanes, in SHA-256's byte order: a 16x16 transpose
// of 32-bit words in four steps of sixteen shuffles.
VORN_LANES_TARGET __attribute__((always_inline)) inline void lane_words(const std::uint8_t* const rows[16],
                                                                         __m512i w[16]) {
  __m512i r[16], t[16];
  for (int l = 0; l < 16; ++l) r[l] = _mm512_loadu_si512(rows[l]);
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // Per 128-bit part k, r[q + m] now holds word 4k + m of rows q..q+3.
  for (int q = 0; q < 16; q += 4) {
    r[q] = _mm512_unpacklo_epi64(t[q], t[q + 2]);
    r[q + 1] = _mm512_unpackhi_epi64(t[q], t[q + 2]);
    r[q + 2] = _mm512_unpacklo_epi64(t[q + 1], t[q + 3]);
    r[q + 3] = _mm512_unpackhi_epi64(t[q + 1], t[q + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    t[m] = _mm512_shuffle_i32x4(r[m], r[4 + m], 0x88);       // parts 0, 2 of rows 0-3, 4-7
    t[4 + m] = _mm512_shuffle_i32x4(r[m], r[4 + m], 0xDD);   // parts 1, 3
    t[8 + m] = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0x88);
    t[12 + m] = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0xDD);
  }
  const __m512i swap = _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  for (int m = 0; m < 4; ++m) {
    w[m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(t[m], t[8 + m], 0x88), swap);
    w[8 + m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(t[m], t[8 + m], 0xDD), swap);
    w[4 + m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(t[4 + m], t[12 + m], 0x88), swap);
    w[12 + m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(t[4 + m], t[12 + m], 0xDD), swap);
  }
}

std::size_t pad_tail(std::uint8_t* tail, std::size_t rest, std::size_t len);

// Up to sixteen HMACs under the key whose prepared states (words A..H) are
// `inner` and `outer`. Whole blocks are read where the messages lie; each
// message's last bytes and padding are copied into a tail of its own. A lane
// whose message has no block left sits out (masked) while the longer ones go on.
// With `skip`, every message's first `skip` blocks are the ones `inner`
// already absorbed (a kept start): the lanes begin after them.
VORN_LANES_TARGET void hmac_lanes(const std::uint32_t inner[8], const std::uint32_t outer[8],
                                  const HmacSha256Job* jobs, std::size_t n, std::size_t skip = 0) {
  alignas(64) std::uint8_t tails[kLaneCount][128];
  const std::uint8_t* data[kLaneCount];
  std::size_t full[kLaneCount];
  std::size_t total[kLaneCount];
  std::size_t most = 0;
  for (std::size_t l = 0; l < kLaneCount; ++l) {
    if (l >= n) {
      data[l] = tails[0];
      full[l] = total[l] = 0;
      continue;
    }
    const HmacSha256Job& job = jobs[l];
    data[l] = job.data + skip * 64;
    const std::size_t after = job.len - skip * 64;
    full[l] = after / 64;
    const std::size_t rest = after - full[l] * 64;
    if (rest != 0) std::memcpy(tails[l], data[l] + full[l] * 64, rest);
    total[l] = full[l] + pad_tail(tails[l], rest, job.len);
    most = std::max(most, total[l]);
  }
  __m512i s[8], w[16];
  for (int i = 0; i < 8; ++i) s[i] = _mm512_set1_epi32(static_cast<int>(inner[i]));
  for (std::size_t b = 0; b < most; ++b) {
    const std::uint8_t* rows[kLaneCount];
    unsigned active = 0;
    for (std::size_t l = 0; l < kLaneCount; ++l) {
      if (b < full[l]) {
        rows[l] = data[l] + 64 * b;
      } else if (b < total[l]) {
        rows[l] = tails[l] + 64 * (b - full[l]);
      } else {
        rows[l] = tails[0];  // read, never used
        continue;
      }
      active |= 1u << l;
    }
    lane_words(rows, w);
    compress_lanes(s, w, static_cast<__mmask16>(active));
  }
  // The outer block: the inner digest (its words as they are), 0x80, zeros and
  // the bit length of pad block plus digest.
  for (int i = 0; i < 8; ++i) w[i] = s[i];
  w[8] = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  for (int i = 9; i < 15; ++i) w[i] = _mm512_setzero_si512();
  w[15] = _mm512_set1_epi32(768);
  for (int i = 0; i < 8; ++i) s[i] = _mm512_set1_epi32(static_cast<int>(outer[i]));
  compress_lanes(s, w, static_cast<__mmask16>(0xFFFF));
  alignas(64) std::uint32_t words[8][kLaneCount];
  const __m512i swap = _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], _mm512_shuffle_epi8(s[i], swap));
  for (std::size_t l = 0; l < n; ++l)
    for (int i = 0; i < 8; ++i) std::memcpy(jobs[l].out + 4 * i, &words[i][l], 4);
}
#endif

bool sha_ni_enabled() {
#ifdef VORN_SHA_NI
  return use_avx2() && have_sha_ni();
#else
  return false;
#endif
}

// Writes the SHA-256 padding for a message of `len` bytes after one 64-byte
// prefix block into tail[0..], which starts at the message's last partial
// block and holds `rest` message bytes; returns the number of tail blocks.
std::size_t pad_tail(std::uint8_t* tail, std::size_t rest, std::size_t len) {
  const std::size_t tail_blocks = rest + 9 <= 64 ? 1 : 2;
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, tail_blocks * 64 - 8 - rest - 1);
  const std::uint64_t bits = (64 + static_cast<std::uint64_t>(len)) * 8;
  const std::uint64_t be = __builtin_bswap64(bits);
  std::memcpy(tail + tail_blocks * 64 - 8, &be, 8);
  return tail_blocks;
}

// The code that runs where the CPU has no SHA extensions: OpenSSL's own block
// function (its assembly for this CPU), one block at a time on our state.
void compress_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  SHA256_CTX ctx;
  static_assert(sizeof ctx.h == 32);
  std::memcpy(ctx.h, state, 32);
  for (std::size_t b = 0; b < blocks; ++b) SHA256_Transform(&ctx, data + 64 * b);
  std::memcpy(state, ctx.h, 32);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  const std::uint32_t be = __builtin_bswap32(v);
  std::memcpy(p, &be, 4);
}

void outer_portable(const std::uint32_t outer[8], const std::uint32_t inner[8], std::uint8_t out[32]) {
  std::uint8_t block[64] = {};
  for (int i = 0; i < 8; ++i) put_be32(block + 4 * i, inner[i]);
  block[32] = 0x80;
  put_be32(block + 60, 768);
  std::uint32_t state[8];
  std::memcpy(state, outer, sizeof state);
  compress_portable(state, block, 1);
  for (int i = 0; i < 8; ++i) put_be32(out + 4 * i, state[i]);
}

void compress(bool sha_ni, std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
#ifdef VORN_SHA_NI
  if (sha_ni) return compress_ni(state, data, blocks);
#endif
  (void)sha_ni;
  compress_portable(state, data, blocks);
}

void compress_x2(bool sha_ni, std::uint32_t a[8], const std::uint8_t* a_data, std::uint32_t b[8],
                 const std::uint8_t* b_data, std::size_t pairs) {
#ifdef VORN_SHA_NI
  if (sha_ni) return compress_ni_x2(a, a_data, b, b_data, pairs);
#endif
  (void)sha_ni;
  compress_portable(a, a_data, pairs);
  compress_portable(b, b_data, pairs);
}

void finish_one(bool sha_ni, std::uint32_t inner[8], const std::uint32_t outer[8], const std::uint8_t* data,
                std::size_t blocks, std::uint8_t out[32]) {
#ifdef VORN_SHA_NI
  if (sha_ni) return finish_ni(inner, outer, data, blocks, out);
#endif
  (void)sha_ni;
  compress_portable(inner, data, blocks);
  outer_portable(outer, inner, out);
}

// Pads the `fill` gathered bytes in place (after `blocks` compressed ones);
// returns the number of blocks to compress.
std::size_t pad_gathered(std::uint8_t* buf, std::size_t fill, std::uint64_t blocks) {
  const std::size_t full = fill / 64;
  return full + pad_tail(buf + full * 64, fill - full * 64, static_cast<std::size_t>(blocks * 64 + fill));
}

// A state A..H in the (ABEF, CDGH) register layout, as memory holds it: lanes
// low to high F, E, B, A and H, G, D, C.
void to_ni_layout(const std::uint32_t h[8], std::uint32_t out[8]) {
  const std::uint32_t ni[8] = {h[5], h[4], h[1], h[0], h[7], h[6], h[3], h[2]};
  std::memcpy(out, ni, sizeof ni);
}

// The other way: a state kept in the (ABEF, CDGH) layout as words A..H.
[[maybe_unused]] void from_ni_layout(const std::uint32_t ni[8], std::uint32_t out[8]) {
  const std::uint32_t h[8] = {ni[3], ni[2], ni[7], ni[6], ni[1], ni[0], ni[5], ni[4]};
  std::memcpy(out, h, sizeof h);
}

}  // namespace

// ---- the prepared key ---------------------------------------------------------------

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
  std::memcpy(inner_.data(), ctx.h, 32);
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, sizeof pad);
  std::memcpy(outer_.data(), ctx.h, 32);
  to_ni_layout(inner_.data(), inner_ni_.data());
  to_ni_layout(outer_.data(), outer_ni_.data());
  cleanse(&ctx, sizeof ctx);
  cleanse(pad, sizeof pad);
  cleanse(block, sizeof block);
}

HmacSha256Key::~HmacSha256Key() {
  cleanse(inner_.data(), sizeof inner_);
  cleanse(outer_.data(), sizeof outer_);
  cleanse(inner_ni_.data(), sizeof inner_ni_);
  cleanse(outer_ni_.data(), sizeof outer_ni_);
}

void HmacSha256Key::mac(std::span<const std::uint8_t> data, std::span<std::uint8_t, kHmacSha256Bytes> out) const {
  HmacSha256Stream stream(*this);
  stream.update(data);
  stream.finish(out);
}

void HmacSha256Key::mac_padded(std::uint8_t* buf, std::size_t len,
                               std::span<std::uint8_t, kHmacSha256Bytes> out) const {
  const std::size_t full = len / 64;
  const std::size_t blocks = full + pad_tail(buf + full * 64, len - full * 64, len);
#ifdef VORN_SHA_NI
  if (sha_ni_enabled()) {
    hmac_sha_ni(inner_.data(), outer_.data(), buf, blocks, nullptr, 0, out.data());
    return;
  }
#endif
  std::uint32_t state[8];
  std::memcpy(state, inner_.data(), sizeof state);
  compress_portable(state, buf, blocks);
  outer_portable(outer_.data(), state, out.data());
}

void HmacSha256Key::mac_many(std::span<const HmacSha256Job> jobs, std::size_t lanes_from) const {
  std::size_t done = 0;
#ifdef VORN_SHA_NI
  if (use_avx512()) {
    lanes_from = std::max<std::size_t>(lanes_from, 1);
    while (jobs.size() - done >= lanes_from) {
      const std::size_t n = std::min(kLanes, jobs.size() - done);
      hmac_lanes(inner_.data(), outer_.data(), jobs.data() + done, n);
      done += n;
    }
  }
#endif
  (void)lanes_from;
  for (; done < jobs.size(); ++done) {
    const HmacSha256Job& job = jobs[done];
    mac(std::span<const std::uint8_t>(job.data, job.len), std::span<std::uint8_t, kHmacSha256Bytes>(job.out, 32));
  }
}

HmacSha256Tag HmacSha256Key::mac(std::span<const std::uint8_t> data) const {
  HmacSha256Tag tag;
  mac(data, tag);
  return tag;
}

// ---- one stream -----------------------------------------------------------------------

HmacSha256Stream::HmacSha256Stream(const HmacSha256Key& key) : sha_ni_(sha_ni_enabled()) {
  outer_ = sha_ni_ ? key.outer_ni_.data() : key.outer_.data();
  std::memcpy(state_, sha_ni_ ? key.inner_ni_.data() : key.inner_.data(), sizeof state_);
}

HmacSha256Stream::~HmacSha256Stream() {
  // Finished or not, the state may still be the key's own prepared one: the
  // SHA-NI finish keeps it in registers and never writes it back, so below
  // one batch nothing has overwritten it.
  cleanse(state_, sizeof state_);
}

void HmacSha256Stream::update_batch(const std::uint8_t* data, std::size_t len) {
  const std::size_t take = kBatch - fill_;
  std::memcpy(buf_ + fill_, data, take);
  compress(sha_ni_, state_, buf_, kBatch / 64);
  blocks_ += kBatch / 64;
  data += take;
  len -= take;
  // Whole blocks straight from the caller's bytes.
  const std::size_t whole = len / 64;
  if (whole != 0) {
    compress(sha_ni_, state_, data, whole);
    blocks_ += whole;
    data += whole * 64;
    len -= whole * 64;
  }
  if (len != 0) std::memcpy(buf_, data, len);
  fill_ = len;
}

void HmacSha256Stream::finish(std::span<std::uint8_t, kHmacSha256Bytes> out) {
  finish_one(sha_ni_, state_, outer_, buf_, pad_gathered(buf_, fill_, blocks_), out.data());
}

// ---- two streams ------------------------------------------------------------------------

HmacSha256Pair::HmacSha256Pair(const HmacSha256Key& first, const HmacSha256Key& second) : sha_ni_(sha_ni_enabled()) {
  std::memcpy(first_.state, sha_ni_ ? first.inner_ni_.data() : first.inner_.data(), sizeof first_.state);
  std::memcpy(second_.state, sha_ni_ ? second.inner_ni_.data() : second.inner_.data(), sizeof second_.state);
  first_.outer = sha_ni_ ? first.outer_ni_.data() : first.outer_.data();
  second_.outer = sha_ni_ ? second.outer_ni_.data() : second.outer_.data();
}

HmacSha256Pair::~HmacSha256Pair() {
  // As for one stream: either lane's state may still be its key's prepared one.
  cleanse(first_.state, sizeof first_.state);
  cleanse(second_.state, sizeof second_.state);
}

void HmacSha256Pair::flush() {
  const std::size_t a_blocks = first_.fill / 64;
  const std::size_t b_blocks = second_.fill / 64;
  const std::size_t pairs = std::min(a_blocks, b_blocks);
  if (pairs != 0) compress_x2(sha_ni_, first_.state, first_.buf, second_.state, second_.buf, pairs);
  for (Lane* lane : {&first_, &second_}) {
    const std::size_t blocks = lane->fill / 64;
    if (blocks > pairs) compress(sha_ni_, lane->state, lane->buf + 64 * pairs, blocks - pairs);
    const std::size_t rest = lane->fill - blocks * 64;
    if (blocks != 0 && rest != 0) std::memmove(lane->buf, lane->buf + blocks * 64, rest);
    lane->blocks += blocks;
    lane->fill = rest;
  }
}

void HmacSha256Pair::update_slow(const void* data, std::size_t len, bool to_first, bool to_second) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len != 0) {
    std::size_t chunk = len;
    if (to_first) chunk = std::min(chunk, first_.room());
    if (to_second) chunk = std::min(chunk, second_.room());
    if (to_first) first_.put(p, chunk);
    if (to_second) second_.put(p, chunk);
    p += chunk;
    len -= chunk;
    if (first_.room() == 0 || second_.room() == 0) flush();
  }
}

void HmacSha256Pair::finish(std::span<std::uint8_t, kHmacSha256Bytes> first_out,
                            std::span<std::uint8_t, kHmacSha256Bytes> second_out) {
  const std::size_t a_blocks = pad_gathered(first_.buf, first_.fill, first_.blocks);
  const std::size_t b_blocks = pad_gathered(second_.buf, second_.fill, second_.blocks);
#ifdef VORN_SHA_NI
  if (sha_ni_) {
    finish_ni_x2(first_.state, first_.outer, first_.buf, a_blocks, first_out.data(), second_.state, second_.outer,
                 second_.buf, b_blocks, second_out.data());
    return;
  }
#endif
  finish_one(false, first_.state, first_.outer, first_.buf, a_blocks, first_out.data());
  finish_one(false, second_.state, second_.outer, second_.buf, b_blocks, second_out.data());
}

// ---- a shared start ---------------------------------------------------------------------

void HmacSha256Prefix::set(const HmacSha256Key& key, const std::uint8_t* data, std::size_t blocks) {
  sha_ni_ = sha_ni_enabled();
  std::memcpy(state_, sha_ni_ ? key.inner_ni_.data() : key.inner_.data(), sizeof state_);
  if (blocks != 0) compress(sha_ni_, state_, data, blocks);
  blocks_ = blocks;
}

void HmacSha256Prefix::clear() {
  cleanse(state_, sizeof state_);
  blocks_ = 0;
}

void HmacSha256Prefix::mac(const HmacSha256Key& key, const std::uint8_t* data, std::size_t len,
                           std::span<std::uint8_t, kHmacSha256Bytes> out) const {
  const std::size_t skip = blocks_ * 64;
  const std::size_t full = (len - skip) / 64;
  const std::size_t rest = len - skip - full * 64;
  std::uint32_t state[8];
  std::memcpy(state, state_, sizeof state);
  if (full != 0) compress(sha_ni_, state, data + skip, full);
  // The last bytes and the padding, in one or two blocks of their own.
  alignas(16) std::uint8_t tail[128];
  if (rest != 0) std::memcpy(tail, data + skip + full * 64, rest);
  const std::size_t tail_blocks = pad_tail(tail, rest, len);
  finish_one(sha_ni_, state, sha_ni_ ? key.outer_ni_.data() : key.outer_.data(), tail, tail_blocks, out.data());
  cleanse(state, sizeof state);
  cleanse(tail, sizeof tail);
}

void HmacSha256Prefix::mac_many(const HmacSha256Key& key, std::span<const HmacSha256Job> jobs,
                                std::size_t lanes_from) const {
  if (blocks_ == 0) return key.mac_many(jobs, lanes_from);
  std::size_t done = 0;
#ifdef VORN_SHA_NI
  if (use_avx512()) {
    // The lanes keep words A..H.
    std::uint32_t start[8];
    if (sha_ni_)
      from_ni_layout(state_, start);
    else
      std::memcpy(start, state_, sizeof start);
    lanes_from = std::max<std::size_t>(lanes_from, 1);
    while (jobs.size() - done >= lanes_from) {
      const std::size_t n = std::min(HmacSha256Key::kLanes, jobs.size() - done);
      hmac_lanes(start, key.outer_.data(), jobs.data() + done, n, blocks_);
      done += n;
    }
    cleanse(start, sizeof start);
  }
#endif
  (void)lanes_from;
  for (; done < jobs.size(); ++done) {
    const HmacSha256Job& job = jobs[done];
    mac(key, job.data, job.len, std::span<std::uint8_t, kHmacSha256Bytes>(job.out, kHmacSha256Bytes));
  }
}

void HmacSha256Prefix::mac_two(const HmacSha256Key& first_key, const HmacSha256Prefix& first,
                               const std::uint8_t* first_data, std::size_t first_len,
                               std::span<std::uint8_t, kHmacSha256Bytes> first_out, const HmacSha256Key& second_key,
                               const HmacSha256Prefix& second, const std::uint8_t* second_data,
                               std::size_t second_len, std::span<std::uint8_t, kHmacSha256Bytes> second_out) {
  const bool sha_ni = sha_ni_enabled();
  // A start set under another layout (never on one machine) is used alone.
  if (!sha_ni || (first.blocks_ != 0 && !first.sha_ni_) || (second.blocks_ != 0 && !second.sha_ni_)) {
    const auto one = [](const HmacSha256Key& key, const HmacSha256Prefix& prefix, const std::uint8_t* data,
                        std::size_t len, std::span<std::uint8_t, kHmacSha256Bytes> out) {
      if (prefix.blocks_ == 0) return key.mac(std::span<const std::uint8_t>(data, len), out);
      prefix.mac(key, data, len, out);
    };
    one(first_key, first, first_data, first_len, first_out);
    one(second_key, second, second_data, second_len, second_out);
    return;
  }
#ifdef VORN_SHA_NI
  // Each message's state after its start, its whole blocks after that, and
  // its last bytes padded in a tail of one or two blocks.
  struct Lane {
    std::uint32_t state[8];
    const std::uint8_t* blocks;
    std::size_t full;
    std::size_t tail_blocks;
    alignas(16) std::uint8_t tail[128];
  } a, b;
  const auto start = [](Lane& lane, const HmacSha256Key& key, const HmacSha256Prefix& prefix,
                        const std::uint8_t* data, std::size_t len) {
    std::memcpy(lane.state, prefix.blocks_ != 0 ? prefix.state_ : key.inner_ni_.data(), sizeof lane.state);
    const std::size_t skip = prefix.blocks_ * 64;
    lane.blocks = data + skip;
    lane.full = (len - skip) / 64;
    const std::size_t rest = len - skip - lane.full * 64;
    if (rest != 0) std::memcpy(lane.tail, lane.blocks + lane.full * 64, rest);
    lane.tail_blocks = pad_tail(lane.tail, rest, len);
  };
  start(a, first_key, first, first_data, first_len);
  start(b, second_key, second, second_data, second_len);
  const std::size_t pairs = std::min(a.full, b.full);
  if (pairs != 0) compress_ni_x2(a.state, a.blocks, b.state, b.blocks, pairs);
  if (a.full > pairs) compress_ni(a.state, a.blocks + 64 * pairs, a.full - pairs);
  if (b.full > pairs) compress_ni(b.state, b.blocks + 64 * pairs, b.full - pairs);
  finish_ni_x2(a.state, first_key.outer_ni_.data(), a.tail, a.tail_blocks, first_out.data(), b.state,
               second_key.outer_ni_.data(), b.tail, b.tail_blocks, second_out.data());
  cleanse(&a, sizeof a);
  cleanse(&b, sizeof b);
#endif
}

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256Key(key).mac(data);
}

}  // namespace vorn::crypto
