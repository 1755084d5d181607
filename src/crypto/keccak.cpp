#include "crypto/keccak.h"

#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>

#include "crypto/cpu.h"
#include "crypto/secret.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define VORN_KECCAK_PLANES_TARGET __attribute__((target("avx2")))
#else
#define VORN_KECCAK_PLANES_TARGET
#endif

namespace vorn::crypto {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline std::uint64_t rol(std::uint64_t x, int n) { return std::rotl(x, n); }

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace

namespace {

// Lanes are held in 25 locals so the compiler keeps them in registers; each round
// is theta, then rho and pi folded into one pass, then chi and iota.
__attribute__((always_inline)) inline void keccak_rounds(std::uint64_t st[25]) {
  std::uint64_t a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4];
  std::uint64_t a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9];
  std::uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
  std::uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
  std::uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];

  for (int round = 0; round < 24; ++round) {
    // theta
    const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const std::uint64_t d0 = c4 ^ rol(c1, 1);
    const std::uint64_t d1 = c0 ^ rol(c2, 1);
    const std::uint64_t d2 = c1 ^ rol(c3, 1);
    const std::uint64_t d3 = c2 ^ rol(c4, 1);
    const std::uint64_t d4 = c3 ^ rol(c0, 1);

    // rho + pi: b[y][2x+3y] = rol(a[x][y] ^ d[x], r[x][y]); lane index = x + 5y.
    const std::uint64_t b00 = a00 ^ d0;
    const std::uint64_t b10 = rol(a01 ^ d1, 1);
    const std::uint64_t b20 = rol(a02 ^ d2, 62);
    const std::uint64_t b05 = rol(a03 ^ d3, 28);
    const std::uint64_t b15 = rol(a04 ^ d4, 27);
    const std::uint64_t b16 = rol(a05 ^ d0, 36);
    const std::uint64_t b01 = rol(a06 ^ d1, 44);
    const std::uint64_t b11 = rol(a07 ^ d2, 6);
    const std::uint64_t b21 = rol(a08 ^ d3, 55);
    const std::uint64_t b06 = rol(a09 ^ d4, 20);
    const std::uint64_t b07 = rol(a10 ^ d0, 3);
    const std::uint64_t b17 = rol(a11 ^ d1, 10);
    const std::uint64_t b02 = rol(a12 ^ d2, 43);
    const std::uint64_t b12 = rol(a13 ^ d3, 25);
    const std::uint64_t b22 = rol(a14 ^ d4, 39);
    const std::uint64_t b23 = rol(a15 ^ d0, 41);
    const std::uint64_t b08 = rol(a16 ^ d1, 45);
    const std::uint64_t b18 = rol(a17 ^ d2, 15);
    const std::uint64_t b03 = rol(a18 ^ d3, 21);
    const std::uint64_t b13 = rol(a19 ^ d4, 8);
    const std::uint64_t b14 = rol(a20 ^ d0, 18);
    const std::uint64_t b24 = rol(a21 ^ d1, 2);
    const std::uint64_t b09 = rol(a22 ^ d2, 61);
    const std::uint64_t b19 = rol(a23 ^ d3, 56);
    const std::uint64_t b04 = rol(a24 ^ d4, 14);

    // chi + iota
    a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[round];
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }

  st[0] = a00; st[1] = a01; st[2] = a02; st[3] = a03; st[4] = a04;
  st[5] = a05; st[6] = a06; st[7] = a07; st[8] = a08; st[9] = a09;
  st[10] = a10; st[11] = a11; st[12] = a12; st[13] = a13; st[14] = a14;
  st[15] = a15; st[16] = a16; st[17] = a17; st[18] = a18; st[19] = a19;
  st[20] = a20; st[21] = a21; st[22] = a22; st[23] = a23; st[24] = a24;
}

// The same rounds, computed one output plane at a time between two state
// arrays: only the five lanes of the plane being built are live at once, so
// the rest stay in memory as operands instead of being spilled and reloaded,
// and each plane's lanes are folded into the next round's column parities as
// they are written.
// Ops supplies x (XOR), andn (~a & b) and rol for one lane type: a 64-bit word,
// or four of them in an AVX2 register. (Its vector use is always inlined into
// an AVX2 function; the ABI note GCC gives for the generic form does not apply.)
// It is compiled for AVX2 in both forms, since clang refuses AVX2 vector
// arguments in a function that is not; the scalar form runs only where
// keccak_f1600 has seen AVX2 and BMI2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class Ops, class V>
VORN_KECCAK_PLANES_TARGET __attribute__((always_inline)) inline void keccak_plane_round(const V* a, V* e, V c[5], V rc) {
  const V d0 = Ops::x(c[4], Ops::rol(c[1], 1));
  const V d1 = Ops::x(c[0], Ops::rol(c[2], 1));
  const V d2 = Ops::x(c[1], Ops::rol(c[3], 1));
  const V d3 = Ops::x(c[2], Ops::rol(c[4], 1));
  const V d4 = Ops::x(c[3], Ops::rol(c[0], 1));
  V n0, n1, n2, n3, n4;
  {
    const V b0 = Ops::x(a[0], d0), b1 = Ops::rol(Ops::x(a[6], d1), 44), b2 = Ops::rol(Ops::x(a[12], d2), 43), b3 = Ops::rol(Ops::x(a[18], d3), 21),
                        b4 = Ops::rol(Ops::x(a[24], d4), 14);
    e[0] = n0 = Ops::x(Ops::x(b0, Ops::andn(b1, b2)), rc);
    e[1] = n1 = Ops::x(b1, Ops::andn(b2, b3));
    e[2] = n2 = Ops::x(b2, Ops::andn(b3, b4));
    e[3] = n3 = Ops::x(b3, Ops::andn(b4, b0));
    e[4] = n4 = Ops::x(b4, Ops::andn(b0, b1));
  }
  {
    const V b0 = Ops::rol(Ops::x(a[3], d3), 28), b1 = Ops::rol(Ops::x(a[9], d4), 20), b2 = Ops::rol(Ops::x(a[10], d0), 3),
                        b3 = Ops::rol(Ops::x(a[16], d1), 45), b4 = Ops::rol(Ops::x(a[22], d2), 61);
    V t;
    e[5] = t = Ops::x(b0, Ops::andn(b1, b2)); n0 = Ops::x(n0, t);
    e[6] = t = Ops::x(b1, Ops::andn(b2, b3)); n1 = Ops::x(n1, t);
    e[7] = t = Ops::x(b2, Ops::andn(b3, b4)); n2 = Ops::x(n2, t);
    e[8] = t = Ops::x(b3, Ops::andn(b4, b0)); n3 = Ops::x(n3, t);
    e[9] = t = Ops::x(b4, Ops::andn(b0, b1)); n4 = Ops::x(n4, t);
  }
  {
    const V b0 = Ops::rol(Ops::x(a[1], d1), 1), b1 = Ops::rol(Ops::x(a[7], d2), 6), b2 = Ops::rol(Ops::x(a[13], d3), 25),
                        b3 = Ops::rol(Ops::x(a[19], d4), 8), b4 = Ops::rol(Ops::x(a[20], d0), 18);
    V t;
    e[10] = t = Ops::x(b0, Ops::andn(b1, b2)); n0 = Ops::x(n0, t);
    e[11] = t = Ops::x(b1, Ops::andn(b2, b3)); n1 = Ops::x(n1, t);
    e[12] = t = Ops::x(b2, Ops::andn(b3, b4)); n2 = Ops::x(n2, t);
    e[13] = t = Ops::x(b3, Ops::andn(b4, b0)); n3 = Ops::x(n3, t);
    e[14] = t = Ops::x(b4, Ops::andn(b0, b1)); n4 = Ops::x(n4, t);
  }
  {
    const V b0 = Ops::rol(Ops::x(a[4], d4), 27), b1 = Ops::rol(Ops::x(a[5], d0), 36), b2 = Ops::rol(Ops::x(a[11], d1), 10),
                        b3 = Ops::rol(Ops::x(a[17], d2), 15), b4 = Ops::rol(Ops::x(a[23], d3), 56);
    V t;
    e[15] = t = Ops::x(b0, Ops::andn(b1, b2)); n0 = Ops::x(n0, t);
    e[16] = t = Ops::x(b1, Ops::andn(b2, b3)); n1 = Ops::x(n1, t);
    e[17] = t = Ops::x(b2, Ops::andn(b3, b4)); n2 = Ops::x(n2, t);
    e[18] = t = Ops::x(b3, Ops::andn(b4, b0)); n3 = Ops::x(n3, t);
    e[19] = t = Ops::x(b4, Ops::andn(b0, b1)); n4 = Ops::x(n4, t);
  }
  {
    const V b0 = Ops::rol(Ops::x(a[2], d2), 62), b1 = Ops::rol(Ops::x(a[8], d3), 55), b2 = Ops::rol(Ops::x(a[14], d4), 39),
                        b3 = Ops::rol(Ops::x(a[15], d0), 41), b4 = Ops::rol(Ops::x(a[21], d1), 2);
    V t;
    e[20] = t = Ops::x(b0, Ops::andn(b1, b2)); n0 = Ops::x(n0, t);
    e[21] = t = Ops::x(b1, Ops::andn(b2, b3)); n1 = Ops::x(n1, t);
    e[22] = t = Ops::x(b2, Ops::andn(b3, b4)); n2 = Ops::x(n2, t);
    e[23] = t = Ops::x(b3, Ops::andn(b4, b0)); n3 = Ops::x(n3, t);
    e[24] = t = Ops::x(b4, Ops::andn(b0, b1)); n4 = Ops::x(n4, t);
  }
  c[0] = n0; c[1] = n1; c[2] = n2; c[3] = n3; c[4] = n4;
}
#pragma GCC diagnostic pop

struct ScalarLanes {
  static std::uint64_t x(std::uint64_t a, std::uint64_t b) { return a ^ b; }
  static std::uint64_t andn(std::uint64_t a, std::uint64_t b) { return ~a & b; }
  static std::uint64_t rol(std::uint64_t a, int n) { return std::rotl(a, n); }
};

VORN_KECCAK_PLANES_TARGET __attribute__((always_inline)) inline void keccak_rounds_planes(std::uint64_t st[25]) {
  std::uint64_t e[25];
  std::uint64_t c[5];
  for (int x = 0; x < 5; ++x) c[x] = st[x] ^ st[x + 5] ^ st[x + 10] ^ st[x + 15] ^ st[x + 20];
  for (int round = 0; round < 24; round += 2) {
    keccak_plane_round<ScalarLanes>(st, e, c, kRoundConstants[round]);
    keccak_plane_round<ScalarLanes>(e, st, c, kRoundConstants[round + 1]);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// With BMI1/BMI2 the compiler has three-operand rotates (rorx) and and-not
// (andn) for chi, which take about a fifth off the scalar permutation.
__attribute__((target("avx2,bmi,bmi2"))) void keccak_f1600_bmi2(std::uint64_t st[25]) { keccak_rounds_planes(st); }
void keccak_f1600_base(std::uint64_t st[25]) { keccak_rounds(st); }
bool have_bmi2() {
  static const bool yes = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return yes;
}
#endif

}  // namespace

void keccak_f1600(std::uint64_t st[25]) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (use_avx2() && have_bmi2()) return keccak_f1600_bmi2(st);
  return keccak_f1600_base(st);
#else
  keccak_rounds(st);
#endif
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define VORN_KECCAK_X4_AVX2 1

__attribute__((target("avx2"))) inline __m256i rol4(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
}

#endif

#ifdef VORN_KECCAK_X4_AVX2
struct Avx2Lanes {
  __attribute__((target("avx2"))) static __m256i x(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  __attribute__((target("avx2"))) static __m256i andn(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); }
  __attribute__((target("avx2"))) static __m256i rol(__m256i a, int n) { return rol4(a, n); }
};

// The four-way permutation in the plane order of the scalar one, between the
// caller's state and a second array.
__attribute__((target("avx2"))) void keccak_f1600_x4_planes(std::uint64_t st[25][4]) {
  auto* a = reinterpret_cast<__m256i*>(st);
  alignas(32) __m256i e[25];
  __m256i c[5];
  for (int x = 0; x < 5; ++x)
    c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])),
                            a[x + 20]);
  for (int round = 0; round < 24; round += 2) {
    keccak_plane_round<Avx2Lanes>(a, e, c, _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round])));
    keccak_plane_round<Avx2Lanes>(e, a, c, _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round + 1])));
  }
}
#endif

void keccak_f1600_x4(std::uint64_t st[25][4]) {
#ifdef VORN_KECCAK_X4_AVX2
  if (use_avx2()) return keccak_f1600_x4_planes(st);
#endif
  for (int k = 0; k < 4; ++k) {
    std::uint64_t one[25];
    for (int i = 0; i < 25; ++i) one[i] = st[i][k];
    keccak_f1600(one);
    for (int i = 0; i < 25; ++i) st[i][k] = one[i];
  }
}

}  // namespace

void run_sponge_jobs(std::span<const SpongeJob> jobs) {
  alignas(32) std::uint64_t st[25][4];
  struct Lane {
    const SpongeJob* job = nullptr;
    std::size_t offset = 0;   // input bytes absorbed so far
    bool squeezing = false;   // the next permutation's output is a squeezed block
  };
  Lane lanes[4];
  std::size_t next = 0;
  std::memset(st, 0, sizeof st);
  // One output block buffer for the whole run, wiped once at the end: it held
  // secrets (noise seeds' output) and wiping per block was a measurable share.
  alignas(8) std::uint8_t block[kSpongeBlockBuffer] = {};
  while (true) {
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      Lane& l = lanes[k];
      if (l.job == nullptr && next < jobs.size()) {
        l = Lane{&jobs[next++], 0, false};
        for (int i = 0; i < 25; ++i) st[i][k] = 0;
      }
      if (l.job == nullptr) continue;
      any = true;
      if (l.squeezing) continue;  // squeezing needs only the permutation
      const std::size_t rate = l.job->rate;
      const std::size_t remaining = l.job->input.size() - l.offset;
      const std::uint8_t* in = l.job->input.data() + l.offset;
      if (remaining >= rate) {
        for (std::size_t i = 0; i < rate / 8; ++i) st[i][k] ^= load64(in + 8 * i);
        l.offset += rate;
        continue;
      }
      // The last, padded block, XORed straight into the lane.
      const std::size_t words = remaining / 8;
      for (std::size_t i = 0; i < words; ++i) st[i][k] ^= load64(in + 8 * i);
      for (std::size_t i = words * 8; i < remaining; ++i)
        st[i / 8][k] ^= static_cast<std::uint64_t>(in[i]) << (8 * (i % 8));
      st[remaining / 8][k] ^= static_cast<std::uint64_t>(l.job->domain) << (8 * (remaining % 8));
      st[(rate - 1) / 8][k] ^= 0x80ULL << (8 * ((rate - 1) % 8));
      l.offset = l.job->input.size();
      l.squeezing = true;
    }
    if (!any) break;
    keccak_f1600_x4(st);
    for (int k = 0; k < 4; ++k) {
      Lane& l = lanes[k];
      if (l.job == nullptr || !l.squeezing) continue;
      const std::size_t rate = l.job->rate;
      for (std::size_t i = 0; i < rate / 8; ++i) store64(block + 8 * i, st[i][k]);
      if (l.job->on_block(l.job->context, block, rate)) l.job = nullptr;
    }
  }
  cleanse(block, sizeof block);
  cleanse(st, sizeof st);
}

KeccakSponge::~KeccakSponge() { cleanse(s_, sizeof s_); }

void KeccakSponge::reset() {
  std::memset(s_, 0, sizeof s_);
  pos_ = 0;
  squeezing_ = false;
}

// Partial blocks go a lane at a time where they can: the short inputs and
// outputs of G, H and J (33, 64, 32 bytes, the 96-byte tail of an encapsulation
// key) spent more time in byte loops than in the arithmetic around them.
void KeccakSponge::absorb(std::span<const std::uint8_t> data) {
  if (squeezing_) return;
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (pos_ == 0 && len >= rate_) {
      for (std::size_t i = 0; i < rate_ / 8; ++i) s_[i] ^= load64(p + 8 * i);
      keccak_f1600(s_);
      p += rate_;
      len -= rate_;
      continue;
    }
    const std::size_t take = len < rate_ - pos_ ? len : rate_ - pos_;
    std::size_t i = 0;
    for (; i < take && pos_ % 8 != 0; ++i, ++pos_) s_[pos_ / 8] ^= static_cast<std::uint64_t>(p[i]) << (8 * (pos_ % 8));
    for (; take - i >= 8; i += 8, pos_ += 8) s_[pos_ / 8] ^= load64(p + i);
    for (; i < take; ++i, ++pos_) s_[pos_ / 8] ^= static_cast<std::uint64_t>(p[i]) << (8 * (pos_ % 8));
    p += take;
    len -= take;
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish_absorb() {
  s_[pos_ / 8] ^= static_cast<std::uint64_t>(domain_) << (8 * (pos_ % 8));
  s_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish_absorb();
  std::uint8_t* p = out.data();
  std::size_t len = out.size();
  while (len > 0) {
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    if (pos_ == 0 && len >= rate_) {
      for (std::size_t i = 0; i < rate_ / 8; ++i) store64(p + 8 * i, s_[i]);
      p += rate_;
      len -= rate_;
      pos_ = rate_;
      continue;
    }
    const std::size_t take = len < rate_ - pos_ ? len : rate_ - pos_;
    std::size_t i = 0;
    for (; i < take && pos_ % 8 != 0; ++i, ++pos_) p[i] = static_cast<std::uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    for (; take - i >= 8; i += 8, pos_ += 8) store64(p + i, s_[pos_ / 8]);
    for (; i < take; ++i, ++pos_) p[i] = static_cast<std::uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    p += take;
    len -= take;
  }
}

void KeccakSponge::squeeze_blocks(std::uint8_t* out, std::size_t blocks) {
  squeeze(std::span<std::uint8_t>(out, blocks * rate_));
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) {
  Sha3_256 h;
  h.absorb(data);
  return h.digest();
}

std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data) {
  Sha3_512 h;
  h.absorb(data);
  return h.digest();
}

void shake128(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  Shake128 x;
  x.absorb(data);
  x.squeeze(out);
}

void shake256(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  Shake256 x;
  x.absorb(data);
  x.squeeze(out);
}

}  // namespace vorn::crypto
