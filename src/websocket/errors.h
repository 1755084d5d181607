// The errors of the WebSocket frame codec. Their texts are what peers and logs see
// after "websocket read error: ", so they are fixed; an I/O failure carries the
// text of the underlying error instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorn::websocket {

struct FrameError {
  enum class Kind : std::uint8_t {
    ConnectionClosed,     // "Connection is closed": the peer closed cleanly
    UnexpectedEof,        // "Unexpected EOF": the stream ended inside a frame or without a close
    ReservedBits,         // "Reserved bits are not zero"
    InvalidOpcode,        // "Invalid value"
    FragmentedControl,    // "Control frame must not be fragmented"
    ControlTooLarge,      // "Ping frame too large": a control payload over 125 bytes
    FrameTooLarge,        // "Frame too large": a frame or message of 64 MiB or more
    InvalidCloseFrame,    // "Invalid close frame": a one-byte close payload
    InvalidCloseCode,     // "Invalid close code"
    InvalidUtf8,          // "Invalid UTF-8"
    InvalidFragment,      // "Invalid fragment": a new message inside a fragmented one
    InvalidContinuation,  // "Invalid continuation frame": a continuation with nothing to continue
    UnmaskedFrame,        // "Received an unmasked frame from client": a server's peer must mask
    MaskedFrame,          // "Received a masked frame from server": a client's peer must not
    BudgetExhausted,      // "Frame buffer budget exhausted": the process holds all it may of partial frames
    Io,                   // the I/O error's own text
  };
  Kind kind = Kind::Io;
  std::string io_text;

  static FrameError of(Kind k) { return FrameError{k, {}}; }
  static FrameError io(std::string text) { return FrameError{Kind::Io, std::move(text)}; }
  // The two kinds that mean the peer has gone, rather than a broken stream.
  bool peer_closed() const { return kind == Kind::ConnectionClosed || kind == Kind::UnexpectedEof; }
  // The close status the peer is told, for the errors that name one: 1002 for a
  // frame masked against the rules, 1013 when the budget is spent. The others are
  // answered with the 1000 of a stop.
  std::optional<std::uint16_t> close_code() const;
  std::string display() const;
  base::CausePtr cause() const { return nullptr; }
};

}  // namespace vorn::websocket
