// HMAC-SHA256 (RFC 2104) with the key's inner and outer hash states prepared once.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace vorn::crypto {

inline constexpr std::size_t kHmacSha256Bytes = 32;
using HmacSha256Tag = std::array<std::uint8_t, kHmacSha256Bytes>;

class HmacSha256Stream;
class HmacSha256Pair;

// A prepared HMAC-SHA256 key: the SHA-256 chaining values after absorbing
// key^ipad and key^opad. A MAC then costs two hash finishes over the message,
// with no allocation and no change to this object, so one key is safely shared
// by any number of threads. The raw key is not kept; the states are wiped on drop.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  HmacSha256Key(const HmacSha256Key&) = default;
  HmacSha256Key& operator=(const HmacSha256Key&) = default;
  ~HmacSha256Key();

  HmacSha256Tag mac(std::span<const std::uint8_t> data) const;
  void mac(std::span<const std::uint8_t> data, std::span<std::uint8_t, kHmacSha256Bytes> out) const;

  // Bytes after the message that mac_padded may overwrite.
  static constexpr std::size_t kPaddingRoom = 72;
  // The same tag as mac() over buf[0, len), for a caller whose buffer has
  // kPaddingRoom writable bytes after the message: the hash padding is written
  // there, so the last block needs no copy. Those bytes are left changed.
  void mac_padded(std::uint8_t* buf, std::size_t len, std::span<std::uint8_t, kHmacSha256Bytes> out) const;

 private:
  friend class HmacSha256Stream;
  friend class HmacSha256Pair;
  // Chaining values, words A..H, after the one 64-byte pad block each.
  std::array<std::uint32_t, 8> inner_{};
  std::array<std::uint32_t, 8> outer_{};
};

// One HMAC whose message is handed over piece by piece as it is produced, so a
// caller that builds its input field by field needs no buffer for the whole of
// it: every 64 bytes are compressed as soon as they are complete. Small pieces
// are a copy into the pending block. Not thread-safe; the key must outlive it.
class HmacSha256Stream {
 public:
  explicit HmacSha256Stream(const HmacSha256Key& key);
  HmacSha256Stream(const HmacSha256Stream&) = delete;
  HmacSha256Stream& operator=(const HmacSha256Stream&) = delete;
  ~HmacSha256Stream();

  void update(const void* data, std::size_t len) {
    if (len < 64 - fill_) {
      std::memcpy(block_ + fill_, data, len);
      fill_ += len;
      return;
    }
    update_blocks(static_cast<const std::uint8_t*>(data), len);
  }
  void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }
  // Writes the tag; the stream is spent afterwards.
  void finish(std::span<std::uint8_t, kHmacSha256Bytes> out);

 private:
  void update_blocks(const std::uint8_t* data, std::size_t len);
  std::uint32_t state_[8];
  const std::uint32_t* outer_;
  std::uint64_t blocks_ = 0;  // message blocks compressed so far
  std::size_t fill_ = 0;      // bytes pending in block_
  bool sha_ni_;
  bool finished_ = false;
  // The pending block, and room for the padding to spill into a second.
  alignas(16) std::uint8_t block_[128];
};

// Two HMACs under two keys over two messages that share most of their bytes
// (one header checked with the link it came from and signed for the link it
// goes to), computed in one pass. SHA-256 is a chain of dependent rounds, so
// one message keeps the SHA units waiting on latency; the two messages' blocks
// are compressed together, each filling the other's gaps. The messages may
// differ anywhere, also in length: a lane keeps one complete block waiting for
// a partner while it fills the next, and compresses it alone only when that one
// is complete too. Not thread-safe; the keys must
// outlive it.
class HmacSha256Pair {
 public:
  HmacSha256Pair(const HmacSha256Key& first, const HmacSha256Key& second);
  HmacSha256Pair(const HmacSha256Pair&) = delete;
  HmacSha256Pair& operator=(const HmacSha256Pair&) = delete;
  ~HmacSha256Pair();

  // The same bytes for both messages.
  void update(const void* data, std::size_t len) {
    if (first_.room() > len && second_.room() > len) {
      first_.put(data, len);
      second_.put(data, len);
      return;
    }
    update_slow(data, len, true, true);
  }
  void update_first(const void* data, std::size_t len) {
    if (first_.room() > len) return first_.put(data, len);
    update_slow(data, len, true, false);
  }
  void update_second(const void* data, std::size_t len) {
    if (second_.room() > len) return second_.put(data, len);
    update_slow(data, len, false, true);
  }
  // Writes both tags; the pair is spent afterwards.
  void finish(std::span<std::uint8_t, kHmacSha256Bytes> first_out, std::span<std::uint8_t, kHmacSha256Bytes> second_out);

 private:
  // One message: a ring of two blocks, the older one first.
  struct Lane {
    std::uint32_t state[8];
    const std::uint32_t* outer;
    std::uint64_t blocks = 0;  // blocks compressed so far
    std::size_t fill = 0;      // bytes in the ring, 0..127 between calls
    unsigned head = 0;         // ring offset of the older block: 0 or 64
    alignas(16) std::uint8_t ring[128];

    // Bytes that fit before the block being filled is complete.
    std::size_t room() const { return 64 - (fill & 63); }
    void put(const void* data, std::size_t len) {
      std::memcpy(ring + ((head + fill) & 127), data, len);
      fill += len;
    }
    const std::uint8_t* oldest() const { return ring + head; }
    void pop() {
      head ^= 64;
      fill -= 64;
      ++blocks;
    }
  };
  void update_slow(const void* data, std::size_t len, bool to_first, bool to_second);
  // Compresses complete blocks: pairs while both lanes have one, a lane alone
  // when its ring is full (or, with `drain`, whenever it has one).
  void settle(bool drain);
  Lane first_;
  Lane second_;
  bool sha_ni_;
  bool finished_ = false;
};

// One-shot HMAC-SHA256.
HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace vorn::crypto
