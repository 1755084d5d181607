// Application data as SharedBytes: decoded from a shared frame it stays in the
// frame, which lives as long as any message holding it; a forwarded message
// re-encodes to the bytes it arrived as, apart from the fields a node rewrites.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/builder.h"
#include "proto/codec.h"
#include "proto/messages.h"
#include "proto/shared_bytes.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using vorn::proto::testing::pattern;

bool inside(const std::uint8_t* p, const Bytes& buffer) {
  return p >= buffer.data() && p < buffer.data() + buffer.size();
}

const SharedBytes& blob_of(const Message& m) {
  return std::get<ApplicationPayload>(*(*m.get_payload())->content_type).blob;
}

// A publication as it arrives from a link: both names with texts, a previous
// hop's tag and routing values, a session header, `size` bytes of data.
Message arriving(std::size_t size, bool with_metadata, std::uint8_t fill = 1) {
  MessageBuilder b = Message::builder();
  b.source(*Name::from_strings("org", "ns", "publisher").with_id(77))
      .destination(Name::from_strings("org", "ns", "subscriber"))
      .identity("publisher-token")
      .session_type(SessionType::PointToPoint)
      .session_message_type(SessionMessageType::Msg)
      .session_id(5)
      .message_id(9)
      .application_payload("bytes", pattern(size, fill));
  if (with_metadata) b.metadata(Metadata{{"PUBLISH_TO", "1"}});
  Message m = *b.build_publish();
  VornHeader& h = **m.get_vorn_header_mut();
  h.header_mac = pattern(32, 0xE0);
  h.recv_from = 3;
  h.forward_to = 4;
  (void)m.set_incoming_conn(12);
  return m;
}

// What a node changes on a publication it forwards: the incoming connection,
// the ttl, the forwarding hints, and the next link's tag.
void forward(Message& m) {
  ASSERT_TRUE(m.set_incoming_conn(40));
  ASSERT_TRUE(m.decrease_ttl());
  ASSERT_TRUE(m.clear_forwarding());
  (**m.get_vorn_header_mut()).header_mac = pattern(32, 0x30);
}

TEST(SharedBytes, DataDecodedFromASharedFrameIsASliceThatKeepsTheFrameAlive) {
  const Bytes canonical = encode(arriving(1024, false));
  auto frame = std::make_shared<const Bytes>(canonical);
  const std::weak_ptr<const Bytes> watch = frame;
  const Bytes& held = *frame;

  auto decoded = decode_shared(std::move(frame));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(inside(blob_of(*decoded).data(), held));
  EXPECT_EQ(blob_of(*decoded), pattern(1024, 1));
  EXPECT_EQ(encode(*decoded), canonical);

  // The caller's handle is gone: the message alone keeps the frame.
  EXPECT_FALSE(watch.expired());
  auto copy = std::make_unique<Message>(*decoded);
  EXPECT_EQ(blob_of(*copy).data(), blob_of(*decoded).data());  // shared, not copied
  decoded = std::unexpected(DecodeError("dropped"));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(blob_of(*copy), pattern(1024, 1));
  EXPECT_EQ(encode(*copy), canonical);
  copy.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(SharedBytes, PlainDecodeCopiesTheDataOutOfTheInput) {
  Bytes input = encode(arriving(64, false));
  auto decoded = decode(input);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(inside(blob_of(*decoded).data(), input));
  std::fill(input.begin(), input.end(), 0);
  EXPECT_EQ(blob_of(*decoded), pattern(64, 1));
}

TEST(SharedBytes, ForwardedBytesEqualTheArrivedOnesExceptTheRewrittenFields) {
  struct Case {
    const char* name;
    std::size_t size;
    bool metadata;
  };
  const Case cases[] = {{"no data", 0, false}, {"64 B", 64, false}, {"1 KiB with metadata", 1024, true},
                        {"16 KiB", 16 * 1024, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes arrived = encode(arriving(c.size, c.metadata));
    auto shared = decode_shared(std::make_shared<const Bytes>(arrived));
    auto copied = decode(arrived);
    ASSERT_TRUE(shared && copied);
    const VornHeader original_header = **shared->get_vorn_header();

    forward(*shared);
    forward(*copied);
    // Both decodes forward to the same bytes ...
    const Bytes forwarded = encode(*shared);
    EXPECT_EQ(forwarded, encode(*copied));
    auto reread = decode(forwarded);
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, *shared);
    // ... which differ from the arrived ones only in the header: with it put
    // back, the message is the arrived bytes exactly.
    **shared->get_vorn_header_mut() = original_header;
    EXPECT_EQ(encode(*shared), arrived);
  }
}

// Sizes around the inline room: empty, one below, at, one above, and large.
constexpr std::size_t kSizes[] = {0, 1, SharedBytes::kInline - 1, SharedBytes::kInline, SharedBytes::kInline + 1,
                                  4096};

bool inside_value(const SharedBytes& b) {
  const auto* self = reinterpret_cast<const std::uint8_t*>(&b);
  return b.data() >= self && b.data() < self + sizeof(SharedBytes);
}

TEST(SharedBytes, SmallDataLivesInsideTheValueAndLargerDataIsShared) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const bool small = n != 0 && n <= SharedBytes::kInline;
    const Bytes want = pattern(n, 3);

    const SharedBytes built{std::span<const std::uint8_t>(want)};
    EXPECT_EQ(built, want);
    EXPECT_EQ(inside_value(built), small);

    // A vector is taken over only when its bytes do not fit inline.
    Bytes donor = want;
    const std::uint8_t* donor_buffer = donor.data();
    const SharedBytes taken(std::move(donor));
    EXPECT_EQ(taken, want);
    if (n > SharedBytes::kInline) {
      EXPECT_EQ(taken.data(), donor_buffer);
    }
    EXPECT_EQ(inside_value(taken), small);

    // A slice of a frame: small data is copied out and does not keep the frame
    // alive, larger data stays in the frame.
    auto frame = std::make_shared<const Bytes>(want);
    const std::weak_ptr<const Bytes> watch = frame;
    const std::uint8_t* at = frame->data();
    SharedBytes slice = SharedBytes::slice(frame, at, n);
    frame.reset();
    EXPECT_EQ(slice, want);
    EXPECT_EQ(watch.expired(), n <= SharedBytes::kInline);
    if (n > SharedBytes::kInline) {
      EXPECT_EQ(slice.data(), at);
    }

    // Copies of small data are copies; of larger data, the same bytes.
    const SharedBytes copy = slice;
    EXPECT_EQ(copy, want);
    EXPECT_EQ(copy.data() == slice.data(), !small);
    EXPECT_EQ(inside_value(copy), small);

    // A move leaves an empty, usable value behind.
    SharedBytes moved = std::move(slice);
    EXPECT_EQ(moved, want);
    EXPECT_EQ(inside_value(moved), small);
    EXPECT_TRUE(slice.empty());  // NOLINT: a moved-from value is empty
    EXPECT_EQ(slice.begin(), slice.end());
    slice = copy;
    EXPECT_EQ(slice, want);
    moved = SharedBytes();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(watch.expired(), n <= SharedBytes::kInline);
  }
}

TEST(SharedBytes, AssignmentBetweenInlineAndSharedValuesKeepsTheBytesAndReleasesTheOldOwner) {
  for (std::size_t from : kSizes) {
    for (std::size_t to : kSizes) {
      SCOPED_TRACE(std::to_string(from) + " over " + std::to_string(to));
      const Bytes want = pattern(from, 5);
      auto old_frame = std::make_shared<const Bytes>(pattern(to, 9));
      const std::weak_ptr<const Bytes> old_watch = old_frame;
      auto source_frame = std::make_shared<const Bytes>(want);
      const SharedBytes source = SharedBytes::slice(source_frame, source_frame->data(), from);

      SharedBytes assigned = SharedBytes::slice(old_frame, old_frame->data(), to);
      SharedBytes moved_over = assigned;
      old_frame.reset();
      assigned = source;
      EXPECT_EQ(assigned, want);
      EXPECT_EQ(inside_value(assigned), from != 0 && from <= SharedBytes::kInline);
      SharedBytes donor = source;
      moved_over = std::move(donor);
      EXPECT_EQ(moved_over, want);
      EXPECT_TRUE(donor.empty());  // NOLINT: a moved-from value is empty
      // Neither value holds the frame it held before any more.
      EXPECT_TRUE(old_watch.expired());
    }
    SharedBytes self = SharedBytes(std::span<const std::uint8_t>(pattern(from, 6)));
    const SharedBytes& alias = self;
    self = alias;
    EXPECT_EQ(self, pattern(from, 6));
    self = std::move(self);  // NOLINT: self-move keeps the value
    EXPECT_EQ(self, pattern(from, 6));
  }
}

// The decoder fills a field in place: over any value it held, the new bytes are
// inline when small (the frame not kept alive) or without a frame to share,
// a slice of the frame otherwise, and the old owner is let go.
TEST(SharedBytes, FillingInPlaceOverAnyValueGivesWhatBuildingANewOneGives) {
  for (const bool with_owner : {true, false}) {
    for (std::size_t n : kSizes) {
      for (std::size_t held : kSizes) {
        SCOPED_TRACE(std::to_string(n) + " over " + std::to_string(held) + (with_owner ? ", shared frame" : ""));
        auto old_frame = std::make_shared<const Bytes>(pattern(held, 9));
        const std::weak_ptr<const Bytes> old_watch = old_frame;
        SharedBytes v = SharedBytes::slice(old_frame, old_frame->data(), held);
        old_frame.reset();

        auto frame = std::make_shared<const Bytes>(pattern(n, 4));
        const std::weak_ptr<const Bytes> watch = frame;
        const std::shared_ptr<const void> owner = frame;
        const std::uint8_t* at = frame->data();
        v.assign_slice(with_owner ? &owner : nullptr, at, n);
        const bool shared = with_owner && n > SharedBytes::kInline;
        EXPECT_EQ(v, pattern(n, 4));
        EXPECT_TRUE(old_watch.expired());
        EXPECT_EQ(inside_value(v), n != 0 && n <= SharedBytes::kInline);
        if (n != 0) {
          EXPECT_EQ(v.data() == at, shared);
        }
        frame.reset();
        EXPECT_EQ(watch.use_count(), shared ? 2 : 1);  // `owner` and, if shared, `v`
        const SharedBytes copy = v;
        EXPECT_EQ(copy, pattern(n, 4));
      }
    }
  }
}

// Filling a value from bytes it holds itself (a part of them, or all) gives
// those bytes, inline or not, with or without an owner for them.
TEST(SharedBytes, FillingInPlaceFromItsOwnBytesKeepsThem) {
  for (const bool with_owner : {true, false}) {
    for (std::size_t held : kSizes) {
      for (std::size_t from : {std::size_t{0}, std::size_t{1}}) {
        if (held <= from) continue;
        const std::size_t n = held - from;
        SCOPED_TRACE(std::to_string(n) + " of its own " + std::to_string(held) + (with_owner ? ", shared frame" : ""));
        auto frame = std::make_shared<const Bytes>(pattern(held, 7));
        SharedBytes v = with_owner ? SharedBytes::slice(frame, frame->data(), held) : SharedBytes(std::span(*frame));
        const std::shared_ptr<const void> owner = frame;
        const Bytes want(frame->begin() + static_cast<std::ptrdiff_t>(from), frame->end());
        frame.reset();
        v.assign_slice(with_owner ? &owner : nullptr, v.data() + from, n);
        EXPECT_EQ(v, want);
      }
    }
  }
}

TEST(SharedBytes, DataAroundTheInlineSizeRoundTripsThroughEitherDecode) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const Bytes arrived = encode(arriving(n, false));
    auto frame = std::make_shared<const Bytes>(arrived);
    const std::weak_ptr<const Bytes> watch = frame;
    const Bytes& held = *frame;
    auto shared = decode_shared(std::move(frame));
    auto copied = decode(arrived);
    ASSERT_TRUE(shared && copied);
    EXPECT_EQ(blob_of(*shared), pattern(n, 1));
    EXPECT_EQ(blob_of(*copied), pattern(n, 1));
    EXPECT_EQ(*shared, *copied);
    EXPECT_EQ(encode(*shared), arrived);
    EXPECT_EQ(encode(*copied), arrived);
    // Only data too large for the value stays in the frame and keeps it.
    EXPECT_EQ(n != 0 && inside(blob_of(*shared).data(), held), n > SharedBytes::kInline);
    EXPECT_EQ(watch.expired(), n <= SharedBytes::kInline);

    // The message moved twice, as a node does, still holds and writes the data.
    std::optional<Message> in_slot(std::move(*copied));
    std::optional<Message> out_slot(std::move(*in_slot));
    in_slot.reset();
    EXPECT_EQ(blob_of(*out_slot), pattern(n, 1));
    EXPECT_EQ(encode(*out_slot), arrived);
  }
}

// A message lying in a larger buffer among others (a read buffer): data too
// large to be held inline stays in the buffer and shares its owner, smaller data
// is copied and leaves the owner's count alone, the rest of the message is
// copied either way, and nothing of the input outside the message is read.
TEST(SharedBytes, DataDecodedFromASliceOfALargerBufferSharesItsOwnerOnlyWhenTooLargeToHoldInline) {
  struct Case {
    const char* name;
    std::size_t size;
    bool shared;
  };
  const Case cases[] = {{"no data", 0, false},
                        {"inline size", SharedBytes::kInline, false},
                        {"inline size + 1", SharedBytes::kInline + 1, true},
                        {"1 KiB", 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Message original = arriving(c.size, true);
    const Bytes message = encode(original);
    // The message between two others' bytes, as it lies in a read buffer.
    auto buffer = std::make_shared<Bytes>(pattern(100, 7));
    const std::size_t at = buffer->size();
    buffer->insert(buffer->end(), message.begin(), message.end());
    buffer->insert(buffer->end(), 100, 0xEE);
    const std::shared_ptr<const void> owner = buffer;
    const long before = owner.use_count();

    auto decoded = decode_slice(std::span<const std::uint8_t>(buffer->data() + at, message.size()), owner);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, original);
    EXPECT_EQ(owner.use_count() - before, c.shared ? 1 : 0);
    EXPECT_EQ(!blob_of(*decoded).empty() && inside(blob_of(*decoded).data(), *buffer), c.shared);

    // The buffer read into again: only data left in it could change, and a
    // shared slice is what keeps the buffer from being reused, so a copy holds.
    if (!c.shared) std::fill(buffer->begin(), buffer->end(), 0);
    EXPECT_EQ(blob_of(*decoded), pattern(c.size, 1));
    EXPECT_EQ(encode(*decoded), message);
    decoded = std::unexpected(DecodeError("dropped"));
    EXPECT_EQ(owner.use_count(), before);
  }
  // A slice that does not decode leaves the owner as it was.
  auto buffer = std::make_shared<const Bytes>(Bytes{0x08, 0x01});
  const std::shared_ptr<const void> owner = buffer;
  EXPECT_FALSE(decode_slice(*buffer, owner));
  EXPECT_EQ(owner.use_count(), 2);
}

// A reader decodes a read's messages one after another through one
// SliceShares: the shares its slices hold are taken from the buffer's count a
// run at a time, not one per message, yet each message holds exactly one, of
// its own buffer, and what the reserve still holds goes when it is cleared.
TEST(SharedBytes, ARunOfDecodesTakesItsSlicesSharesFromTheReserveAndEachMessageHoldsOne) {
  struct Case {
    const char* name;
    std::size_t size;
    bool with_metadata;  // false: the straight decode of our layout; true: the general one
    std::size_t buffers;  // the messages' buffers, taken in turn
  };
  const Case cases[] = {{"straight, one buffer", 128, false, 1},
                        {"general, one buffer", 128, true, 1},
                        {"straight, two buffers in turn", 300, false, 2},
                        {"general, two buffers in turn", 300, true, 2},
                        {"inline data takes no share", SharedBytes::kInline, false, 1}};
  constexpr std::size_t kMessages = SliceShares::kRun + 5;  // past one run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool shared = c.size > SharedBytes::kInline;
    std::vector<Message> originals;
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < kMessages; ++i) {
      Message m = arriving(c.size, c.with_metadata, static_cast<std::uint8_t>(i));
      frames.push_back(encode(m));
      originals.push_back(std::move(m));
    }
    // Each buffer holds every message's bytes one after another, as a read does.
    std::vector<std::shared_ptr<Bytes>> buffers;
    std::vector<std::vector<std::size_t>> offsets(c.buffers);
    for (std::size_t b = 0; b < c.buffers; ++b) {
      auto buffer = std::make_shared<Bytes>();
      for (const Bytes& f : frames) {
        offsets[b].push_back(buffer->size());
        buffer->insert(buffer->end(), f.begin(), f.end());
      }
      buffers.push_back(std::move(buffer));
    }
    std::vector<std::shared_ptr<const void>> owners(buffers.begin(), buffers.end());
    // Beside the slices' shares: `buffers` and `owners` hold one each.
    const auto shares_out = [&](std::size_t b) { return owners[b].use_count() - 2; };

    SliceShares reserve;
    std::vector<Message> decoded(kMessages);
    std::vector<std::size_t> held_by(c.buffers, 0);  // decoded messages holding each buffer
    for (std::size_t i = 0; i < kMessages; ++i) {
      const std::size_t b = i % c.buffers;
      DecodeError err;
      const std::span<const std::uint8_t> bytes(buffers[b]->data() + offsets[b][i], frames[i].size());
      ASSERT_TRUE(decode_reusing(decoded[i], bytes, &owners[b], err, &reserve)) << err.display();
      EXPECT_EQ(decoded[i], originals[i]) << i;
      EXPECT_EQ(inside(blob_of(decoded[i]).data(), *buffers[b]), shared) << i;
      if (shared) ++held_by[b];
      // Every share is a message's or the reserve's, and the reserve holds
      // shares of the buffer of the last slice only.
      for (std::size_t k = 0; k < c.buffers; ++k)
        EXPECT_EQ(shares_out(k), static_cast<long>(held_by[k] + (k == b ? reserve.held() : 0))) << i << " " << k;
      if (shared && c.buffers == 1) {
        // Taken from the count once per run: the first slice took a whole
        // run, and the ones after it took from that.
        EXPECT_EQ(reserve.held(), SliceShares::kRun - 1 - i % SliceShares::kRun) << i;
      }
      if (!shared) {
        EXPECT_EQ(reserve.held(), 0u);
      }
    }
    reserve.clear();
    EXPECT_EQ(reserve.held(), 0u);
    for (std::size_t k = 0; k < c.buffers; ++k) EXPECT_EQ(shares_out(k), static_cast<long>(held_by[k]));
    // The data stays the buffer's and right while any message holds it.
    for (std::size_t i = 0; i < kMessages; ++i)
      EXPECT_EQ(blob_of(decoded[i]), pattern(c.size, static_cast<std::uint8_t>(i))) << i;
    decoded.clear();
    for (std::size_t k = 0; k < c.buffers; ++k) EXPECT_EQ(shares_out(k), 0);
  }
  // A frame that does not decode holds nothing; the reserve lets go when it goes.
  auto buffer = std::make_shared<const Bytes>(encode(arriving(200, false)));
  const std::shared_ptr<const void> owner = buffer;
  {
    SliceShares reserve;
    Message kept;
    DecodeError err;
    ASSERT_TRUE(decode_reusing(kept, *buffer, &owner, err, &reserve));
    Message bad;
    EXPECT_FALSE(decode_reusing(bad, std::span<const std::uint8_t>(buffer->data(), 7), &owner, err, &reserve));
    // `buffer`, `owner`, the message decoded and the reserve's.
    EXPECT_EQ(owner.use_count(), static_cast<long>(3 + reserve.held()));
  }
  EXPECT_EQ(owner.use_count(), 2);
}

TEST(SharedBytes, BuiltFromAVectorItOwnsItsBytes) {
  Bytes source = pattern(100, 2);
  const SharedBytes copied(source);
  const std::uint8_t* buffer = source.data();
  const SharedBytes taken(std::move(source));
  EXPECT_NE(copied.data(), buffer);
  EXPECT_EQ(taken.data(), buffer);  // the vector's buffer, taken over
  EXPECT_EQ(copied, pattern(100, 2));
  EXPECT_EQ(taken, copied);

  SharedBytes moved_from = copied;
  const SharedBytes moved = std::move(moved_from);
  EXPECT_EQ(moved, copied);
  EXPECT_TRUE(moved_from.empty());  // NOLINT: a moved-from value is empty

  const std::string text = "over the link";
  EXPECT_EQ(SharedBytes(text.begin(), text.end()), Bytes(text.begin(), text.end()));
  EXPECT_TRUE(SharedBytes::slice(nullptr, buffer, 0).empty());
  EXPECT_EQ(SharedBytes(3, 7), (Bytes{7, 7, 7}));
  EXPECT_NE(SharedBytes({1, 2}), (Bytes{1, 2, 3}));
  EXPECT_EQ(SharedBytes().to_vector(), Bytes{});
}

}  // namespace
