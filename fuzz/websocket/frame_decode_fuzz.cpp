// Feeds arbitrary bytes to the frame decoder in chunks whose sizes come from the
// input itself (and its role from the first byte's top bit), and checks what it hands out: every event is a known kind, control
// payloads stay within 125 bytes, text is valid UTF-8, close codes are allowed
// ones, and an error stays the error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/utf8.h"
#include "websocket/frame.h"

using vorn::websocket::FrameDecoder;
using vorn::websocket::Opcode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A small limit so that the size checks are reached without huge inputs.
  FrameDecoder decoder((data[0] & 0x80) != 0 ? vorn::websocket::Role::Server : vorn::websocket::Role::Client, 1 << 16);
  const std::size_t step = 1 + data[0] % 64;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  bool failed = false;
  while (!rest.empty() && !failed) {
    const std::size_t n = std::min(step, rest.size());
    (void)decoder.feed(rest.first(n));
    rest = rest.subspan(n);
    for (;;) {
      auto ev = decoder.poll();
      if (!ev) {
        failed = true;
        if (decoder.poll()) std::abort();  // an error must stick
        break;
      }
      if (!*ev) break;
      const auto& e = **ev;
      switch (e.opcode) {
        case Opcode::Text:
          if (!vorn::base::is_valid_utf8(e.payload)) std::abort();
          break;
        case Opcode::Binary: break;
        case Opcode::Ping:
        case Opcode::Pong:
          if (e.payload.size() > vorn::websocket::kMaxControlPayload) std::abort();
          break;
        case Opcode::Close:
          if (e.close_code && !vorn::websocket::is_valid_close_code(*e.close_code)) std::abort();
          if (!vorn::base::is_valid_utf8(e.payload)) std::abort();
          break;
        default: std::abort();
      }
    }
  }
  return 0;
}
