// Wire text forms of status, timeout, metadata and the message framing.
#include <algorithm>
#include <bit>
#include <deque>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "rpc/frame.h"
#include "rpc/metadata.h"
#include "rpc/status.h"

namespace vorn::rpc {
namespace {

using namespace std::chrono_literals;

Bytes bytes_of(const InboundMessage& m) { return Bytes(m.bytes().begin(), m.bytes().end()); }

TEST(StatusText, PercentEncodingRoundTrips) {
  struct Case {
    std::string raw, wire;
  } cases[] = {
      {"plain text", "plain text"},
      {"100%", "100%25"},
      {"line\nbreak", "line%0Abreak"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.raw), c.wire) << c.raw;
    EXPECT_EQ(percent_decode(c.wire), c.raw) << c.wire;
  }
  // Malformed escapes are kept rather than dropped.
  EXPECT_EQ(percent_decode("50%"), "50%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(StatusText, TimeoutEncodingPicksFinestUnitAndRoundsUp) {
  EXPECT_EQ(encode_timeout(1500ms), "1500000u");
  EXPECT_EQ(encode_timeout(5s), "5000000u");
  EXPECT_EQ(encode_timeout(std::chrono::hours(24 * 365)), "31536000S");
  EXPECT_EQ(encode_timeout(std::chrono::hours(24 * 365 * 20)), "10512000M");
  EXPECT_EQ(encode_timeout(std::chrono::nanoseconds(99'999'999)), "99999999n");
  EXPECT_EQ(encode_timeout(std::chrono::nanoseconds(100'000'001)), "100001u");
  EXPECT_EQ(encode_timeout(0ns), "1n");
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> value;
  } cases[] = {
      {"1H", std::chrono::hours(1)}, {"2M", std::chrono::minutes(2)}, {"3S", 3s},
      {"4m", 4ms},                   {"5u", 5us},                     {"6n", 6ns},
      {"", std::nullopt},            {"S", std::nullopt},             {"123456789S", std::nullopt},
      {"10x", std::nullopt},         {"-1S", std::nullopt},           {"1 S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timeout(c.text), c.value) << c.text;
}

TEST(StatusText, CodesAndHttpMapping) {
  EXPECT_EQ(parse_status_code("0"), StatusCode::Ok);
  EXPECT_EQ(parse_status_code("16"), StatusCode::Unauthenticated);
  EXPECT_EQ(parse_status_code("17"), StatusCode::Unknown);
  EXPECT_EQ(parse_status_code("x"), StatusCode::Unknown);
  EXPECT_EQ(parse_status_code(""), StatusCode::Unknown);
  EXPECT_EQ(code_for_http_status(401), StatusCode::Unauthenticated);
  EXPECT_EQ(code_for_http_status(403), StatusCode::PermissionDenied);
  EXPECT_EQ(code_for_http_status(404), StatusCode::Unimplemented);
  EXPECT_EQ(code_for_http_status(503), StatusCode::Unavailable);
  EXPECT_EQ(code_for_http_status(500), StatusCode::Unknown);
  EXPECT_EQ(Status(StatusCode::Unavailable, "gone").display(),
            "code: 'The service is currently unavailable', message: \"gone\"");
}

// The display form: the code's description, the message only when there is one (quoted,
// with escapes), the cause only when there is one.
TEST(StatusText, DisplayForms) {
  struct Case {
    StatusCode code;
    std::string message;
    const char* source;  // nullptr: no cause
    std::string text;
  };
  const Case cases[] = {
      {StatusCode::Ok, "", nullptr, "code: 'The operation completed successfully'"},
      {StatusCode::Cancelled, "", nullptr, "code: 'The operation was cancelled'"},
      {StatusCode::Unknown, "", nullptr, "code: 'Unknown error'"},
      {StatusCode::InvalidArgument, "", nullptr, "code: 'Client specified an invalid argument'"},
      {StatusCode::DeadlineExceeded, "", nullptr, "code: 'Deadline expired before operation could complete'"},
      {StatusCode::NotFound, "", nullptr, "code: 'Some requested entity was not found'"},
      {StatusCode::AlreadyExists, "", nullptr, "code: 'Some entity that we attempted to create already exists'"},
      {StatusCode::PermissionDenied, "", nullptr,
       "code: 'The caller does not have permission to execute the specified operation'"},
      {StatusCode::ResourceExhausted, "", nullptr, "code: 'Some resource has been exhausted'"},
      {StatusCode::FailedPrecondition, "", nullptr,
       "code: 'The system is not in a state required for the operation's execution'"},
      {StatusCode::Aborted, "", nullptr, "code: 'The operation was aborted'"},
      {StatusCode::OutOfRange, "", nullptr, "code: 'Operation was attempted past the valid range'"},
      {StatusCode::Unimplemented, "", nullptr, "code: 'Operation is not implemented or not supported'"},
      {StatusCode::Internal, "", nullptr, "code: 'Internal error'"},
      {StatusCode::Unavailable, "", nullptr, "code: 'The service is currently unavailable'"},
      {StatusCode::DataLoss, "", nullptr, "code: 'Unrecoverable data loss or corruption'"},
      {StatusCode::Unauthenticated, "", nullptr, "code: 'The request does not have valid authentication credentials'"},
      // The three texts the client makes itself.
      {StatusCode::Internal, "Missing response message.", nullptr,
       "code: 'Internal error', message: \"Missing response message.\""},
      {StatusCode::Unknown, "Service was not ready: connection refused", "connection refused",
       "code: 'Unknown error', message: \"Service was not ready: connection refused\", source: connection refused"},
      // A message from a peer is escaped; a cause without a message still shows.
      {StatusCode::Unknown, "say \"hi\"\\ \n\t\x1b[2J", nullptr,
       "code: 'Unknown error', message: \"say \\\"hi\\\"\\\\ \\n\\t\\u{1b}[2J\""},
      {StatusCode::Unavailable, "", "broken pipe", "code: 'The service is currently unavailable', source: broken pipe"},
  };
  for (const auto& c : cases) {
    Status st(c.code, c.message, c.source ? base::make_cause(c.source) : nullptr);
    EXPECT_EQ(st.display(), c.text);
  }
}

TEST(MetadataText, Base64AndKeys) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    std::string in = all.substr(0, n);
    EXPECT_EQ(decode_binary_value(encode_binary_value(in)), in);
    EXPECT_EQ(decode_binary_value(base::base64_encode(in)), in);
  }
  EXPECT_FALSE(decode_binary_value("a").has_value());
  EXPECT_FALSE(decode_binary_value("ab!d").has_value());
  EXPECT_TRUE(is_valid_key("x-trace_id.v1"));
  EXPECT_FALSE(is_valid_key("X-Upper"));
  EXPECT_FALSE(is_valid_key(""));
  EXPECT_TRUE(is_reserved_header(":path"));
  EXPECT_TRUE(is_reserved_header("grpc-timeout"));
  EXPECT_FALSE(is_reserved_header("authorization"));
}

TEST(Framing, DeframerHandlesAnySplit) {
  Bytes wire;
  std::vector<Bytes> messages = {{}, {1, 2, 3}, Bytes(70000, 7), {9}};
  for (const auto& m : messages) {
    FrameBytes f = make_frame(m);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (std::size_t chunk : {1u, 2u, 5u, 7u, 4096u, 1u << 20}) {
    Deframer d(1 << 20);
    InboundMessages out;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < wire.size(); i += chunk) {
      std::size_t n = std::min(chunk, wire.size() - i);
      ASSERT_FALSE(d.feed({wire.data() + i, n}, out, bytes).has_value());
    }
    EXPECT_FALSE(d.mid_message());
    ASSERT_EQ(out.size(), messages.size()) << chunk;
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(bytes_of(out[i]), messages[i]);
    EXPECT_EQ(bytes, 3u + 70000u + 1u);
  }
}

// Buffers given back are reused for messages they can hold, last first, and never
// change what comes out: stale bytes in them do not leak into a message.
TEST(Framing, DeframerReusesSpareBuffersThatFit) {
  const std::vector<Bytes> messages = {{1, 2, 3}, Bytes(300, 7), {}, Bytes(5000, 8), {9, 9}};
  Bytes wire;
  for (const auto& m : messages) {
    FrameBytes f = make_frame(m);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (std::size_t chunk : {1u, 3u, 64u, 1u << 20}) {
    SCOPED_TRACE(chunk);
    std::vector<Bytes> spare;
    std::vector<const std::uint8_t*> given;
    for (std::size_t cap : {16u, 1024u, 2048u}) {  // the last one given back is taken first
      Bytes b(cap, 0xee);  // stale content
      given.push_back(b.data());
      spare.push_back(std::move(b));
    }
    Deframer d(1 << 20);
    InboundMessages out;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < wire.size(); i += chunk)
      ASSERT_FALSE(d.feed({wire.data() + i, std::min(chunk, wire.size() - i)}, out, bytes, spare).has_value());
    ASSERT_EQ(out.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(bytes_of(out[i]), messages[i]) << "message " << i;
    // {1,2,3} took the 2048 one, the 300 bytes the 1024 one, the empty message the
    // 16 one; 5000 bytes fit none left, so they got a buffer of their own.
    EXPECT_EQ(out[0].data(), given[2]);
    EXPECT_EQ(out[1].data(), given[1]);
    EXPECT_EQ(out[2].data(), given[0]);
    EXPECT_TRUE(spare.empty());
  }
}

// A reader behind its peer has its small messages copied, and the buffers of
// one run of copies, given back, are the spares of the next. They must serve
// it also when its messages are a few bytes longer (a message id that takes
// another byte), and spares too small for what comes now must give way to it:
// left at the back, none would ever be taken again, and every copy after them
// made a buffer of its own.
TEST(Framing, DeframerCopiesGoOnInTheSparesOfTheRunBeforeAsTheirSizesChange) {
  struct Case {
    const char* what;
    std::size_t first, next;  // the two runs' message sizes
    bool fits;                // the first run's buffers hold the next run's messages
  };
  const Case cases[] = {{"a byte longer", 318, 319, true},
                        {"the same size", 200, 200, true},
                        {"shorter", 300, 100, true},
                        {"far longer", 16, 1500, false}};
  constexpr std::size_t kRun = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Deframer d(1 << 20);
    std::vector<Bytes> spare;
    // A run of copies (no owner: every message is copied), checked whole and
    // given back as the session's recycling gives them back; where they lay.
    const auto run = [&](std::size_t size, std::uint8_t fill) {
      Bytes wire;
      for (std::size_t i = 0; i < kRun; ++i) {
        FrameBytes f = make_frame(Bytes(size, fill));
        wire.insert(wire.end(), f.begin(), f.end());
      }
      InboundMessages out;
      std::size_t bytes = 0;
      EXPECT_FALSE(d.feed(wire, out, bytes, spare).has_value());
      EXPECT_EQ(out.size(), kRun);
      std::vector<const std::uint8_t*> at;
      for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(bytes_of(out[i]), Bytes(size, fill)) << "message " << i;
        at.push_back(out[i].data());
      }
      const std::size_t left = spare.size();
      for (std::size_t i = 0; i < out.size(); ++i) spare.push_back(std::move(out[i]).release_buffer());
      return std::pair{at, left};
    };
    run(c.first, 0x11);
    std::vector<const std::uint8_t*> given;
    for (const Bytes& b : spare) given.push_back(b.data());
    const auto [at, left] = run(c.next, 0x22);
    // Every spare of the first run was taken by the second, whatever it held.
    EXPECT_EQ(left, 0u);
    std::size_t reused = 0;
    for (const std::uint8_t* p : at) reused += std::find(given.begin(), given.end(), p) != given.end() ? 1 : 0;
    EXPECT_EQ(reused, c.fits ? kRun : 0u);
    // And the second run's buffers serve a third like it, every one of them.
    given.clear();
    for (const Bytes& b : spare) given.push_back(b.data());
    const auto [again, left_again] = run(c.next, 0x33);
    EXPECT_EQ(left_again, 0u);
    for (const std::uint8_t* p : again) EXPECT_NE(std::find(given.begin(), given.end(), p), given.end());
  }
}

// The wire of `messages`, each message distinct (its index in its first bytes).
struct Wire {
  Bytes bytes;
  std::vector<Bytes> messages;
  std::vector<std::size_t> body_at;  // where each message's bytes start in `bytes`
};
Wire wire_of(const std::vector<std::size_t>& sizes) {
  Wire w;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes m(sizes[i], static_cast<std::uint8_t>(0x40 + i));
    for (std::size_t k = 0; k < m.size() && k < 2; ++k) m[k] = static_cast<std::uint8_t>(i >> (8 * k));
    FrameBytes f = make_frame(m);
    w.body_at.push_back(w.bytes.size() + kFramePrefix);
    w.bytes.insert(w.bytes.end(), f.begin(), f.end());
    w.messages.push_back(std::move(m));
  }
  return w;
}

// Feeds `w` cut at `cuts`, each piece in a buffer of its own that the deframer
// is given as owner, as the read loop gives its read buffers. Every message
// comes out whole and in order; one shorter than kSliceBelow whose bytes lie in
// one piece is a slice of that piece, every other one has its own copy; and the
// slices still hold their bytes once the feeder has let go of the pieces.
void check_owned_feed(const Wire& w, std::vector<std::size_t> cuts, std::size_t max = 1 << 20) {
  cuts.push_back(w.bytes.size());
  Deframer d(max);
  InboundMessages out;
  std::size_t bytes = 0;
  std::vector<std::shared_ptr<Bytes>> pieces;
  std::vector<std::size_t> piece_at;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    auto piece = std::make_shared<Bytes>(w.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                         w.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    ASSERT_FALSE(d.feed(*piece, out, bytes, std::shared_ptr<const void>(piece)).has_value());
    pieces.push_back(std::move(piece));
    piece_at.push_back(at);
    at = cut;
  }
  EXPECT_FALSE(d.mid_message());
  ASSERT_EQ(out.size(), w.messages.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::size_t begin = w.body_at[i], end = begin + w.messages[i].size();
    total += w.messages[i].size();
    // The piece holding the message's first byte, and whether it holds the last.
    std::size_t p = 0;
    while (p + 1 < piece_at.size() && piece_at[p + 1] <= begin) ++p;
    const std::size_t piece_end = piece_at[p] + pieces[p]->size();
    const bool whole = !w.messages[i].empty() && end <= piece_end;
    EXPECT_EQ(out[i].is_slice(), whole && w.messages[i].size() < kSliceBelow);
    if (out[i].is_slice()) {
      EXPECT_EQ(out[i].data(), pieces[p]->data() + (begin - piece_at[p]));
    }
  }
  EXPECT_EQ(bytes, total);
  pieces.clear();
  std::vector<Bytes> reuse(8, Bytes(4096, 0xee));  // the freed memory, written over if it were
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bytes_of(out[i]), w.messages[i]) << "message " << i;
}

TEST(Framing, DeframerSlicesWholeSmallMessagesOfOwnedInput) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t piece;  // cut every this many bytes; 0: one piece
  };
  const Case cases[] = {
      {"many small messages in one piece", {1, 100, 0, 3, 64, 17, 200}, 0},
      {"the largest slice and the smallest copy", {kSliceBelow - 1, kSliceBelow, 5}, 0},
      {"a message larger than a read", {70000, 9}, 16384},
      {"a byte at a time", {3, 0, 2, 1}, 1},
      {"prefixes and bodies cut anywhere", {1, 100, 0, 3, 64, 17, 200, 2000}, 7},
      {"cut at each prefix's middle", {10, 10, 10, 10}, 7},
      {"cuts near the size of a message", {99, 100, 101, 98}, 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Wire w = wire_of(c.sizes);
    std::vector<std::size_t> cuts;
    if (c.piece != 0)
      for (std::size_t at = c.piece; at < w.bytes.size(); at += c.piece) cuts.push_back(at);
    check_owned_feed(w, cuts);
  }
  // Two pieces, cut at every byte of three messages: each edge of each prefix
  // and body.
  const Wire small = wire_of({5, 0, 12});
  for (std::size_t cut = 1; cut < small.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    check_owned_feed(small, {cut});
  }
  // A message at the limit is taken, a slice or a copy by its size alike.
  for (std::size_t limit : {std::size_t{40}, kSliceBelow + 10}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    check_owned_feed(wire_of({limit, 1}), {}, limit);
  }
}

// The ring a stream's messages wait in, against a deque of the same messages:
// runs of pushes and pops that wrap its head round, grow it while wrapped, and
// empty it, keep every message in order; a popped or cleared slot lets go of
// what it held; an emptied ring keeps the room it grew to, at most
// kMostKeptSlots (what it gives back over time is settle's, below).
TEST(Framing, InboundMessagesKeepOrderThroughWrapsGrowthAndEmptying) {
  struct Step {
    std::size_t push;  // messages pushed, then
    std::size_t pop;   // taken from the front (SIZE_MAX: clear)
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  constexpr std::size_t kAll = SIZE_MAX;
  const Case cases[] = {
      {"fill and drain one at a time", {{5, 5}, {16, 16}, {1, 0}, {0, 1}}},
      {"head wrapped round, then grown", {{12, 10}, {20, 0}, {0, 22}}},
      {"grown twice while wrapped", {{15, 9}, {30, 0}, {40, 3}, {0, 73}}},
      {"cleared part way and refilled", {{40, 7}, {0, kAll}, {17, 2}, {0, kAll}}},
      {"a burst past the kept room, then cleared", {{InboundMessages::kKeptSlots + 100, 50}, {0, kAll}, {3, 3}}},
      {"a burst past the kept room, popped empty", {{InboundMessages::kKeptSlots * 2 + 1, 0}, {0, InboundMessages::kKeptSlots * 2 + 1}}},
      {"a burst past the most kept room, popped empty, then a small one",
       {{InboundMessages::kMostKeptSlots * 2 + 1, 0}, {0, InboundMessages::kMostKeptSlots * 2 + 1}, {5, 5}}},
      {"bursts that shrink", {{InboundMessages::kKeptSlots * 4, InboundMessages::kKeptSlots * 4},
                              {InboundMessages::kKeptSlots * 2, kAll}, {2, 2}}},
  };
  const auto owner = std::make_shared<int>(0);
  const std::uint8_t shared_bytes[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InboundMessages ring;
    std::deque<Bytes> model;
    std::uint32_t next = 0;
    std::size_t peak = 0;  // the most held since the ring was last empty
    for (const Step& step : c.steps) {
      std::size_t grown = 0;  // its room once the pushes are in
      for (std::size_t i = 0; i < step.push; ++i, ++next) {
        if (next % 3 == 0) {
          // A slice: its share of the owner is what a popped slot must give up.
          ring.emplace_back(owner, shared_bytes + next % 4, 1);
          model.push_back(Bytes{shared_bytes[next % 4]});
        } else {
          Bytes own{std::uint8_t(next), std::uint8_t(next >> 8), std::uint8_t(next >> 16)};
          model.push_back(own);
          ring.push_back(InboundMessage(std::move(own)));
        }
        peak = std::max(peak, model.size());
      }
      grown = ring.capacity();
      if (step.pop == kAll) {
        ring.clear();
        model.clear();
      } else {
        for (std::size_t i = 0; i < step.pop; ++i) {
          ASSERT_FALSE(ring.empty());
          EXPECT_EQ(bytes_of(ring.front()), model.front());
          ring.pop_front();
          model.pop_front();
        }
      }
      ASSERT_EQ(ring.size(), model.size());
      std::size_t i = 0;
      for (const InboundMessage& m : ring) EXPECT_EQ(bytes_of(m), model[i++]) << "at " << i - 1;
      for (i = 0; i < model.size(); ++i) EXPECT_EQ(bytes_of(ring[i]), model[i]) << "at " << i;
      // The owner is shared while a slice of it is queued, once, by the ring.
      std::size_t slices = 0;
      for (const InboundMessage& m : ring) slices += m.is_slice() ? 1 : 0;
      EXPECT_EQ(static_cast<std::size_t>(owner.use_count()), slices > 0 ? 2u : 1u);
      if (ring.empty()) {
        EXPECT_EQ(ring.capacity(), std::min(grown, InboundMessages::kMostKeptSlots)) << "after a fill of " << peak;
        EXPECT_GE(ring.capacity(), std::min(peak, InboundMessages::kMostKeptSlots)) << "after a fill of " << peak;
        peak = 0;
      }
    }
  }
  // An emptied ring is filled again in the room it kept.
  InboundMessages ring;
  for (int round = 0; round < 3; ++round) {
    for (std::uint8_t b = 0; b < 100; ++b) ring.push_back(InboundMessage(Bytes{b}));
    const std::size_t room = ring.capacity();
    ring.clear();
    EXPECT_EQ(ring.capacity(), room);
  }
  // Swapped, each ring has the other's messages.
  InboundMessages a, b;
  a.push_back(InboundMessage(Bytes{7}));
  a.swap(b);
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(bytes_of(b.front()), Bytes{7});
}

// What an emptied ring gives back over time: each settle() ends a period, and
// an empty ring keeps the room the fills of that period used (at least
// kKeptSlots), so bursts of any size under load grow it once and allocate no
// more, while a ring left idle is back at kKeptSlots after two periods; a ring
// that still holds messages keeps its room, and trim() cuts an empty one at once.
TEST(Framing, InboundRingsGiveBackTheRoomRecentFillsDidNotUse) {
  constexpr std::size_t kKept = InboundMessages::kKeptSlots, kMost = InboundMessages::kMostKeptSlots;
  struct Period {
    std::vector<std::size_t> fills;  // each pushed, then emptied
    std::size_t left = 0;            // then pushed and left in the ring at settle()
    std::size_t room;                // the ring's room after settle()
    bool allocates;                  // whether the period allocated slots at all
  };
  struct Case {
    const char* what;
    std::vector<Period> periods;
  };
  const Case cases[] = {
      {"a burst, then idle", {{{3000}, 0, 4096, true}, {{}, 0, kKept, true}, {{}, 0, kKept, false}}},
      {"bursts of varying size under load",
       {{{3000, 900, 2500}, 0, 4096, true}, {{200, 3500, 1000, 3000}, 0, 4096, false}, {{2100, 3800}, 0, 4096, false}}},
      {"the bursts shrink", {{{3000}, 0, 4096, true}, {{600, 500}, 0, 1024, true}, {{700}, 0, 1024, false}}},
      {"small fills never grow it past the kept room", {{{100, 5, 120}, 0, kKept, true}, {{}, 0, kKept, false}}},
      {"a lag past the most kept room",
       {{{3 * kMost}, 0, kMost, true}, {{}, 0, kKept, true}}},
      {"a ring that holds messages keeps its room",
       {{{3000}, 10, 4096, true}, {{}, 10, 4096, false}, {{}, 0, kKept, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InboundMessages ring;
    int n = 0;
    for (const Period& p : c.periods) {
      SCOPED_TRACE("period " + std::to_string(n++));
      const std::uint64_t before = InboundMessages::slot_allocations();
      for (std::size_t fill : p.fills) {
        for (std::size_t i = 0; i < fill; ++i) ring.emplace_back(Bytes{});
        // Emptied one way or another: cleared, or taken one by one.
        if (fill % 2 == 0) {
          ring.clear();
        } else {
          while (!ring.empty()) ring.pop_front();
        }
      }
      while (!ring.empty()) ring.pop_front();  // what the last period left
      while (ring.size() < p.left) ring.emplace_back(Bytes{std::uint8_t(ring.size())});
      ring.settle();
      EXPECT_EQ(ring.capacity(), p.room);
      EXPECT_EQ(ring.kept_bytes(), p.room * InboundMessages::kSlotBytes);
      EXPECT_EQ(InboundMessages::slot_allocations() != before, p.allocates);
      // What it holds is untouched.
      ASSERT_EQ(ring.size(), p.left);
      for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(bytes_of(ring[i]), Bytes{std::uint8_t(i)});
      if (p.left == 0) ring.clear();
    }
  }
  // trim(): all but kKeptSlots go at once from an empty ring; one that holds
  // messages keeps its room.
  InboundMessages ring;
  for (int i = 0; i < 1000; ++i) ring.emplace_back(Bytes{1});
  EXPECT_FALSE(ring.trim());
  EXPECT_EQ(ring.capacity(), 1024u);
  EXPECT_EQ(ring.extra_bytes(), (1024u - kKept) * InboundMessages::kSlotBytes);
  ring.clear();
  EXPECT_EQ(ring.capacity(), 1024u);
  EXPECT_TRUE(ring.trim());
  EXPECT_EQ(ring.capacity(), kKept);
  EXPECT_EQ(ring.extra_bytes(), 0u);
  EXPECT_FALSE(ring.trim());
}

// Slices cut into a ring share their buffer through it. Taken on into another
// ring (a reader's batch, up to a byte bound), popped, cleared or moved out into
// a message of the caller's, every message keeps its exact bytes, in order, and
// a buffer is let go exactly when no ring holds a slice of it any more (or
// only once the caller's own message of it goes).
TEST(Framing, RingSlicesHoldTheirBufferUntilTheLastOneGoes) {
  // The messages in arrival order: a slice of buffer 0 or 1, or (-1) one of its own.
  struct Case {
    const char* what;
    std::vector<int> from;
    std::size_t max_bytes;  // the batch bound, in messages of 10 bytes
    std::size_t popped;     // then taken off the batch's front one by one
  };
  const Case cases[] = {
      {"one buffer, all taken in one batch", {0, 0, 0, 0}, 10, 0},
      {"one buffer, a batch of two, one popped", {0, 0, 0, 0}, 2, 1},
      {"two buffers, the batch ends inside the second", {0, 0, 1, 1, 1}, 3, 0},
      {"two buffers, the batch ends with the first", {0, 0, 1, 1}, 2, 2},
      {"own messages between slices", {0, -1, 0, -1, 1, -1}, 4, 3},
      {"a bound below one message still moves one", {1, 0, 1}, 0, 0},
      {"buffers that come back after another", {0, 1, 0, 1}, 3, 1},
  };
  constexpr std::size_t kLen = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<Bytes> buffers[2];
    std::weak_ptr<Bytes> alive[2];
    for (int b = 0; b < 2; ++b) {
      buffers[b] = std::make_shared<Bytes>(kLen * c.from.size());
      alive[b] = buffers[b];
    }
    InboundMessages inbox, batch;
    std::deque<Bytes> model;
    std::deque<int> model_from;
    for (std::size_t i = 0; i < c.from.size(); ++i) {
      Bytes m(kLen, static_cast<std::uint8_t>(0x30 + i));
      if (c.from[i] < 0) {
        inbox.emplace_back(m);
      } else {
        Bytes& buf = *buffers[c.from[i]];
        std::copy(m.begin(), m.end(), buf.begin() + static_cast<std::ptrdiff_t>(i * kLen));
        inbox.emplace_back(std::shared_ptr<const void>(buffers[c.from[i]]), buf.data() + i * kLen, kLen);
      }
      model.push_back(m);
      model_from.push_back(c.from[i]);
    }
    for (auto& b : buffers) b.reset();  // only the messages hold them now
    // Which buffers the queued messages of both rings hold.
    const auto check_held = [&](const char* when, const std::deque<int>& queued) {
      for (int b = 0; b < 2; ++b) {
        const bool used = std::find(queued.begin(), queued.end(), b) != queued.end();
        EXPECT_EQ(!alive[b].expired(), used) << when << ": buffer " << b;
      }
    };
    const std::size_t bound = c.max_bytes * kLen;
    std::size_t expect_moved = 0, expect_bytes = 0;
    do {
      expect_bytes += kLen;
      ++expect_moved;
    } while (expect_moved < model.size() && expect_bytes + kLen <= bound);
    EXPECT_EQ(inbox.move_front_to(batch, bound), expect_bytes);
    ASSERT_EQ(batch.size(), expect_moved);
    ASSERT_EQ(inbox.size(), model.size() - expect_moved);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(bytes_of(batch[i]), model[i]) << "batch " << i;
      EXPECT_EQ(batch[i].is_slice(), model_from[i] >= 0) << "batch " << i;
    }
    for (std::size_t i = 0; i < inbox.size(); ++i) EXPECT_EQ(bytes_of(inbox[i]), model[expect_moved + i]) << "inbox " << i;
    check_held("after the batch was taken", model_from);
    for (std::size_t i = 0; i < c.popped && i < batch.size(); ++i) {
      batch.pop_front();
      model.pop_front();
      model_from.pop_front();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(bytes_of(batch[i]), model[i]) << "popped batch " << i;
    check_held("after pops", model_from);
    // The caller keeps the batch's first message past the rings' end.
    std::optional<InboundMessage> kept;
    std::optional<Bytes> kept_bytes;
    int kept_from = -1;
    if (!batch.empty()) {
      kept.emplace(std::move(batch.front()));
      kept_bytes = model.front();
      kept_from = model_from.front();
    }
    const std::size_t in_batch = batch.size();
    batch.clear();
    for (std::size_t i = 0; i < in_batch; ++i) {
      model.pop_front();
      model_from.pop_front();
    }
    if (kept_from >= 0) model_from.push_back(kept_from);
    check_held("after the batch was cleared", model_from);
    if (kept) {
      EXPECT_EQ(bytes_of(*kept), *kept_bytes);
      kept.reset();
      if (kept_from >= 0) model_from.pop_back();
    }
    check_held("after the kept message went", model_from);
    inbox.clear();
    check_held("after the inbox was cleared", {});
  }
}

// A prefix that may not be read, in the same input as good messages: those
// before it come out (slices, as they lie whole), the call's status is returned,
// and nothing more is taken from any later input.
TEST(Framing, DeframerStopsAtABadPrefixAmongOwnedMessages) {
  struct Case {
    const char* what;
    std::uint8_t flag;
    std::uint32_t len;
    StatusCode code;
    std::size_t cut;  // where the input is cut in two; 0: one piece
  };
  const Case cases[] = {
      {"a length over the limit", 0, 0xffffffffu, StatusCode::ResourceExhausted, 0},
      {"one past the limit, prefix across pieces", 0, 1001, StatusCode::ResourceExhausted, 2},
      {"a compressed message", 1, 3, StatusCode::Internal, 0},
      {"an unknown flag", 0x80, 3, StatusCode::Internal, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wire w = wire_of({3, 50});
    const Bytes bad = {c.flag, static_cast<std::uint8_t>(c.len >> 24), static_cast<std::uint8_t>(c.len >> 16),
                       static_cast<std::uint8_t>(c.len >> 8), static_cast<std::uint8_t>(c.len), 1, 2, 3};
    const std::size_t bad_at = w.bytes.size();
    w.bytes.insert(w.bytes.end(), bad.begin(), bad.end());
    const FrameBytes after = make_frame(Bytes{7, 7});
    w.bytes.insert(w.bytes.end(), after.begin(), after.end());
    Deframer d(1000);
    InboundMessages out;
    std::size_t bytes = 0;
    const std::size_t cut = c.cut == 0 ? w.bytes.size() : bad_at + c.cut;
    auto first = std::make_shared<Bytes>(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    auto second = std::make_shared<Bytes>(w.bytes.begin() + static_cast<std::ptrdiff_t>(cut), w.bytes.end());
    auto st = d.feed(*first, out, bytes, std::shared_ptr<const void>(first));
    if (!st) st = d.feed(*second, out, bytes, std::shared_ptr<const void>(second));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.code);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(bytes_of(out[0]), w.messages[0]);
    EXPECT_EQ(bytes_of(out[1]), w.messages[1]);
    EXPECT_TRUE(out[0].is_slice() && out[1].is_slice());
    EXPECT_FALSE(d.feed(after, out, bytes).has_value());
    EXPECT_EQ(out.size(), 2u);
  }
}

TEST(Framing, DeframerRefusesOversizedCompressedAndBadFlags) {
  InboundMessages out;
  std::size_t bytes = 0;
  {
    Deframer d(10);
    FrameBytes f = make_frame(Bytes(11, 0));
    auto st = d.feed(f, out, bytes);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, StatusCode::ResourceExhausted);
    EXPECT_EQ(st->message, "received message larger than max (11 vs. 10)");
    // Exactly at the limit passes.
    Deframer ok(10);
    EXPECT_FALSE(ok.feed(make_frame(Bytes(10, 0)), out, bytes));
  }
  {
    Deframer d(10);
    FrameBytes f = make_frame(Bytes(3, 0));
    f[0] = 1;
    auto st = d.feed(f, out, bytes);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, StatusCode::Internal);
  }
  {
    Deframer d(10);
    FrameBytes f = make_frame(Bytes(3, 0));
    f[0] = 0x80;
    ASSERT_TRUE(d.feed(f, out, bytes));
  }
  {
    Deframer d(10);
    FrameBytes f = make_frame(Bytes(3, 0));
    f.pop_back();
    EXPECT_FALSE(d.feed(f, out, bytes));
    EXPECT_TRUE(d.mid_message());
  }
}

}  // namespace
}  // namespace vorn::rpc
