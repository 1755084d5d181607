// gRPC length-prefixed messages: the 5-byte prefix (compression flag, 4-byte
// big-endian length) in front of each message, written in place and read back
// incrementally from DATA frames that may split or join messages anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
// A frame holding a copy of `message`.
Bytes make_frame(std::span<const std::uint8_t> message);

// Cuts the inbound byte stream into messages, bounded by the receive limit.
class Deframer {
 public:
  explicit Deframer(std::size_t max_message) : max_message_(max_message) {}

  // Appends every message completed by `data` to `out` (message bytes without prefix).
  // On a frame that may not be read (over the limit, compressed) returns the status
  // the call ends with; the deframer then stays failed.
  std::optional<Status> feed(std::span<const std::uint8_t> data, std::deque<Bytes>& out,
                             std::size_t& out_bytes);
  // The same, taking a new message's buffer from `spare` (buffers readers gave
  // back) when the last one there is large enough, instead of allocating one.
  std::optional<Status> feed(std::span<const std::uint8_t> data, std::deque<Bytes>& out,
                             std::size_t& out_bytes, std::vector<Bytes>& spare);

  // True when some bytes of a message arrived but not all of it.
  bool mid_message() const { return have_header_ > 0 || in_body_; }
  void set_limit(std::size_t max_message) { max_message_ = max_message; }

 private:
  std::optional<Status> feed_with(std::span<const std::uint8_t> data, std::deque<Bytes>& out,
                                  std::size_t& out_bytes, std::vector<Bytes>* spare);

  std::size_t max_message_;
  std::uint8_t header_[kFramePrefix] = {};
  std::size_t have_header_ = 0;
  bool in_body_ = false;
  std::size_t need_ = 0;
  Bytes body_;
  bool failed_ = false;
};

}  // namespace vorn::rpc
