// The producer buffer (last N messages, first copy wins, oldest first) and the
// receiver buffer (in-order release, gaps, loss declarations, 31-bit wrap and
// the bound on how far one message can move the window).
#include <gtest/gtest.h>

#include <random>

#include "delivery_support.h"
#include "session/producer_buffer.h"
#include "session/receiver_buffer.h"

namespace vorn::session {
namespace {

using namespace testing;
using Lost = ReceiverBuffer::Lost;

proto::Message msg(std::uint32_t id, const std::string& text = {}) {
  auto m = app_message(named("a", 1), named("b", 2), text.empty() ? std::to_string(id) : text);
  (void)m.set_message_id(id);
  return m;
}

std::vector<std::string> texts(const std::vector<proto::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(text_of(m));
  return out;
}

TEST(ProducerBufferTest, KeepsTheLastCapacityMessagesAndTheFirstCopyOfAnId) {
  ProducerBuffer full(512);
  for (std::uint32_t id = 1; id <= 513; ++id) full.push(msg(id));
  EXPECT_EQ(full.get(1), nullptr);
  EXPECT_NE(full.get(2), nullptr);
  EXPECT_NE(full.get(513), nullptr);
  EXPECT_EQ(full.size(), 512u);

  ProducerBuffer small(3);
  small.push(msg(1, "one"));
  small.push(msg(2, "two"));
  small.push(msg(1, "again"));  // dropped: evicts nothing, takes no slot
  EXPECT_EQ(texts(small.iter()), (std::vector<std::string>{"one", "two"}));  // empty slot skipped
  small.push(msg(3, "three"));
  small.push(msg(4, "four"));  // evicts 1
  EXPECT_EQ(small.get(1), nullptr);
  EXPECT_EQ(texts(small.iter()), (std::vector<std::string>{"two", "three", "four"}));
  small.push(msg(1, "back"));  // an evicted id can come back, in the next slot
  EXPECT_EQ(texts(small.iter()), (std::vector<std::string>{"three", "four", "back"}));

  ProducerBuffer one(1);
  one.push(msg(1));
  one.push(msg(2));
  EXPECT_EQ(texts(one.iter()), std::vector<std::string>{"2"});
}

TEST(ProducerBufferTest, AnErasedMessageIsGoneAndTheOthersKeepTheirOrderAndPlaces) {
  ProducerBuffer b(3);
  b.push(msg(1, "one"));
  b.push(msg(2, "two"));
  b.push(msg(3, "three"));
  EXPECT_TRUE(b.erase(2));
  EXPECT_FALSE(b.erase(2));
  EXPECT_EQ(b.get(2), nullptr);
  EXPECT_EQ(texts(b.iter()), (std::vector<std::string>{"one", "three"}));
  b.push(msg(4, "four"));  // the oldest place is taken, not the erased one
  EXPECT_EQ(texts(b.iter()), (std::vector<std::string>{"three", "four"}));
  b.push(msg(2, "back"));  // an erased id can be stored again
  EXPECT_EQ(texts(b.iter()), (std::vector<std::string>{"three", "four", "back"}));
  b.push_later(msg(5, "five"));
  EXPECT_TRUE(b.erase(5));  // a message pushed later is erased as if pushed
  EXPECT_EQ(texts(b.iter()), (std::vector<std::string>{"four", "back"}));
}

// A message that takes an evicted message's place is stored whole, nothing of
// the one before left in it; one pushed as a copy leaves the caller's message
// as it was (the sender sends it after storing it).
TEST(ProducerBufferTest, AMessageTakingAnEvictedPlaceIsStoredWholeAndTheCallersIsLeftAlone) {
  ProducerBuffer one(1);
  auto first = app_message(named("a-producer-with-a-long-name", 1), named("b-consumer-with-a-long-name", 2),
                           std::string(300, 'x'), true);
  (void)first.set_message_id(1);
  one.push(std::move(first));
  const proto::Message second = msg(2, "second");
  proto::Message pushed = second;
  one.push(pushed);
  EXPECT_EQ(pushed, second);
  EXPECT_EQ(one.get(1), nullptr);
  ASSERT_NE(one.get(2), nullptr);
  EXPECT_EQ(*one.get(2), second);
  EXPECT_FALSE(one.get(2)->contains_metadata("PUBLISH_TO"));

  const proto::Message third = msg(3, "third");
  one.push(proto::Message(third));
  ASSERT_NE(one.get(3), nullptr);
  EXPECT_EQ(*one.get(3), third);
  EXPECT_EQ(one.size(), 1u);
}

// A message pushed later is, to every member, the one push() would have
// stored: the same ids kept, the same first copy of an id, the same eviction
// order, whether the buffer is read, pushed to or settled next. Random runs of
// pushes, later pushes (of messages each with a long text, so that the copies
// carry heap storage), settles and reads against a buffer that only pushes,
// through capacities of one and more; the caller's message is left as it was.
TEST(ProducerBufferTest, AMessagePushedLaterIsSeenAsIfPushed) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      std::mt19937 rng(seed);
      ProducerBuffer later(capacity);
      ProducerBuffer model(capacity);
      for (int step = 0; step < 60; ++step) {
        const auto id = static_cast<std::uint32_t>(rng() % (2 * capacity + 2)) + 1;
        const std::string text = std::to_string(id) + std::string(40, static_cast<char>('a' + step % 26));
        const std::string where = "capacity " + std::to_string(capacity) + " seed " + std::to_string(seed) + " step " +
                                  std::to_string(step);
        switch (rng() % 5) {
          case 0:
          case 1: {
            const proto::Message m = msg(id, text);
            const proto::Message before = m;
            later.push_later(m);
            model.push(m);
            EXPECT_EQ(m, before) << where;
            break;
          }
          case 2:
            later.push(msg(id, text));
            model.push(msg(id, text));
            break;
          case 3:
            later.settle();
            break;
          default: {
            const proto::Message* a = later.get(id);
            const proto::Message* b = model.get(id);
            ASSERT_EQ(a == nullptr, b == nullptr) << where << " id " << id;
            if (a != nullptr) {
              EXPECT_EQ(*a, *b) << where << " id " << id;
            }
          }
        }
        if (rng() % 3 == 0) {
          ASSERT_EQ(later.size(), model.size()) << where;
          ASSERT_EQ(texts(later.iter()), texts(model.iter())) << where;
        }
      }
      EXPECT_EQ(texts(later.iter()), texts(model.iter())) << "capacity " << capacity << " seed " << seed;
    }
  }
}

// Whatever mix of pushes, erasures and lookups it takes, the buffer holds
// exactly what a plain ring of capacity slots holds (first copy of an id wins,
// the oldest place is taken next, an erased place stays empty), each message
// found by its id: random runs against such a ring, written out here, through
// ids that follow on (as a sender's do), ids drawn from a range wider than the
// buffer, and ids far apart, so that lookups probe past entries that were
// erased or evicted before them.
TEST(ProducerBufferTest, HoldsWhatAPlainRingHoldsAndFindsEachMessageByItsId) {
  struct Ring {
    std::vector<std::optional<std::pair<std::uint32_t, std::string>>> slots;
    std::size_t next = 0;
    const std::pair<std::uint32_t, std::string>* get(std::uint32_t id) const {
      for (const auto& s : slots)
        if (s && s->first == id) return &*s;
      return nullptr;
    }
    void push(std::uint32_t id, const std::string& text) {
      if (get(id)) return;
      slots[next] = std::pair{id, text};
      next = (next + 1) % slots.size();
    }
    bool erase(std::uint32_t id) {
      for (auto& s : slots)
        if (s && s->first == id) {
          s.reset();
          return true;
        }
      return false;
    }
    std::vector<std::string> texts() const {
      std::vector<std::string> out;
      for (std::size_t k = 0; k < slots.size(); ++k)
        if (const auto& s = slots[(next + k) % slots.size()]) out.push_back(s->second);
      return out;
    }
  };
  enum class Ids { FollowOn, Range, FarApart };
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{512}}) {
    for (const Ids kind : {Ids::FollowOn, Ids::Range, Ids::FarApart}) {
      for (std::uint32_t seed = 0; seed < 8; ++seed) {
        std::mt19937 rng(seed);
        ProducerBuffer buffer(capacity);
        Ring ring{std::vector<std::optional<std::pair<std::uint32_t, std::string>>>(capacity)};
        std::uint32_t last = 0x7fffff00u;  // runs over the 31-bit wrap
        auto draw = [&]() -> std::uint32_t {
          switch (kind) {
            case Ids::FollowOn: return last = (last + 1 + (rng() % 8 == 0 ? 1 : 0)) & 0x7fffffffu;
            case Ids::Range: return static_cast<std::uint32_t>(rng() % (3 * capacity + 3));
            case Ids::FarApart: return static_cast<std::uint32_t>(rng() % 64) * 0x00400000u;
          }
          return 0;
        };
        const int steps = static_cast<int>(4 * capacity + 200);
        for (int step = 0; step < steps; ++step) {
          const std::string where = "capacity " + std::to_string(capacity) + " ids " +
                                    std::to_string(static_cast<int>(kind)) + " seed " + std::to_string(seed) +
                                    " step " + std::to_string(step);
          const std::uint32_t r = rng() % 10;
          if (r < 6) {
            const std::uint32_t id = draw();
            const std::string text = std::to_string(id) + "/" + std::to_string(step);
            if (r == 0)
              buffer.push_later(msg(id, text));
            else
              buffer.push(msg(id, text));
            ring.push(id, text);
          } else if (r < 8) {
            // Mostly an id held now, else any.
            const auto held = ring.texts();
            std::uint32_t id = draw();
            if (!held.empty() && r == 6) id = static_cast<std::uint32_t>(std::stoul(held[rng() % held.size()]));
            ASSERT_EQ(buffer.erase(id), ring.erase(id)) << where << " erase " << id;
          } else {
            for (const auto& s : ring.slots) {
              if (!s) continue;
              const proto::Message* m = buffer.get(s->first);
              ASSERT_NE(m, nullptr) << where << " id " << s->first;
              EXPECT_EQ(text_of(*m), s->second) << where;
            }
            const std::uint32_t id = draw();
            EXPECT_EQ(buffer.get(id) == nullptr, ring.get(id) == nullptr) << where << " id " << id;
          }
          ASSERT_EQ(buffer.size(), ring.texts().size()) << where;
        }
        EXPECT_EQ(texts(buffer.iter()), ring.texts());
      }
    }
  }
}

// "1", "lost", ... for released entries.
std::vector<std::string> shown(const ReceiverBuffer::Released& r) {
  std::vector<std::string> out;
  for (const auto& e : r) {
    if (const auto* m = std::get_if<proto::Message>(&e))
      out.push_back(std::to_string(id_of(*m)));
    else {
      const auto& l = std::get<Lost>(e);
      out.push_back(l.count == 1 ? "lost" : "lost " + std::to_string(l.first) + "+" + std::to_string(l.count));
    }
  }
  return out;
}
using Strings = std::vector<std::string>;
using Ids = std::vector<std::uint32_t>;

TEST(ReceiverBufferTest, WorkedExampleReleasesInOrderAroundGapsAndLosses) {
  ReceiverBuffer b(1);
  auto r = b.on_received_message(msg(1));
  EXPECT_EQ(shown(r.released), Strings{"1"});
  r = b.on_received_message(msg(4));
  EXPECT_TRUE(r.released.empty());
  EXPECT_EQ(r.rtx, (Ids{2, 3}));
  r = b.on_received_message(msg(6));
  EXPECT_EQ(r.rtx, Ids{5});
  r = b.on_received_message(msg(3));
  EXPECT_TRUE(r.released.empty());
  EXPECT_EQ(shown(b.on_lost_message(2)), (Strings{"lost", "3", "4"}));
  EXPECT_EQ(b.last_sent(), 4u);
  r = b.on_received_message(msg(5));
  EXPECT_EQ(shown(r.released), (Strings{"5", "6"}));
  EXPECT_EQ(b.slots(), 0u);
}

TEST(ReceiverBufferTest, DuplicatesAndOldIdsAreDroppedAndLossesAreOnlyHandedOnInTurn) {
  ReceiverBuffer b(1);
  EXPECT_EQ(b.on_received_message(msg(2)).rtx, Ids{1});  // point-to-point starts at 1
  auto dup = b.on_received_message(msg(2));               // the buffer's last slot, filled
  EXPECT_TRUE(dup.released.empty() && dup.rtx.empty());
  EXPECT_EQ(b.on_received_message(msg(5)).rtx, (Ids{3, 4}));
  EXPECT_TRUE(b.on_lost_message(4).empty());  // not next: waits for 1 and 3
  EXPECT_TRUE(b.on_lost_message(2).empty());  // received already: not lost
  EXPECT_EQ(shown(b.on_received_message(msg(1)).released), (Strings{"1", "2"}));
  EXPECT_EQ(shown(b.on_lost_message(3)).size(), 3u);  // lost 3, lost 4, 5
  EXPECT_EQ(b.slots(), 0u);
  EXPECT_TRUE(b.on_received_message(msg(3)).released.empty());  // old now
  EXPECT_TRUE(b.on_lost_message(1).empty());                    // behind: ignored
  EXPECT_EQ(shown(b.on_received_message(msg(6)).released), Strings{"6"});
}

TEST(ReceiverBufferTest, AGroupProducersFirstMessageFixesItsSequence) {
  ReceiverBuffer b;
  EXPECT_EQ(shown(b.on_received_message(msg(1000)).released), Strings{"1000"});
  EXPECT_EQ(b.on_received_message(msg(1002)).rtx, Ids{1001});
}

TEST(ReceiverBufferTest, IdsWrapAt31Bits) {
  struct Case {
    const char* label;
    std::uint32_t last;
    std::uint32_t id;
    bool released;
  };
  const std::vector<Case> cases = {
      {"zero follows the top", 0x7fffffff, 0, true},
      {"the same id is old", 0x7fffffff, 0x7fffffff, false},
      {"behind across the wrap is old", 5, 0x7fffffff - 47, false},
      {"half the sequence ahead is old", 5, 5 + (1u << 30) + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReceiverBuffer b(c.last + 1 > 0x7fffffff ? 0 : c.last + 1);
    ASSERT_EQ(b.last_sent(), c.last);
    auto r = b.on_received_message(msg(c.id));
    EXPECT_EQ(!r.released.empty(), c.released);
    EXPECT_FALSE(r.refused);
  }
  EXPECT_EQ(ReceiverBuffer::distance(0x7fffffff, 0), 0);
  EXPECT_TRUE(ReceiverBuffer::is_after(5, 5 + (1u << 30)));
  EXPECT_FALSE(ReceiverBuffer::is_after(5, 5 + (1u << 30) + 1));
}

TEST(ReceiverBufferTest, OneMessageFarAheadSlidesTheWindowInsteadOfOpeningAHugeGap) {
  ReceiverBuffer b(1);
  b.on_received_message(msg(1));
  b.on_received_message(msg(3));  // holds 3, waits for 2
  const std::uint32_t far = 1 + (1u << 30) - 1;  // the furthest id still counted as new
  auto r = b.on_received_message(msg(far));
  // 2 and everything up to far - 512 pass as lost around the held 3; the
  // newest 511 ids are asked for.
  const std::uint32_t new_last = far - ReceiverBuffer::kMaxWindow;
  EXPECT_EQ(shown(r.released), (Strings{"lost", "3", "lost 4+" + std::to_string(new_last - 3)}));
  EXPECT_EQ(r.skipped_to, new_last);
  EXPECT_EQ(r.rtx.size(), ReceiverBuffer::kMaxWindow - 1);
  EXPECT_EQ(r.rtx.front(), new_last + 1);
  EXPECT_EQ(r.rtx.back(), far - 1);
  EXPECT_EQ(b.slots(), ReceiverBuffer::kMaxWindow);

  // Just inside the window: an ordinary gap.
  ReceiverBuffer near(1);
  auto g = near.on_received_message(msg(ReceiverBuffer::kMaxWindow));
  EXPECT_EQ(g.rtx.size(), ReceiverBuffer::kMaxWindow - 1);
  EXPECT_FALSE(g.skipped_to);
  EXPECT_TRUE(g.released.empty());
}

TEST(ReceiverBufferTest, WhateverArrivesReleasesAreContiguousAndTheWindowStaysBounded) {
  // Random arrivals near the sequence, duplicates, far jumps across the wrap and
  // loss declarations: every released entry continues exactly where the last
  // one ended, so no id is handed on twice or skipped silently.
  std::mt19937 rng(42);
  ReceiverBuffer b(0x7fffff00);  // close to the wrap
  std::uint32_t next = 0x7fffff00;
  std::size_t released_ids = 0;
  auto check = [&](const ReceiverBuffer::Released& r) {
    for (const auto& e : r) {
      if (const auto* m = std::get_if<proto::Message>(&e)) {
        ASSERT_EQ(id_of(*m), next);
        next = (next + 1) & 0x7fffffff;
        ++released_ids;
      } else {
        const auto& l = std::get<Lost>(e);
        ASSERT_EQ(l.first, next);
        ASSERT_GE(l.count, 1u);
        next = (next + l.count) & 0x7fffffff;
        released_ids += l.count;
      }
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t r = rng() % 100;
    std::uint32_t id = 0;
    if (r < 3)
      id = (next + 1000 + rng() % 100000) & 0x7fffffff;  // far ahead
    else if (r < 8)
      id = (next + 0x7fffffff - rng() % 50) & 0x7fffffff;  // behind
    else
      id = (next + rng() % 40) & 0x7fffffff;
    if (rng() % 10 == 0) {
      check(b.on_lost_message(id));
    } else {
      auto got = b.on_received_message(msg(id));
      check(got.released);
      for (std::uint32_t x : got.rtx) EXPECT_FALSE(b.satisfied(x));
    }
    ASSERT_LE(b.slots(), ReceiverBuffer::kMaxWindow);
    if (b.last_sent()) {
      ASSERT_EQ((*b.last_sent() + 1) & 0x7fffffff, next);
    }
  }
  EXPECT_GT(released_ids, 20000u);  // it moved, across the wrap
}

TEST(ReceiverBufferTest, IdsOutsideThe31BitSequenceAreRefused) {
  ReceiverBuffer b(1);
  b.on_received_message(msg(1));
  auto r = b.on_received_message(msg(0x80000005));
  EXPECT_TRUE(r.refused);
  EXPECT_TRUE(r.released.empty() && r.rtx.empty());
  EXPECT_EQ(b.slots(), 0u);
  EXPECT_EQ(b.last_sent(), 1u);
}

}  // namespace
}  // namespace vorn::session
