#include "websocket/frame.h"

#include <bit>
#include <cstring>
#include <random>

#include <openssl/rand.h>

#include "base/utf8.h"

namespace vorn::websocket {

bool is_valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

void apply_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> key, std::size_t offset) {
  // Rotate the key so that its first byte lines up with data[0].
  std::array<std::uint8_t, 8> k8{};
  for (std::size_t i = 0; i < 8; ++i) k8[i] = key[(offset + i) % 4];
  std::uint64_t word_key = 0;
  std::memcpy(&word_key, k8.data(), 8);
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    w[0] ^= word_key;
    w[1] ^= word_key;
    w[2] ^= word_key;
    w[3] ^= word_key;
    std::memcpy(p + i, w, 32);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= word_key;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= k8[i % 8];
}

std::size_t write_frame_header(std::span<std::uint8_t, kMaxHeaderSize> out, Opcode opcode, bool fin,
                               std::uint64_t length, std::optional<std::array<std::uint8_t, 4>> mask) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | 126);
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = static_cast<std::uint8_t>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  if (mask) {
    std::memcpy(out.data() + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

std::vector<std::uint8_t> encode_frame(Opcode opcode, std::span<const std::uint8_t> payload, bool fin,
                                       std::optional<std::array<std::uint8_t, 4>> mask) {
  std::array<std::uint8_t, kMaxHeaderSize> header{};
  const std::size_t h = write_frame_header(header, opcode, fin, payload.size(), mask);
  std::vector<std::uint8_t> out(h + payload.size());
  std::memcpy(out.data(), header.data(), h);
  if (!payload.empty()) std::memcpy(out.data() + h, payload.data(), payload.size());
  if (mask) apply_mask(std::span(out).subspan(h), *mask);
  return out;
}

std::vector<std::uint8_t> close_payload(std::uint16_t code, std::string_view reason) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

std::array<std::uint8_t, 4> random_mask() {
  // Masks protect intermediaries from crafted payloads, not secrets; a per-thread
  // generator seeded from the OS is enough and keeps the hot path off a lock.
  thread_local std::mt19937 gen = [] {
    std::uint32_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) seed = std::random_device{}();
    return std::mt19937(seed);
  }();
  const std::uint32_t v = gen();
  std::array<std::uint8_t, 4> key{};
  std::memcpy(key.data(), &v, 4);
  return key;
}

FrameDecoder::FrameDecoder(std::size_t max_message) : max_message_(max_message) {
  buf_.resize(kInitialReadBuffer);
}

void FrameDecoder::compact() {
  if (begin_ == 0) return;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    return;
  }
  std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t min) {
  if (buf_.size() - end_ < min) {
    compact();
    if (buf_.size() - end_ < min) buf_.resize(std::max(buf_.size() * 2, end_ + min));
  }
  return std::span(buf_).subspan(end_);
}

void FrameDecoder::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::expected<std::optional<FrameEvent>, FrameError> FrameDecoder::fail(FrameError::Kind k) {
  failed_ = FrameError::of(k);
  return std::unexpected(*failed_);
}

std::expected<std::optional<FrameEvent>, FrameError> FrameDecoder::poll() {
  using K = FrameError::Kind;
  if (failed_) return std::unexpected(*failed_);
  for (;;) {
    const std::size_t avail = end_ - begin_;
    if (avail < 2) return std::optional<FrameEvent>{};
    const std::uint8_t* p = buf_.data() + begin_;
    const bool fin = (p[0] & 0x80) != 0;
    if ((p[0] & 0x70) != 0) return fail(K::ReservedBits);
    const std::uint8_t op = p[0] & 0x0F;
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) return fail(K::InvalidOpcode);
    const auto opcode = static_cast<Opcode>(op);
    const bool control = op >= 8;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t length = p[1] & 0x7F;
    std::size_t header = 2;
    if (control && !fin) return fail(K::FragmentedControl);
    if (control && length > kMaxControlPayload) return fail(K::ControlTooLarge);
    if (length == 126) {
      if (avail < 4) return std::optional<FrameEvent>{};
      length = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (length == 127) {
      if (avail < 10) return std::optional<FrameEvent>{};
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
      header = 10;
    }
    if (length >= max_message_) return fail(K::FrameTooLarge);
    std::array<std::uint8_t, 4> key{};
    if (masked) {
      if (avail < header + 4) return std::optional<FrameEvent>{};
      std::memcpy(key.data(), p + header, 4);
      header += 4;
    }
    // Check the fragment sequence before waiting for the payload, so a broken
    // stream is refused as soon as its header is in.
    if (op == 0 && !in_message_) return fail(K::InvalidContinuation);
    if ((op == 1 || op == 2) && in_message_) return fail(K::InvalidFragment);
    if (op == 0 && message_.size() + length >= max_message_) return fail(K::FrameTooLarge);
    if (avail < header + length) {
      // Make room for the whole frame once, rather than growing step by step.
      if (buf_.size() - begin_ < header + length) {
        compact();
        if (buf_.size() < header + length) buf_.resize(header + length);
      }
      return std::optional<FrameEvent>{};
    }
    std::uint8_t* payload = buf_.data() + begin_ + header;
    const auto n = static_cast<std::size_t>(length);
    if (masked) apply_mask(std::span(payload, n), key);
    begin_ += header + n;
    std::span<const std::uint8_t> data(payload, n);

    if (control) {
      FrameEvent ev{opcode, data, std::nullopt};
      if (opcode == Opcode::Close && n > 0) {
        if (n == 1) return fail(K::InvalidCloseFrame);
        const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!is_valid_close_code(code)) return fail(K::InvalidCloseCode);
        ev.close_code = code;
        ev.payload = data.subspan(2);
        if (!base::is_valid_utf8(ev.payload)) return fail(K::InvalidUtf8);
      }
      return std::optional<FrameEvent>(ev);
    }
    if (op != 0 && fin) {
      // The common case: a whole message in one frame, handed out in place.
      if (opcode == Opcode::Text && !base::is_valid_utf8(data)) return fail(K::InvalidUtf8);
      return std::optional<FrameEvent>(FrameEvent{opcode, data, std::nullopt});
    }
    if (op != 0) {
      in_message_ = true;
      message_opcode_ = opcode;
      message_.clear();
    }
    message_.insert(message_.end(), data.begin(), data.end());
    if (!fin) continue;
    in_message_ = false;
    if (message_opcode_ == Opcode::Text && !base::is_valid_utf8(message_)) return fail(K::InvalidUtf8);
    return std::optional<FrameEvent>(FrameEvent{message_opcode_, message_, std::nullopt});
  }
}

}  // namespace vorn::websocket
