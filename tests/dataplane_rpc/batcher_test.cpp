// The link writer's batches, byte for byte: whatever it signs together and
// copies from one header to the next, what a batch holds must be exactly the
// frames of the plain encoder, each message signed on its own, in queue order
// and up to the first status. Each case queues a sequence where the headers of
// one flow repeat and change in one field at a time, across runs, batches and
// other kinds of message, unmarked or marked as copies of one reading.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/executor_pool.h"
#include "datapath/header_mac.h"
#include "dataplane_rpc/batcher.h"
#include "dataplane_rpc/open_channel.h"
#include "rpc/codec.h"

namespace vorn::dataplane_rpc {
namespace {

using datapath::LinkItem;
using rpc::Status;
using rpc::StatusCode;

proto::VornHeader flow_header() {
  proto::VornHeader h = proto::VornHeader::make(
      *proto::Name::from_strings("org", "ns", "pub").with_id((proto::u128{5} << 64) | 6),
      proto::Name::from_strings("org", "ns", "sub"), std::string(120, 't'));
  h.incoming_conn = 4;
  return h;
}

proto::Message publication(proto::VornHeader h, std::uint32_t id, std::size_t payload) {
  proto::Publish p;
  p.header = std::move(h);
  p.session = proto::SessionHeader{1, 1, 3, id};
  p.msg = proto::Content::from_application_payload(
      proto::ApplicationPayload::make("bytes", proto::Bytes(payload, static_cast<std::uint8_t>(id))));
  proto::Message m;
  m.message_type = std::move(p);
  return m;
}

using Edit = std::function<void(proto::VornHeader&)>;

// Blocks of `each` publications of the flow, then of the flow with each edit
// in turn, the flow again between them.
std::vector<LinkItem> flow_with_edits(const std::vector<Edit>& edits, std::size_t each, std::size_t payload) {
  std::vector<LinkItem> items;
  std::uint32_t id = 0;
  const auto block = [&](const proto::VornHeader& h) {
    for (std::size_t i = 0; i < each; ++i) items.emplace_back(publication(h, ++id, payload));
  };
  block(flow_header());
  for (const Edit& edit : edits) {
    proto::VornHeader changed = flow_header();
    edit(changed);
    block(changed);
    block(flow_header());
  }
  return items;
}

const std::vector<Edit> kOneFieldEach = {
    [](proto::VornHeader& h) { h.source->name->name_id->id_1 += 1; },
    [](proto::VornHeader& h) { h.destination->str_name->str_component_0 = "orh"; },
    [](proto::VornHeader& h) { h.ttl -= 1; },
    [](proto::VornHeader& h) { h.fanout = 3; },
    [](proto::VornHeader& h) { h.identity.back() = 'u'; },
    [](proto::VornHeader& h) { h.identity[0] = 'u'; },
    [](proto::VornHeader& h) { h.identity[67] = 'u'; },
    [](proto::VornHeader& h) { h.incoming_conn = 5; },
    [](proto::VornHeader& h) { h.recv_from = 9; },
    [](proto::VornHeader& h) { h.header_mac = proto::SmallBytes(std::vector<std::uint8_t>(32, 1)); },
    [](proto::VornHeader& h) { h.version = "3.4.2"; },
};

// A header with a mark of its own, as a prepared publication's or one read
// from the wire has: its copies keep it.
proto::VornHeader marked(proto::VornHeader h) {
  h.mark = proto::HeaderMark::fresh();
  return h;
}

// Blocks of copies of marked headers, as a publisher's burst or a forwarded
// one queues them: the queue keeps all but the first of a block as compact
// records, and signing and the encoder's memo compare the marked copies in
// their per-hop words alone. The hop's words changed with the mark kept (the
// mark does not stand for them); covered fields changed with a new mark or
// the mark cleared, as every writer of a marked header must; unmarked
// copies of the same values; two readings taking turns.
std::vector<LinkItem> marked_runs(std::size_t payload) {
  std::vector<LinkItem> items;
  std::uint32_t id = 0;
  const auto block = [&](const proto::VornHeader& h, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(publication(h, ++id, payload));
  };
  const proto::VornHeader a = marked(flow_header());
  const auto hop_edit = [&](const Edit& edit) {
    proto::VornHeader h = a;
    edit(h);
    EXPECT_TRUE(h.mark.same_as(a.mark));
    return h;
  };
  block(a, 70);  // past a run of 64
  // The same reading, a word a hop rewrites changed: its own tag or bytes.
  const std::vector<Edit> hop_edits = {
      [](proto::VornHeader& h) { h.ttl -= 1; },
      // Outside the tag's input: the same tag, other bytes.
      [](proto::VornHeader& h) { h.incoming_conn = 5; },
      [](proto::VornHeader& h) { h.incoming_conn.reset(); },
      [](proto::VornHeader& h) { h.recv_from = 9; },
      [](proto::VornHeader& h) { h.forward_to = 2; },
      [](proto::VornHeader& h) { h.error = true; },
      [](proto::VornHeader& h) { h.error = false; },
      [](proto::VornHeader& h) { h.fanout = 3; },
      // A stale tag the writer replaces.
      [](proto::VornHeader& h) { h.header_mac = proto::SmallBytes(std::vector<std::uint8_t>(32, 1)); },
  };
  for (const Edit& edit : hop_edits) {
    block(hop_edit(edit), 3);
    block(a, 4);
  }
  // The same values, unmarked.
  proto::VornHeader plain = a;
  plain.mark.clear();
  block(plain, 5);
  block(a, 5);
  // Covered fields changed: a new reading, or none.
  const std::vector<Edit> covered_edits = {
      [](proto::VornHeader& h) { h.identity[60] = 'u'; },
      [](proto::VornHeader& h) { h.destination->str_name->str_component_2 = "sud"; },
      [](proto::VornHeader& h) { h.source->name->component_1 ^= 1; },
      [](proto::VornHeader& h) { h.version = "3.4.2"; },
      [](proto::VornHeader& h) { h.e2e_header_sig = proto::Boxed<proto::Bytes>(proto::Bytes(48, 7)); },
  };
  for (const Edit& edit : covered_edits) {
    proto::VornHeader changed = a;
    changed.mark.clear();
    edit(changed);
    block(changed, 3);
    block(marked(changed), 66);
    block(a, 3);
  }
  // Two readings taking turns one by one, then in pairs, across a run's end.
  proto::VornHeader b = a;
  b.mark.clear();
  b.identity[100] = 'o';
  b = marked(b);
  for (int i = 0; i < 150; ++i) block(((i < 70 ? i : i / 2) % 2) == 0 ? a : b, 1);
  return items;
}

// A session's data: a fresh token in every message, so no header equals the
// one before it while the names stay the same; in blocks of 16 the last four
// have names edited in one part (their own blocks of equal names, across the
// edges of runs of 64).
std::vector<LinkItem> session_flow(std::size_t n) {
  const std::vector<Edit> name_edits = {
      kOneFieldEach[0],
      kOneFieldEach[1],
      [](proto::VornHeader& h) { h.destination->str_name.reset(); },
      [](proto::VornHeader& h) { h.source.reset(); },
      [](proto::VornHeader& h) { h.source->str_name->str_component_2 += "-longer"; },
  };
  std::vector<LinkItem> items;
  for (std::uint32_t i = 0; i < n; ++i) {
    proto::VornHeader h = flow_header();
    if (i % 16 >= 12) name_edits[(i / 16) % name_edits.size()](h);
    h.identity = "token-" + std::to_string(i) + std::string(240, 'k');
    items.emplace_back(publication(h, i + 1, 64));
  }
  return items;
}

struct Case {
  const char* name;
  std::vector<LinkItem> items;
  bool keyed = true;
  std::size_t min_batches = 1;
  // Of the queued items, at least so many crossed the queue as compact
  // records of a marked copy.
  std::size_t min_records = 0;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  // Runs of 64 queued items: blocks of 5 change headers inside runs and at
  // their edges.
  out.push_back({"one field changes at a time", flow_with_edits(kOneFieldEach, 5, 64)});
  out.push_back({"the same without a key", flow_with_edits(kOneFieldEach, 5, 64), false});
  // Messages of a 64th of a batch: each batch ends with a message left for
  // the next one, which starts it.
  out.push_back({"across batches", flow_with_edits(kOneFieldEach, 31, kBatchBytes / 64), true, 8});
  {
    // Other kinds between the flow's messages: a subscription with the flow's
    // header, an acknowledgement without one, a 16 KiB publication.
    std::vector<LinkItem> items;
    for (std::uint32_t i = 1; i <= 40; ++i) {
      if (i % 5 == 2) {
        proto::Subscribe s;
        s.header = flow_header();
        proto::Message m;
        m.message_type = std::move(s);
        items.emplace_back(std::move(m));
      } else if (i % 5 == 4) {
        proto::Message m;
        m.message_type = proto::SubscriptionAck{i, true, ""};
        items.emplace_back(std::move(m));
      }
      items.emplace_back(publication(flow_header(), i, i % 9 == 0 ? 16384 : 64));
    }
    out.push_back({"other kinds in between", std::move(items)});
  }
  {
    // Two senders taking turns, message by message and then in pairs, their
    // tokens apart in one byte, across run boundaries.
    std::vector<LinkItem> items;
    proto::VornHeader other = flow_header();
    other.identity[100] = 'o';
    items.emplace_back(publication(flow_header(), 1, 64));
    for (std::uint32_t i = 0; i < 150; ++i)
      items.emplace_back(publication(((i < 70 ? i : i / 2) % 2) == 0 ? flow_header() : other, 2 + i, 64));
    out.push_back({"two flows taking turns", std::move(items)});
  }
  out.push_back({"a fresh token in every message", session_flow(200)});
  out.push_back({"marked copies, hop words, new readings, unmarked between", marked_runs(64), true, 1, 500});
  out.push_back({"the same without a key", marked_runs(64), false, 1, 500});
  out.push_back({"the same across batches", marked_runs(kBatchBytes / 64), true, 8, 500});
  {
    // A publication larger than a batch goes in one of its own, between
    // runs of marked copies.
    const proto::VornHeader a = marked(flow_header());
    std::vector<LinkItem> items;
    for (std::uint32_t i = 1; i <= 90; ++i) items.emplace_back(publication(a, i, i == 70 ? 3 * kBatchBytes / 2 : 64));
    out.push_back({"a publication larger than a batch", std::move(items), true, 3, 80});
  }
  {
    // A status ends the batches; nothing queued after it is written.
    std::vector<LinkItem> items = flow_with_edits({kOneFieldEach[2]}, 30, 64);
    items.emplace_back(Status(StatusCode::Unavailable, "gone"));
    for (std::uint32_t i = 0; i < 10; ++i) items.emplace_back(publication(flow_header(), 900 + i, 64));
    out.push_back({"up to a status", std::move(items)});
  }
  return out;
}

boost::asio::awaitable<void> write_all(Batcher& batcher, std::vector<rpc::FrameBytes>& batches, std::optional<Status>& ending) {
  while (auto batch = co_await batcher.next(ending)) {
    batches.push_back(std::move(*batch));
    if (ending) co_return;
  }
}

const std::string kLinkId = "0d1e2f3a-aaaa-4bbb-8ccc-0123456789ab";

std::shared_ptr<const datapath::LinkHmacSession> link_key() {
  return std::make_shared<const datapath::LinkHmacSession>(
      *datapath::LinkHmacSession::from_key(std::vector<std::uint8_t>(32, 0x33)));
}

// What a link's writer makes of `items`, all queued before its first look
// and the queue ended behind them: its batches, the status it met, and how
// many items crossed the queue as compact records. Signed with `key`, none
// without one; the queue holds up to `capacity` items.
struct Written {
  std::vector<rpc::FrameBytes> batches;
  std::optional<Status> ending;
  std::size_t compact_items = 0;
};
Written write_queued(std::vector<LinkItem>& items, const std::shared_ptr<const datapath::LinkHmacSession>& key,
                     std::size_t capacity) {
  boost::asio::io_context io;
  auto [link, end] = datapath::make_link(io.get_executor(), {capacity, capacity}, true);
  datapath::header_mac::WriterSigning signing;
  if (key) signing.install(key, kLinkId);
  for (LinkItem& item : items) EXPECT_EQ(link.outbound.try_send(item), datapath::TrySend::Sent);
  link.outbound.end();
  Batcher batcher(end.outbound, &signing);
  Written out;
  boost::asio::co_spawn(io, write_all(batcher, out.batches, out.ending), boost::asio::detached);
  io.run();
  out.compact_items = end.outbound.compact_items();
  return out;
}

TEST(Batcher, BatchesHoldThePlainEncodersFramesOfEachMessageSignedOnItsOwn) {
  const auto key = link_key();
  const std::string& link_id = kLinkId;
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // What the writer must produce: every message before the first status,
    // signed by itself.
    rpc::Bytes want;
    std::optional<Status> want_status;
    for (const LinkItem& item : c.items) {
      if (const auto* s = std::get_if<Status>(&item)) {
        want_status = *s;
        break;
      }
      proto::Message m = std::get<proto::Message>(item);
      if (c.keyed) {
        if (auto h = m.get_vorn_header_mut()) {
          ASSERT_TRUE(datapath::header_mac::sign(*key, **h, link_id));
        }
      }
      const rpc::Bytes frame = rpc::encode_frame_of(m);
      want.insert(want.end(), frame.begin(), frame.end());
    }

    auto [batches, ending, compact_items] = write_queued(c.items, c.keyed ? key : nullptr, 1024);
    EXPECT_GE(batches.size(), c.min_batches);
    EXPECT_GE(compact_items, c.min_records);
    rpc::Bytes got;
    for (const rpc::FrameBytes& b : batches) {
      // Past the bound only with a single frame, a message larger than it.
      if (b.size() > kBatchBytes) {
        ASSERT_GE(b.size(), rpc::kFramePrefix);
        const std::size_t first = rpc::kFramePrefix + (std::size_t{b[1]} << 24 | std::size_t{b[2]} << 16 |
                                                       std::size_t{b[3]} << 8 | std::size_t{b[4]});
        EXPECT_EQ(first, b.size()) << "a batch past " << kBatchBytes << " bytes holds more than one frame";
      }
      got.insert(got.end(), b.begin(), b.end());
    }
    ASSERT_EQ(got.size(), want.size());
    const auto first = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(first.first == got.end()) << "first difference at byte " << (first.first - got.begin());
    ASSERT_EQ(ending.has_value(), want_status.has_value());
    if (ending) {
      EXPECT_EQ(ending->message, want_status->message);
    }
  }
}

// A burst queued at once leaves in as few writes as a kept frame buffer
// allows: each batch takes the queued frames in order until the next one
// would pass rpc::kKeptFrameBufferMax, whatever the messages' size. A
// session's messages carry a fresh token each (about 1 KB with 64 B of
// payload), so a batch cut well short of that made a burst of them take a
// write every few dozen messages.
TEST(Batcher, ABurstLeavesInBatchesFilledUpToAKeptFrameBuffer) {
  const auto session_burst = [](std::size_t n, std::size_t token, std::size_t payload) {
    std::vector<LinkItem> items;
    for (std::uint32_t i = 0; i < n; ++i) {
      proto::VornHeader h = flow_header();
      h.identity = std::to_string(i) + std::string(token, 'k');
      items.emplace_back(publication(h, i + 1, payload));
    }
    return items;
  };
  struct BurstCase {
    const char* name;
    std::vector<LinkItem> items;
    std::size_t want_batches;
  };
  std::vector<BurstCase> cases;
  cases.push_back({"session messages of 64 B, under one buffer", session_burst(200, 900, 64), 1});
  cases.push_back({"session messages of 64 B, three buffers and a part", session_burst(800, 900, 64), 4});
  cases.push_back({"session messages of 1 KiB", session_burst(300, 900, 1024), 3});
  cases.push_back({"copies of one header with 64 B, two buffers and a part", flow_with_edits({}, 1500, 64), 3});
  const auto key = link_key();
  for (BurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Where each batch must end: frames in queue order, a batch closed where
    // the next frame would not fit in a kept buffer.
    std::vector<std::size_t> want_sizes{0};
    for (const LinkItem& item : c.items) {
      proto::Message m = std::get<proto::Message>(item);
      ASSERT_TRUE(datapath::header_mac::sign(*key, **m.get_vorn_header_mut(), kLinkId));
      const std::size_t frame = rpc::encode_frame_of(m).size();
      if (want_sizes.back() + frame > rpc::kKeptFrameBufferMax) want_sizes.push_back(0);
      want_sizes.back() += frame;
    }
    ASSERT_EQ(want_sizes.size(), c.want_batches) << "the case's burst is not the size it is named for";

    std::vector<std::size_t> got_sizes;
    for (const rpc::FrameBytes& b : write_queued(c.items, key, 4096).batches) got_sizes.push_back(b.size());
    EXPECT_EQ(got_sizes, want_sizes);
  }
}

// A call that takes every frame at once, as one with room in its window does.
struct TakingWriter final : FrameWriter {
  std::vector<rpc::FrameBytes> frames;
  bool writes_at_once() const override { return true; }
  bool write_now(rpc::FrameBytes& frame) override {
    frames.push_back(std::move(frame));
    return true;
  }
};

// Sent one at a time from the writer's own thread while it waits, each
// message goes out through the door as a frame of its own: the plain
// encoder's frame of the message signed on its own, whatever the writer
// keeps from one to the next (the tag's start, the names' bytes).
TEST(Batcher, FramesThroughTheDoorAreThePlainEncodersOfEachMessageSignedOnItsOwn) {
  const auto key = link_key();
  std::vector<LinkItem> items = session_flow(80);
  rpc::Bytes want;
  for (const LinkItem& item : items) {
    proto::Message m = std::get<proto::Message>(item);
    ASSERT_TRUE(datapath::header_mac::sign(*key, **m.get_vorn_header_mut(), kLinkId));
    const rpc::Bytes frame = rpc::encode_frame_of(m);
    want.insert(want.end(), frame.begin(), frame.end());
  }

  boost::asio::io_context io;
  base::install_executor_pool(
      io, std::make_shared<const base::ExecutorPool>(std::vector<boost::asio::any_io_executor>{io.get_executor()}));
  auto [link, end] = datapath::make_link(io.get_executor(), {1024, 1024}, true);
  datapath::header_mac::WriterSigning signing;
  signing.install(key, kLinkId);
  TakingWriter writer;
  Batcher batcher(end.outbound, &signing, &writer);
  std::vector<rpc::FrameBytes> batches;
  std::optional<Status> ending;
  boost::asio::co_spawn(io, write_all(batcher, batches, ending), boost::asio::detached);
  const auto settle = [&io] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  settle();  // the writer waits on the empty queue, its door open
  for (LinkItem& item : items) {
    ASSERT_EQ(link.outbound.try_send(item), datapath::TrySend::Sent);
    settle();
  }
  link.outbound.end();
  io.restart();
  io.run();

  EXPECT_TRUE(batches.empty()) << "frames went through the queue, not the door";
  ASSERT_EQ(writer.frames.size(), items.size());
  rpc::Bytes got;
  for (const rpc::FrameBytes& f : writer.frames) got.insert(got.end(), f.begin(), f.end());
  ASSERT_EQ(got.size(), want.size());
  const auto first = std::mismatch(got.begin(), got.end(), want.begin());
  EXPECT_TRUE(first.first == got.end()) << "first difference at byte " << (first.first - got.begin());
}

}  // namespace
}  // namespace vorn::dataplane_rpc
