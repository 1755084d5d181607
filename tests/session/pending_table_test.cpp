// The sender's table of messages owed an acknowledgement: whatever order ids
// are made and settled in (in order, shuffled, across the 31-bit wrap, with
// targeted ids, gaps, ids behind the oldest, one that is never settled), it
// answers as a plain map would, keeps every entry's own value, and its ring's
// memory stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "session/pending_table.h"

namespace vorn::session {
namespace {

// Move-only, as the sender's entries are: a value lost or mixed up in a move
// shows as a wrong or missing tag.
struct Entry {
  std::unique_ptr<std::uint32_t> tag;
};
using Table = PendingTable<Entry>;

// The table beside a std::map of what it should hold, compared after every change.
struct Checked {
  Table table;
  std::map<std::uint32_t, std::uint32_t> model;  // id -> tag
  std::uint32_t next_tag = 1;

  void make(std::uint32_t id) {
    auto [entry, made] = table.try_emplace(id);
    ASSERT_NE(entry, nullptr);
    const bool expected_made = !model.contains(id);
    ASSERT_EQ(made, expected_made) << "id " << id;
    if (made) {
      ASSERT_EQ(entry->tag, nullptr) << "a new entry under " << id << " is not value-initialised";
      entry->tag = std::make_unique<std::uint32_t>(next_tag);
      model[id] = next_tag++;
    } else {
      ASSERT_NE(entry->tag, nullptr);
      ASSERT_EQ(*entry->tag, model[id]) << "id " << id << " came back with another entry";
    }
  }
  void settle(std::uint32_t id) { ASSERT_EQ(table.erase(id), model.erase(id) == 1) << "id " << id; }
  void look(std::uint32_t id) const {
    const Entry* e = table.find(id);
    const auto m = model.find(id);
    ASSERT_EQ(e != nullptr, m != model.end()) << "id " << id;
    if (e != nullptr) {
      ASSERT_EQ(*e->tag, m->second) << "id " << id;
    }
  }
  void all() const {
    ASSERT_EQ(table.size(), model.size());
    ASSERT_EQ(table.empty(), model.empty());
    std::map<std::uint32_t, std::uint32_t> seen;
    table.for_each([&](std::uint32_t id, const Entry& e) { EXPECT_TRUE(seen.emplace(id, *e.tag).second) << id; });
    ASSERT_EQ(seen, model);
  }
};

constexpr std::uint32_t kWrapStart = kSequenceMask - 700;  // ids run through 0x7fffffff and on from 0

std::uint32_t seq(std::uint32_t start, std::uint32_t i) { return (start + i) & kSequenceMask; }

struct Case {
  const char* name;
  std::uint32_t start;
  std::uint32_t count;
  // How many ids are sent ahead of the oldest one settled; shuffled within it.
  std::uint32_t window;
  bool shuffled;
  // Every `targeted_every`-th id made is a targeted one as well (0: none).
  std::uint32_t targeted_every;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class Orders : public ::testing::TestWithParam<Case> {};

TEST_P(Orders, EveryEntryIsFoundWithItsOwnValueUntilItIsSettledAndNeverAfter) {
  const Case& c = GetParam();
  std::mt19937 rng(7);
  Checked t;
  std::deque<std::uint32_t> in_flight;
  std::vector<std::uint32_t> targeted;
  for (std::uint32_t i = 0; i < c.count; ++i) {
    const std::uint32_t id = seq(c.start, i);
    ASSERT_NO_FATAL_FAILURE(t.make(id));
    ASSERT_NO_FATAL_FAILURE(t.make(id));  // a second make finds the first
    in_flight.push_back(id);
    if (c.targeted_every != 0 && i % c.targeted_every == 0) {
      const std::uint32_t tid = static_cast<std::uint32_t>(rng()) | kTargetedIdBit;
      ASSERT_NO_FATAL_FAILURE(t.make(tid));
      targeted.push_back(tid);
    }
    if (in_flight.size() < c.window) continue;
    if (c.shuffled) std::shuffle(in_flight.begin(), in_flight.end(), rng);
    const std::uint32_t gone = in_flight.front();
    in_flight.pop_front();
    ASSERT_NO_FATAL_FAILURE(t.settle(gone));
    ASSERT_NO_FATAL_FAILURE(t.settle(gone));  // a duplicate acknowledgement finds nothing
    ASSERT_NO_FATAL_FAILURE(t.look(gone));
    ASSERT_NO_FATAL_FAILURE(t.look(id));
    ASSERT_NO_FATAL_FAILURE(t.look(seq(id, 1)));  // not made yet
    if (!targeted.empty() && i % 3 == 0) {
      ASSERT_NO_FATAL_FAILURE(t.settle(targeted.back()));
      targeted.pop_back();
    }
    // Sequential ids in flight within the ring's span are all kept in it, the
    // wrap included: none of them costs a hash table's cache miss.
    if (c.window < Table::kRingSpan - Table::kMaxGap) {
      ASSERT_EQ(t.table.ring_entries(), in_flight.size()) << "at id " << id;
    }
    if (i % (t.model.size() < 1000 ? 97 : 4099) == 0) {
      ASSERT_NO_FATAL_FAILURE(t.all());
    }
  }
  ASSERT_NO_FATAL_FAILURE(t.all());
  for (std::uint32_t id : in_flight) ASSERT_NO_FATAL_FAILURE(t.settle(id));
  for (std::uint32_t id : targeted) ASSERT_NO_FATAL_FAILURE(t.settle(id));
  ASSERT_NO_FATAL_FAILURE(t.all());
  EXPECT_TRUE(t.table.empty());
  // Empty again, it takes up wherever the next id is.
  ASSERT_NO_FATAL_FAILURE(t.make(seq(c.start, 5)));
  ASSERT_NO_FATAL_FAILURE(t.make(seq(c.start, 3)));
  ASSERT_NO_FATAL_FAILURE(t.all());
}

INSTANTIATE_TEST_SUITE_P(Cases, Orders,
                         ::testing::Values(Case{"InOrder", 1, 5000, 300, false, 0},
                                           Case{"Shuffled", 1, 5000, 300, true, 0},
                                           Case{"ShuffledAcrossTheWrap", kWrapStart, 3000, 200, true, 0},
                                           Case{"InOrderAcrossTheWrap", kWrapStart, 3000, 1, false, 0},
                                           Case{"WithTargetedIds", kWrapStart, 3000, 100, true, 7},
                                           Case{"WideWindow", 1, 80000, 40000, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ids that do not follow on: one far past the newest, ones behind the
// oldest, and ids the ring left empty between others.
TEST(PendingTable, IdsAheadBehindAndBetweenAreEachTheirOwn) {
  Checked t;
  for (std::uint32_t id : {100u, 101u, 103u, 100u + Table::kMaxGap + 500u, 99u, 5u, 102u, kSequenceMask, 0u})
    ASSERT_NO_FATAL_FAILURE(t.make(id));
  for (std::uint32_t id = 0; id < 2000; ++id) ASSERT_NO_FATAL_FAILURE(t.look(id));
  ASSERT_NO_FATAL_FAILURE(t.look(kSequenceMask));
  ASSERT_NO_FATAL_FAILURE(t.all());
  for (std::uint32_t id : {100u, 103u, 99u, 102u}) ASSERT_NO_FATAL_FAILURE(t.settle(id));
  for (std::uint32_t id = 0; id < 2000; ++id) ASSERT_NO_FATAL_FAILURE(t.look(id));
  // Made again after going: a new entry.
  ASSERT_NO_FATAL_FAILURE(t.make(100));
  ASSERT_NO_FATAL_FAILURE(t.make(104));
  ASSERT_NO_FATAL_FAILURE(t.all());
}

// One message its endpoint never acknowledges, while the sender goes on
// sending and the others are acknowledged: it stays found with its value, and
// the ring does not grow a slot for every message sent after it.
TEST(PendingTable, AnEntryNeverSettledKeepsItsValueAndTheRingBounded) {
  for (std::uint32_t start : {1u, kWrapStart}) {
    Checked t;
    ASSERT_NO_FATAL_FAILURE(t.make(start));
    for (std::uint32_t i = 1; i < 4 * Table::kRingSpan; ++i) {
      ASSERT_NO_FATAL_FAILURE(t.make(seq(start, i)));
      if (i > 16) {
        ASSERT_NO_FATAL_FAILURE(t.settle(seq(start, i - 16)));
      }
    }
    ASSERT_NO_FATAL_FAILURE(t.look(start));
    ASSERT_NO_FATAL_FAILURE(t.all());
    EXPECT_LE(t.table.ring_slots(), Table::kRingSpan) << "start " << start;
    ASSERT_NO_FATAL_FAILURE(t.settle(start));
    ASSERT_NO_FATAL_FAILURE(t.all());
  }
}

// What erase_if is given and what it takes: every entry once, with its own
// value; those it says go are gone, the rest are as they were.
TEST(PendingTable, EraseIfSeesEveryEntryOnceAndTakesOnlyThoseItIsToldTo) {
  Checked t;
  for (std::uint32_t i = 0; i < 600; ++i) ASSERT_NO_FATAL_FAILURE(t.make(seq(kWrapStart, i)));
  for (std::uint32_t id : {kTargetedIdBit | 9u, kTargetedIdBit | 12u, 50'000u}) ASSERT_NO_FATAL_FAILURE(t.make(id));
  std::map<std::uint32_t, int> visits;
  t.table.erase_if([&](std::uint32_t id, Entry& e) {
    ++visits[id];
    EXPECT_EQ(*e.tag, t.model.at(id)) << id;
    return *e.tag % 3 != 0;
  });
  EXPECT_EQ(visits.size(), t.model.size());
  for (const auto& [id, n] : visits) EXPECT_EQ(n, 1) << id;
  std::erase_if(t.model, [](const auto& kv) { return kv.second % 3 != 0; });
  ASSERT_NO_FATAL_FAILURE(t.all());
  for (std::uint32_t i = 0; i < 700; ++i) ASSERT_NO_FATAL_FAILURE(t.look(seq(kWrapStart, i)));
  // The ring goes on from what is left.
  for (std::uint32_t i = 600; i < 900; ++i) ASSERT_NO_FATAL_FAILURE(t.make(seq(kWrapStart, i)));
  ASSERT_NO_FATAL_FAILURE(t.all());
  t.table.clear();
  t.model.clear();
  ASSERT_NO_FATAL_FAILURE(t.all());
  ASSERT_NO_FATAL_FAILURE(t.make(7));
  ASSERT_NO_FATAL_FAILURE(t.all());
}

}  // namespace
}  // namespace vorn::session
