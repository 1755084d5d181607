// Message metadata (`Metadata`, messages.h): the boxed map and its hash, XXH3 under
// a seed drawn for each map, so that keys a peer chooses cannot be aimed at one bucket.
#include <random>
#include <stdexcept>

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

Metadata::Metadata(std::initializer_list<value_type> entries) {
  if (entries.size() == 0) return;
  Map& m = map();
  // As a map built from a list: the first of two entries with one key stays.
  for (const auto& e : entries) m.insert(e);
}

Metadata::Metadata(const Metadata& other)
    : map_(other.empty() ? nullptr : std::make_unique<Map>(*other.map_)) {}

Metadata& Metadata::operator=(const Metadata& other) {
  if (this == &other) return *this;
  if (other.empty())
    map_.reset();
  else if (map_)
    *map_ = *other.map_;
  else
    map_ = std::make_unique<Map>(*other.map_);
  return *this;
}

Metadata::Map& Metadata::map() {
  if (!map_) map_ = std::make_unique<Map>();
  return *map_;
}

const std::string& Metadata::at(const std::string& key) const {
  if (!map_) throw std::out_of_range("metadata key not found");
  return map_->at(key);
}

std::string& Metadata::at(const std::string& key) {
  if (!map_) throw std::out_of_range("metadata key not found");
  return map_->at(key);
}

Metadata::size_type Metadata::erase(std::string_view key) {
  if (!map_) return 0;
  auto it = map_->find(key);
  if (it == map_->end()) return 0;
  map_->erase(it);
  return 1;
}

bool operator==(const Metadata& a, const Metadata& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return *a.map_ == *b.map_;
}

}  // namespace vorn::proto
