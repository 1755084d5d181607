// RFC 6455 frames: the header layout, masking, the close payload, and the decoder
// that turns received bytes into whole messages and control frames, and the mask
// keys of a client's frames.
//
// The decoder owns its receive buffer: the reader asks it for room (prepare), reads
// into that room and commits what arrived, then polls for events until it needs
// more. A message that arrives in one frame is handed out as a view into the buffer,
// unmasked in place, so a binary frame is decoded without a copy; only fragmented
// messages are collected into a buffer of their own. A view stays valid until the
// next call of poll, prepare or commit, or for as long as a share of the buffer
// it lies in (owner_of) is held: the bytes of a buffer someone else holds a share
// of are never written over or moved. Reads then go on after them while a read's
// worth of room is left, and then into another buffer (one set aside earlier
// whose shares have all gone, or a new one), the frame in progress moved there.
//
// The decoder knows its side of the connection: a server refuses an unmasked frame
// and a client a masked one (RFC 6455 5.1), each with close 1002.
//
// Limits, with the reason beside each:
// - a frame or message of kMaxMessageSize bytes or more is refused ("Frame too large"):
//   one message is one data-plane Message, and 64 MiB bounds what one peer can make
//   this node hold;
// - control payloads are at most 125 bytes (RFC 6455 5.5): anything longer is
//   refused ("Ping frame too large");
// - the buffers grow with the bytes that arrived, never with a length a header
//   announces, so a peer that announces 64 MiB and sends nothing holds a few pages;
// - what all decoders of the process hold beyond kUnchargedPerLink each comes out
//   of one budget (kDefaultPartialFrameBudget): a link whose partial frame finds
//   the budget spent is closed with 1013 rather than growing the node without end,
//   since links are accepted before anyone is authenticated by the data path;
// - a buffer that emptied gives its room back, so a burst of large frames leaves
//   no large buffer behind;
// - shares of the read buffer are handed out only while the decoder's buffers
//   alive (its own, those set aside, those only shares hold) are at most
//   kMaxHeldReadBuffers, each of at most kSharedReadBufferMax bytes: messages
//   a consumer holds on to then pin at most that much of a link's memory, and
//   are copied beyond it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/errors.h"

namespace vorn::websocket {

inline constexpr std::size_t kMaxMessageSize = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kInitialReadBuffer = 8192;
// The longest header: 2 bytes, 8 of extended length, 4 of mask.
inline constexpr std::size_t kMaxHeaderSize = 14;
// What one decoder may hold without asking the budget: the initial buffer and a
// read's worth of room (the link's reads ask for 256 KiB) beside a partial
// frame, so links with small frames never touch the shared count.
inline constexpr std::size_t kUnchargedPerLink = 512 * 1024;
// The budget's default: four maximal messages in flight at once, or many smaller
// ones; well below what the machines the node runs on hold.
inline constexpr std::size_t kDefaultPartialFrameBudget = 256 * 1024 * 1024;
// Read buffers of one decoder alive at once while it hands out shares of them
// (see owner_of): its own and two set aside cover a consumer that lags a read
// or two behind, one more what it holds beyond that. A decoder whose consumer
// keeps up again keeps one of those set aside for its next lag: without it,
// one 1 KiB message in a thousand paid for a new buffer's page faults.
inline constexpr std::size_t kMaxHeldReadBuffers = 4;
// The largest read buffer shares are handed out of: a read's worth (the link's
// reads ask for 256 KiB), not one grown for a large frame.
inline constexpr std::size_t kSharedReadBufferMax = kUnchargedPerLink / 2;

// Sets the process-wide budget for what decoders hold beyond kUnchargedPerLink
// each. Lowering it below what is held refuses further growth until enough is
// given back.
void set_partial_frame_budget(std::size_t bytes);

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
// Server frames are sent unmasked and client frames masked; each side expects the other.
enum class Role : std::uint8_t { Client, Server };

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kCloseTryAgainLater = 1013;

// True for the status codes a close frame may carry (RFC 6455 7.4): the defined
// 1000-1003 and 1007-1014, and the registered and private ranges 3000-4999. 1005,
// 1006 and 1015 are for reporting only and never travel.
bool is_valid_close_code(std::uint16_t code);

// XORs `data` with the 4-byte mask key as if `data` began `offset` bytes into the
// masked payload. Works 64 bytes at a time where the CPU has AVX-512 (32 with
// AVX2), else a machine word at a time; the result is that of the byte-by-byte
// rule of RFC 6455 5.3.
void apply_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> key, std::size_t offset = 0);

// Writes a frame header for a payload of `length` bytes at `out` and returns
// its size (what frame_header_size says); `mask`, when not null, is the 4-byte
// key of a client frame. Inline: a link's writer frames every message with it.
inline std::size_t put_frame_header(std::uint8_t* out, Opcode opcode, bool fin, std::uint64_t length,
                                    const std::uint8_t* mask) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0x00;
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
  if (mask != nullptr) {
    std::memcpy(out + n, mask, 4);
    n += 4;
  }
  return n;
}
// The size put_frame_header writes.
constexpr std::size_t frame_header_size(std::uint64_t length, bool masked) {
  return (length < 126 ? 2 : length <= 0xFFFF ? 4 : 10) + (masked ? 4 : 0);
}
// put_frame_header into `out` (at least kMaxHeaderSize bytes). `mask` is set
// for client frames.
inline std::size_t write_frame_header(std::span<std::uint8_t, kMaxHeaderSize> out, Opcode opcode, bool fin,
                                      std::uint64_t length, std::optional<std::array<std::uint8_t, 4>> mask) {
  return put_frame_header(out.data(), opcode, fin, length, mask ? mask->data() : nullptr);
}

// A whole frame with its payload, masked with `mask` when given. For control
// frames and tests; the data path writes its binary frames in place.
std::vector<std::uint8_t> encode_frame(Opcode opcode, std::span<const std::uint8_t> payload, bool fin = true,
                                       std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt);
// A close payload: the code big-endian, then the reason.
std::vector<std::uint8_t> close_payload(std::uint16_t code, std::string_view reason);

// Mask keys for the frames of one connection, from the secure generator (RFC 6455
// 5.3: a key must not be predictable from the ones before it). Keys are drawn 1024
// at a time, so a frame costs a copy of four bytes, not a call into the generator.
// None when the generator fails.
class MaskKeys {
 public:
  std::optional<std::array<std::uint8_t, 4>> next() {
    std::array<std::uint8_t, 4> key{};
    if (!next_into(key.data())) return std::nullopt;
    return key;
  }
  // The next key, written at `out`; false when the generator fails.
  bool next_into(std::uint8_t* out) {
    if (used_ + 4 > pool_.size() && !refill()) return false;
    std::memcpy(out, pool_.data() + used_, 4);
    used_ += 4;
    return true;
  }

 private:
  bool refill();

  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

// A fresh mask key from the thread's own MaskKeys; none when the generator fails.
std::optional<std::array<std::uint8_t, 4>> random_mask();

// What the decoder yields: a whole text or binary message, or a control frame.
struct FrameEvent {
  Opcode opcode = Opcode::Binary;  // Text, Binary, Close, Ping or Pong
  std::span<const std::uint8_t> payload;  // for Close: the reason only
  std::optional<std::uint16_t> close_code;  // Close with a payload of two bytes or more
};

// Anonymous pages that grow and shrink in place (mremap): nothing is zeroed or
// touched ahead of the bytes written, and shrinking returns the pages to the
// system at once, whatever the allocator would keep.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& o) noexcept;
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Capacity for at least `n` bytes (rounded up to whole pages; 0 frees it all),
  // keeping the first min(old, new) bytes. False when the system refuses.
  bool reserve_exactly(std::size_t n);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

class FrameDecoder {
 public:
  // `local` is this end's role: a Server expects masked frames, a Client unmasked.
  explicit FrameDecoder(Role local, std::size_t max_message = kMaxMessageSize);
  FrameDecoder(FrameDecoder&& o) noexcept;
  FrameDecoder& operator=(FrameDecoder&&) = delete;
  ~FrameDecoder();

  // Room for up to `min` more bytes at the end of the buffer: less when the frame in
  // progress needs less, and empty once the decoder has failed (poll then says why).
  std::span<std::uint8_t> prepare(std::size_t min = kInitialReadBuffer);
  void commit(std::size_t n);
  // Bytes that arrived before the decoder existed (read past the upgrade request).
  // False when there was no room for them (poll then says why).
  bool feed(std::span<const std::uint8_t> bytes);

  // The next event, nullopt when more bytes are needed, or the error that ends the
  // stream (after which the decoder yields that error again).
  std::expected<std::optional<FrameEvent>, FrameError> poll();
  // The next message's payload, unmasked in place, when it is a whole binary
  // message of one frame with all of its bytes received: what poll would hand
  // out, for about half of poll's work, so a reader takes the run of small
  // messages one read brings from here and polls only for the rest. Nothing,
  // with nothing consumed, otherwise (poll then says what comes). The payload
  // stays valid as long as an event of poll's, and taking one leaves what poll
  // handed out before in place.
  std::optional<std::span<const std::uint8_t>> take_whole_binary();
  // What keeps the bytes of `payload`, handed out by poll or take_whole_binary
  // from the read buffer, where they are for as long as it is held: a message
  // decoded from the payload may keep slices of it instead of copies. Null for
  // a message collected from fragments, and while the decoder may not hand out
  // shares (see kMaxHeldReadBuffers).
  const std::shared_ptr<const void>* owner_of(std::span<const std::uint8_t> payload) const;
  // The read buffers of this decoder alive now (see kMaxHeldReadBuffers).
  std::size_t held_read_buffers() const { return held_ ? held_->load(std::memory_order_relaxed) : 0; }

 private:
  struct ReadBuffer;
  std::expected<std::optional<FrameEvent>, FrameError> fail(FrameError::Kind k);
  // Whether the read buffer's bytes may be written over or moved: nothing but
  // the decoder holds a share of it.
  bool own_buffer() const;
  // Moves the bytes not yet consumed to the start of another read buffer (a
  // spare no one else holds any more, or a new one), setting the old one
  // aside. False, with the decoder failed, when there is no room for them.
  bool switch_buffer();
  void compact();
  // Sets the capacities of the two buffers, charging what they hold together
  // beyond kUnchargedPerLink to the process's budget. False, with the decoder
  // failed, when the budget or the system refuses.
  bool resize_buffers(std::size_t buf_capacity, std::size_t message_capacity);
  void give_back_room();

  Role role_;
  std::size_t max_message_;
  // This decoder's read buffers alive: its own, its spares, those only shares
  // hold (each ReadBuffer counts itself here).
  std::shared_ptr<std::atomic<std::size_t>> held_;
  // The read buffer, and the decoder's share of it.
  ReadBuffer* buf_ = nullptr;
  std::shared_ptr<const void> owner_;
  // Buffers set aside while others held shares of them, for when they are gone.
  std::vector<std::shared_ptr<ReadBuffer>> spares_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
  // Bytes the frame in progress still lacks (header and payload); what prepare
  // may grow the buffer towards, however much the header announced.
  std::size_t need_ = kMaxHeaderSize;
  // The message being collected from fragments.
  bool in_message_ = false;
  bool message_out_ = false;  // a collected message was handed out by the last poll
  Opcode message_opcode_ = Opcode::Binary;
  PageBuffer message_;
  std::size_t message_len_ = 0;
  std::size_t charged_ = 0;  // taken from the budget
  std::optional<FrameError> failed_;
};

}  // namespace vorn::websocket
