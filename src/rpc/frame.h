// gRPC length-prefixed messages: the 5-byte prefix (compression flag, 4-byte
// big-endian length) in front of each message, written in place and read back
// incrementally from DATA frames that may split or join messages anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rpc/status.h"

namespace vorn::rpc {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFramePrefix = 5;

// Starts a frame in `out`: reserves the prefix so an encoder can append the message
// straight behind it; `seal_frame` then writes the length.
inline std::size_t begin_frame(Bytes& out) {
  std::size_t start = out.size();
  out.resize(start + kFramePrefix);
  return start;
}
void seal_frame(Bytes& out, std::size_t start);
// Writes the prefix of an uncompressed message of `len` bytes at `p`: for a
// writer that sizes the message first and writes the frame in one piece.
inline void put_frame_prefix(std::uint8_t* p, std::size_t len) {
  const auto n = static_cast<std::uint32_t>(len);
  p[0] = 0;
  p[1] = static_cast<std::uint8_t>(n >> 24);
  p[2] = static_cast<std::uint8_t>(n >> 16);
  p[3] = static_cast<std::uint8_t>(n >> 8);
  p[4] = static_cast<std::uint8_t>(n);
}
// A frame holding a copy of `message`.
Bytes make_frame(std::span<const std::uint8_t> message);

// Messages shorter than this that lie whole in the bytes fed to a deframer with
// an owner are handed out as slices of those bytes; longer ones, and any that
// arrive in pieces, get a buffer of their own. What a small message's decoder
// keeps of the slice (data too large to hold inline) pins the read buffer, but
// the connection's bound on live read buffers counts it; a large message may
// live long after decode, and must not keep a whole read buffer alive for its
// sake.
inline constexpr std::size_t kSliceBelow = 2048;

// One received message (without its prefix): a slice of the buffer it arrived in,
// which it keeps alive with the messages beside it, or a buffer of its own.
class InboundMessage {
 public:
  InboundMessage() = default;
  explicit InboundMessage(Bytes own) : own_(std::move(own)), data_(own_.data()), size_(own_.size()) {}
  InboundMessage(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // Moves keep data_ valid: a moved vector keeps its buffer.
  InboundMessage(InboundMessage&&) noexcept = default;
  InboundMessage& operator=(InboundMessage&&) noexcept = default;
  InboundMessage(const InboundMessage&) = delete;
  InboundMessage& operator=(const InboundMessage&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True for a slice of a buffer shared with other messages.
  bool is_slice() const { return owner_ != nullptr; }
  // What keeps a slice's buffer alive (null for a buffer of its own): a decoder
  // may share it with what it decodes out of the slice.
  const std::shared_ptr<const void>& owner() const { return owner_; }
  // The bytes as a buffer of the caller's: its own, moved out, or a copy of the slice.
  Bytes take() &&;
  // The capacity of its own buffer (0 for a slice), for reuse by a deframer.
  std::size_t capacity() const { return own_.capacity(); }
  // Its own buffer, for reuse; empty for a slice.
  Bytes release_buffer() &&;

 private:
  Bytes own_;
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

using InboundMessages = std::deque<InboundMessage>;

// Cuts the inbound byte stream into messages, bounded by the receive limit.
class Deframer {
 public:
  explicit Deframer(std::size_t max_message) : max_message_(max_message) {}

  // Appends every message completed by `data` to `out`. On a frame that may not
  // be read (over the limit, compressed) returns the status the call ends with;
  // the deframer then stays failed. `owner`, when given, keeps the memory of
  // `data` alive: small messages lying whole in it become slices of it instead
  // of copies (see kSliceBelow). Without one, every message is copied.
  std::optional<Status> feed(std::span<const std::uint8_t> data, InboundMessages& out, std::size_t& out_bytes,
                             const std::shared_ptr<const void>& owner = nullptr);
  // The same, taking a copied message's buffer from `spare` (buffers readers
  // gave back) when the last one there is large enough, instead of allocating one.
  std::optional<Status> feed(std::span<const std::uint8_t> data, InboundMessages& out, std::size_t& out_bytes,
                             std::vector<Bytes>& spare, const std::shared_ptr<const void>& owner = nullptr);

  // True when some bytes of a message arrived but not all of it.
  bool mid_message() const { return have_header_ > 0 || in_body_; }
  void set_limit(std::size_t max_message) { max_message_ = max_message; }

 private:
  std::optional<Status> feed_with(std::span<const std::uint8_t> data, InboundMessages& out, std::size_t& out_bytes,
                                  std::vector<Bytes>* spare, const std::shared_ptr<const void>& owner);
  // Checks a complete prefix; the failure that ends the call, if any.
  std::optional<Status> check_prefix(const std::uint8_t* prefix, std::size_t& len);

  std::size_t max_message_;
  std::uint8_t header_[kFramePrefix] = {};
  std::size_t have_header_ = 0;
  bool in_body_ = false;     // the prefix is read; need_ bytes of body follow
  bool gathering_ = false;   // and body_ holds those of them taken so far
  std::size_t need_ = 0;
  Bytes body_;
  bool failed_ = false;
};

}  // namespace vorn::rpc
