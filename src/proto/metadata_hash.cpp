// The hash of message metadata maps (`MetadataHash`, messages.h): XXH3 under a
// seed drawn for each map, so that keys a peer chooses cannot be aimed at one bucket.
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "proto/messages.h"

namespace vorn::proto {

namespace {

std::uint64_t next_metadata_seed() {
  // One random start per thread, then a cheap odd-step sequence: every map gets a
  // distinct seed without touching the random device per message.
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

MetadataHash::MetadataHash() : seed(next_metadata_seed()) {}

std::size_t MetadataHash::operator()(std::string_view key) const noexcept {
  return static_cast<std::size_t>(XXH3_64bits_withSeed(key.data(), key.size(), seed));
}

}  // namespace vorn::proto
