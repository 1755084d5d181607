#include "websocket/errors.h"

namespace vorn::websocket {

std::string FrameError::display() const {
  switch (kind) {
    case Kind::ConnectionClosed: return "Connection is closed";
    case Kind::UnexpectedEof: return "Unexpected EOF";
    case Kind::ReservedBits: return "Reserved bits are not zero";
    case Kind::InvalidOpcode: return "Invalid value";
    case Kind::FragmentedControl: return "Control frame must not be fragmented";
    case Kind::ControlTooLarge: return "Ping frame too large";
    case Kind::FrameTooLarge: return "Frame too large";
    case Kind::InvalidCloseFrame: return "Invalid close frame";
    case Kind::InvalidCloseCode: return "Invalid close code";
    case Kind::InvalidUtf8: return "Invalid UTF-8";
    case Kind::InvalidFragment: return "Invalid fragment";
    case Kind::InvalidContinuation: return "Invalid continuation frame";
    case Kind::Io: return io_text;
  }
  return io_text;
}

}  // namespace vorn::websocket
