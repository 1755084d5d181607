#include "rpc/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorn::rpc {

namespace {
// The first room a message arriving in pieces gets, at most its length.
constexpr std::size_t kGrowFrom = 64u << 10;
// A copied message's buffer is made a multiple of this (the allocator's own
// steps are as coarse), so that the buffers of one flow's copies, given back
// as spares, hold its next messages too when those are a few bytes longer (a
// session's message ids take another byte from time to time).
constexpr std::size_t kCopyRoomStep = 64;
std::size_t copy_room(std::size_t n) { return (n + kCopyRoomStep - 1) / kCopyRoomStep * kCopyRoomStep; }
}  // namespace

namespace {
// Enough for a connection's write in flight and the batch being made beside
// it, with room for a few links served from one thread.
constexpr std::size_t kKeptFrameBuffers = 4;
// Smaller ones are not worth keeping: they are cheap to allocate.
constexpr std::size_t kKeptFrameBufferMin = 4u << 10;

struct KeptFrameBuffers {
  FrameBytes buffers[kKeptFrameBuffers];
  std::size_t count = 0;
};
thread_local KeptFrameBuffers kept_frame_buffers;
}  // namespace

FrameBytes take_frame_buffer() {
  KeptFrameBuffers& kept = kept_frame_buffers;
  if (kept.count == 0) return {};
  FrameBytes out = std::move(kept.buffers[--kept.count]);
  out.clear();
  return out;
}

void give_back_frame_buffer(FrameBytes&& buffer) noexcept {
  KeptFrameBuffers& kept = kept_frame_buffers;
  const std::size_t room = buffer.capacity();
  if (kept.count == kKeptFrameBuffers || room < kKeptFrameBufferMin || room > kKeptFrameBufferMax) {
    FrameBytes gone = std::move(buffer);
    return;
  }
  kept.buffers[kept.count++] = std::move(buffer);
}

void reserve_frame_bytes(FrameBytes& buffer, std::size_t capacity) {
  if (capacity <= buffer.capacity()) return;
  FrameBytes grown;
  grown.reserve(capacity);
  grown.resize(buffer.size());  // not filled: written over at once
  if (!buffer.empty()) std::memcpy(grown.data(), buffer.data(), buffer.size());
  buffer.swap(grown);
}

FrameBytes make_frame(std::span<const std::uint8_t> message) {
  FrameBytes out;
  out.reserve(kFramePrefix + message.size());
  std::size_t start = begin_frame(out);
  out.insert(out.end(), message.begin(), message.end());
  seal_frame(out, start);
  return out;
}

std::atomic<std::uint64_t> InboundMessages::allocations_{0};

Bytes InboundMessage::take() && {
  if (!is_slice()) return std::move(own_);
  Bytes copy(data_, data_ + size_);
  owner_.reset();  // a share its ring holds goes with the ring's slot
  return copy;
}

Bytes InboundMessage::release_buffer() && { return std::move(own_); }

std::optional<Status> Deframer::feed(std::span<const std::uint8_t> data, InboundMessages& out, std::size_t& out_bytes,
                                     const std::shared_ptr<const void>& owner) {
  return feed_with(data, out, out_bytes, nullptr, owner);
}

std::optional<Status> Deframer::feed(std::span<const std::uint8_t> data, InboundMessages& out, std::size_t& out_bytes,
                                     std::vector<Bytes>& spare, const std::shared_ptr<const void>& owner) {
  return feed_with(data, out, out_bytes, &spare, owner);
}

std::optional<Status> Deframer::check_prefix(const std::uint8_t* prefix, std::size_t& len) {
  const std::uint8_t flag = prefix[0];
  len = (std::size_t{prefix[1]} << 24) | (std::size_t{prefix[2]} << 16) | (std::size_t{prefix[3]} << 8) |
        std::size_t{prefix[4]};
  if (flag == 1) {
    failed_ = true;
    // We announce no encoding, so a compressed frame is the peer's fault.
    return Status(StatusCode::Internal, "received a compressed message but no compression was negotiated");
  }
  if (flag != 0) {
    failed_ = true;
    return Status(StatusCode::Internal, "invalid message frame flag " + std::to_string(unsigned{flag}));
  }
  if (len > max_message_) {
    failed_ = true;
    return Status(StatusCode::ResourceExhausted, "received message larger than max (" + std::to_string(len) +
                                                     " vs. " + std::to_string(max_message_) + ")");
  }
  return std::nullopt;
}

std::optional<Status> Deframer::feed_with(std::span<const std::uint8_t> data, InboundMessages& out,
                                          std::size_t& out_bytes, std::vector<Bytes>* spare,
                                          const std::shared_ptr<const void>& owner) {
  if (failed_) return std::nullopt;  // the call has already been ended for this
  while (!data.empty()) {
    if (owner != nullptr && !in_body_ && have_header_ == 0) {
      // A burst of small messages lying whole in owned input: each one a slice,
      // cut with no per-message state kept. Anything else (a prefix or body that
      // runs past the input, a large message, a prefix to refuse) is left to the
      // general path below, which also reports the failure.
      const std::uint8_t* at = data.data();
      const std::uint8_t* const end = at + data.size();
      while (end - at >= static_cast<std::ptrdiff_t>(kFramePrefix) && at[0] == 0 && at[1] == 0) {
        const std::size_t len = (std::size_t{at[2]} << 16) | (std::size_t{at[3]} << 8) | std::size_t{at[4]};
        if (len >= kSliceBelow || len > max_message_ ||
            static_cast<std::size_t>(end - at) - kFramePrefix < len)
          break;
        at += kFramePrefix;
        if (len == 0) {
          out.emplace_back();  // an empty message pins nothing
        } else {
          out.emplace_back(owner, at, len);
          out_bytes += len;
          at += len;
        }
      }
      data = data.subspan(static_cast<std::size_t>(at - data.data()));
      if (data.empty()) break;
    }
    if (!in_body_) {
      const std::uint8_t* prefix = header_;
      if (have_header_ == 0 && data.size() >= kFramePrefix) {
        // The usual case: the whole prefix lies in the input, read where it is.
        prefix = data.data();
        data = data.subspan(kFramePrefix);
      } else {
        std::size_t take = std::min(kFramePrefix - have_header_, data.size());
        std::memcpy(header_ + have_header_, data.data(), take);
        have_header_ += take;
        data = data.subspan(take);
        if (have_header_ < kFramePrefix) break;
        have_header_ = 0;
      }
      std::size_t len = 0;
      if (auto failure = check_prefix(prefix, len)) return failure;
      need_ = len;
      in_body_ = true;
      gathering_ = false;
    }
    if (!gathering_) {
      // Nothing of the body taken yet: it may lie whole in what is left.
      if (owner != nullptr && need_ < kSliceBelow && need_ <= data.size()) {
        if (need_ == 0) {
          out.emplace_back();  // an empty message pins nothing
        } else {
          out.emplace_back(owner, data.data(), need_);
          out_bytes += need_;
          data = data.subspan(need_);
        }
        in_body_ = false;
        continue;
      }
      if (data.empty() && need_ > 0) break;  // the body may come whole with the next input
      // The last spare, whatever its size: one too small for this message is
      // grown (what a fresh buffer would cost), so spares of an earlier size
      // give way to the sizes that come now instead of staying at the back,
      // where none would ever be taken again and every copy made a buffer.
      if (spare != nullptr && !spare->empty()) {
        body_ = std::move(spare->back());
        spare->pop_back();
      }
      body_.clear();
      // Room for what is at hand (a small message: all of it); the rest grows
      // as it comes, so a peer that declares 4 MiB and sends a byte holds no 4 MiB.
      const std::size_t room = std::min(need_, std::max(data.size(), kGrowFrom));
      if (room > body_.capacity()) body_.reserve(room < kGrowFrom ? copy_room(room) : room);
      gathering_ = true;
    }
    std::size_t take = std::min(need_ - body_.size(), data.size());
    if (body_.size() + take > body_.capacity())
      body_.reserve(std::min(need_, std::max(body_.size() + take, 2 * body_.capacity())));
    body_.insert(body_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (body_.size() == need_) {
      out_bytes += body_.size();
      out.emplace_back(std::move(body_));
      body_ = Bytes();
      in_body_ = false;
      gathering_ = false;
    }
  }
  return std::nullopt;
}

}  // namespace vorn::rpc
