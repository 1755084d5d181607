// Feeds arbitrary bytes to the frame decoder in chunks whose sizes come from the
// input itself (and its role from the first byte's top bit), and checks what it hands out: every event is a known kind, control
// payloads stay within 125 bytes, text is valid UTF-8, close codes are allowed
// ones, and an error stays the error.
//
// A second decoder takes the same chunks as a link's reader does: whole binary
// messages with take_whole_binary, the rest with poll. It must hand out what the
// first one does, and a payload it handed out with a share of its buffer must
// stay as it was while that share is held, whatever is read after it.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <memory>
#include <span>
#include <vector>

#include "base/utf8.h"
#include "websocket/frame.h"

using vorn::websocket::FrameDecoder;
using vorn::websocket::Opcode;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Event {
  Opcode opcode;
  std::vector<std::uint8_t> payload;
  std::optional<std::uint16_t> code;
  bool operator==(const Event&) const = default;
};

// A payload held by its share, with the bytes it had when handed out.
struct Held {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> share;
  std::vector<std::uint8_t> was;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto role = (data[0] & 0x80) != 0 ? vorn::websocket::Role::Server : vorn::websocket::Role::Client;
  // A small limit so that the size checks are reached without huge inputs.
  FrameDecoder decoder(role, 1 << 16);
  FrameDecoder taker(role, 1 << 16);
  const std::size_t step = 1 + data[0] % 64;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  bool failed = false;
  bool taker_failed = false;
  std::deque<Event> polled;
  std::deque<Held> held;
  while (!rest.empty() && !failed) {
    const std::span<const std::uint8_t> chunk = rest.first(std::min(step, rest.size()));
    rest = rest.subspan(chunk.size());
    (void)decoder.feed(chunk);
    for (;;) {
      auto ev = decoder.poll();
      if (!ev) {
        failed = true;
        check(!decoder.poll());  // an error must stick
        break;
      }
      if (!*ev) break;
      const auto& e = **ev;
      switch (e.opcode) {
        case Opcode::Text: check(vorn::base::is_valid_utf8(e.payload)); break;
        case Opcode::Binary: break;
        case Opcode::Ping:
        case Opcode::Pong: check(e.payload.size() <= vorn::websocket::kMaxControlPayload); break;
        case Opcode::Close:
          check(!e.close_code || vorn::websocket::is_valid_close_code(*e.close_code));
          check(vorn::base::is_valid_utf8(e.payload));
          break;
        default: std::abort();
      }
      polled.push_back({e.opcode, {e.payload.begin(), e.payload.end()}, e.close_code});
    }

    if (taker_failed) continue;
    (void)taker.feed(chunk);
    for (;;) {
      std::optional<Event> got;
      std::span<const std::uint8_t> bytes;
      if (auto taken = taker.take_whole_binary()) {
        bytes = *taken;
        got = Event{Opcode::Binary, {taken->begin(), taken->end()}, std::nullopt};
      } else {
        auto ev = taker.poll();
        if (!ev) {
          taker_failed = true;
          break;
        }
        if (!*ev) break;
        bytes = (*ev)->payload;
        got = Event{(*ev)->opcode, {bytes.begin(), bytes.end()}, (*ev)->close_code};
      }
      check(!polled.empty() && polled.front() == *got);
      polled.pop_front();
      // The first ones stay held to the end: they lie where later reads would
      // be put if the buffer were reused.
      if (const auto* share = taker.owner_of(bytes); share != nullptr && held.size() < 64)
        held.push_back({bytes, *share, got->payload});
    }
    for (const Held& h : held) check(std::equal(h.bytes.begin(), h.bytes.end(), h.was.begin(), h.was.end()));
  }
  // The same events, and the same end.
  check(failed == taker_failed && polled.empty());
  return 0;
}
