// ML-KEM-768 as FIPS 203 gives it (k = 3, eta1 = eta2 = 2, du = 10, dv = 4).
//
// Coefficients are int16 in Montgomery arithmetic (R = 2^16) with Barrett
// reduction; the NTT is the 7-layer negacyclic transform over Z_q[X]/(X^256+1)
// leaving 128 degree-one factors. Nothing here branches on or indexes by secret
// data: the NTT's memory pattern is fixed, compression uses a multiply in place
// of a division, and decapsulation compares and selects with masks.
#include "crypto/ml_kem.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>

#include "crypto/cpu.h"
#include "crypto/keccak.h"
#include "crypto/random.h"

namespace vorn::crypto::mlkem768 {

namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::int16_t kQ = 3329;
constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16, as a signed value
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;            // 1152
constexpr std::size_t kPolyCompressedU = 320;                     // du = 10
constexpr std::size_t kPolyCompressedV = 128;                     // dv = 4
constexpr std::size_t kCtUBytes = kK * kPolyCompressedU;          // 960

static_assert(kPolyVecBytes + 32 == kEncapsulationKeyBytes);
static_assert(kCtUBytes + kPolyCompressedV == kCiphertextBytes);
static_assert(2 * kPolyVecBytes + 96 == kDecapsulationKeyBytes);

struct alignas(32) Poly {
  std::int16_t c[kN];
};
struct PolyVec {
  Poly v[kK];
};

// --- modular arithmetic -----------------------------------------------------

// a * R^-1 mod q for |a| < q * 2^15; result in (-q, q).
inline std::int16_t montgomery_reduce(std::int32_t a) {
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// The centred representative of a mod q, in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int16_t t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// Maps a centred value in (-q, q) to [0, q) with a mask, not a branch.
inline std::int16_t to_unsigned(std::int16_t a) {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

constexpr std::int32_t powmod(std::int32_t base, std::int32_t exp) {
  std::int64_t r = 1, b = base % kQ;
  while (exp > 0) {
    if (exp & 1) r = r * b % kQ;
    b = b * b % kQ;
    exp >>= 1;
  }
  return static_cast<std::int32_t>(r);
}

constexpr int bitrev7(int x) {
  int r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta^{BitRev7(i)} * R mod q for zeta = 17 (the primitive 256th root of unity),
// centred, in the order the butterflies consume them.
struct Zetas {
  std::int16_t z[128];
  constexpr Zetas() : z{} {
    constexpr std::int32_t r_mod_q = (1 << 16) % kQ;
    for (int i = 0; i < 128; ++i) {
      std::int32_t v = static_cast<std::int32_t>(static_cast<std::int64_t>(powmod(17, bitrev7(i))) * r_mod_q % kQ);
      if (v > kQ / 2) v -= kQ;
      z[i] = static_cast<std::int16_t>(v);
    }
  }
};
constexpr Zetas kZetas{};

// R^2 mod q (poly_tomont) and R^2 / 128 mod q (scaling at the end of the inverse NTT).
constexpr std::int16_t kRSquared = static_cast<std::int16_t>((static_cast<std::int64_t>(1) << 32) % kQ);
constexpr std::int16_t kInvNttScale = [] {
  std::int64_t v = static_cast<std::int64_t>(kRSquared) * powmod(128, kQ - 2) % kQ;
  return static_cast<std::int16_t>(v);
}();

// --- NTT --------------------------------------------------------------------

// Forward NTT, input in normal order with |c| < q, output in bit-reversed order
// with |c| < 8q before the final reduction.
void ntt_scalar(Poly& p) {
  std::int16_t* r = p.c;
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas.z[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  for (int i = 0; i < kN; ++i) r[i] = barrett_reduce(r[i]);
}

// Inverse NTT, multiplying by R on the way out so a product of two NTT-domain
// values (which carries R^-1) comes back in the normal domain.
void inv_ntt_tomont_scalar(Poly& p) {
  std::int16_t* r = p.c;
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas.z[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (int j = 0; j < kN; ++j) r[j] = fqmul(r[j], kInvNttScale);
}

// Product in Z_q[X]/(X^2 - zeta) of two degree-one factors.
inline void basemul(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2], std::int16_t zeta) {
  r[0] = static_cast<std::int16_t>(fqmul(fqmul(a[1], b[1]), zeta) + fqmul(a[0], b[0]));
  r[1] = static_cast<std::int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

// r = a o b (NTT domain), the result carrying a factor R^-1.
void poly_basemul(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas.z[64 + i];
    basemul(&r.c[4 * i], &a.c[4 * i], &b.c[4 * i], zeta);
    basemul(&r.c[4 * i + 2], &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<std::int16_t>(-zeta));
  }
}

void poly_add_scalar(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}
void poly_sub(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - b.c[i]);
}
void poly_reduce_scalar(Poly& r) {
  for (int i = 0; i < kN; ++i) r.c[i] = barrett_reduce(r.c[i]);
}
void poly_tomont_scalar(Poly& r) {
  for (int i = 0; i < kN; ++i) r.c[i] = fqmul(r.c[i], kRSquared);
}

// r = sum_j a[j] o b[j], reduced; the R^-1 of the products stays.
void polyvec_basemul_acc_scalar(Poly& r, const PolyVec& a, const PolyVec& b) {
  Poly t;
  poly_basemul(r, a.v[0], b.v[0]);
  for (int j = 1; j < kK; ++j) {
    poly_basemul(t, a.v[j], b.v[j]);
    poly_add_scalar(r, t);
  }
  poly_reduce_scalar(r);
}


// --- AVX2 versions ------------------------------------------------------------
//
// The same arithmetic on 16 coefficients at a time, bit for bit: the vector
// Montgomery and Barrett steps below equal the scalar ones exactly, and the
// shuffles for the short butterfly distances (8, 4, 2) put every coefficient
// back where the scalar code leaves it, so both paths give identical bytes.
#if defined(__x86_64__) && defined(__GNUC__)
#define VORN_MLKEM_AVX2 1

// Zetas laid out for the shuffled layers and for the pointwise products.
struct VectorZetas {
  alignas(32) std::int16_t fwd8[8][16], fwd4[8][16], fwd2[8][16];
  alignas(32) std::int16_t inv8[8][16], inv4[8][16], inv2[8][16];
  alignas(32) std::int16_t base[kN];
  constexpr VectorZetas() : fwd8{}, fwd4{}, fwd2{}, inv8{}, inv4{}, inv2{}, base{} {
    constexpr int k4[4] = {0, 2, 1, 3};
    constexpr int k2[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (int m = 0; m < 8; ++m) {
      for (int l = 0; l < 16; ++l) {
        fwd8[m][l] = kZetas.z[16 + 2 * m + l / 8];
        inv8[m][l] = kZetas.z[31 - 2 * m - l / 8];
        fwd4[m][l] = kZetas.z[32 + 4 * m + k4[l / 4]];
        inv4[m][l] = kZetas.z[63 - 4 * m - k4[l / 4]];
        fwd2[m][l] = kZetas.z[64 + 8 * m + k2[l / 2]];
        inv2[m][l] = kZetas.z[127 - 8 * m - k2[l / 2]];
      }
    }
    for (int i = 0; i < kN / 4; ++i) {
      base[4 * i] = base[4 * i + 1] = kZetas.z[64 + i];
      base[4 * i + 2] = base[4 * i + 3] = static_cast<std::int16_t>(-kZetas.z[64 + i]);
    }
  }
};
constexpr VectorZetas kVecZetas{};

#define VORN_AVX2 __attribute__((target("avx2")))

VORN_AVX2 inline __m256i load(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
VORN_AVX2 inline void store(std::int16_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

VORN_AVX2 inline __m256i fqmul_v(__m256i a, __m256i b) {
  const __m256i lo = _mm256_mullo_epi16(a, b);
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mulhi_epi16(_mm256_mullo_epi16(lo, _mm256_set1_epi16(kQInv)), _mm256_set1_epi16(kQ));
  return _mm256_sub_epi16(hi, t);
}

VORN_AVX2 inline __m256i barrett_v(__m256i a) {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const __m256i t = _mm256_mulhrs_epi16(_mm256_mulhi_epi16(a, _mm256_set1_epi16(v)), _mm256_set1_epi16(32));
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// Cooley-Tukey: (a, b) -> (a + zeta b, a - zeta b).
VORN_AVX2 inline void ct(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = fqmul_v(zeta, b);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

// Gentleman-Sande: (a, b) -> (barrett(a + b), zeta (b - a)).
VORN_AVX2 inline void gs(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = a;
  a = barrett_v(_mm256_add_epi16(t, b));
  b = fqmul_v(zeta, _mm256_sub_epi16(b, t));
}

VORN_AVX2 void ntt_avx2(Poly& p) {
  std::int16_t* r = p.c;
  int k = 1;
  for (int len = 128; len >= 16; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(kZetas.z[k++]);
      for (int j = start; j < start + len; j += 16) {
        __m256i a = load(r + j), b = load(r + j + len);
        ct(a, b, zeta);
        store(r + j, a);
        store(r + j + len, b);
      }
    }
  }
  for (int m = 0; m < 8; ++m) {
    std::int16_t* q = r + 32 * m;
    __m256i v0 = load(q), v1 = load(q + 16);
    // distance 8: the two 128-bit halves of each vector
    __m256i a = _mm256_permute2x128_si256(v0, v1, 0x20), b = _mm256_permute2x128_si256(v0, v1, 0x31);
    ct(a, b, load(kVecZetas.fwd8[m]));
    v0 = _mm256_permute2x128_si256(a, b, 0x20);
    v1 = _mm256_permute2x128_si256(a, b, 0x31);
    // distance 4: 64-bit groups
    a = _mm256_unpacklo_epi64(v0, v1);
    b = _mm256_unpackhi_epi64(v0, v1);
    ct(a, b, load(kVecZetas.fwd4[m]));
    v0 = _mm256_unpacklo_epi64(a, b);
    v1 = _mm256_unpackhi_epi64(a, b);
    // distance 2: 32-bit groups, gathered into 64-bit ones first
    v0 = _mm256_shuffle_epi32(v0, _MM_SHUFFLE(3, 1, 2, 0));
    v1 = _mm256_shuffle_epi32(v1, _MM_SHUFFLE(3, 1, 2, 0));
    a = _mm256_unpacklo_epi64(v0, v1);
    b = _mm256_unpackhi_epi64(v0, v1);
    ct(a, b, load(kVecZetas.fwd2[m]));
    v0 = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    v1 = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    store(q, barrett_v(v0));
    store(q + 16, barrett_v(v1));
  }
}

VORN_AVX2 void inv_ntt_tomont_avx2(Poly& p) {
  std::int16_t* r = p.c;
  for (int m = 0; m < 8; ++m) {
    std::int16_t* q = r + 32 * m;
    __m256i v0 = load(q), v1 = load(q + 16);
    // distance 2
    v0 = _mm256_shuffle_epi32(v0, _MM_SHUFFLE(3, 1, 2, 0));
    v1 = _mm256_shuffle_epi32(v1, _MM_SHUFFLE(3, 1, 2, 0));
    __m256i a = _mm256_unpacklo_epi64(v0, v1), b = _mm256_unpackhi_epi64(v0, v1);
    gs(a, b, load(kVecZetas.inv2[m]));
    v0 = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    v1 = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    // distance 4
    a = _mm256_unpacklo_epi64(v0, v1);
    b = _mm256_unpackhi_epi64(v0, v1);
    gs(a, b, load(kVecZetas.inv4[m]));
    v0 = _mm256_unpacklo_epi64(a, b);
    v1 = _mm256_unpackhi_epi64(a, b);
    // distance 8
    a = _mm256_permute2x128_si256(v0, v1, 0x20);
    b = _mm256_permute2x128_si256(v0, v1, 0x31);
    gs(a, b, load(kVecZetas.inv8[m]));
    store(q, _mm256_permute2x128_si256(a, b, 0x20));
    store(q + 16, _mm256_permute2x128_si256(a, b, 0x31));
  }
  int k = 15;
  for (int len = 16; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(kZetas.z[k--]);
      for (int j = start; j < start + len; j += 16) {
        __m256i a = load(r + j), b = load(r + j + len);
        gs(a, b, zeta);
        store(r + j, a);
        store(r + j + len, b);
      }
    }
  }
  const __m256i f = _mm256_set1_epi16(kInvNttScale);
  for (int j = 0; j < kN; j += 16) store(r + j, fqmul_v(load(r + j), f));
}

VORN_AVX2 inline __m256i swap_pairs(__m256i v) { return _mm256_or_si256(_mm256_slli_epi32(v, 16), _mm256_srli_epi32(v, 16)); }

// Sixteen coefficients (four degree-one factor pairs) of a o b.
VORN_AVX2 inline __m256i basemul_v(__m256i a, __m256i b, __m256i zeta) {
  const __m256i same = fqmul_v(a, b);                // even a0 b0, odd a1 b1
  const __m256i cross = fqmul_v(a, swap_pairs(b));   // even a0 b1, odd a1 b0
  const __m256i even = _mm256_add_epi16(fqmul_v(swap_pairs(same), zeta), same);
  const __m256i odd = _mm256_add_epi16(cross, swap_pairs(cross));
  return _mm256_blend_epi16(even, odd, 0xAA);
}

VORN_AVX2 void polyvec_basemul_acc_avx2(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (int j = 0; j < kN; j += 16) {
    const __m256i zeta = load(kVecZetas.base + j);
    __m256i acc = basemul_v(load(a.v[0].c + j), load(b.v[0].c + j), zeta);
    for (int i = 1; i < kK; ++i) acc = _mm256_add_epi16(acc, basemul_v(load(a.v[i].c + j), load(b.v[i].c + j), zeta));
    store(r.c + j, barrett_v(acc));
  }
}

VORN_AVX2 void poly_add_avx2(Poly& r, const Poly& a) {
  for (int j = 0; j < kN; j += 16) store(r.c + j, _mm256_add_epi16(load(r.c + j), load(a.c + j)));
}
VORN_AVX2 void poly_reduce_avx2(Poly& r) {
  for (int j = 0; j < kN; j += 16) store(r.c + j, barrett_v(load(r.c + j)));
}
VORN_AVX2 void poly_tomont_avx2(Poly& r) {
  const __m256i f = _mm256_set1_epi16(kRSquared);
  for (int j = 0; j < kN; j += 16) store(r.c + j, fqmul_v(load(r.c + j), f));
}
#endif

void poly_add(Poly& r, const Poly& a) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return poly_add_avx2(r, a);
#endif
  poly_add_scalar(r, a);
}
void poly_reduce(Poly& r) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return poly_reduce_avx2(r);
#endif
  poly_reduce_scalar(r);
}
void poly_tomont(Poly& r) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return poly_tomont_avx2(r);
#endif
  poly_tomont_scalar(r);
}

void ntt(Poly& p) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return ntt_avx2(p);
#endif
  ntt_scalar(p);
}

void inv_ntt_tomont(Poly& p) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return inv_ntt_tomont_avx2(p);
#endif
  inv_ntt_tomont_scalar(p);
}

void polyvec_basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return polyvec_basemul_acc_avx2(r, a, b);
#endif
  polyvec_basemul_acc_scalar(r, a, b);
}

// --- encodings --------------------------------------------------------------

// ByteEncode_12 of a polynomial with centred coefficients.
void poly_tobytes_scalar(std::uint8_t out[kPolyBytes], const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = static_cast<std::uint16_t>(to_unsigned(a.c[2 * i]));
    const std::uint16_t t1 = static_cast<std::uint16_t>(to_unsigned(a.c[2 * i + 1]));
    out[3 * i + 0] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

// ByteDecode_12; values may reach 4095, which the encapsulation-key check refuses.
void poly_frombytes_scalar(Poly& r, const std::uint8_t in[kPolyBytes]) {
  for (int i = 0; i < kN / 2; ++i) {
    r.c[2 * i] = static_cast<std::int16_t>((in[3 * i] | (static_cast<std::uint16_t>(in[3 * i + 1]) << 8)) & 0xfff);
    r.c[2 * i + 1] = static_cast<std::int16_t>(((in[3 * i + 1] >> 4) | (static_cast<std::uint16_t>(in[3 * i + 2]) << 4)) & 0xfff);
  }
}

#ifdef VORN_MLKEM_AVX2
// Sixteen coefficients (24 bytes) per step. The two 16-byte loads start at 0 and
// 8 so that no load reads past the polynomial; the byte pattern is the one the
// rejection sampler uses for the same 12-bit layout.
VORN_AVX2 void poly_frombytes_avx2(Poly& r, const std::uint8_t in[kPolyBytes]) {
  const __m256i idx = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                       4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i mask12 = _mm256_set1_epi16(0x0fff);
  for (int k = 0; k < kN / 16; ++k) {
    const std::uint8_t* p = in + 24 * k;
    __m256i f = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    f = _mm256_shuffle_epi8(f, idx);
    f = _mm256_blend_epi16(_mm256_and_si256(f, mask12), _mm256_srli_epi16(f, 4), 0xAA);
    store(r.c + 16 * k, f);
  }
}

// The inverse: pairs become 24-bit words (even + odd * 2^12), whose three low
// bytes are gathered to the front of each half. The last step stores exactly
// 24 bytes so nothing past the output is written.
VORN_AVX2 void poly_tobytes_avx2(std::uint8_t out[kPolyBytes], const Poly& a) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i pair = _mm256_set1_epi32(0x10000001);  // int16 pairs (1, 4096)
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (int k = 0; k < kN / 16; ++k) {
    __m256i c = load(a.c + 16 * k);
    c = _mm256_add_epi16(c, _mm256_and_si256(_mm256_srai_epi16(c, 15), q));  // to [0, q)
    const __m256i w = _mm256_shuffle_epi8(_mm256_madd_epi16(c, pair), gather);
    const __m128i lo = _mm256_castsi256_si128(w), hi = _mm256_extracti128_si256(w, 1);
    std::uint8_t* o = out + 24 * k;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);
    if (k + 1 < kN / 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), hi);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 12), hi);
      const std::uint32_t last = static_cast<std::uint32_t>(_mm_extract_epi32(hi, 2));
      std::memcpy(o + 20, &last, 4);
    }
  }
}

// SamplePolyCBD_2, sixteen bytes (32 coefficients) per step: each byte's two
// nibbles give coefficients 2i and 2i+1 as (bit0 + bit1) - (bit2 + bit3).
VORN_AVX2 void poly_cbd2_avx2(Poly& r, const std::uint8_t buf[128]) {
  const __m128i m55 = _mm_set1_epi8(0x55), m03 = _mm_set1_epi8(0x03);
  for (int k = 0; k < 8; ++k) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16 * k));
    const __m128i d = _mm_add_epi8(_mm_and_si128(t, m55), _mm_and_si128(_mm_srli_epi16(t, 1), m55));
    // Per byte: a0 = d & 3, b0 = (d >> 2) & 3, a1 = (d >> 4) & 3, b1 = (d >> 6) & 3.
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(d, m03), _mm_and_si128(_mm_srli_epi16(d, 2), m03));
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(d, 4), m03), _mm_and_si128(_mm_srli_epi16(d, 6), m03));
    store(r.c + 32 * k, _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(lo, hi)));
    store(r.c + 32 * k + 16, _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(lo, hi)));
  }
}

// 0 when every coefficient is below q, nonzero otherwise.
VORN_AVX2 int poly_any_at_least_q_avx2(const Poly& a) {
  const __m256i qm1 = _mm256_set1_epi16(kQ - 1);
  __m256i bad = _mm256_setzero_si256();
  for (int j = 0; j < kN; j += 16) bad = _mm256_or_si256(bad, _mm256_cmpgt_epi16(load(a.c + j), qm1));
  return _mm256_movemask_epi8(bad);
}
#endif

void poly_tobytes(std::uint8_t out[kPolyBytes], const Poly& a) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return poly_tobytes_avx2(out, a);
#endif
  poly_tobytes_scalar(out, a);
}
void poly_frombytes(Poly& r, const std::uint8_t in[kPolyBytes]) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return poly_frombytes_avx2(r, in);
#endif
  poly_frombytes_scalar(r, in);
}

void polyvec_tobytes(std::uint8_t* out, const PolyVec& a) {
  for (int i = 0; i < kK; ++i) poly_tobytes(out + i * kPolyBytes, a.v[i]);
}
void polyvec_frombytes(PolyVec& r, const std::uint8_t* in) {
  for (int i = 0; i < kK; ++i) poly_frombytes(r.v[i], in + i * kPolyBytes);
}

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q). The division by q
// is a multiply by ceil(2^40 / q) and a shift, exact for every numerator below
// 2^22, so the timing does not depend on x (no division instruction).
constexpr std::uint64_t kDivQMagic = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;

template <int D>
inline std::uint32_t compress(std::int16_t centred) {
  const std::uint64_t x = static_cast<std::uint16_t>(to_unsigned(centred));
  const std::uint64_t y = (x << D) + (kQ - 1) / 2;
  return static_cast<std::uint32_t>((y * kDivQMagic) >> 40) & ((1u << D) - 1);
}

template <int D>
inline std::int16_t decompress(std::uint32_t y) {
  return static_cast<std::int16_t>((y * static_cast<std::uint32_t>(kQ) + (1u << (D - 1))) >> D);
}

void poly_compress_u_scalar(std::uint8_t out[kPolyCompressedU], const Poly& a) {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint32_t t[4];
    for (int j = 0; j < 4; ++j) t[j] = compress<10>(a.c[4 * i + j]);
    out[5 * i + 0] = static_cast<std::uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

#ifdef VORN_MLKEM_AVX2
// Compress_10 with the scalar formula (the same 40-bit multiply and shift, four
// coefficients per 64-bit multiply), then four 10-bit values to five bytes.
VORN_AVX2 void poly_compress_u_avx2(std::uint8_t out[kPolyCompressedU], const Poly& a) {
  const __m256i q16 = _mm256_set1_epi16(kQ);
  const __m256i half = _mm256_set1_epi32((kQ - 1) / 2);
  const __m256i magic = _mm256_set1_epi64x(static_cast<long long>(kDivQMagic));
  const __m256i low10 = _mm256_set1_epi64x(0x3ff);
  for (int k = 0; k < kN / 8; ++k) {
    __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(a.c + 8 * k));
    c = _mm_add_epi16(c, _mm_and_si128(_mm_srai_epi16(c, 15), _mm256_castsi256_si128(q16)));  // to [0, q)
    const __m256i y = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtepu16_epi32(c), 10), half);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(y, magic), 40);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(y, 32), magic), 40);
    // Each 64-bit lane: value 2j in bits 0..9, value 2j+1 in bits 10..19.
    const __m256i pairs = _mm256_or_si256(_mm256_and_si256(even, low10), _mm256_slli_epi64(_mm256_and_si256(odd, low10), 10));
    // Each 128-bit half: four values in the low 40 bits.
    const __m256i quads = _mm256_or_si256(pairs, _mm256_slli_epi64(_mm256_bsrli_epi128(pairs, 8), 20));
    const std::uint64_t q0 = static_cast<std::uint64_t>(_mm256_extract_epi64(quads, 0));
    const std::uint64_t q1 = static_cast<std::uint64_t>(_mm256_extract_epi64(quads, 2));
    std::uint8_t* o = out + 10 * k;
    for (int b = 0; b < 5; ++b) {
      o[b] = static_cast<std::uint8_t>(q0 >> (8 * b));
      o[5 + b] = static_cast<std::uint8_t>(q1 >> (8 * b));
    }
  }
}
#endif

void poly_compress_u(std::uint8_t out[kPolyCompressedU], const Poly& a) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return poly_compress_u_avx2(out, a);
#endif
  poly_compress_u_scalar(out, a);
}

void poly_decompress_u(Poly& r, const std::uint8_t in[kPolyCompressedU]) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    const std::uint32_t t0 = (b[0] | (static_cast<std::uint32_t>(b[1]) << 8)) & 0x3ff;
    const std::uint32_t t1 = ((b[1] >> 2) | (static_cast<std::uint32_t>(b[2]) << 6)) & 0x3ff;
    const std::uint32_t t2 = ((b[2] >> 4) | (static_cast<std::uint32_t>(b[3]) << 4)) & 0x3ff;
    const std::uint32_t t3 = ((b[3] >> 6) | (static_cast<std::uint32_t>(b[4]) << 2)) & 0x3ff;
    r.c[4 * i + 0] = decompress<10>(t0);
    r.c[4 * i + 1] = decompress<10>(t1);
    r.c[4 * i + 2] = decompress<10>(t2);
    r.c[4 * i + 3] = decompress<10>(t3);
  }
}

void poly_compress_v(std::uint8_t out[kPolyCompressedV], const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t t0 = compress<4>(a.c[2 * i]);
    const std::uint32_t t1 = compress<4>(a.c[2 * i + 1]);
    out[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void poly_decompress_v(Poly& r, const std::uint8_t in[kPolyCompressedV]) {
  for (int i = 0; i < kN / 2; ++i) {
    r.c[2 * i] = decompress<4>(in[i] & 0x0f);
    r.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

// Decompress_1(ByteDecode_1(m)): each bit becomes 0 or (q+1)/2, by mask.
void poly_frommsg(Poly& r, const std::uint8_t msg[32]) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      const std::int16_t mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((msg[i] >> j) & 1));
      r.c[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

// ByteEncode_1(Compress_1(a)).
void poly_tomsg(std::uint8_t msg[32], const Poly& a) {
  for (int i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte | (compress<1>(a.c[8 * i + j]) << j));
    msg[i] = byte;
  }
}

// --- sampling ---------------------------------------------------------------

// SamplePolyCBD_2 from 128 bytes of PRF output.
void poly_cbd2_scalar(Poly& r, const std::uint8_t buf[128]) {
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) | (static_cast<std::uint32_t>(buf[4 * i + 1]) << 8) |
                            (static_cast<std::uint32_t>(buf[4 * i + 2]) << 16) |
                            (static_cast<std::uint32_t>(buf[4 * i + 3]) << 24);
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const std::int16_t a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const std::int16_t b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      r.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

void poly_cbd2(Poly& r, const std::uint8_t buf[128]) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return poly_cbd2_avx2(r, buf);
#endif
  poly_cbd2_scalar(r, buf);
}

// Rejection sampling of SampleNTT: takes 12-bit candidates below q from `buf`
// until `ctr` reaches kN. Branch-free stores (the sampled data is public; this
// is for speed): `r` must have room for kN + 2 values, the slack taking the
// writes of refused candidates.
int rej_uniform_scalar(std::int16_t* r, int ctr, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; ctr < kN && pos + 3 <= len; pos += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xfff);
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    r[ctr] = static_cast<std::int16_t>(d1);
    ctr += d1 < kQ;
    r[ctr] = static_cast<std::int16_t>(d2);
    ctr += (d2 < kQ) & (ctr < kN);
  }
  return ctr;
}

#ifdef VORN_MLKEM_AVX2
// Shuffle patterns that move the accepted 16-bit candidates of an 8-candidate
// group to its front, indexed by the group's acceptance bits.
struct CompactTable {
  alignas(16) std::uint8_t idx[256][16];
  constexpr CompactTable() : idx{} {
    for (int m = 0; m < 256; ++m) {
      int n = 0;
      for (int j = 0; j < 8; ++j) {
        if ((m >> j) & 1) {
          idx[m][2 * n] = static_cast<std::uint8_t>(2 * j);
          idx[m][2 * n + 1] = static_cast<std::uint8_t>(2 * j + 1);
          ++n;
        }
      }
      for (int b = 2 * n; b < 16; ++b) idx[m][b] = 0x80;
    }
  }
};
constexpr CompactTable kCompact{};

// Sixteen candidates (24 bytes) per step: unpack the 12-bit values, compare with
// q, and compact the accepted ones with the table above; the scalar loop takes
// the tail so the count stops at exactly kN, as the scalar order requires. Each
// step loads 32 bytes, so `readable` (at least len) says how far past the
// candidates the buffer may be read.
VORN_AVX2 int rej_uniform_avx2(std::int16_t* r, int ctr, const std::uint8_t* buf, std::size_t len,
                               std::size_t readable) {
  const __m256i idx = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                       4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i mask12 = _mm256_set1_epi16(0x0fff);
  const __m256i q = _mm256_set1_epi16(kQ);
  std::size_t pos = 0;
  while (ctr <= kN - 16 && pos + 24 <= len && pos + 32 <= readable) {
    __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    f = _mm256_permute4x64_epi64(f, 0x94);  // lane 0: bytes 0..15, lane 1: bytes 8..23
    f = _mm256_shuffle_epi8(f, idx);
    f = _mm256_blend_epi16(_mm256_and_si256(f, mask12), _mm256_srli_epi16(f, 4), 0xAA);
    const __m256i good = _mm256_cmpgt_epi16(q, f);
    const std::uint32_t bits =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(good, _mm256_setzero_si256())));
    const std::uint32_t m0 = bits & 0xff, m1 = (bits >> 16) & 0xff;
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(f), _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact.idx[m0])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + ctr), lo);
    ctr += __builtin_popcount(m0);
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(f, 1), _mm_load_si128(reinterpret_cast<const __m128i*>(kCompact.idx[m1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + ctr), hi);
    ctr += __builtin_popcount(m1);
    pos += 24;
  }
  return rej_uniform_scalar(r, ctr, buf + pos, len - pos);
}
#endif

int rej_uniform(std::int16_t* r, int ctr, const std::uint8_t* buf, std::size_t len, std::size_t readable) {
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) return rej_uniform_avx2(r, ctr, buf, len, readable);
#endif
  (void)readable;
  return rej_uniform_scalar(r, ctr, buf, len);
}

// Collects the SHAKE and SHA-3 computations of one ML-KEM step (matrix
// entries, noise polynomials, the hashes that do not depend on them) and runs
// them together four lanes at a time. A-hat[i][j] = SampleNTT(rho || j || i);
// the transposed matrix, which encryption needs, swaps the two index bytes.
class Sampler {
 public:
  Sampler() = default;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler() {
    cleanse(noise_, sizeof noise_);
  }

  // A hash job; added first so the long one starts at once and the short
  // matrix jobs fill the other lanes around it.
  void hash(std::span<const std::uint8_t> input, std::size_t rate, std::uint8_t domain, std::uint8_t* out,
            std::size_t out_len) {
    HashEntry& h = hashes_[nh_++];
    h.out = out;
    h.len = out_len;
    jobs_[nj_++] = SpongeJob{input, rate, domain, &on_hash, &h};
  }

  void matrix(PolyVec a[kK], const std::uint8_t rho[32], bool transposed) {
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kK; ++j) {
        MatrixEntry& e = matrix_[nm_++];
        std::memcpy(e.seed, rho, 32);
        e.seed[32] = static_cast<std::uint8_t>(transposed ? i : j);
        e.seed[33] = static_cast<std::uint8_t>(transposed ? j : i);
        e.ctr = 0;
        e.out = &a[i].v[j];
        jobs_[nj_++] = SpongeJob{std::span<const std::uint8_t>(e.seed, 34), kShake128Rate, 0x1f, &on_matrix, &e};
      }
    }
  }

  // PRF_2(seed, nonce) = SHAKE256(seed || nonce, 128), then SamplePolyCBD_2.
  void noise(Poly& out, const std::uint8_t seed[32], std::uint8_t nonce) {
    NoiseEntry& n = noise_[nn_++];
    std::memcpy(n.seed, seed, 32);
    n.seed[32] = nonce;
    n.out = &out;
    jobs_[nj_++] = SpongeJob{std::span<const std::uint8_t>(n.seed, 33), kShake256Rate, 0x1f, &on_noise, &n};
  }

  void run() {
    run_sponge_jobs(std::span<const SpongeJob>(jobs_, static_cast<std::size_t>(nj_)));
    nj_ = 0;
  }

 private:
  struct MatrixEntry {
    std::uint8_t seed[34];
    std::int16_t buf[kN + 2];
    int ctr;
    Poly* out;
  };
  struct NoiseEntry {
    std::uint8_t seed[33];
    Poly* out;
  };
  struct HashEntry {
    std::uint8_t* out;
    std::size_t len;
  };

  static bool on_matrix(void* context, const std::uint8_t* block, std::size_t rate) {
    auto* e = static_cast<MatrixEntry*>(context);
    // 168 = 56 * 3: groups never straddle blocks. The scheduler's block buffer
    // holds kSpongeBlockBuffer bytes, so the vector loads may run past `rate`.
    e->ctr = rej_uniform(e->buf, e->ctr, block, rate, kSpongeBlockBuffer);
    if (e->ctr < kN) return false;
    std::memcpy(e->out->c, e->buf, sizeof e->out->c);
    return true;
  }
  static bool on_noise(void* context, const std::uint8_t* block, std::size_t) {
    auto* n = static_cast<NoiseEntry*>(context);
    poly_cbd2(*n->out, block);
    return true;
  }
  static bool on_hash(void* context, const std::uint8_t* block, std::size_t) {
    auto* h = static_cast<HashEntry*>(context);
    std::memcpy(h->out, block, h->len);
    return true;
  }

  MatrixEntry matrix_[kK * kK];
  NoiseEntry noise_[2 * kK + 1];
  HashEntry hashes_[2];
  SpongeJob jobs_[kK * kK + 2 * kK + 1 + 2];
  int nm_ = 0, nn_ = 0, nh_ = 0, nj_ = 0;
};

// --- K-PKE ------------------------------------------------------------------

// K-PKE.KeyGen(d): writes ek (1184 bytes) and dk_PKE (1152 bytes).
void pke_keygen(std::uint8_t ek[kEncapsulationKeyBytes], std::uint8_t dk_pke[kPolyVecBytes], const std::uint8_t d[32]) {
  std::uint8_t in[33];
  std::memcpy(in, d, 32);
  in[32] = kK;  // domain separation by k (FIPS 203, Algorithm 13)
  std::array<std::uint8_t, 64> rho_sigma = sha3_512(in);
  const std::uint8_t* rho = rho_sigma.data();
  const std::uint8_t* sigma = rho_sigma.data() + 32;

  PolyVec a[kK];
  PolyVec s, e, t;
  {
    Sampler sampler;
    sampler.matrix(a, rho, false);
    for (int i = 0; i < kK; ++i) sampler.noise(s.v[i], sigma, static_cast<std::uint8_t>(i));
    for (int i = 0; i < kK; ++i) sampler.noise(e.v[i], sigma, static_cast<std::uint8_t>(kK + i));
    sampler.run();
  }
  for (int i = 0; i < kK; ++i) ntt(s.v[i]);
  for (int i = 0; i < kK; ++i) ntt(e.v[i]);
  for (int i = 0; i < kK; ++i) {
    polyvec_basemul_acc(t.v[i], a[i], s);
    poly_tomont(t.v[i]);
  }
  for (int i = 0; i < kK; ++i) {
    poly_add(t.v[i], e.v[i]);
    poly_reduce(t.v[i]);
  }
  polyvec_tobytes(ek, t);
  std::memcpy(ek + kPolyVecBytes, rho, 32);
  polyvec_tobytes(dk_pke, s);

  cleanse(&s, sizeof s);
  cleanse(&e, sizeof e);
  cleanse(rho_sigma.data(), rho_sigma.size());
  cleanse(in, sizeof in);
}

// K-PKE.Encrypt(ek, m, r) with an ek that passed the modulus check and its
// transposed matrix `at`, sampled beforehand (together with a hash the caller
// needs anyway).
void pke_encrypt(std::uint8_t ct[kCiphertextBytes], const std::uint8_t ek[kEncapsulationKeyBytes],
                 const std::uint8_t m[32], const std::uint8_t coins[32], const PolyVec at[kK]) {
  PolyVec t;
  polyvec_frombytes(t, ek);

  PolyVec r, e1, u;
  Poly e2, v, mu;
  {
    Sampler sampler;
    for (int i = 0; i < kK; ++i) sampler.noise(r.v[i], coins, static_cast<std::uint8_t>(i));
    for (int i = 0; i < kK; ++i) sampler.noise(e1.v[i], coins, static_cast<std::uint8_t>(kK + i));
    sampler.noise(e2, coins, static_cast<std::uint8_t>(2 * kK));
    sampler.run();
  }
  for (int i = 0; i < kK; ++i) ntt(r.v[i]);

  for (int i = 0; i < kK; ++i) polyvec_basemul_acc(u.v[i], at[i], r);
  polyvec_basemul_acc(v, t, r);
  for (int i = 0; i < kK; ++i) inv_ntt_tomont(u.v[i]);
  inv_ntt_tomont(v);

  poly_frommsg(mu, m);
  for (int i = 0; i < kK; ++i) {
    poly_add(u.v[i], e1.v[i]);
    poly_reduce(u.v[i]);
  }
  poly_add(v, e2);
  poly_add(v, mu);
  poly_reduce(v);

  for (int i = 0; i < kK; ++i) poly_compress_u(ct + i * kPolyCompressedU, u.v[i]);
  poly_compress_v(ct + kCtUBytes, v);

  cleanse(&r, sizeof r);
  cleanse(&e1, sizeof e1);
  cleanse(&e2, sizeof e2);
  cleanse(&u, sizeof u);
  cleanse(&v, sizeof v);
  cleanse(&mu, sizeof mu);
}

// K-PKE.Decrypt(dk_PKE, c).
void pke_decrypt(std::uint8_t m[32], const std::uint8_t dk_pke[kPolyVecBytes], const std::uint8_t ct[kCiphertextBytes]) {
  PolyVec u, s;
  Poly v, w;
  for (int i = 0; i < kK; ++i) poly_decompress_u(u.v[i], ct + i * kPolyCompressedU);
  poly_decompress_v(v, ct + kCtUBytes);
  polyvec_frombytes(s, dk_pke);
  for (int i = 0; i < kK; ++i) ntt(u.v[i]);
  polyvec_basemul_acc(w, s, u);
  inv_ntt_tomont(w);
  poly_sub(w, v, w);
  poly_reduce(w);
  poly_tomsg(m, w);
  cleanse(&s, sizeof s);
  cleanse(&w, sizeof w);
}

// 0xff..ff when the spans are equal, 0 otherwise, without an early exit.
std::uint8_t equal_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < len; ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  // diff in [0, 255]: (diff - 1) >> 31 is 1 exactly when diff == 0.
  return static_cast<std::uint8_t>(-static_cast<std::int32_t>((diff - 1) >> 31) & 0xff);
}

}  // namespace

bool check_encapsulation_key(std::span<const std::uint8_t> ek) {
  if (ek.size() != kEncapsulationKeyBytes) return false;
#ifdef VORN_MLKEM_AVX2
  if (use_avx2()) {
    int bad = 0;
    for (int i = 0; i < kK; ++i) {
      Poly t;
      poly_frombytes_avx2(t, ek.data() + i * kPolyBytes);
      bad |= poly_any_at_least_q_avx2(t);
    }
    return bad == 0;
  }
#endif
  // ByteEncode_12(ByteDecode_12(ek)) == ek exactly when every coefficient is below q.
  for (std::size_t i = 0; i < kPolyVecBytes; i += 3) {
    const std::uint16_t c0 = static_cast<std::uint16_t>((ek[i] | (ek[i + 1] << 8)) & 0xfff);
    const std::uint16_t c1 = static_cast<std::uint16_t>((ek[i + 1] >> 4) | (ek[i + 2] << 4));
    if (c0 >= kQ || c1 >= kQ) return false;
  }
  return true;
}

KeyPair keypair_from_seed(Seed d, Seed z) {
  DecapsulationKey dk;
  std::uint8_t* out = dk.bytes_.data();
  EncapsulationKey ek{};
  pke_keygen(ek.data(), out, d.data());
  std::memcpy(out + kPolyVecBytes, ek.data(), kEncapsulationKeyBytes);
  const auto h = sha3_256(ek);
  std::memcpy(out + kPolyVecBytes + kEncapsulationKeyBytes, h.data(), 32);
  std::memcpy(out + kPolyVecBytes + kEncapsulationKeyBytes + 32, z.data(), 32);
  return KeyPair{ek, std::move(dk)};
}

std::expected<KeyPair, CryptoError> generate_keypair() {
  SecretBytes<64> seeds;
  if (auto r = random_bytes(seeds.span()); !r) return std::unexpected(r.error());
  return keypair_from_seed(Seed(seeds.data(), 32), Seed(seeds.data() + 32, 32));
}

std::expected<DecapsulationKey, CryptoError> DecapsulationKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kDecapsulationKeyBytes) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  const auto h = sha3_256(bytes.subspan(kPolyVecBytes, kEncapsulationKeyBytes));
  if (std::memcmp(h.data(), bytes.data() + kPolyVecBytes + kEncapsulationKeyBytes, 32) != 0)
    return std::unexpected(CryptoError(CryptoError::Kind::InvalidPrivateKey));
  DecapsulationKey dk;
  std::memcpy(dk.bytes_.data(), bytes.data(), kDecapsulationKeyBytes);
  return dk;
}

std::expected<Encapsulation, CryptoError> encapsulate_derand(std::span<const std::uint8_t> ek, Seed m) {
  if (ek.size() != kEncapsulationKeyBytes) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  if (!check_encapsulation_key(ek)) return std::unexpected(CryptoError(CryptoError::Kind::InvalidPublicKey));
  // H(ek) and the matrix do not depend on each other: sample them together.
  std::uint8_t g_in[64];
  std::memcpy(g_in, m.data(), 32);
  PolyVec at[kK];
  {
    Sampler sampler;
    sampler.hash(ek, 136, 0x06, g_in + 32, 32);  // SHA3-256
    sampler.matrix(at, ek.data() + kPolyVecBytes, true);
    sampler.run();
  }
  // (K, r) = G(m || H(ek))
  auto kr = sha3_512(g_in);
  Encapsulation out;
  pke_encrypt(out.ciphertext.data(), ek.data(), m.data(), kr.data() + 32, at);
  std::memcpy(out.shared_secret.data(), kr.data(), 32);
  cleanse(kr.data(), kr.size());
  cleanse(g_in, sizeof g_in);
  return out;
}

std::expected<Encapsulation, CryptoError> encapsulate(std::span<const std::uint8_t> ek) {
  SecretBytes<32> m;
  if (auto r = random_bytes(m.span()); !r) return std::unexpected(r.error());
  return encapsulate_derand(ek, m.span());
}

std::expected<SharedSecret, CryptoError> decapsulate(const DecapsulationKey& dk, std::span<const std::uint8_t> ct) {
  if (ct.size() != kCiphertextBytes) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  const std::uint8_t* key = dk.bytes().data();
  const std::uint8_t* dk_pke = key;
  const std::uint8_t* ek = key + kPolyVecBytes;
  const std::uint8_t* h = ek + kEncapsulationKeyBytes;
  const std::uint8_t* z = h + 32;

  std::uint8_t g_in[64];
  pke_decrypt(g_in, dk_pke, ct.data());  // m'
  std::memcpy(g_in + 32, h, 32);

  // K-bar = J(z || c) = SHAKE256(z || c, 32), sampled beside the matrix the
  // re-encryption needs; neither depends on m'.
  SharedSecret rejection;
  std::uint8_t j_in[32 + kCiphertextBytes];
  std::memcpy(j_in, z, 32);
  std::memcpy(j_in + 32, ct.data(), kCiphertextBytes);
  PolyVec at[kK];
  {
    Sampler sampler;
    sampler.hash(j_in, kShake256Rate, 0x1f, rejection.data(), kSharedSecretBytes);
    sampler.matrix(at, ek + kPolyVecBytes, true);
    sampler.run();
  }

  auto kr = sha3_512(g_in);  // (K', r') = G(m' || h)
  Ciphertext recomputed;
  pke_encrypt(recomputed.data(), ek, g_in, kr.data() + 32, at);
  const std::uint8_t keep = equal_mask(recomputed.data(), ct.data(), kCiphertextBytes);

  SharedSecret out;
  for (std::size_t i = 0; i < kSharedSecretBytes; ++i)
    out.data()[i] = static_cast<std::uint8_t>((kr[i] & keep) | (rejection.data()[i] & static_cast<std::uint8_t>(~keep)));

  cleanse(kr.data(), kr.size());
  cleanse(g_in, sizeof g_in);
  cleanse(j_in, sizeof j_in);
  cleanse(recomputed.data(), recomputed.size());
  return out;
}

}  // namespace vorn::crypto::mlkem768
