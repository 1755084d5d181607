// The frame codec against hand-built frames: masking word-wide against the byte
// rule, every header length form, fragments, control frames, the error texts for
// each broken stream, byte-by-byte delivery, each side's masking rule, and the
// mask keys' unpredictability.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include "websocket/frame.h"

namespace vorn::websocket {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ApplyMask, MatchesTheByteRuleForEveryLengthAndOffset) {
  const std::array<std::uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
  // Every length up to a few vectors (the vector forms' whole steps and each
  // partial last step, the word and byte loops after them), then a large one;
  // each window lies inside a larger buffer whose bytes around it must stay as
  // they were.
  constexpr std::size_t kGuard = 80;
  std::vector<std::size_t> lengths(300);
  std::iota(lengths.begin(), lengths.end(), std::size_t{0});
  lengths.push_back(16389);
  for (const std::size_t len : lengths) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::vector<std::uint8_t> data(kGuard + len + kGuard);
      std::iota(data.begin(), data.end(), std::uint8_t{1});
      auto expected = data;
      for (std::size_t i = 0; i < len; ++i) expected[kGuard + i] ^= key[(i + offset) % 4];
      apply_mask(std::span(data).subspan(kGuard, len), key, offset);
      ASSERT_EQ(data, expected) << "len " << len << " offset " << offset;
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

// What a reader sees of a stream: each event, or the error that ended it.
struct Seen {
  Opcode opcode;
  std::vector<std::uint8_t> payload;
  std::optional<std::uint16_t> code;
  std::string error;
  bool operator==(const Seen&) const = default;
};

// The stream as poll alone hands it out, fed whole.
std::vector<Seen> polled_whole(Role role, std::size_t max_message, std::span<const std::uint8_t> wire) {
  FrameDecoder d(role, max_message);
  d.feed(wire);
  std::vector<Seen> seen;
  for (;;) {
    auto ev = d.poll();
    if (!ev) {
      seen.push_back({Opcode::Close, {}, std::nullopt, ev.error().display()});
      return seen;
    }
    if (!*ev) return seen;
    seen.push_back({(*ev)->opcode, {(*ev)->payload.begin(), (*ev)->payload.end()}, (*ev)->close_code, {}});
  }
}

// The stream fed in two reads split at `split`, taken as the link's reader
// takes it: runs of whole binary messages with take_whole_binary, held in
// place (not copied) until the run ends, and the rest with poll.
std::vector<Seen> taken_in_two_reads(Role role, std::size_t max_message, std::span<const std::uint8_t> wire,
                                     std::size_t split) {
  FrameDecoder d(role, max_message);
  std::vector<Seen> seen;
  std::vector<std::span<const std::uint8_t>> run;
  const auto end_run = [&] {
    for (const auto payload : run) seen.push_back({Opcode::Binary, {payload.begin(), payload.end()}, std::nullopt, {}});
    run.clear();
  };
  for (const auto read : {wire.first(split), wire.subspan(split)}) {
    end_run();
    d.feed(read);
    for (;;) {
      if (auto payload = d.take_whole_binary()) {
        run.push_back(*payload);
        continue;
      }
      end_run();
      auto ev = d.poll();
      if (!ev) {
        seen.push_back({Opcode::Close, {}, std::nullopt, ev.error().display()});
        return seen;
      }
      if (!*ev) break;
      seen.push_back({(*ev)->opcode, {(*ev)->payload.begin(), (*ev)->payload.end()}, (*ev)->close_code, {}});
    }
  }
  end_run();
  return seen;
}

// Runs of whole binary messages taken in place and the frames between them
// polled give what poll alone gives, wherever a read ends: within a header of
// each length form, a mask key, a payload, between frames; many small frames
// in one read; fragments and control frames among them; and a stream that ends
// in a frame to refuse (reserved bits, too long, the other side's masking)
// ends with the same error.
TEST(FrameDecoder, TakingWholeMessagesGivesWhatPollGivesWhereverAReadEnds) {
  // Just above the large message below, which takes the 64-bit length form.
  constexpr std::size_t kMax = 70001;
  for (const Role role : {Role::Server, Role::Client}) {
    const auto key = role == Role::Server ? std::optional(std::array<std::uint8_t, 4>{0x1f, 0x2e, 0x3d, 0x4c})
                                          : std::nullopt;
    const auto payload = [](std::size_t n, std::uint8_t seed) {
      std::vector<std::uint8_t> p(n);
      for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 13);
      return p;
    };
    std::vector<std::uint8_t> frames;
    const auto add = [&](const std::vector<std::uint8_t>& f) { frames.insert(frames.end(), f.begin(), f.end()); };
    for (std::uint8_t i = 0; i < 12; ++i) add(encode_frame(Opcode::Binary, payload(i * 11, i), true, key));
    add(encode_frame(Opcode::Binary, payload(300, 1), true, key));
    add(encode_frame(Opcode::Ping, bytes("ping"), true, key));
    add(encode_frame(Opcode::Binary, payload(0, 0), true, key));
    add(encode_frame(Opcode::Binary, payload(40, 2), false, key));
    add(encode_frame(Opcode::Continuation, payload(50, 3), true, key));
    add(encode_frame(Opcode::Binary, payload(70000, 4), true, key));
    // Where a read may end inside a large payload: near its edges and now and
    // then, not everywhere.
    std::vector<std::pair<std::size_t, std::size_t>> large{{frames.size() - 70000 + 64, frames.size() - 64}};
    add(encode_frame(Opcode::Binary, payload(9, 5), true, key));
    struct Ending {
      const char* name;
      std::vector<std::uint8_t> frame;
    };
    std::vector<std::uint8_t> reserved = encode_frame(Opcode::Binary, payload(5, 6), true, key);
    reserved[0] |= 0x40;
    const auto other_side = role == Role::Server ? std::nullopt : std::optional(std::array<std::uint8_t, 4>{1, 2, 3, 4});
    const Ending endings[] = {
        {"a close", encode_frame(Opcode::Close, close_payload(1000, "bye"), true, key)},
        {"reserved bits", reserved},
        {"too long", encode_frame(Opcode::Binary, payload(kMax, 7), true, key)},
        {"a new message inside a fragmented one", [&] {
           auto f = encode_frame(Opcode::Binary, payload(3, 9), false, key);
           const auto g = encode_frame(Opcode::Binary, payload(4, 10), true, key);
           f.insert(f.end(), g.begin(), g.end());
           return f;
         }()},
        {"the other side's masking", encode_frame(Opcode::Binary, payload(5, 8), true, other_side)},
    };
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(role == Role::Server ? "server, " : "client, ") + e.name);
      std::vector<std::uint8_t> wire = frames;
      wire.insert(wire.end(), e.frame.begin(), e.frame.end());
      auto skipped = large;
      if (e.frame.size() > 1000) skipped.emplace_back(frames.size() + 64, wire.size() - 64);
      const auto want = polled_whole(role, kMax, wire);
      ASSERT_EQ(want.size(), 19u);  // 18 messages and frames, then the ending
      for (std::size_t split = 0; split <= wire.size(); ++split) {
        const bool inside = std::any_of(skipped.begin(), skipped.end(),
                                        [split](const auto& r) { return split > r.first && split < r.second; });
        if (inside && split % 4099 != 0) continue;
        ASSERT_EQ(taken_in_two_reads(role, kMax, wire, split), want) << "split at " << split;
      }
    }
  }
}

// Payloads handed out with a share of their read buffer (what a message keeps
// its application data through) stay as they were read, however many reads
// come after them: reads go on after them and then into other buffers, never
// over them. Shares stop while the decoder's buffers alive are at their bound,
// and come again once the held ones are let go.
TEST(FrameDecoder, APayloadWhoseBufferIsHeldStaysAsReadThroughLaterReads) {
  constexpr std::size_t kFrames = 3000;
  const auto payload = [](std::size_t i) {
    std::vector<std::uint8_t> p(900 + i % 200);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 31 + j);
    return p;
  };
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < kFrames; ++i) {
    const auto f = encode_frame(Opcode::Binary, payload(i), true, std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44});
    wire.insert(wire.end(), f.begin(), f.end());
  }
  struct Held {
    std::size_t index;
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> share;
  };
  FrameDecoder d(Role::Server);
  std::vector<Held> held;
  std::size_t next = 0, shared = 0, refused_while_held = 0, shared_after_release = 0;
  std::size_t at = 0;
  for (std::size_t read = 0; at < wire.size(); ++read) {
    // Reads of varying sizes, so frames straddle them.
    auto room = d.prepare(256 * 1024);
    ASSERT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), wire.size() - at, std::size_t{40000} + read * 7919 % 90000});
    std::memcpy(room.data(), wire.data() + at, n);
    d.commit(n);
    at += n;
    while (auto p = d.take_whole_binary()) {
      ASSERT_EQ(std::vector<std::uint8_t>(p->begin(), p->end()), payload(next));
      const std::shared_ptr<const void>* share = d.owner_of(*p);
      if (share != nullptr) ++shared;
      // The consumer holds every tenth message of the first half, then lets
      // them all go.
      if (next == kFrames / 2) held.clear();
      if (next < kFrames / 2 && next % 10 == 0) {
        if (share != nullptr)
          held.push_back({next, *p, *share});
        else
          ++refused_while_held;
      }
      if (next > kFrames / 2 + 300 && share != nullptr) ++shared_after_release;
      EXPECT_LE(d.held_read_buffers(), kMaxHeldReadBuffers + 1);
      for (const Held& h : held)
        ASSERT_EQ(std::vector<std::uint8_t>(h.bytes.begin(), h.bytes.end()), payload(h.index))
            << "message " << h.index << " overwritten by the time of message " << next;
      ++next;
    }
    auto none = d.poll();
    ASSERT_TRUE(none);
    ASSERT_FALSE(*none);
  }
  EXPECT_EQ(next, kFrames);
  // Caught up with nothing held: its buffer and one spare for the next lag.
  ASSERT_FALSE(d.prepare(256 * 1024).empty());
  EXPECT_LE(d.held_read_buffers(), 2u);
  EXPECT_GT(shared, 0u);
  EXPECT_GT(refused_while_held, 0u) << "held messages pinned more buffers than the bound";
  EXPECT_GT(shared_after_release, 0u) << "no shares once the held messages were let go";
}

// The same with the shares let go on another thread, as a node's data path
// does: the reader reuses a buffer once its last share is gone, and what the
// consumer reads of a payload before it lets go is still what was read.
TEST(FrameDecoder, SharesLetGoOnAnotherThreadSeeTheirBytesUntilTheyGo) {
  constexpr std::size_t kFrames = 20000;
  const auto payload = [](std::size_t i) {
    std::vector<std::uint8_t> p(600 + i % 900);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 17 + j);
    return p;
  };
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < kFrames; ++i) {
    const auto f = encode_frame(Opcode::Binary, payload(i), true, std::array<std::uint8_t, 4>{0x5a, 0x01, 0xc3, 0x7e});
    wire.insert(wire.end(), f.begin(), f.end());
  }
  struct Share {
    std::size_t index;
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> owner;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Share> queue;
  bool done = false;
  std::size_t checked = 0, wrong = 0;
  // How many shares the consumer has let go. The reader keeps at most this
  // many frames ahead of it, so the shares it holds stay inside the decoder's
  // bound of held buffers however the two threads are scheduled: a consumer
  // preempted for a while must not turn this into a test of the copying path.
  std::atomic<std::size_t> let_go{0};
  constexpr std::size_t kLag = 128;
  // The consumer takes what is queued a burst at a time and lets each share go
  // as soon as it has read its payload, with nothing else between its reads
  // and the reader's next writes: only the share's own count orders them.
  std::thread consumer([&] {
    for (;;) {
      std::deque<Share> burst;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        burst.swap(queue);
      }
      while (!burst.empty()) {
        const Share& s = burst.front();
        if (!std::ranges::equal(s.bytes, payload(s.index))) ++wrong;
        ++checked;
        burst.pop_front();
        let_go.fetch_add(1, std::memory_order_release);
      }
    }
  });
  FrameDecoder d(Role::Server);
  std::size_t next = 0, shared = 0;
  for (std::size_t at = 0; at < wire.size();) {
    while (shared > let_go.load(std::memory_order_acquire) + kLag) std::this_thread::yield();
    auto room = d.prepare(256 * 1024);
    ASSERT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), wire.size() - at, std::size_t{70000}});
    std::memcpy(room.data(), wire.data() + at, n);
    d.commit(n);
    at += n;
    while (auto p = d.take_whole_binary()) {
      if (const auto* owner = d.owner_of(*p)) {
        ++shared;
        std::lock_guard lock(mu);
        queue.push_back({next, *p, *owner});
      }
      cv.notify_one();
      ++next;
    }
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  consumer.join();
  EXPECT_EQ(next, kFrames);
  EXPECT_GT(shared, kFrames / 2);
  EXPECT_EQ(checked, shared);
  EXPECT_EQ(wrong, 0u);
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
