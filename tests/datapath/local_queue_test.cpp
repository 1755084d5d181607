// A local application's queue keeps a released publication's marked header in
// its slot, and a publication moved in with a header of the same mark takes
// over only what the mark does not stand for, leaving its own header with the
// sender. Whatever is sent (one flow, headers that change and come back, the
// same values under another mark, unmarked headers, no session header, status
// items and other messages between) and however (one at a time, in runs, as
// whole items, waiting for room, built in place, as copies of one prepared
// publication), and however the consumer takes them (where they lie, moved
// out and kept past later takes, one at a time, part of a run), it sees
// exactly the messages sent, marks included; a sender left with its header
// holds it unchanged; a close mid-run refuses what comes after and loses
// nothing the sender still has.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "datapath/link_stream.h"
#include "proto/builder.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;
using proto::Message;

// Headers by letter: A and B carry marks of their own, X holds A's values
// under another mark, u holds A's values and no mark.
const proto::VornHeader& header_for(char c) {
  static const auto make = [](const char* app, std::string_view token) {
    proto::VornHeader h = proto::VornHeader::make(proto::Name::from_strings("org", app, "publisher"),
                                                  proto::Name::from_strings("org", "sinks", app), token);
    h.mark = proto::HeaderMark::fresh();
    return h;
  };
  static const proto::VornHeader a = make("alpha", "token-a");
  static const proto::VornHeader b = make("beta-with-a-longer-name", "token-b-that-is-long-too");
  static const proto::VornHeader x = [] {
    proto::VornHeader h = a;
    h.mark = proto::HeaderMark::fresh();
    return h;
  }();
  static const proto::VornHeader u = [] {
    proto::VornHeader h = a;
    h.mark.clear();
    return h;
  }();
  switch (c) {
    case 'B': return b;
    case 'X': return x;
    case 'u': return u;
    default: return a;
  }
}

// Item i of a sequence: a header letter ('n': A's, without a session header),
// 'S' a status item, 'K' a subscription. The fields a hop rewrites, the
// session header, content and metadata differ from item to item.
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
  if (c == 'n') pub.session.reset();
  pub.header = header_for(c == 'n' ? 'A' : c);
  proto::VornHeader& h = *pub.header;
  // Periods prime to the slot counts, so that an item moved into a slot
  // never finds these values there by chance.
  h.fanout = 1 + i % 7;
  h.ttl = 1 + (i * 5) % 11;
  h.incoming_conn = i;
  if (i % 3 == 1) h.recv_from = 100 + i;
  if (i % 5 == 0) h.forward_to = 7 + i;
  if (i % 7 == 0) h.error = true;
  if (i % 7 == 3) h.error = false;
  if (i % 3 == 1) h.header_mac = proto::SmallBytes(32, std::uint8_t(i));
  if (i % 3 == 2) h.header_mac = proto::SmallBytes(48, std::uint8_t(i));  // past the inline size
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

enum class Push { One, Many, Items, Wait, Build, Copies };
enum class Take { Where, Keep, One, Part };

struct Case {
  const char* name;
  std::string letters;
  Push push;
  std::size_t capacity;
  Take take;
  bool reuses;  // whether some sender must be left with its header (Push::One and Many)
};

std::string repeat(std::string_view part, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += part;
  return s;
}

const std::string kRun = repeat("A", 60);
const std::string kMixed = repeat("AAAABBAAXXAAuuAnnASAAK", 5);

const Case kCases[] = {
    {"one flow, one at a time, taken where it lies", kRun, Push::One, 8, Take::Where, true},
    {"one flow in runs, taken where it lies", kRun, Push::Many, 24, Take::Where, true},
    {"one flow in runs, part of each run taken", kRun, Push::Many, 40, Take::Part, true},
    {"one flow, moved out and kept", kRun, Push::Many, 24, Take::Keep, true},
    {"the header changes and comes back", repeat("AAAABBBB", 8), Push::Many, 12, Take::Where, true},
    {"the same values under another mark", repeat("AX", 30), Push::One, 4, Take::Where, false},
    {"unmarked headers", repeat("u", 40), Push::Many, 16, Take::Where, false},
    {"no session headers", repeat("n", 40), Push::Many, 16, Take::Where, true},
    {"mixed, taken where it lies", kMixed, Push::Many, 20, Take::Where, true},
    {"mixed, moved out and kept", kMixed, Push::Many, 20, Take::Keep, true},
    {"mixed, one at a time", kMixed, Push::Many, 20, Take::One, false},
    {"mixed, part of each run", kMixed, Push::Many, 32, Take::Part, true},
    {"mixed, as whole items", kMixed, Push::Items, 20, Take::Where, false},
    {"mixed, senders waiting for room", kMixed, Push::Wait, 5, Take::Part, false},
    {"mixed, built in place", kMixed, Push::Build, 20, Take::Where, false},
};

// Runs a case on one thread and returns what the consumer saw, in order;
// `reused` counts the sends that left the sender with its header.
std::vector<LinkItem> run_case(const Case& c, std::size_t& reused) {
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), c.capacity, true, false, true);
  std::vector<LinkItem> to_send = sequence(c.letters);
  const std::vector<LinkItem> originals = sequence(c.letters);
  std::vector<std::optional<LinkItem>> seen(to_send.size());
  std::size_t taken = 0;
  std::size_t next = 0;
  reused = 0;
  // A sender's publication left with its header holds it as it was, and no
  // content; one moved from holds no header.
  const auto check_left = [&](std::size_t i) {
    const proto::VornHeader* left = header_of(to_send[i]);
    if (left == nullptr) return;
    ++reused;
    const proto::VornHeader* was = header_of(originals[i]);
    ASSERT_NE(was, nullptr);
    EXPECT_TRUE(left->mark.same_as(was->mark)) << "item " << i;
    EXPECT_EQ(left->source, was->source) << "item " << i;
    EXPECT_EQ(left->destination, was->destination) << "item " << i;
    EXPECT_EQ(left->identity, was->identity) << "item " << i;
    EXPECT_FALSE(std::get<proto::Publish>(*std::get<Message>(to_send[i]).message_type).msg) << "item " << i;
  };
  if (c.push == Push::Wait) {
    asio::co_spawn(
        io,
        [&, sender = tx]() -> asio::awaitable<void> {
          for (; next < to_send.size(); ++next) {
            LinkItem item = std::move(to_send[next]);
            auto sent = co_await sender.send(std::move(item));
            EXPECT_TRUE(sent.has_value());
          }
        },
        asio::detached);
  }
  std::array<LinkItem*, 13> room{};
  std::vector<LinkItem*> held;
  for (int round = 0; taken < to_send.size() && round < 10000; ++round) {
    if (c.push != Push::Wait && next < to_send.size()) {
      const std::size_t want = std::min<std::size_t>(7, to_send.size() - next);
      if (c.push == Push::One) {
        auto* m = std::get_if<Message>(&to_send[next]);
        const TrySend r = m != nullptr ? tx.try_send(*m) : tx.try_send(to_send[next]);
        if (r == TrySend::Sent) check_left(next++);
      } else if (c.push == Push::Items) {
        if (tx.try_send(to_send[next]) == TrySend::Sent) ++next;
      } else if (c.push == Push::Build) {
        std::size_t built = 0;
        const auto build = [&](std::size_t i, void* raw) {
          ::new (raw) LinkItem(std::move(to_send[next + i]));
          return true;
        };
        (void)tx.try_build_many(want, build, built);
        next += built;
      } else {
        std::size_t queued = 0;
        // The message itself where it is one, as the processor hands its
        // messages over; else the item.
        const auto make = [&](std::size_t i) -> Message&& { return std::move(std::get<Message>(to_send[next + i])); };
        std::size_t run = 0;
        while (run < want && std::holds_alternative<Message>(to_send[next + run])) ++run;
        if (run == 0) {
          if (tx.try_send(to_send[next]) == TrySend::Sent) ++next;
        } else {
          (void)tx.try_send_many(run, make, queued);
          for (std::size_t i = 0; i < queued; ++i) check_left(next + i);
          next += queued;
        }
      }
    }
    io.poll();
    // Seen items are put where they were sent: `taken` counts them in order.
    if (c.take == Take::One) {
      LinkItem item;
      while (rx.try_receive(item)) seen[taken++] = std::move(item);
      continue;
    }
    (void)rx.try_consume_run(std::span<LinkItem*>(room), [&](LinkItem** items, std::size_t n) -> std::size_t {
      const std::size_t taking = c.take == Take::Part && n > 1 ? n / 2 : n;
      for (std::size_t i = 0; i < taking; ++i) {
        if (c.take == Take::Keep && i % 2 == 0)
          seen[taken++] = std::move(*items[i]);
        else
          seen[taken++] = *items[i];
      }
      return taking;
    });
  }
  std::vector<LinkItem> out;
  for (auto& s : seen)
    if (s) out.push_back(std::move(*s));
  return out;
}

TEST(LocalQueue, TheConsumerSeesExactlyWhatWasSent) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t reused = 0;
    const std::vector<LinkItem> seen = run_case(c, reused);
    EXPECT_EQ(differences(sequence(c.letters), seen), "");
    if (c.push == Push::One || c.push == Push::Many) {
      if (c.reuses) {
        EXPECT_GT(reused, 0u) << "no slot's header was reused";
      } else if (c.letters.find_first_not_of("uSK") == std::string::npos) {
        EXPECT_EQ(reused, 0u) << "an unmarked header is never kept";
      }
    }
  }
}

// A consumer that moves every publication out takes the header with it: the
// next one moved in gets its header whole, and its sender keeps nothing.
TEST(LocalQueue, AConsumerThatMovesEverythingOutLeavesNothingKept) {
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 4, true, false, true);
  std::vector<LinkItem> to_send = sequence(kRun);
  std::vector<LinkItem> seen;
  for (auto& item : to_send) {
    ASSERT_EQ(tx.try_send(std::get<Message>(item)), TrySend::Sent);
    EXPECT_EQ(header_of(item), nullptr) << "the sender kept a header";
    LinkItem out;
    ASSERT_TRUE(rx.try_receive(out));
    seen.push_back(std::move(out));
  }
  EXPECT_EQ(differences(sequence(kRun), seen), "");
}

// Copies of a prepared publication onto a queue that keeps its slots are
// built whole, over what the slot kept.
TEST(LocalQueue, CopiesArriveWhole) {
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 32, true, false, true);
  const Message prototype = std::get<Message>(item_for('A', 3));
  const auto stamp = [](std::size_t i, std::optional<proto::SessionHeader>& session, std::optional<proto::Content>&) {
    session->message_id = static_cast<std::uint32_t>(1000 + i);
  };
  std::vector<LinkItem> seen;
  for (int round = 0; round < 6; ++round) {
    std::size_t queued = 0;
    ASSERT_EQ(tx.try_send_copies(prototype, 10, stamp, queued), TrySend::Sent);
    std::array<LinkItem*, 16> room{};
    while (rx.try_consume_run(std::span<LinkItem*>(room), [&](LinkItem** items, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) seen.push_back(*items[i]);
      return n;
    }) > 0) {
    }
  }
  ASSERT_EQ(seen.size(), 60u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    Message want = prototype;
    std::get<proto::Publish>(*want.message_type).session->message_id = static_cast<std::uint32_t>(1000 + i % 10);
    EXPECT_EQ(std::get<Message>(seen[i]), want) << "copy " << i;
  }
}

// Closed mid-run, with slots that keep headers: the send after it is refused
// with the message left whole with its sender, nothing queued is seen any
// more, and what the consumer saw before stays as it was.
TEST(LocalQueue, AClosedQueueRefusesAndLosesNothingItWasNotGiven) {
  asio::io_context io;
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 16, true, false, true);
  std::vector<LinkItem> to_send = sequence(kMixed);
  const std::vector<LinkItem> expected = sequence(kMixed);
  std::vector<LinkItem> seen;
  std::array<LinkItem*, 4> room{};
  std::size_t next = 0;
  // Over two rounds through the slots, taken where they lie (a slot keeps a
  // header only then), then 10 queued, of which some reuse a kept header:
  // their senders are left holding theirs.
  for (; next < 40; ++next) {
    ASSERT_EQ(tx.try_send(to_send[next]), TrySend::Sent);
    ASSERT_EQ(rx.try_consume_run(std::span<LinkItem*>(room),
                                 [&](LinkItem** items, std::size_t n) {
                                   for (std::size_t i = 0; i < n; ++i) seen.push_back(*items[i]);
                                   return n;
                                 }),
              1u);
  }
  std::size_t reused = 0;
  for (; next < 50; ++next) {
    auto* m = std::get_if<Message>(&to_send[next]);
    ASSERT_EQ(m != nullptr ? tx.try_send(*m) : tx.try_send(to_send[next]), TrySend::Sent);
    if (m != nullptr && header_of(to_send[next]) != nullptr) ++reused;
  }
  ASSERT_GT(reused, 0u) << "no queued send reused a kept header";
  rx.close();
  EXPECT_EQ(tx.try_send(std::get<Message>(to_send[next])), TrySend::Closed);
  EXPECT_EQ(std::get<Message>(to_send[next]), std::get<Message>(expected[next])) << "the refused message is whole";
  LinkItem out;
  EXPECT_FALSE(rx.try_receive(out));
  EXPECT_EQ(differences(std::vector<LinkItem>(expected.begin(), expected.begin() + 40), seen), "");
}

}  // namespace
}  // namespace vorn::datapath
