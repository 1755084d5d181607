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
    case Kind::UnmaskedFrame: return "Received an unmasked frame from client";
    case Kind::MaskedFrame: return "Received a masked frame from server";
    case Kind::BudgetExhausted: return "Frame buffer budget exhausted";
    case Kind::Io: return io_text;
  }
  return io_text;
}

std::optional<std::uint16_t> FrameError::close_code() const {
  switch (kind) {
    case Kind::UnmaskedFrame:
    case Kind::MaskedFrame: return 1002;
    case Kind::BudgetExhausted: return 1013;
    default: return std::nullopt;
  }
}

}  // namespace vorn::websocket
