#include "rpc/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorn::rpc {

void seal_frame(Bytes& out, std::size_t start) {
  auto len = static_cast<std::uint32_t>(out.size() - start - kFramePrefix);
  out[start] = 0;
  out[start + 1] = static_cast<std::uint8_t>(len >> 24);
  out[start + 2] = static_cast<std::uint8_t>(len >> 16);
  out[start + 3] = static_cast<std::uint8_t>(len >> 8);
  out[start + 4] = static_cast<std::uint8_t>(len);
}

Bytes make_frame(std::span<const std::uint8_t> message) {
  Bytes out;
  out.reserve(kFramePrefix + message.size());
  std::size_t start = begin_frame(out);
  out.insert(out.end(), message.begin(), message.end());
  seal_frame(out, start);
  return out;
}

std::optional<Status> Deframer::feed(std::span<const std::uint8_t> data, std::deque<Bytes>& out,
                                     std::size_t& out_bytes) {
  return feed_with(data, out, out_bytes, nullptr);
}

std::optional<Status> Deframer::feed(std::span<const std::uint8_t> data, std::deque<Bytes>& out,
                                     std::size_t& out_bytes, std::vector<Bytes>& spare) {
  return feed_with(data, out, out_bytes, &spare);
}

std::optional<Status> Deframer::feed_with(std::span<const std::uint8_t> data, std::deque<Bytes>& out,
                                          std::size_t& out_bytes, std::vector<Bytes>* spare) {
  if (failed_) return std::nullopt;  // the call has already been ended for this
  while (!data.empty()) {
    if (!in_body_) {
      std::size_t take = std::min(kFramePrefix - have_header_, data.size());
      std::memcpy(header_ + have_header_, data.data(), take);
      have_header_ += take;
      data = data.subspan(take);
      if (have_header_ < kFramePrefix) break;
      std::uint8_t flag = header_[0];
      std::size_t len = (std::size_t{header_[1]} << 24) | (std::size_t{header_[2]} << 16) |
                        (std::size_t{header_[3]} << 8) | std::size_t{header_[4]};
      have_header_ = 0;
      if (flag == 1) {
        failed_ = true;
        // We announce no encoding, so a compressed frame is the peer's fault.
        return Status(StatusCode::Internal,
                      "received a compressed message but no compression was negotiated");
      }
      if (flag != 0) {
        failed_ = true;
        return Status(StatusCode::Internal,
                      "invalid message frame flag " + std::to_string(unsigned{flag}));
      }
      if (len > max_message_) {
        failed_ = true;
        return Status(StatusCode::ResourceExhausted,
                      "received message larger than max (" + std::to_string(len) + " vs. " +
                          std::to_string(max_message_) + ")");
      }
      need_ = len;
      if (spare != nullptr && !spare->empty() && spare->back().capacity() >= len) {
        body_ = std::move(spare->back());
        spare->pop_back();
      }
      body_.clear();
      body_.reserve(len);
      in_body_ = true;
    }
    std::size_t take = std::min(need_ - body_.size(), data.size());
    body_.insert(body_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (body_.size() == need_) {
      out_bytes += body_.size();
      out.push_back(std::move(body_));
      body_ = Bytes();
      in_body_ = false;
    }
  }
  return std::nullopt;
}

}  // namespace vorn::rpc
