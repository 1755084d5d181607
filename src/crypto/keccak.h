// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, with absorb and squeeze both incremental (ML-KEM's
// rejection sampler squeezes SHAKE128 a block at a time, which OpenSSL 3.0 cannot).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::crypto {

// The permutation itself, 24 rounds, on 25 lanes.
void keccak_f1600(std::uint64_t state[25]);

// A sponge with a fixed rate and domain-separation byte. Absorb any number of
// times, then squeeze any number of times; absorbing after squeezing starts is a
// programming error and is ignored.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate_bytes, std::uint8_t domain) : rate_(rate_bytes), domain_(domain) { reset(); }
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void reset();
  void absorb(std::span<const std::uint8_t> data);
  void squeeze(std::span<std::uint8_t> out);
  // Squeezes whole blocks straight from the state; `blocks * rate()` bytes.
  void squeeze_blocks(std::uint8_t* out, std::size_t blocks);
  std::size_t rate() const { return rate_; }

 private:
  void finish_absorb();

  std::uint64_t s_[25];
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

class Shake128 : public KeccakSponge {
 public:
  Shake128() : KeccakSponge(kShake128Rate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  Shake256() : KeccakSponge(kShake256Rate, 0x1f) {}
};

class Sha3_256 : public KeccakSponge {
 public:
  Sha3_256() : KeccakSponge(136, 0x06) {}
  std::array<std::uint8_t, 32> digest() {
    std::array<std::uint8_t, 32> out;
    squeeze(out);
    return out;
  }
};

class Sha3_512 : public KeccakSponge {
 public:
  Sha3_512() : KeccakSponge(72, 0x06) {}
  std::array<std::uint8_t, 64> digest() {
    std::array<std::uint8_t, 64> out;
    squeeze(out);
    return out;
  }
};

// One sponge computation for the four-lane scheduler: absorb `input` with the
// given rate and domain byte, then hand each squeezed block to `on_block` until
// it returns true.
struct SpongeJob {
  std::span<const std::uint8_t> input;
  std::size_t rate;
  std::uint8_t domain;
  bool (*on_block)(void* context, const std::uint8_t* block, std::size_t rate);
  void* context;
};

// Runs independent sponge jobs four lanes at a time on the four-way permutation,
// each lane taking the next job as soon as its current one is done, so short
// and long jobs (a 34-byte matrix seed, a 1184-byte key hash) share permutations.
void run_sponge_jobs(std::span<const SpongeJob> jobs);

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data);
void shake128(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
void shake256(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

}  // namespace vorn::crypto
