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
class HmacSha256Prefix;

// One message of a batch under one key: its bytes and where its tag goes.
struct HmacSha256Job {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::uint8_t* out = nullptr;  // kHmacSha256Bytes bytes
};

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

  // Messages hashed side by side at most, one per 32-bit lane of a 512-bit
  // register.
  static constexpr std::size_t kLanes = 16;
  // The fewest messages worth a side-by-side pass: it costs as much as a full
  // one, so a handful is cheaper one at a time.
  static constexpr std::size_t kLanesFrom = 8;
  // The tag of every job, each exactly what mac() gives for its bytes. Where
  // the CPU has AVX-512, groups of at least `lanes_from` messages (up to
  // kLanes) are hashed together, one message per lane; a message that ends
  // before the others leaves its lane idle for the rest. The others, and all
  // of them elsewhere, take mac(). Allocates nothing.
  void mac_many(std::span<const HmacSha256Job> jobs, std::size_t lanes_from = kLanesFrom) const;

 private:
  friend class HmacSha256Stream;
  friend class HmacSha256Pair;
  friend class HmacSha256Prefix;
  // Chaining values, words A..H, after the one 64-byte pad block each; and the
  // same in the layout the SHA extensions keep a state in.
  std::array<std::uint32_t, 8> inner_{};
  std::array<std::uint32_t, 8> outer_{};
  std::array<std::uint32_t, 8> inner_ni_{};
  std::array<std::uint32_t, 8> outer_ni_{};
};

// One HMAC whose message is handed over piece by piece as it is produced, so a
// caller that builds its input field by field needs no buffer for the whole of
// it. The bytes are gathered into a few blocks and those compressed together:
// compressing each block the moment its last byte is written was slower, as
// the block is read back before its stores have settled and the rounds of one
// block cannot overlap the next one's schedule. Not thread-safe; the key must
// outlive it.
class HmacSha256Stream {
 public:
  // Bytes gathered before they are compressed in one go.
  static constexpr std::size_t kBatch = 256;

  explicit HmacSha256Stream(const HmacSha256Key& key);
  HmacSha256Stream(const HmacSha256Stream&) = delete;
  HmacSha256Stream& operator=(const HmacSha256Stream&) = delete;
  ~HmacSha256Stream();

  void update(const void* data, std::size_t len) {
    if (len < kBatch - fill_) {
      // An empty piece may come with a null pointer, which memcpy must not see.
      if (len != 0) std::memcpy(buf_ + fill_, data, len);
      fill_ += len;
      return;
    }
    update_batch(static_cast<const std::uint8_t*>(data), len);
  }
  void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }
  // Writes the tag; the stream is spent afterwards.
  void finish(std::span<std::uint8_t, kHmacSha256Bytes> out);

 private:
  void update_batch(const std::uint8_t* data, std::size_t len);
  std::uint32_t state_[8];  // in the layout the compression in use keeps
  const std::uint32_t* outer_;
  std::uint64_t blocks_ = 0;  // message blocks compressed so far
  std::size_t fill_ = 0;      // bytes gathered in buf_, below kBatch between calls
  bool sha_ni_;
  // The gathered bytes, and room for the padding to spill one block further.
  alignas(16) std::uint8_t buf_[kBatch + 64];
};

// Two HMACs under two keys over two messages that share most of their bytes
// (one header checked with the link it came from and signed for the link it
// goes to), computed in one pass. SHA-256 is a chain of dependent rounds, so
// one message keeps the SHA units waiting on latency; the two messages' blocks
// are compressed together, each filling the other's gaps. The messages may
// differ anywhere, also in length: blocks pair up where both have one, and the
// longer message's others are compressed alone. Not thread-safe; the keys must
// outlive it.
class HmacSha256Pair {
 public:
  static constexpr std::size_t kBatch = HmacSha256Stream::kBatch;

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
  // One message's state and gathered bytes.
  struct Lane {
    std::uint32_t state[8];
    const std::uint32_t* outer;
    std::uint64_t blocks = 0;  // blocks compressed so far
    std::size_t fill = 0;      // bytes gathered, below kBatch between calls
    alignas(16) std::uint8_t buf[kBatch + 64];

    std::size_t room() const { return kBatch - fill; }
    void put(const void* data, std::size_t len) {
      std::memcpy(buf + fill, data, len);
      fill += len;
    }
  };
  void update_slow(const void* data, std::size_t len, bool to_first, bool to_second);
  // Compresses every complete block gathered, in pairs as far as both lanes go.
  void flush();
  Lane first_;
  Lane second_;
  bool sha_ni_;
};

// The inner hash of a prepared key carried over whole 64-byte blocks at the
// start of a message: a MAC over any message that starts with the same bytes
// goes on from here instead of hashing them again. A caller whose messages
// share a long start (the routing fields of one link and flow) keeps one. It
// holds a value derived from the key, wiped when cleared or dropped. Not
// thread-safe; the key must outlive its use.
class HmacSha256Prefix {
 public:
  HmacSha256Prefix() = default;
  HmacSha256Prefix(const HmacSha256Prefix&) = delete;
  HmacSha256Prefix& operator=(const HmacSha256Prefix&) = delete;
  ~HmacSha256Prefix() { clear(); }

  // Absorbs the `blocks` whole blocks at `data` after `key`'s pad block.
  void set(const HmacSha256Key& key, const std::uint8_t* data, std::size_t blocks);
  void clear();
  // The blocks set() absorbed; 0 when cleared.
  std::size_t blocks() const { return blocks_; }
  // The tag key.mac() gives for the `len` bytes at `data`, whose first
  // blocks() * 64 bytes are the ones set() absorbed with the same key.
  void mac(const HmacSha256Key& key, const std::uint8_t* data, std::size_t len,
           std::span<std::uint8_t, kHmacSha256Bytes> out) const;
  // mac() of every job, each of whose messages starts with the blocks set()
  // absorbed under the same key: hashed side by side as
  // HmacSha256Key::mac_many hashes them, every lane going on from this start.
  // Cleared (no blocks), key.mac_many itself.
  void mac_many(const HmacSha256Key& key, std::span<const HmacSha256Job> jobs,
                std::size_t lanes_from = HmacSha256Key::kLanesFrom) const;
  // The two tags `first.mac(first_key, ...)` and `second.mac(second_key,
  // ...)` give, computed side by side (see HmacSha256Pair): the two
  // messages' blocks are compressed in pairs as far as both go, then both
  // outer hashes together. Either start may be cleared (no blocks): its
  // message is then hashed from its key's pad block.
  static void mac_two(const HmacSha256Key& first_key, const HmacSha256Prefix& first, const std::uint8_t* first_data,
                      std::size_t first_len, std::span<std::uint8_t, kHmacSha256Bytes> first_out,
                      const HmacSha256Key& second_key, const HmacSha256Prefix& second,
                      const std::uint8_t* second_data, std::size_t second_len,
                      std::span<std::uint8_t, kHmacSha256Bytes> second_out);

 private:
  std::uint32_t state_[8] = {};  // in the layout the compression in use keeps
  std::size_t blocks_ = 0;
  bool sha_ni_ = false;
};

// One-shot HMAC-SHA256.
HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace vorn::crypto
