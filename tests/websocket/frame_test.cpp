// The frame codec against hand-built frames: masking word-wide against the byte
// rule, every header length form, fragments, control frames, the error texts for
// each broken stream, byte-by-byte delivery, each side's masking rule, and the
// mask keys' unpredictability.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>

#include "websocket/frame.h"

namespace vorn::websocket {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ApplyMask, MatchesTheByteRuleForEveryLengthAndOffset) {
  const std::array<std::uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
  // Short ones take the word loop; from 64 bytes on the vector forms take the
  // whole vectors and leave the rest to it.
  for (std::size_t len : {0u, 1u, 3u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 200u, 16389u}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::vector<std::uint8_t> data(len);
      std::iota(data.begin(), data.end(), std::uint8_t{1});
      auto expected = data;
      for (std::size_t i = 0; i < len; ++i) expected[i] ^= key[(i + offset) % 4];
      apply_mask(data, key, offset);
      EXPECT_EQ(data, expected) << "len " << len << " offset " << offset;
    }
  }
}

TEST(ApplyMask, Rfc6455SampleMaskedHello) {
  // RFC 6455 5.7: a masked "Hello" from a client.
  const std::vector<std::uint8_t> frame{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  FrameDecoder d(Role::Server);
  d.feed(frame);
  auto ev = d.poll();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->opcode, Opcode::Text);
  EXPECT_EQ(std::string((*ev)->payload.begin(), (*ev)->payload.end()), "Hello");
  EXPECT_EQ(encode_frame(Opcode::Text, bytes("Hello"), true, std::array<std::uint8_t, 4>{0x37, 0xfa, 0x21, 0x3d}),
            frame);
}

TEST(FrameDecoder, EveryLengthFormRoundTripsMaskedAndUnmasked) {
  for (std::size_t len : {0u, 125u, 126u, 65535u, 65536u, 200000u}) {
    std::vector<std::uint8_t> payload(len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    for (bool masked : {false, true}) {
      auto wire = encode_frame(Opcode::Binary, payload, true,
                               masked ? std::optional(std::array<std::uint8_t, 4>{1, 2, 3, 4}) : std::nullopt);
      FrameDecoder d(masked ? Role::Server : Role::Client);
      d.feed(wire);
      auto ev = d.poll();
      ASSERT_TRUE(ev && *ev) << len;
      EXPECT_EQ((*ev)->opcode, Opcode::Binary);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), (*ev)->payload.begin(), (*ev)->payload.end())) << len;
      auto none = d.poll();
      ASSERT_TRUE(none);
      EXPECT_FALSE(*none);
    }
  }
}

TEST(FrameDecoder, FragmentsAreJoinedAroundAnInterleavedPing) {
  std::vector<std::uint8_t> wire;
  auto add = [&](std::vector<std::uint8_t> f) { wire.insert(wire.end(), f.begin(), f.end()); };
  add(encode_frame(Opcode::Binary, bytes("ab"), false, std::array<std::uint8_t, 4>{9, 8, 7, 6}));
  add(encode_frame(Opcode::Ping, bytes("p"), true, std::array<std::uint8_t, 4>{5, 0, 0, 5}));
  add(encode_frame(Opcode::Continuation, bytes("cd"), false, std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  add(encode_frame(Opcode::Continuation, bytes("e"), true, std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  // Byte by byte: nothing is handed out before it is whole.
  FrameDecoder d(Role::Server);
  std::vector<std::pair<Opcode, std::string>> seen;
  for (std::uint8_t b : wire) {
    d.feed(std::span(&b, 1));
    for (;;) {
      auto ev = d.poll();
      ASSERT_TRUE(ev);
      if (!*ev) break;
      seen.emplace_back((*ev)->opcode, std::string((*ev)->payload.begin(), (*ev)->payload.end()));
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(Opcode::Ping, std::string("p")));
  EXPECT_EQ(seen[1], std::make_pair(Opcode::Binary, std::string("abcde")));
}

TEST(FrameDecoder, CloseFrameCarriesCodeAndReason) {
  FrameDecoder d(Role::Client);
  d.feed(encode_frame(Opcode::Close, close_payload(1003, "why")));
  auto ev = d.poll();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->opcode, Opcode::Close);
  EXPECT_EQ((*ev)->close_code, 1003);
  EXPECT_EQ(std::string((*ev)->payload.begin(), (*ev)->payload.end()), "why");
  FrameDecoder empty(Role::Client);
  empty.feed(encode_frame(Opcode::Close, {}));
  auto ev2 = empty.poll();
  ASSERT_TRUE(ev2 && *ev2);
  EXPECT_FALSE((*ev2)->close_code);
}

TEST(FrameDecoder, BrokenStreamsGiveTheirTexts) {
  const std::vector<std::uint8_t> bad_utf8{0xff, 0xfe};
  std::vector<std::uint8_t> big_header{0x82, 0x7f, 0, 0, 0, 0, 0x04, 0, 0, 0};  // 64 MiB exactly
  std::vector<std::uint8_t> long_ping{0x89, 126, 0, 126};
  std::vector<std::uint8_t> cont_then_text = encode_frame(Opcode::Binary, bytes("a"), false);
  auto t = encode_frame(Opcode::Text, bytes("b"));
  cont_then_text.insert(cont_then_text.end(), t.begin(), t.end());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> wire;
    std::string text;
  } cases[] = {
      {"rsv1", {0xc2, 0x00}, "Reserved bits are not zero"},
      {"opcode 3", {0x83, 0x00}, "Invalid value"},
      {"ping without fin", {0x09, 0x00}, "Control frame must not be fragmented"},
      {"ping of 126 bytes", long_ping, "Ping frame too large"},
      {"64 MiB frame", big_header, "Frame too large"},
      {"close of one byte", {0x88, 0x01, 0x03}, "Invalid close frame"},
      {"close code 1005", encode_frame(Opcode::Close, close_payload(1005, "")), "Invalid close code"},
      {"close code 999", encode_frame(Opcode::Close, close_payload(999, "")), "Invalid close code"},
      {"close reason not utf-8", encode_frame(Opcode::Close, [&] {
         auto p = close_payload(1000, "");
         p.insert(p.end(), bad_utf8.begin(), bad_utf8.end());
         return p;
       }()),
       "Invalid UTF-8"},
      {"text not utf-8", encode_frame(Opcode::Text, bad_utf8), "Invalid UTF-8"},
      {"continuation first", encode_frame(Opcode::Continuation, bytes("x")), "Invalid continuation frame"},
      {"text inside binary", cont_then_text, "Invalid fragment"},
  };
  for (const auto& c : cases) {
    FrameDecoder d(Role::Client);
    d.feed(c.wire);
    auto ev = d.poll();
    ASSERT_FALSE(ev) << c.name;
    EXPECT_EQ(ev.error().display(), c.text) << c.name;
    // The error sticks.
    EXPECT_FALSE(d.poll()) << c.name;
  }
}

TEST(FrameDecoder, CloseCodesAllowedAndRefused) {
  for (std::uint16_t ok : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999}) EXPECT_TRUE(is_valid_close_code(ok)) << ok;
  for (std::uint16_t bad : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) EXPECT_FALSE(is_valid_close_code(bad)) << bad;
}

TEST(FrameDecoder, EachSideRefusesTheOtherSidesMaskingWith1002) {
  // RFC 6455 5.1: a server closes on an unmasked frame, a client on a masked one.
  // Two header bytes are enough to refuse: nothing of the payload is waited for.
  const std::array<std::uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
  const std::vector<std::uint8_t> big(70000, 0x5a);
  struct Case {
    std::string name;
    Role role;
    std::vector<std::uint8_t> wire;
    std::optional<std::string> error;  // none: accepted
  } cases[] = {
      {"server, unmasked ping", Role::Server, encode_frame(Opcode::Ping, bytes("hi")),
       "Received an unmasked frame from client"},
      {"server, unmasked binary", Role::Server, encode_frame(Opcode::Binary, bytes("data")),
       "Received an unmasked frame from client"},
      {"server, unmasked large binary, header only", Role::Server,
       [&] {
         auto w = encode_frame(Opcode::Binary, big);
         w.resize(2);
         return w;
       }(),
       "Received an unmasked frame from client"},
      {"server, masked continuation after masked start", Role::Server,
       [&] {
         auto w = encode_frame(Opcode::Binary, bytes("a"), false, key);
         auto c = encode_frame(Opcode::Continuation, bytes("b"), true);
         w.insert(w.end(), c.begin(), c.end());
         return w;
       }(),
       "Received an unmasked frame from client"},
      {"client, masked ping", Role::Client, encode_frame(Opcode::Ping, bytes("hi"), true, key),
       "Received a masked frame from server"},
      {"client, masked binary", Role::Client, encode_frame(Opcode::Binary, bytes("data"), true, key),
       "Received a masked frame from server"},
      {"client, masked close", Role::Client, encode_frame(Opcode::Close, close_payload(1000, ""), true, key),
       "Received a masked frame from server"},
      {"server, masked binary", Role::Server, encode_frame(Opcode::Binary, bytes("data"), true, key), std::nullopt},
      {"client, unmasked binary", Role::Client, encode_frame(Opcode::Binary, bytes("data")), std::nullopt},
  };
  for (const auto& c : cases) {
    FrameDecoder d(c.role);
    d.feed(c.wire);
    auto ev = d.poll();
    if (!c.error) {
      ASSERT_TRUE(ev && *ev) << c.name;
      EXPECT_EQ(std::string((*ev)->payload.begin(), (*ev)->payload.end()), "data") << c.name;
      continue;
    }
    if (ev && *ev && (*ev)->opcode == Opcode::Binary) ev = d.poll();  // the start of a fragmented message is held
    ASSERT_FALSE(ev) << c.name;
    EXPECT_EQ(ev.error().display(), *c.error) << c.name;
    EXPECT_EQ(ev.error().close_code(), std::optional<std::uint16_t>(1002)) << c.name;
  }
}

// The state of the 32-bit Mersenne Twister follows from 624 outputs in a row, and
// with it every later output. Mask keys an observer of the wire can predict that way
// fail RFC 6455 5.3; keys from the secure generator never match the prediction.
std::uint32_t untemper(std::uint32_t y) {
  y ^= y >> 18;
  y ^= (y << 15) & 0xefc60000u;
  std::uint32_t x = y;
  for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9d2c5680u);
  y = x;
  x = y;
  for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
  return x;
}

std::uint32_t temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

std::uint32_t predict_after(const std::vector<std::uint32_t>& last624) {
  std::vector<std::uint32_t> mt(624);
  for (std::size_t i = 0; i < 624; ++i) mt[i] = untemper(last624[i]);
  const std::uint32_t y = (mt[0] & 0x80000000u) | (mt[1] & 0x7fffffffu);
  const std::uint32_t next = mt[397] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
  return temper(next);
}

TEST(MaskKeys, LaterKeysCannotBePredictedFromEarlierOnes) {
  // The predictor itself, on the generator it models: it must be right.
  std::mt19937 twister(12345);
  std::vector<std::uint32_t> seen(624);
  for (auto& v : seen) v = twister();
  ASSERT_EQ(predict_after(seen), twister());

  // Over a thousand keys in a row, from a link's own keys and from the thread's:
  // not one is the twister's next output after the 624 before it.
  auto predicted_among = [](const std::function<std::optional<std::array<std::uint8_t, 4>>()>& next) {
    std::vector<std::uint32_t> keys;
    for (int i = 0; i < 1624; ++i) {
      auto k = next();
      if (!k) return -1;
      std::uint32_t v = 0;
      std::memcpy(&v, k->data(), 4);
      keys.push_back(v);
    }
    int hits = 0;
    for (std::size_t at = 624; at < keys.size(); ++at) {
      const std::vector<std::uint32_t> window(keys.begin() + static_cast<std::ptrdiff_t>(at - 624),
                                              keys.begin() + static_cast<std::ptrdiff_t>(at));
      if (predict_after(window) == keys[at]) ++hits;
    }
    return hits;
  };
  MaskKeys link_keys;
  EXPECT_EQ(predicted_among([&] { return link_keys.next(); }), 0);
  EXPECT_EQ(predicted_among([] { return random_mask(); }), 0);
}

}  // namespace
}  // namespace vorn::websocket
