// A link's outbound queue keeps a publication whose header has the mark of the
// full publication before it as a compact record: whatever the producers and
// the consumer do (runs, single items, mark changes, status items and other
// messages between, the consumer moving items out, signing them in place,
// taking fewer than it looked at, closing with records inside, chunks wrapping,
// a run that throws part way), the consumer sees exactly the messages sent,
// marks included, and a record is never read against another header.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "datapath/link_stream.h"
#include "proto/builder.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;
using proto::Message;

// Headers by letter: A and B carry marks of their own, X holds A's values
// under another mark (the same bytes read again), u holds A's values and no mark,
// F carries a token as long as a session's and the mark the decoder gives a
// header read with a fresh token (one no later reading carries).
const proto::VornHeader& header_for(char c) {
  static const auto make = [](const char* app, std::string_view token) {
    return proto::VornHeader::make(proto::Name::from_strings("org", app, "publisher"),
                                   proto::Name::from_strings("org", "sinks", app), token);
  };
  static const proto::VornHeader a = [&] {
    proto::VornHeader h = make("alpha", "token-a");
    h.mark = proto::HeaderMark::fresh();
    return h;
  }();
  static const proto::VornHeader b = [&] {
    proto::VornHeader h = make("beta-with-a-longer-name", "token-b");
    h.mark = proto::HeaderMark::fresh();
    return h;
  }();
  static const proto::VornHeader x = [&] {
    proto::VornHeader h = a;
    h.mark = proto::HeaderMark::fresh();
    return h;
  }();
  static const proto::VornHeader u = [&] {
    proto::VornHeader h = a;
    h.mark.clear();
    return h;
  }();
  static const proto::VornHeader f = [&] {
    proto::VornHeader h = make("gamma", std::string(260, 't'));
    h.mark = proto::HeaderMark::unremembered();
    return h;
  }();
  switch (c) {
    case 'A': return a;
    case 'B': return b;
    case 'X': return x;
    case 'F': return f;
    default: return u;
  }
}

// Item i of a sequence: `c` is a header letter, 'S' a status item or 'K' a
// subscription. Every field a hop rewrites differs from item to item.
LinkItem item_for(char c, std::uint32_t i) {
  if (c == 'S') return LinkItem(base::Status(base::StatusCode::Unavailable, "status " + std::to_string(i)));
  if (c == 'K') {
    return LinkItem(*Message::builder()
                         .source(proto::Name::from_strings("org", "subs", "app"))
                         .destination(proto::Name::from_strings("org", "topics", "t" + std::to_string(i)))
                         .identity("token-k")
                         .build_subscribe());
  }
  Message m = *Message::builder()
                   .source(proto::Name::from_strings("org", "x", "y"))
                   .destination(proto::Name::from_strings("org", "x", "z"))
                   .session_message_type(proto::SessionMessageType::Msg)
                   .session_id(1 + i % 2)
                   .message_id(i)
                   .application_payload("bytes-" + std::to_string(i % 3),
                                        proto::SharedBytes(proto::Bytes(8 + (i * 29) % 120, std::uint8_t(i))))
                   .build_publish();
  auto& pub = std::get<proto::Publish>(*m.message_type);
  pub.header = header_for(c);
  proto::VornHeader& h = *pub.header;
  h.fanout = 1 + i % 3;
  h.ttl = 8 - i % 4;
  h.incoming_conn = i;
  if (i % 2 == 1) h.recv_from = 100 + i;
  if (i % 3 == 0) h.forward_to = 7 + i;
  if (i % 5 == 0) h.error = true;
  if (i % 5 == 3) h.error = false;
  if (i % 4 == 1) h.header_mac = proto::SmallBytes(32, std::uint8_t(i));
  if (i % 4 == 2) h.header_mac = proto::SmallBytes(48, std::uint8_t(i));  // past the inline size
  if (i % 3 == 1) m.metadata.emplace("k", std::to_string(i));
  return LinkItem(std::move(m));
}

std::vector<LinkItem> sequence(std::string_view letters) {
  std::vector<LinkItem> items;
  for (std::size_t i = 0; i < letters.size(); ++i) items.push_back(item_for(letters[i], static_cast<std::uint32_t>(i)));
  return items;
}

const proto::VornHeader* header_of(const LinkItem& item) {
  const auto* m = std::get_if<Message>(&item);
  if (m == nullptr || !m->message_type) return nullptr;
  const auto* pub = std::get_if<proto::Publish>(&*m->message_type);
  return pub != nullptr && pub->header ? &*pub->header : nullptr;
}

// Empty when `seen` is `sent`, item by item, marks included; else what differs.
std::string differences(const std::vector<LinkItem>& sent, const std::vector<LinkItem>& seen) {
  if (sent.size() != seen.size())
    return "sent " + std::to_string(sent.size()) + " items, saw " + std::to_string(seen.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string at = "item " + std::to_string(i) + ": ";
    if (sent[i].index() != seen[i].index()) return at + "another kind";
    if (const auto* s = std::get_if<base::Status>(&sent[i])) {
      const auto& t = std::get<base::Status>(seen[i]);
      if (s->code != t.code || s->message != t.message) return at + "another status";
      continue;
    }
    if (std::get<Message>(sent[i]) != std::get<Message>(seen[i])) return at + "another message";
    const proto::VornHeader* hs = header_of(sent[i]);
    const proto::VornHeader* ht = header_of(seen[i]);
    if ((hs == nullptr) != (ht == nullptr)) return at + "header missing";
    if (hs != nullptr && hs->mark.value() != ht->mark.value()) return at + "another mark";
  }
  return {};
}

// Many: try_send_many; Build: try_build_many (items built in their slots by
// the caller, never compact, but the next one packs against them); Rotate:
// One, Build and Many in turn.
enum class Push { One, Many, Build, Rotate };
enum class Take { Runs, Fewer, MoveOut, Sign, One };

struct PackCase {
  const char* name;
  std::string_view letters;
  Push push;
  std::size_t push_run;  // items offered per try_send_many
  std::size_t capacity;
  Take take;
  std::size_t compact;  // items the queue keeps compact (kAnyCompact: not counted)
  std::size_t room = 13;  // items the consumer looks at, at most, per run
};

constexpr std::size_t kAnyCompact = ~std::size_t{0};

std::string repeat(std::string_view part, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += part;
  return s;
}

const std::string kLong = repeat("A", 50) + repeat("B", 25) + "u" + repeat("A", 24);  // 100 items, 96 compact
const std::string kMixed = repeat("AAAASAAKAuAABBXX", 6);                             // 6 x 7 compact
const std::string kAba = repeat("ABA", 4);  // sent One, Build, Many in turn: 3 compact

const PackCase kPackCases[] = {
    {"one run of one header", "AAAAAAAA", Push::Many, 8, 64, Take::Runs, 7},
    {"the header changes and comes back", "AAAABBBBAAAA", Push::Many, 12, 64, Take::Runs, 9},
    {"unmarked headers go whole and end the run", "AuAAuA", Push::Many, 6, 64, Take::Runs, 1},
    {"status items and other messages go whole and end the run", "AASAAKAA", Push::Many, 8, 64, Take::Runs, 3},
    {"the same values under another mark go whole", "AXAXXAA", Push::Many, 7, 64, Take::Runs, 2},
    // Copies of one such header, which the node never queues twice on a link.
    {"headers read with a fresh token go whole", "FFFFFF", Push::Many, 6, 64, Take::Runs, 0},
    {"a header read with a fresh token ends the run", "AAFAAFFBB", Push::Many, 9, 64, Take::Runs, 3},
    {"fresh tokens, single sends and takes", "FFAAFFAA", Push::One, 1, 64, Take::One, 2},
    {"a status first", "SAAA", Push::One, 1, 64, Take::Runs, 2},
    {"single sends", "AAAABBAA", Push::One, 1, 64, Take::Runs, 5},
    {"single takes", "AAAABBAA", Push::Many, 8, 64, Take::One, 5},
    {"chunks wrap while runs are taken", kLong, Push::Many, 5, 24, Take::Runs, 96},
    {"the consumer takes half of what it looks at", kLong, Push::Many, 7, 40, Take::Fewer, 96},
    {"the consumer moves items out", kLong, Push::Many, 9, 30, Take::MoveOut, 96},
    {"the consumer signs in place and takes half", kLong, Push::Many, 16, 40, Take::Sign, 96},
    {"single sends and takes around the chunks", kLong, Push::One, 1, 20, Take::One, 96},
    {"mixed, taken in halves", kMixed, Push::Many, 11, 24, Take::Fewer, 42},
    {"mixed, moved out", kMixed, Push::One, 1, 17, Take::MoveOut, 42},
    {"mixed, signed", kMixed, Push::Many, 13, 50, Take::Sign, 42},
    // More than the 64 staged items in one look: a record past them must wait.
    {"looks wider than the staging ring, taken in halves", kLong, Push::Many, 100, 200, Take::Fewer, 96, 100},
    {"looks wider than the staging ring, taken whole", kMixed, Push::Many, 96, 128, Take::Runs, 42, 90},
    {"built in their slots", kLong, Push::Build, 10, 40, Take::Runs, 0},
    // A, then B built in its slot, then A again: the A after B goes whole.
    {"another header built between sends", kAba, Push::Rotate, 1, 64, Take::Runs, 3},
    {"built in their slots between sends", kLong, Push::Rotate, 6, 24, Take::Fewer, kAnyCompact},
    {"mixed, built in their slots between sends", kMixed, Push::Rotate, 5, 30, Take::MoveOut, kAnyCompact},
};

const proto::SmallBytes& signed_tag() {
  static const proto::SmallBytes tag(32, 0xEE);
  return tag;
}

// Runs one case on one thread: a push of up to `push_run` items, a take, and
// again, until every item is through.
std::vector<LinkItem> run_case(const PackCase& c, std::size_t& compact) {
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), c.capacity, true, true);
  std::vector<LinkItem> to_send = sequence(c.letters);
  std::vector<LinkItem> seen;
  std::size_t next = 0;
  std::vector<LinkItem*> room(c.room);
  const auto keep = [&](LinkItem& item, bool move) {
    if (move)
      seen.push_back(std::move(item));
    else
      seen.push_back(item);
  };
  for (int round = 0; seen.size() < to_send.size() && round < 10000; ++round) {
    if (next < to_send.size()) {
      static constexpr Push kTurns[] = {Push::One, Push::Build, Push::Many};
      const Push push = c.push == Push::Rotate ? kTurns[round % 3] : c.push;
      if (push == Push::Build) {
        std::size_t built = 0;
        const auto build = [&](std::size_t i, void* raw) {
          ::new (raw) LinkItem(std::move(to_send[next + i]));
          return true;
        };
        (void)tx.try_build_many(std::min(c.push_run, to_send.size() - next), build, built);
        next += built;
      } else if (push == Push::One) {
        auto* m = std::get_if<Message>(&to_send[next]);
        const TrySend r = m != nullptr ? tx.try_send(*m) : tx.try_send(to_send[next]);
        if (r == TrySend::Sent) ++next;
      } else {
        std::size_t queued = 0;
        const auto make = [&](std::size_t i) { return std::move(to_send[next + i]); };
        (void)tx.try_send_many(std::min(c.push_run, to_send.size() - next), make, queued);
        next += queued;
      }
    }
    if (c.take == Take::One) {
      LinkItem item;
      if (rx.try_receive(item)) seen.push_back(std::move(item));
      continue;
    }
    (void)rx.try_consume_run(std::span<LinkItem*>(room.data(), room.size()), [&](LinkItem** items, std::size_t n) -> std::size_t {
      switch (c.take) {
        case Take::Runs:
          for (std::size_t i = 0; i < n; ++i) keep(*items[i], false);
          return n;
        case Take::Fewer: {
          const std::size_t half = (n + 1) / 2;
          for (std::size_t i = 0; i < half; ++i) keep(*items[i], false);
          return half;
        }
        case Take::MoveOut:
          for (std::size_t i = 0; i < n; ++i) keep(*items[i], i % 2 == 0);
          return n;
        case Take::Sign: {
          for (std::size_t i = 0; i < n; ++i)
            if (auto* m = std::get_if<Message>(items[i]))
              if (auto h = m->get_vorn_header_mut(); h && *h) (*h)->header_mac = signed_tag();
          const std::size_t half = (n + 1) / 2;
          for (std::size_t i = 0; i < half; ++i) keep(*items[i], i % 3 == 0);
          return half;
        }
        case Take::One: break;
      }
      return 0;
    });
  }
  compact = rx.compact_items();
  return seen;
}

TEST(PublishPacking, TheConsumerSeesExactlyWhatWasSent) {
  for (const PackCase& c : kPackCases) {
    SCOPED_TRACE(c.name);
    std::size_t compact = 0;
    const std::vector<LinkItem> seen = run_case(c, compact);
    std::vector<LinkItem> expected = sequence(c.letters);
    if (c.take == Take::Sign)
      for (LinkItem& item : expected)
        if (auto* m = std::get_if<Message>(&item))
          if (auto h = m->get_vorn_header_mut(); h && *h) (*h)->header_mac = signed_tag();
    EXPECT_EQ(differences(expected, seen), "");
    if (c.compact != kAnyCompact) {
      EXPECT_EQ(compact, c.compact);
    } else {
      EXPECT_GT(compact, 0u);
    }
  }
}

// A record is read against the header of its own mark only: the staged item
// a record lands in may hold another header (from an earlier record at the
// same position of the staging ring), and the header remembered is replaced
// whenever a full publication of another mark goes by.
TEST(PublishPacking, ARecordIsNeverReadAgainstAnotherHeader) {
  // Runs of the two headers whose lengths never line up with the staging
  // ring, so records of A land on staged items that last held B and back.
  std::string letters;
  std::minstd_rand rng(11);
  while (letters.size() < 3000) letters += repeat(rng() % 2 ? "A" : "B", 1 + rng() % 70);
  const PackCase c{"long runs", letters, Push::Many, 29, 200, Take::Fewer, 0};
  std::size_t compact = 0;
  const std::vector<LinkItem> seen = run_case(c, compact);
  EXPECT_EQ(differences(sequence(letters), seen), "");
  EXPECT_GT(compact, letters.size() / 2);
}

// What the producer packs against and the consumer keeps for the records
// after a full publication: a header whose mark a later message can carry
// again. One read with a fresh token is neither packed against nor copied
// (its token and all) on its way through the consumer, and the header kept
// before it stays.
TEST(PublishPacking, OnlyHeadersWhoseMarkCanComeAgainArePackedAgainstAndKept) {
  struct Case {
    char letter;
    bool packs_against_itself;  // a copy queued right after it is a record
    bool kept;                  // the consumer keeps a copy of its header
  };
  const Case cases[] = {{'A', true, true}, {'X', true, true}, {'u', false, false}, {'F', false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter));
    const Message m = std::get<Message>(item_for(c.letter, 1));
    const proto::HeaderMark mark = header_of(LinkItem(m))->mark;

    std::optional<proto::VornHeader> remembered;
    packing::remember(m, remembered);
    EXPECT_EQ(remembered.has_value(), c.kept);
    if (remembered) {
      EXPECT_EQ(*remembered, *header_of(LinkItem(m)));
      EXPECT_TRUE(remembered->mark.same_as(mark));
    }
    // After another header was kept, it stays unless this one is kept.
    std::optional<proto::VornHeader> before;
    packing::remember(std::get<Message>(item_for('B', 2)), before);
    ASSERT_TRUE(before);
    const std::uint64_t b_mark = before->mark.value();
    packing::remember(m, before);
    EXPECT_EQ(before->mark.value(), c.kept ? mark.value() : b_mark);

    // The producer, with this header's mark as the last full one's.
    alignas(CompactPublish) std::byte raw[sizeof(CompactPublish)];
    proto::HeaderMark last = mark;
    Message copy = m;
    const bool packed = packing::try_pack(raw, copy, last);
    EXPECT_EQ(packed, c.packs_against_itself);
    if (packed) {
      std::launder(reinterpret_cast<CompactPublish*>(raw))->~CompactPublish();
    } else {
      EXPECT_EQ(copy, m);
      EXPECT_EQ(last.known(), c.kept);
    }
  }
}

TEST(PublishPacking, ARunThatThrowsPartWayKeepsThePackingOfWhatItQueued) {
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 64, false, true);
  std::vector<LinkItem> to_send = sequence("AAAAAAAAA");
  const std::vector<LinkItem> expected = sequence("AAAAAAAAA");
  std::size_t queued = 0;
  const auto throwing = [&](std::size_t i) -> Message&& {
    if (i == 4) throw std::runtime_error("no message");
    return std::move(std::get<Message>(to_send[i]));
  };
  EXPECT_THROW((void)tx.try_send_many(9, throwing, queued), std::runtime_error);
  // The rest goes after the four queued, still against their header.
  std::size_t more = 0;
  const auto rest = [&](std::size_t i) -> Message&& { return std::move(std::get<Message>(to_send[4 + i])); };
  EXPECT_EQ(tx.try_send_many(5, rest, more), TrySend::Sent);
  std::vector<LinkItem> seen;
  LinkItem item;
  while (rx.try_receive(item)) seen.push_back(std::move(item));
  EXPECT_EQ(differences(expected, seen), "");
  EXPECT_EQ(rx.compact_items(), 8u);
}

// Closing with records queued, some of them already read into staged items
// and not taken, or dropping the receiving end, destroys every one once
// (the sanitizer and leak checks of the test build see the rest); senders are
// refused from then on.
TEST(PublishPacking, ClosingWithCompactRecordsInsideDropsThem) {
  for (const bool drop_receiver : {false, true}) {
    SCOPED_TRACE(drop_receiver ? "receiver dropped" : "receiver closed");
    asio::io_context io;
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 64, false, true);
    std::vector<LinkItem> to_send = sequence(repeat("A", 20) + repeat("B", 20));
    std::size_t queued = 0;
    const auto make = [&](std::size_t i) { return std::move(to_send[i]); };
    ASSERT_EQ(tx.try_send_many(to_send.size(), make, queued), TrySend::Sent);
    std::array<LinkItem*, 30> room{};
    std::vector<LinkItem> seen;
    ASSERT_EQ(rx.try_consume_run(std::span<LinkItem*>(room),
                                 [&](LinkItem** items, std::size_t) {
                                   for (std::size_t i = 0; i < 3; ++i) seen.push_back(*items[i]);
                                   return std::size_t{3};
                                 }),
              3u);
    EXPECT_EQ(differences(sequence("AAA"), seen), "");
    if (drop_receiver)
      rx = LinkReceiver();
    else
      rx.close();
    LinkItem more = item_for('A', 3);
    EXPECT_EQ(tx.try_send(more), TrySend::Closed);
    if (!drop_receiver) {
      EXPECT_EQ(rx.peek(std::span<LinkItem*>(room)), 0u);
    }
  }
}

// Where a record's parts can move as bytes, reading it stores nothing into
// it, so the lines the producer wrote stay clean in the consumer's cache and
// the producer's next record there does not have to take them back first.
// Whatever the record holds (a tag inline, on the heap or none, metadata, a
// content or none) and whatever the staged item held before, its bytes stay
// as try_pack wrote them, and the staged item ends up with the publication
// sent (or, when no header has the record's mark, with all of it but the
// header). The record is never destroyed: the staged item owns its parts.
TEST(PublishPacking, ReadingARecordStoresNothingIntoIt) {
  if constexpr (!proto::relocation::kEnabled) GTEST_SKIP() << "records are moved from where parts cannot move as bytes";
  enum class Before { SameHeader, OtherHeader, NoMessage, StatusItem };
  struct ReadCase {
    const char* name;
    Before staged;
    bool remembered;  // the consumer remembers the record's header
    bool known;
  };
  const ReadCase cases[] = {
      {"the staged item has the record's header", Before::SameHeader, false, true},
      {"the staged item has another header, the remembered one is copied", Before::OtherHeader, true, true},
      {"the staged item holds no message, the remembered header is copied", Before::NoMessage, true, true},
      {"the staged item holds a status, the remembered header is copied", Before::StatusItem, true, true},
      {"no header has the record's mark", Before::OtherHeader, false, false},
  };
  using Packing = SlotPacking<LinkItem>;
  for (const ReadCase& c : cases) {
    // Items 0..11 cover every mix of the optional header values, tags of 32
    // and 48 bytes, and metadata; item 12 has no content.
    for (std::uint32_t i = 0; i <= 12; ++i) {
      SCOPED_TRACE(std::string(c.name) + ", item " + std::to_string(i));
      LinkItem item = item_for('A', i);
      if (i == 12) std::get<proto::Publish>(*std::get<Message>(item).message_type).msg.reset();
      const LinkItem sent = item;
      proto::HeaderMark last = header_for('A').mark;
      alignas(CompactPublish) std::byte record[sizeof(CompactPublish)];
      ASSERT_TRUE(Packing::try_pack(record, item, last));
      {
        // What the record's mark stands for stays with the message packed
        // from, its content gone: a slot that keeps headers takes the header
        // over at its next decode.
        const auto& left = std::get<proto::Publish>(*std::get<Message>(item).message_type);
        const auto& was = *std::get<proto::Publish>(*std::get<Message>(sent).message_type).header;
        ASSERT_TRUE(left.header.has_value());
        EXPECT_TRUE(left.header->mark.same_as(was.mark));
        EXPECT_EQ(left.header->source, was.source);
        EXPECT_EQ(left.header->destination, was.destination);
        EXPECT_EQ(left.header->identity, was.identity);
        EXPECT_FALSE(left.msg.has_value());
      }
      std::byte written[sizeof record];
      std::memcpy(written, record, sizeof record);

      LinkItem staged;
      switch (c.staged) {
        case Before::SameHeader: staged = item_for('A', 40); break;
        case Before::OtherHeader: staged = item_for('B', 41); break;
        case Before::NoMessage: staged = LinkItem(Message{}); break;
        case Before::StatusItem: staged = item_for('S', 42); break;
      }
      Packing::Memory remembered;
      if (c.remembered) remembered = header_for('A');
      auto* r = std::launder(reinterpret_cast<CompactPublish*>(record));
      EXPECT_EQ(Packing::unpack(*r, staged, remembered), c.known);
      EXPECT_EQ(std::memcmp(written, record, sizeof record), 0) << "the consumer stored into the record";
      // The producer builds the slot's next item over it: nothing read may
      // still point into it.
      std::memset(record, 0xA5, sizeof record);

      const auto* got = std::get_if<Message>(&staged);
      ASSERT_NE(got, nullptr);
      if (c.known) {
        EXPECT_EQ(differences({sent}, {staged}), "");
        continue;
      }
      Message want = std::get<Message>(sent);
      std::get<proto::Publish>(*want.message_type).header.reset();
      EXPECT_EQ(*got, want);
    }
  }
}

// A queue made without compact records (a local application's, whose
// producer and consumer share a thread) and a WebSocket link's outbound queue
// (its writer moves each item out) keep every item whole; a link's outbound
// queue packs.
TEST(PublishPacking, OnlyQueuesThatAskForItPack) {
  asio::io_context io;
  const auto through = [](auto& tx, auto& rx) {
    std::vector<LinkItem> to_send = sequence("AAAAAA");
    std::size_t queued = 0;
    const auto make = [&](std::size_t i) { return std::move(to_send[i]); };
    EXPECT_EQ(tx.try_send_many(to_send.size(), make, queued), TrySend::Sent);
    std::vector<LinkItem> seen;
    LinkItem item;
    while (rx.try_receive(item)) seen.push_back(std::move(item));
    EXPECT_EQ(differences(sequence("AAAAAA"), seen), "");
    return rx.compact_items();
  };
  auto [local_tx, local_rx] = make_queue<LinkItem>(io.get_executor(), 16, true);
  EXPECT_EQ(through(local_tx, local_rx), 0u);
  auto [link, end] = make_link(io.get_executor(), LinkCapacity{}, false);
  EXPECT_EQ(through(link.outbound, end.outbound), 5u);
  auto [ws_link, ws_end] = make_link(io.get_executor(), LinkCapacity{}, false, false);
  EXPECT_EQ(through(ws_link.outbound, ws_end.outbound), 0u);
}

// Two threads, for the thread sanitizer: runs of marked, unmarked and status
// items cross in runs of random lengths and are taken in parts.
TEST(PublishPacking, RecordsCrossThreadsAndArriveWhole) {
  std::string letters;
  std::minstd_rand rng(5);
  while (letters.size() < 20000) {
    static constexpr std::string_view kKinds = "AAABBuXS";
    const char c = kKinds[rng() % kKinds.size()];
    letters += repeat(std::string(1, c), c == 'S' ? 1 : 1 + rng() % 90);
  }
  const std::vector<LinkItem> expected = sequence(letters);
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 128, true, true);
  std::thread producer([&, sender = tx, to_send = sequence(letters)]() mutable {
    std::size_t next = 0;
    std::minstd_rand prng(9);
    while (next < to_send.size()) {
      std::size_t queued = 0;
      const auto make = [&](std::size_t i) { return std::move(to_send[next + i]); };
      const std::size_t want = std::min<std::size_t>(1 + prng() % 40, to_send.size() - next);
      if (sender.try_send_many(want, make, queued) == TrySend::Closed) return;
      next += queued;
      if (queued == 0) std::this_thread::yield();
    }
  });
  tx.reset();
  std::vector<LinkItem> seen;
  std::thread consumer([&, receiver = std::move(rx)]() mutable {
    std::array<LinkItem*, 64> room{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      const std::size_t taken =
          receiver.try_consume_run(std::span<LinkItem*>(room), [&](LinkItem** items, std::size_t n) {
            const std::size_t take = n > 4 ? n - n / 4 : n;
            for (std::size_t i = 0; i < take; ++i) seen.push_back(std::move(*items[i]));
            return take;
          });
      if (taken == 0) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(differences(expected, seen), "");
}

// Copies of a prepared publication (try_send_copies): a copy the queue keeps
// as a compact record is made from the prepared message itself. Whatever is
// queued before, between and after, the consumer sees what queueing each
// stamped copy with try_send_many gives: the same messages and marks, and as
// many of them compact.

// What one step of a case queues: `count` copies of the publication with
// header `letter` ('S': one status item, 'M': `count` plain marked A
// publications), their own payloads on every other copy when `own_payloads`.
struct CopyStep {
  char letter;
  std::size_t count;
  bool own_payloads = false;
};

struct CopyCase {
  const char* name;
  std::vector<CopyStep> steps;
  std::size_t capacity;
  bool packs;
  std::size_t room = 13;  // items the consumer takes, at most, per run
};

using CopyStamp = std::function<void(std::size_t, std::optional<proto::SessionHeader>&, std::optional<proto::Content>&)>;

// The stamp of step `step`: message ids of its own, and a payload of its own
// on every other copy when asked.
CopyStamp stamp_for(std::size_t step, bool own_payloads) {
  return [step, own_payloads](std::size_t i, std::optional<proto::SessionHeader>& session,
                              std::optional<proto::Content>& msg) {
    session->message_id = static_cast<std::uint32_t>(1000 * step + i);
    if (own_payloads && i % 2 == 1)
      std::get<0>(*msg->content_type).blob = proto::SharedBytes(proto::Bytes(3 + i % 40, std::uint8_t(step + i)));
  };
}

Message stamped_copy(const Message& prototype, const CopyStamp& stamp, std::size_t i) {
  Message m = prototype;
  auto& pub = std::get<proto::Publish>(*m.message_type);
  stamp(i, pub.session, pub.msg);
  return m;
}

// What the steps queue, in order, each copy built whole and stamped.
std::vector<LinkItem> copies_expected(const CopyCase& c) {
  std::vector<LinkItem> items;
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    const CopyStep& step = c.steps[s];
    if (step.letter == 'S') {
      items.push_back(item_for('S', static_cast<std::uint32_t>(s)));
      continue;
    }
    const Message prototype = std::get<Message>(item_for(step.letter == 'M' ? 'A' : step.letter, static_cast<std::uint32_t>(s)));
    const CopyStamp stamp = stamp_for(s, step.own_payloads);
    for (std::size_t i = 0; i < step.count; ++i) items.push_back(LinkItem(stamped_copy(prototype, stamp, i)));
  }
  return items;
}

// Runs a case on one thread, the copies queued by try_send_copies when
// `copies`, else each stamped copy by try_send_many: every push is followed
// by a take of up to `room` items, until all is through.
std::vector<LinkItem> run_copies(const CopyCase& c, bool copies, std::size_t& compact) {
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), c.capacity, true, c.packs);
  std::vector<LinkItem> seen;
  std::vector<LinkItem*> room(c.room);
  const auto take = [&] {
    return rx.try_consume_run(std::span<LinkItem*>(room.data(), room.size()), [&](LinkItem** items, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) seen.push_back(std::move(*items[i]));
      return n;
    });
  };
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    const CopyStep& step = c.steps[s];
    const std::size_t count = step.letter == 'S' ? 1 : step.count;
    const Message prototype = std::get<Message>(item_for(step.letter == 'M' || step.letter == 'S' ? 'A' : step.letter,
                                                         static_cast<std::uint32_t>(s)));
    const CopyStamp stamp = stamp_for(s, step.own_payloads);
    for (std::size_t done = 0, rounds = 0; done < count && rounds < 10000; ++rounds) {
      std::size_t queued = 0;
      TrySend r;
      if (step.letter == 'S') {
        LinkItem status = item_for('S', static_cast<std::uint32_t>(s));
        r = tx.try_send(status);
        queued = r == TrySend::Sent ? 1 : 0;
      } else if (copies && step.letter != 'M') {
        const auto offset = [&](std::size_t i, auto& session, auto& msg) { stamp(done + i, session, msg); };
        r = tx.try_send_copies(prototype, count - done, offset, queued);
      } else {
        const auto make = [&](std::size_t i) { return LinkItem(stamped_copy(prototype, stamp, done + i)); };
        r = tx.try_send_many(count - done, make, queued);
      }
      EXPECT_NE(r, TrySend::Closed);
      EXPECT_EQ(r == TrySend::Sent, done + queued == count);
      EXPECT_LE(queued, c.capacity);
      done += queued;
      (void)take();
    }
  }
  while (take() > 0) {
  }
  compact = rx.compact_items();
  return seen;
}

const CopyCase kCopyCases[] = {
    {"one batch of one publication", {{'A', 20}}, 64, true},
    {"a queue that does not pack", {{'A', 20}, {'B', 5}}, 64, false},
    {"another publication between batches and back", {{'A', 10}, {'B', 10}, {'A', 10}}, 64, true},
    {"batches with their own payloads", {{'A', 30, true}, {'B', 7, true}}, 64, true},
    {"the queue fills part way through batches", {{'A', 50}, {'B', 9, true}, {'A', 40}}, 8, true, 5},
    {"an unmarked publication never packs", {{'u', 10}, {'A', 5}, {'u', 3}}, 64, true},
    {"a publication read with a fresh token never packs", {{'F', 10}, {'A', 5}, {'F', 3}, {'A', 4}}, 64, true},
    {"plain sends and statuses between batches", {{'A', 5}, {'M', 3}, {'A', 5}, {'S', 1}, {'A', 5}, {'M', 2}}, 64, true},
    {"chunks wrap while copies are queued", {{'A', 100, true}, {'B', 60}}, 24, true, 7},
};

TEST(PublishPacking, CopiesArriveAsTheStampedCopiesWould) {
  for (const CopyCase& c : kCopyCases) {
    SCOPED_TRACE(c.name);
    std::size_t compact = 0;
    std::size_t compact_plain = 0;
    const std::vector<LinkItem> expected = copies_expected(c);
    EXPECT_EQ(differences(expected, run_copies(c, true, compact)), "");
    EXPECT_EQ(differences(expected, run_copies(c, false, compact_plain)), "");
    EXPECT_EQ(compact, compact_plain);
    if (c.packs)
      EXPECT_GT(compact, 0u);
    else
      EXPECT_EQ(compact, 0u);
  }
}

// A closed queue takes no copy; a stamp that throws part way leaves the
// copies before it queued (the next batch packs against them) and the
// exception goes to the caller.
TEST(PublishPacking, CopiesStopAtAClosedQueueAndAtAStampThatThrows) {
  asio::io_context io;
  const Message prototype = std::get<Message>(item_for('A', 1));
  const CopyStamp stamp = stamp_for(1, true);
  {
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 64, false, true);
    rx.close();
    std::size_t queued = 7;
    EXPECT_EQ(tx.try_send_copies(prototype, 5, stamp, queued), TrySend::Closed);
    EXPECT_EQ(queued, 0u);
  }
  for (const std::size_t throws_at : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(throws_at);
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 64, false, true);
    std::size_t queued = 0;
    const auto throwing = [&](std::size_t i, auto& session, auto& msg) {
      if (i == throws_at) throw std::runtime_error("no stamp");
      stamp(i, session, msg);
    };
    EXPECT_THROW((void)tx.try_send_copies(prototype, 9, throwing, queued), std::runtime_error);
    EXPECT_EQ(queued, throws_at);
    const auto rest = [&](std::size_t i, auto& session, auto& msg) { stamp(throws_at + i, session, msg); };
    std::size_t more = 0;
    EXPECT_EQ(tx.try_send_copies(prototype, 9 - throws_at, rest, more), TrySend::Sent);
    EXPECT_EQ(more, 9 - throws_at);
    std::vector<LinkItem> expected;
    for (std::size_t i = 0; i < 9; ++i) expected.push_back(LinkItem(stamped_copy(prototype, stamp, i)));
    std::vector<LinkItem> seen;
    LinkItem item;
    while (rx.try_receive(item)) seen.push_back(std::move(item));
    EXPECT_EQ(differences(expected, seen), "");
    EXPECT_EQ(rx.compact_items(), 8u);
  }
}

// Two threads, for the thread sanitizer: batches of copies of two prepared
// publications, of random lengths, with plain sends between, taken in parts.
TEST(PublishPacking, CopiesCrossThreadsAndArriveWhole) {
  const Message a = std::get<Message>(item_for('A', 1));
  const Message b = std::get<Message>(item_for('B', 2));
  const CopyStamp stamp = stamp_for(3, true);
  struct Batch {
    const Message* prototype;
    std::size_t first;  // index of its first copy for the stamp
    std::size_t count;
    bool plain;
  };
  std::vector<Batch> batches;
  std::vector<LinkItem> expected;
  std::minstd_rand rng(7);
  for (std::size_t next = 0; expected.size() < 20000;) {
    const Batch batch{rng() % 3 == 0 ? &b : &a, next, 1 + rng() % 80, rng() % 5 == 0};
    for (std::size_t i = 0; i < batch.count; ++i)
      expected.push_back(LinkItem(stamped_copy(*batch.prototype, stamp, batch.first + i)));
    next += batch.count;
    batches.push_back(batch);
  }
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 128, true, true);
  std::thread producer([&, sender = tx]() mutable {
    for (const Batch& batch : batches) {
      for (std::size_t done = 0; done < batch.count;) {
        std::size_t queued = 0;
        TrySend r;
        if (batch.plain) {
          const auto make = [&](std::size_t i) {
            return LinkItem(stamped_copy(*batch.prototype, stamp, batch.first + done + i));
          };
          r = sender.try_send_many(batch.count - done, make, queued);
        } else {
          const auto offset = [&](std::size_t i, auto& session, auto& msg) { stamp(batch.first + done + i, session, msg); };
          r = sender.try_send_copies(*batch.prototype, batch.count - done, offset, queued);
        }
        if (r == TrySend::Closed) return;
        done += queued;
        if (queued == 0) std::this_thread::yield();
      }
    }
  });
  tx.reset();
  std::vector<LinkItem> seen;
  std::thread consumer([&, receiver = std::move(rx)]() mutable {
    std::array<LinkItem*, 64> room{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      const std::size_t taken =
          receiver.try_consume_run(std::span<LinkItem*>(room), [&](LinkItem** items, std::size_t n) {
            const std::size_t take = n > 4 ? n - n / 4 : n;
            for (std::size_t i = 0; i < take; ++i) seen.push_back(std::move(*items[i]));
            return take;
          });
      if (taken == 0) std::this_thread::yield();
    }
    EXPECT_GT(receiver.compact_items(), expected.size() / 2);
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(differences(expected, seen), "");
}

}  // namespace
}  // namespace vorn::datapath
