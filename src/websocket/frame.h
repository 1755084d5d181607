// RFC 6455 frames: the header layout, masking, the close payload, and the decoder
// that turns received bytes into whole messages and control frames.
//
// The decoder owns its receive buffer: the reader asks it for room (prepare), reads
// into that room and commits what arrived, then polls for events until it needs
// more. A message that arrives in one frame is handed out as a view into the buffer,
// unmasked in place, so a binary frame is decoded without a copy; only fragmented
// messages are collected into a buffer of their own. A view stays valid until the
// next call of poll, prepare or commit.
//
// Limits, with the reason beside each:
// - a frame or message of kMaxMessageSize bytes or more is refused ("Frame too large"):
//   one message is one data-plane Message, and 64 MiB bounds what one peer can make
//   this node hold;
// - control payloads are at most 125 bytes (RFC 6455 5.5): anything longer is
//   refused ("Ping frame too large").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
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

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
// Server frames are sent unmasked and client frames masked; each side expects the other.
enum class Role : std::uint8_t { Client, Server };

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;

// True for the status codes a close frame may carry (RFC 6455 7.4): the defined
// 1000-1003 and 1007-1014, and the registered and private ranges 3000-4999. 1005,
// 1006 and 1015 are for reporting only and never travel.
bool is_valid_close_code(std::uint16_t code);

// XORs `data` with the 4-byte mask key as if `data` began `offset` bytes into the
// masked payload. Works a machine word at a time; the result is that of the
// byte-by-byte rule of RFC 6455 5.3.
void apply_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> key, std::size_t offset = 0);

// Writes a frame header for a payload of `length` bytes into `out` (at least
// kMaxHeaderSize bytes) and returns its size. `mask` is set for client frames.
std::size_t write_frame_header(std::span<std::uint8_t, kMaxHeaderSize> out, Opcode opcode, bool fin,
                               std::uint64_t length, std::optional<std::array<std::uint8_t, 4>> mask);

// A whole frame with its payload, masked with `mask` when given. For control
// frames and tests; the data path writes its binary frames in place.
std::vector<std::uint8_t> encode_frame(Opcode opcode, std::span<const std::uint8_t> payload, bool fin = true,
                                       std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt);
// A close payload: the code big-endian, then the reason.
std::vector<std::uint8_t> close_payload(std::uint16_t code, std::string_view reason);

// A fresh mask key from the thread's random generator.
std::array<std::uint8_t, 4> random_mask();

// What the decoder yields: a whole text or binary message, or a control frame.
struct FrameEvent {
  Opcode opcode = Opcode::Binary;  // Text, Binary, Close, Ping or Pong
  std::span<const std::uint8_t> payload;  // for Close: the reason only
  std::optional<std::uint16_t> close_code;  // Close with a payload of two bytes or more
};

class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_message = kMaxMessageSize);

  // Room for at least `min` more bytes at the end of the buffer.
  std::span<std::uint8_t> prepare(std::size_t min = kInitialReadBuffer);
  void commit(std::size_t n);
  // Bytes that arrived before the decoder existed (read past the upgrade request).
  void feed(std::span<const std::uint8_t> bytes);

  // The next event, nullopt when more bytes are needed, or the error that ends the
  // stream (after which the decoder yields that error again).
  std::expected<std::optional<FrameEvent>, FrameError> poll();

 private:
  std::expected<std::optional<FrameEvent>, FrameError> fail(FrameError::Kind k);
  void compact();

  std::size_t max_message_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
  // The message being collected from fragments.
  bool in_message_ = false;
  Opcode message_opcode_ = Opcode::Binary;
  std::vector<std::uint8_t> message_;
  std::optional<FrameError> failed_;
};

}  // namespace vorn::websocket
