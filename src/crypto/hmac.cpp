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
#include <immintrin.h>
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

VORN_SHA_TARGET inline void store_state(__m128i st0, __m128i st1, std::uint32_t state[8]) {
  __m128i abcd, efgh;
  unpack_state(st0, st1, abcd, efgh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

VORN_SHA_TARGET inline void block_words(const std::uint8_t* data, __m128i w[4]) {
  const auto* p = reinterpret_cast<const __m128i*>(data);
  for (int i = 0; i < 4; ++i) w[i] = bswap_words(_mm_loadu_si128(p + i));
}

// The outer block's message words: the inner digest (its state words as they
// are), 0x80, zeros, and the bit length of pad block plus digest, (64 + 32) * 8.
VORN_SHA_TARGET inline void outer_words(const std::uint32_t inner[8], __m128i w[4]) {
  w[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inner));
  w[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inner + 4));
  w[2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  w[3] = _mm_set_epi32(768, 0, 0, 0);
}

VORN_SHA_TARGET void compress_ni(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  __m128i st0, st1;
  load_state(state, st0, st1);
  compress_blocks(st0, st1, data, blocks);
  store_state(st0, st1, state);
}

VORN_SHA_TARGET void compress_ni_x2(std::uint32_t a[8], const std::uint8_t* a_block, std::uint32_t b[8],
                                    const std::uint8_t* b_block) {
  __m128i a0, a1, b0, b1, wa[4], wb[4];
  load_state(a, a0, a1);
  load_state(b, b0, b1);
  block_words(a_block, wa);
  block_words(b_block, wb);
  rounds_sha_ni_x2(a0, a1, wa[0], wa[1], wa[2], wa[3], b0, b1, wb[0], wb[1], wb[2], wb[3]);
  store_state(a0, a1, a);
  store_state(b0, b1, b);
}

// The outer hash of one HMAC from its inner digest (in `inner`, replaced by the
// tag's words).
VORN_SHA_TARGET void outer_ni(const std::uint32_t outer[8], std::uint32_t inner[8]) {
  __m128i st0, st1, w[4];
  outer_words(inner, w);
  load_state(outer, st0, st1);
  rounds_sha_ni(st0, st1, w[0], w[1], w[2], w[3]);
  store_state(st0, st1, inner);
}

VORN_SHA_TARGET void outer_ni_x2(const std::uint32_t a_outer[8], std::uint32_t a[8], const std::uint32_t b_outer[8],
                                 std::uint32_t b[8]) {
  __m128i a0, a1, b0, b1, wa[4], wb[4];
  outer_words(a, wa);
  outer_words(b, wb);
  load_state(a_outer, a0, a1);
  load_state(b_outer, b0, b1);
  rounds_sha_ni_x2(a0, a1, wa[0], wa[1], wa[2], wa[3], b0, b1, wb[0], wb[1], wb[2], wb[3]);
  store_state(a0, a1, a);
  store_state(b0, b1, b);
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

// The padding that ends a message of `len` bytes (after the one pad block) into
// pad[0..]; returns its length, 9..72.
std::size_t padding_for(std::uint64_t len, std::uint8_t pad[72]) {
  const std::size_t rest = static_cast<std::size_t>(len & 63);
  const std::size_t size = (rest < 56 ? 56 - rest : 120 - rest) + 8;
  pad[0] = 0x80;
  std::memset(pad + 1, 0, size - 9);
  const std::uint64_t be = __builtin_bswap64((64 + len) * 8);
  std::memcpy(pad + size - 8, &be, 8);
  return size;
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

void outer_portable(const std::uint32_t outer[8], std::uint32_t inner[8]) {
  std::uint8_t block[64] = {};
  for (int i = 0; i < 8; ++i) put_be32(block + 4 * i, inner[i]);
  block[32] = 0x80;
  put_be32(block + 60, 768);
  std::memcpy(inner, outer, 32);
  compress_portable(inner, block, 1);
}

void compress(bool sha_ni, std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
#ifdef VORN_SHA_NI
  if (sha_ni) return compress_ni(state, data, blocks);
#endif
  (void)sha_ni;
  compress_portable(state, data, blocks);
}

void compress_x2(bool sha_ni, std::uint32_t a[8], const std::uint8_t* a_block, std::uint32_t b[8],
                 const std::uint8_t* b_block) {
#ifdef VORN_SHA_NI
  if (sha_ni) return compress_ni_x2(a, a_block, b, b_block);
#endif
  (void)sha_ni;
  compress_portable(a, a_block, 1);
  compress_portable(b, b_block, 1);
}

void outer(bool sha_ni, const std::uint32_t outer_state[8], std::uint32_t state[8]) {
#ifdef VORN_SHA_NI
  if (sha_ni) return outer_ni(outer_state, state);
#endif
  (void)sha_ni;
  outer_portable(outer_state, state);
}

void outer_x2(bool sha_ni, const std::uint32_t a_outer[8], std::uint32_t a[8], const std::uint32_t b_outer[8],
              std::uint32_t b[8]) {
#ifdef VORN_SHA_NI
  if (sha_ni) return outer_ni_x2(a_outer, a, b_outer, b);
#endif
  (void)sha_ni;
  outer_portable(a_outer, a);
  outer_portable(b_outer, b);
}

void write_tag(const std::uint32_t state[8], std::span<std::uint8_t, kHmacSha256Bytes> out) {
  for (int i = 0; i < 8; ++i) put_be32(out.data() + 4 * i, state[i]);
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
  cleanse(&ctx, sizeof ctx);
  cleanse(pad, sizeof pad);
  cleanse(block, sizeof block);
}

HmacSha256Key::~HmacSha256Key() {
  cleanse(inner_.data(), sizeof inner_);
  cleanse(outer_.data(), sizeof outer_);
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
  outer_portable(outer_.data(), state);
  write_tag(state, out);
}

HmacSha256Tag HmacSha256Key::mac(std::span<const std::uint8_t> data) const {
  HmacSha256Tag tag;
  mac(data, tag);
  return tag;
}

// ---- one stream -----------------------------------------------------------------------

HmacSha256Stream::HmacSha256Stream(const HmacSha256Key& key) : outer_(key.outer_.data()), sha_ni_(sha_ni_enabled()) {
  std::memcpy(state_, key.inner_.data(), sizeof state_);
}

HmacSha256Stream::~HmacSha256Stream() {
  // Unfinished, the state may still be the key's own prepared one.
  if (!finished_) cleanse(state_, sizeof state_);
}

void HmacSha256Stream::update_blocks(const std::uint8_t* data, std::size_t len) {
  if (fill_ != 0) {
    const std::size_t take = 64 - fill_;
    std::memcpy(block_ + fill_, data, take);
    compress(sha_ni_, state_, block_, 1);
    ++blocks_;
    data += take;
    len -= take;
    fill_ = 0;
  }
  // Whole blocks straight from the caller's bytes.
  const std::size_t whole = len / 64;
  if (whole != 0) {
    compress(sha_ni_, state_, data, whole);
    blocks_ += whole;
    data += whole * 64;
    len -= whole * 64;
  }
  if (len != 0) std::memcpy(block_, data, len);
  fill_ = len;
}

void HmacSha256Stream::finish(std::span<std::uint8_t, kHmacSha256Bytes> out) {
  const std::size_t tail = pad_tail(block_, fill_, static_cast<std::size_t>(blocks_ * 64 + fill_));
  compress(sha_ni_, state_, block_, tail);
  outer(sha_ni_, outer_, state_);
  write_tag(state_, out);
  finished_ = true;
}

// ---- two streams ------------------------------------------------------------------------

HmacSha256Pair::HmacSha256Pair(const HmacSha256Key& first, const HmacSha256Key& second) : sha_ni_(sha_ni_enabled()) {
  std::memcpy(first_.state, first.inner_.data(), sizeof first_.state);
  std::memcpy(second_.state, second.inner_.data(), sizeof second_.state);
  first_.outer = first.outer_.data();
  second_.outer = second.outer_.data();
}

HmacSha256Pair::~HmacSha256Pair() {
  if (!finished_) {
    cleanse(first_.state, sizeof first_.state);
    cleanse(second_.state, sizeof second_.state);
  }
}

void HmacSha256Pair::settle(bool drain) {
  while (first_.fill >= 64 && second_.fill >= 64) {
    compress_x2(sha_ni_, first_.state, first_.oldest(), second_.state, second_.oldest());
    first_.pop();
    second_.pop();
  }
  for (Lane* lane : {&first_, &second_}) {
    while (lane->fill >= (drain ? 64u : 128u)) {
      compress(sha_ni_, lane->state, lane->oldest(), 1);
      lane->pop();
    }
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
    if ((to_first && (first_.fill & 63) == 0) || (to_second && (second_.fill & 63) == 0)) settle(false);
  }
}

void HmacSha256Pair::finish(std::span<std::uint8_t, kHmacSha256Bytes> first_out,
                            std::span<std::uint8_t, kHmacSha256Bytes> second_out) {
  std::uint8_t pad[72];
  std::size_t n = padding_for(first_.blocks * 64 + first_.fill, pad);
  update_slow(pad, n, true, false);
  n = padding_for(second_.blocks * 64 + second_.fill, pad);
  update_slow(pad, n, false, true);
  settle(true);
  outer_x2(sha_ni_, first_.outer, first_.state, second_.outer, second_.state);
  write_tag(first_.state, first_out);
  write_tag(second_.state, second_out);
  finished_ = true;
}

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256Key(key).mac(data);
}

}  // namespace vorn::crypto
