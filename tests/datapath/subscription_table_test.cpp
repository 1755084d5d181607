#include "datapath/tables/subscription_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "datapath/tables/epoch.h"

namespace {

using vorn::datapath::ConnectionLists;
using vorn::datapath::ConnType;
using vorn::datapath::ConnTypeFilter;
using vorn::datapath::DataPathError;
using vorn::datapath::SubscriptionTable;
using vorn::proto::Name;
using vorn::proto::u128;

constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr u128 kIdX = (u128{1} << 64) | 2;
constexpr u128 kIdY = 77;

Name plain(const char* app = "app") { return Name::from_strings("org", "ns", app); }
Name with(u128 id, const char* app = "app") { return *plain(app).with_id(id); }

struct LevelGuard {
  vorn::log::Level saved = vorn::log::max_level();
  explicit LevelGuard(vorn::log::Level l) { vorn::log::set_max_level(l); }
  ~LevelGuard() { vorn::log::set_max_level(saved); }
};

// The ids a connection drop reported for `name`; nullopt when the name is not
// reported exactly once.
std::optional<std::set<std::uint64_t>> ids_at(const vorn::datapath::ConnectionSubscriptions& lost, const Name& name) {
  std::optional<std::set<std::uint64_t>> found;
  for (const auto& l : lost) {
    if (l.name != name) continue;
    if (found) return std::nullopt;
    found.emplace(l.ids.begin(), l.ids.end());
    if (found->size() != l.ids.size()) return std::nullopt;  // an id reported twice
  }
  return found;
}

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::uint64_t> repeat_match_one(const SubscriptionTable& t, const Name& n, std::uint64_t incoming,
                                            int times, ConnTypeFilter f = ConnTypeFilter::all(),
                                            vorn::datapath::MatchMemo* memo = nullptr) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < times; ++i) {
    auto r = t.match_one(n, incoming, f, nullptr, memo);
    out.push_back(r ? *r : kNone);
  }
  return out;
}

TEST(SubscriptionTable, AddReportsWhetherTheListWasEmpty) {
  SubscriptionTable t;
  EXPECT_EQ(t.add(with(kIdX), 1, ConnType::Remote, 0), true);
  EXPECT_EQ(t.add(with(kIdX), 1, ConnType::Remote, 0), false);  // the same subscription again
  EXPECT_EQ(t.add(with(kIdX), 2, ConnType::Remote, 0), false);  // list was not empty
  EXPECT_EQ(t.add(with(kIdX), 3, ConnType::Local, 0), true);    // another kind
  EXPECT_EQ(t.add(with(kIdY), 2, ConnType::Remote, 0), true);   // another id
  EXPECT_EQ(sorted(*t.match_all(with(kIdX), kNone, ConnTypeFilter::all())), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Round-robin and the never-the-incoming rule, with the connections the table
// was given in this order.
TEST(SubscriptionTable, MatchOneRoundRobinNeverReturnsTheIncomingConnection) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, ConnType>> subscribers;
    bool destination_has_id;
    std::uint64_t incoming;
    std::vector<std::uint64_t> expected;
  };
  const std::uint64_t a = 10, b = 11, c = 12, d = 13, x = 20, y = 21;
  const std::vector<Case> cases = {
      {"remote a b c, incoming d", {{a, ConnType::Remote}, {b, ConnType::Remote}, {c, ConnType::Remote}}, true, d,
       {a, b, c, a, b, c}},
      {"remote a b c, incoming b: the counter moves past b",
       {{a, ConnType::Remote}, {b, ConnType::Remote}, {c, ConnType::Remote}}, true, b, {a, c, a, c}},
      {"local beats two remotes", {{x, ConnType::Remote}, {a, ConnType::Local}, {y, ConnType::Remote}}, true, d,
       {a, a, a}},
      {"local is the incoming one: remotes rotate", {{x, ConnType::Remote}, {a, ConnType::Local}, {y, ConnType::Remote}},
       true, a, {x, y, x}},
      {"only the incoming connection", {{a, ConnType::Remote}}, true, a, {kNone, kNone}},
      {"single subscriber, counter untouched", {{a, ConnType::Edge}}, true, d, {a, a}},
      {"kind order remote, peer, edge", {{c, ConnType::Edge}, {b, ConnType::Peer}, {a, ConnType::Remote}}, true, d,
       {a, a}},
      {"peer only when remote is incoming", {{c, ConnType::Edge}, {b, ConnType::Peer}, {a, ConnType::Remote}}, true, a,
       {b, b}},
      // The entry counter advances once per kind tried: Local [a] (incoming) then
      // Remote [x, y] starting at position 1.
      {"no id: counter shared across kinds", {{a, ConnType::Local}, {x, ConnType::Remote}, {y, ConnType::Remote}},
       false, a, {y, y, y}},
      {"no id: only the incoming one", {{a, ConnType::Remote}}, false, a, {kNone}},
      {"no id: rotate within one kind", {{x, ConnType::Remote}, {y, ConnType::Remote}}, false, d, {x, y, x, y}},
  };
  for (const auto& tc : cases) {
    // A match kept for the next ones to the same name changes none of it.
    for (const bool kept : {false, true}) {
      SubscriptionTable t;
      for (auto [conn, kind] : tc.subscribers) ASSERT_TRUE(t.add(with(kIdX), conn, kind, 0));
      const Name dst = tc.destination_has_id ? with(kIdX) : plain();
      vorn::datapath::MatchMemo memo;
      EXPECT_EQ(repeat_match_one(t, dst, tc.incoming, static_cast<int>(tc.expected.size()), ConnTypeFilter::all(),
                                 kept ? &memo : nullptr),
                tc.expected)
          << tc.what << (kept ? ", with a kept match" : "");
    }
  }
}

// A kept match answers only the question it was made for, and only while the
// table publishes the version it was read from: twin tables given the same
// changes, one asked with a kept match and one without, answer alike after
// every change, the rotation included.
TEST(SubscriptionTable, AKeptMatchNeverOutlivesTheVersionItWasReadFrom) {
  const std::uint64_t a = 10, b = 11, c = 12, in = 30;
  enum class Op { Add, Remove, Purge, None };
  struct Change {
    Op op;
    std::uint64_t conn = 0;
    ConnType kind = ConnType::Remote;
    bool named_with_id = false;
  };
  struct Ask {
    bool id = false;  // the destination carries kIdX
    const char* app = "app";
    std::uint64_t incoming = in;
    ConnTypeFilter filter = ConnTypeFilter::all();
  };
  struct Case {
    const char* what;
    std::vector<Change> changes;  // each followed by the asks
    std::vector<Ask> asks;
  };
  const ConnTypeFilter no_remote{{true, false, true, true}};
  const Case cases[] = {
      {"the one subscriber leaves", {{Op::Add, a}, {Op::Remove, a}}, {{}}},
      {"the subscription moves to another connection", {{Op::Add, a}, {Op::Remove, a}, {Op::Add, b}}, {{}}},
      {"a second subscriber joins, then a third", {{Op::Add, a}, {Op::Add, b}, {Op::Add, c}}, {{}}},
      {"a local subscriber comes first", {{Op::Add, a}, {Op::Add, b, ConnType::Local}}, {{}}},
      {"the subscriber's routes are purged", {{Op::Add, a}, {Op::Purge, a}}, {{}}},
      {"another name, another incoming, another filter",
       {{Op::Add, a}, {Op::Add, b}, {Op::Remove, a}},
       {{}, {false, "other"}, {false, "app", a}, {false, "app", in, no_remote}, {}}},
      {"a destination with an id", {{Op::Add, a, ConnType::Remote, true}, {Op::Remove, a, ConnType::Remote, true}, {Op::Add, b, ConnType::Remote, true}},
       {{true}, {}}},
      {"a change elsewhere in the table", {{Op::Add, a}, {Op::Add, b, ConnType::Remote, false}, {Op::None}}, {{}, {false, "other"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    SubscriptionTable kept_table, plain_table;
    // The memo is kept under one epoch pin across the changes, as a burst keeps
    // it: a version it was read from cannot be freed while pinned, so no newer
    // version can take its address and pass for it. Without the pin the memo
    // may not outlive a match (its holder clears it when it unpins).
    const vorn::datapath::tables::EpochGuard pinned;
    vorn::datapath::MatchMemo memo;
    // Another name subscribed in both, so that a change of it is a new version too.
    ASSERT_TRUE(kept_table.add(plain("other"), c, ConnType::Remote, 0));
    ASSERT_TRUE(plain_table.add(plain("other"), c, ConnType::Remote, 0));
    int step = 0;
    for (const Change& ch : tc.changes) {
      SCOPED_TRACE("after change " + std::to_string(step++));
      for (SubscriptionTable* t : {&kept_table, &plain_table}) {
        const Name name = ch.named_with_id ? with(kIdX) : plain();
        switch (ch.op) {
          case Op::Add: ASSERT_TRUE(t->add(name, ch.conn, ch.kind, 0)); break;
          case Op::Remove: ASSERT_TRUE(t->remove(name, ch.conn, ch.kind, 0)); break;
          case Op::Purge: t->purge_connection(ch.conn); break;
          case Op::None: break;
        }
      }
      for (const Ask& ask : tc.asks) {
        const Name dst = ask.id ? with(kIdX, ask.app) : plain(ask.app);
        const auto want = repeat_match_one(plain_table, dst, ask.incoming, 4, ask.filter);
        EXPECT_EQ(repeat_match_one(kept_table, dst, ask.incoming, 4, ask.filter, &memo), want) << ask.app;
      }
    }
  }
}

// The rotation of a name counts every match, from every thread, across the
// writes that copy its entry: steps a kept match owes for marked
// answers (match_marked, paid when the memo is cleared), steps taken on a
// version a write has just replaced, and steps paid after one or more writes
// all reach the count of the version the table publishes. A marked answer
// whose publication is refused gives its step back, owed or not, as if the
// publication never came. A twin table given the same changes and asked the
// same number of times without a memo counts the same, and so rotates alike
// once a second subscriber joins.
TEST(SubscriptionTable, RotationCountStaysExactAcrossWritesThatRaceMarkedAnswers) {
  using vorn::datapath::MatchMemo;
  using vorn::datapath::tables::EpochGuard;
  constexpr std::uint64_t a = 10, b = 11, c = 12, in = 30, kMark = 0x5eed;
  enum class Op { Marked, Refused, Match, Write, Join, Clear };
  struct Step {
    Op op;
    int times = 1;
    int memo = 0;  // which of two memos (each with a mark of its own) answers
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"owed steps, a write, then paid", {{Op::Match}, {Op::Marked, 40}, {Op::Write}, {Op::Clear}}},
      {"owed steps, a write, then a match on the new version",
       {{Op::Match}, {Op::Marked, 25}, {Op::Write}, {Op::Match, 3}, {Op::Marked, 7}, {Op::Clear}}},
      {"two writes before the steps are paid", {{Op::Match}, {Op::Marked, 9}, {Op::Write, 2}, {Op::Clear}}},
      {"a second subscriber joins while steps are owed",
       {{Op::Match}, {Op::Marked, 13}, {Op::Join}, {Op::Match, 6}, {Op::Clear}}},
      {"paid, then a write", {{Op::Match}, {Op::Marked, 5}, {Op::Clear}, {Op::Write}, {Op::Match, 2}}},
      // More given back than the counter holds while they are owed, and a
      // second memo owes a step on the same counter across the write.
      {"refused marked answers, a write, then two memos pay",
       {{Op::Match}, {Op::Match, 1, 1}, {Op::Marked, 1, 1}, {Op::Refused, 4}, {Op::Write}, {Op::Clear},
        {Op::Clear, 1, 1}}},
      {"refused marked answers among owed ones, then a second subscriber joins",
       {{Op::Match}, {Op::Marked, 2}, {Op::Refused, 5}, {Op::Marked, 1}, {Op::Match, 1, 1}, {Op::Refused, 3, 1},
        {Op::Join}, {Op::Match, 5}, {Op::Clear}, {Op::Clear, 1, 1}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    SubscriptionTable kept, twin;
    for (SubscriptionTable* t : {&kept, &twin}) ASSERT_TRUE(t->add(plain(), a, ConnType::Remote, 0));
    std::vector<std::uint64_t> kept_picks, twin_picks;
    int writes = 0;
    {
      // One pin over the memo's life, as a burst holds it.
      const EpochGuard pinned;
      MatchMemo memos[2];
      for (const Step& step : tc.steps) {
        MatchMemo& memo = memos[step.memo];
        const std::uint64_t mark = kMark + static_cast<std::uint64_t>(step.memo);
        for (int i = 0; i < step.times; ++i) {
          switch (step.op) {
            case Op::Refused: {
              // Answered from the memo, then refused by its deferred check.
              vorn::datapath::RotationSteps taken;
              std::uint64_t conn = kNone;
              ASSERT_TRUE(kept.match_marked(mark, in, ConnTypeFilter::all(), &taken, memo, conn));
              taken.give_back();
              break;
            }
            case Op::Marked:
            case Op::Match: {
              std::uint64_t conn = kNone;
              if (step.op != Op::Marked ||
                  !kept.match_marked(mark, in, ConnTypeFilter::all(), nullptr, memo, conn)) {
                auto r = kept.match_one(plain(), in, ConnTypeFilter::all(), nullptr, &memo, mark);
                conn = r ? *r : kNone;
              }
              kept_picks.push_back(conn);
              auto r = twin.match_one(plain(), in, ConnTypeFilter::all());
              twin_picks.push_back(r ? *r : kNone);
              break;
            }
            case Op::Write:
              // A later kind: the entry is copied, the rotation's list stays [a].
              for (SubscriptionTable* t : {&kept, &twin}) {
                if (writes % 2 == 0) {
                  ASSERT_TRUE(t->add(plain(), b, ConnType::Edge, 0));
                } else {
                  ASSERT_TRUE(t->remove(plain(), b, ConnType::Edge, 0));
                }
              }
              ++writes;
              break;
            case Op::Join:
              for (SubscriptionTable* t : {&kept, &twin}) ASSERT_TRUE(t->add(plain(), c, ConnType::Remote, 0));
              break;
            case Op::Clear: memo.clear(); break;
          }
        }
      }
      for (MatchMemo& memo : memos) memo.clear();
    }
    EXPECT_EQ(kept_picks, twin_picks);
    EXPECT_EQ(kept.rotation_steps(plain()), kept_picks.size());
    EXPECT_EQ(twin.rotation_steps(plain()), twin_picks.size());
    // The rotation goes on alike.
    EXPECT_EQ(repeat_match_one(kept, plain(), in, 4), repeat_match_one(twin, plain(), in, 4));
  }

  // Readers race writes: each takes bursts of marked answers under one pin (a
  // memo per reader) while another matches without one, there and on the
  // two-subscriber list of a name with an id, and a writer copies both entries
  // again and again. Every answer is one step of its count.
  SubscriptionTable t;
  const Name listed = with(kIdX, "other");
  ASSERT_TRUE(t.add(plain(), a, ConnType::Remote, 0));
  ASSERT_TRUE(t.add(listed, a, ConnType::Remote, 0));
  ASSERT_TRUE(t.add(listed, c, ConnType::Remote, 0));
  std::uint64_t listed_answers = 0;
  constexpr int kReaders = 3, kBursts = 3000, kBurst = 64;
  std::atomic<bool> go{false};
  std::atomic<int> running{kReaders + 1};
  std::vector<std::uint64_t> answered(kReaders + 1, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (!go.load()) std::this_thread::yield();
      MatchMemo memo;
      for (int burst = 0; burst < kBursts; ++burst) {
        const EpochGuard pinned;
        for (int i = 0; i < kBurst; ++i) {
          std::uint64_t conn = kNone;
          if (!t.match_marked(kMark + static_cast<std::uint64_t>(r), in, ConnTypeFilter::all(), nullptr, memo, conn)) {
            auto m = t.match_one(plain(), in, ConnTypeFilter::all(), nullptr, &memo, kMark + static_cast<std::uint64_t>(r));
            conn = m ? *m : kNone;
          }
          answered[static_cast<std::size_t>(r)] += conn == a ? 1 : 0;
        }
        memo.clear();
      }
      running.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kBursts * 4; ++i) {
      auto m = t.match_one(plain(), in, ConnTypeFilter::all());
      answered[kReaders] += m && *m == a ? 1 : 0;
      auto l = t.match_one(listed, in, ConnTypeFilter::all());
      listed_answers += l && (*l == a || *l == c) ? 1 : 0;
    }
    running.fetch_sub(1);
  });
  std::size_t writes = 0;
  go.store(true);
  while (running.load() > 0) {
    for (const Name& n : {plain(), listed}) {
      ASSERT_TRUE(t.add(n, b, ConnType::Edge, 0));
      ASSERT_TRUE(t.remove(n, b, ConnType::Edge, 0));
      writes += 2;
    }
  }
  for (auto& th : threads) th.join();
  std::uint64_t total = 0;
  for (std::uint64_t n : answered) total += n;
  EXPECT_EQ(total, std::uint64_t{kReaders} * kBursts * kBurst + kBursts * 4);
  EXPECT_EQ(t.rotation_steps(plain()), total) << "with " << writes << " writes racing";
  EXPECT_EQ(listed_answers, std::uint64_t{kBursts} * 4);
  EXPECT_EQ(t.rotation_steps(listed, ConnType::Remote), listed_answers) << "with " << writes << " writes racing";
  EXPECT_GT(writes, 0u);
}

TEST(SubscriptionTable, FilterLeavesOutKinds) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Local, 0));
  ASSERT_TRUE(t.add(with(kIdX), 2, ConnType::Peer, 0));
  EXPECT_EQ(*t.match_one(with(kIdX), kNone, ConnTypeFilter::all_but_peer()), 1u);
  EXPECT_EQ(*t.match_one(with(kIdX), kNone, ConnTypeFilter::only(ConnType::Peer)), 2u);
  EXPECT_FALSE(t.match_one(with(kIdX), kNone, ConnTypeFilter::only(ConnType::Edge)));
  EXPECT_EQ(*t.match_all(with(kIdX), kNone, ConnTypeFilter::all_but_peer()), (std::vector<std::uint64_t>{1}));
}

TEST(SubscriptionTable, DestinationIdSelectsSubscriptions) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(plain(), 1, ConnType::Remote, 0));     // no id
  ASSERT_TRUE(t.add(with(kIdX), 2, ConnType::Remote, 0));  // id X
  ASSERT_TRUE(t.add(with(kIdY), 3, ConnType::Remote, 0));  // id Y
  EXPECT_EQ(sorted(*t.match_all(plain(), kNone, ConnTypeFilter::all())), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(*t.match_all(with(kIdX), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(*t.match_one(with(kIdX), kNone, ConnTypeFilter::all()), 2u);
  // An id nobody subscribed reaches neither other ids nor the subscriptions without id.
  auto miss = t.match_one(with(999), kNone, ConnTypeFilter::all());
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().is<DataPathError::NoMatchEncoded>());
  EXPECT_FALSE(t.match_all(with(999), kNone, ConnTypeFilter::all()));
  // An absent name_id reads as no id.
  Name absent = plain();
  absent.name->name_id.reset();
  EXPECT_EQ(sorted(*t.match_all(absent, kNone, ConnTypeFilter::all())), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(SubscriptionTable, MatchAllOrderIsKindsThenListOrder) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 5, ConnType::Edge, 0));
  ASSERT_TRUE(t.add(with(kIdX), 4, ConnType::Remote, 0));
  ASSERT_TRUE(t.add(with(kIdX), 3, ConnType::Peer, 0));
  ASSERT_TRUE(t.add(with(kIdX), 9, ConnType::Local, 0));
  ASSERT_TRUE(t.add(with(kIdX), 2, ConnType::Remote, 0));
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Local, 0));
  EXPECT_EQ(*t.match_all(with(kIdX), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{9, 1, 4, 2, 3, 5}));
  EXPECT_EQ(*t.match_all(with(kIdX), 4, ConnTypeFilter::all()), (std::vector<std::uint64_t>{9, 1, 2, 3, 5}));
  EXPECT_EQ(*t.match_all(plain(), 9, ConnTypeFilter::all()), (std::vector<std::uint64_t>{1, 4, 2, 3, 5}));
}

TEST(SubscriptionTable, FailedMatchesLogWhy) {
  LevelGuard level(vorn::log::Level::Debug);
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 0));
  vorn::log::CaptureSink capture;
  constexpr auto target = "vorn_datapath::tables::subscription_table";

  auto e = t.match_one(plain(), 1, ConnTypeFilter::all());
  ASSERT_FALSE(e);
  EXPECT_TRUE(capture.contains("no output connection available", target));
  const auto& nm = *e.error().get<DataPathError::NoMatchEncoded>();
  EXPECT_EQ(nm.id, "NULL_COMPONENT");
  EXPECT_EQ(nm.component_0, plain().name->component_0);

  capture.clear();
  ASSERT_FALSE(t.match_one(with(kIdX), 1, ConnTypeFilter::all()));
  auto with_id = capture.find("match not found for name", target);
  ASSERT_EQ(with_id.size(), 1u);
  EXPECT_EQ(with_id[0].field("component_3"), "18446744073709551618");  // 2^64 + 2

  capture.clear();
  ASSERT_FALSE(t.match_all(plain("other"), 7, ConnTypeFilter::all()));
  auto unknown = capture.find("match not found for name", target);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].field("component_0"), std::to_string(plain("other").name->component_0));

  capture.clear();
  ASSERT_FALSE(t.match_all(with(kIdX), 1, ConnTypeFilter::all()));
  EXPECT_TRUE(capture.contains("no connection available (local/remote/peer)", target));
  ASSERT_FALSE(t.match_all(plain(), 1, ConnTypeFilter::all()));
  EXPECT_TRUE(capture.contains("no connection available", target));
  ASSERT_TRUE(t.match_all(plain(), 2, ConnTypeFilter::all()));
  auto found = capture.find("found connections", target);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].field("out"), "[1]");
}

TEST(SubscriptionTable, TwoSubscriptionIdsOfOneConnection) {
  SubscriptionTable t;
  ASSERT_EQ(t.add(with(kIdX), 1, ConnType::Remote, 7), true);
  ASSERT_EQ(t.add(with(kIdX), 1, ConnType::Remote, 9), false);
  ASSERT_EQ(t.add(with(kIdX), 2, ConnType::Local, 1), true);
  EXPECT_EQ(t.remove(with(kIdX), 1, ConnType::Remote, 7), false);  // still subscribed under 9
  EXPECT_EQ(*t.match_one(with(kIdX), 2, ConnTypeFilter::all()), 1u);
  EXPECT_EQ(t.remove(with(kIdX), 1, ConnType::Remote, 9), true);  // no Remote left for X
  EXPECT_FALSE(t.match_one(with(kIdX), 2, ConnTypeFilter::all()));
}

TEST(SubscriptionTable, RemoveErrors) {
  LevelGuard level(vorn::log::Level::Debug);
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 5));
  vorn::log::CaptureSink capture;

  auto unknown_name = t.remove(plain("other"), 1, ConnType::Remote, 5);
  ASSERT_FALSE(unknown_name);
  ASSERT_TRUE(unknown_name.error().is<DataPathError::SubscriptionNotFound>());
  EXPECT_EQ(*unknown_name.error().get<DataPathError::SubscriptionNotFound>()->name, plain("other"));
  EXPECT_TRUE(capture.contains("subscription not found org/ns/other/NULL_COMPONENT"));

  auto unknown_id = t.remove(with(kIdY), 1, ConnType::Remote, 5);
  ASSERT_FALSE(unknown_id);
  EXPECT_EQ(unknown_id.error().display(), "id not found: 00000000-0000-0000-0000-00000000004d");
  auto warn = capture.find("not found");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, vorn::log::Level::Warn);
  EXPECT_EQ(warn[0].field("id"), "77");

  auto unknown_sid = t.remove(with(kIdX), 1, ConnType::Remote, 6);
  ASSERT_FALSE(unknown_sid);
  EXPECT_EQ(unknown_sid.error().display(), "subscription id not found: 6");
  // Nothing was taken out by the failures.
  EXPECT_EQ(*t.match_one(with(kIdX), kNone, ConnTypeFilter::all()), 1u);

  auto unknown_conn = t.remove_connection(42, ConnType::Remote);
  ASSERT_FALSE(unknown_conn);
  EXPECT_EQ(unknown_conn.error().display(), "connection id not found: 42");
}

TEST(SubscriptionTable, LastRemovalDeletesTheNameAndItComesBackWithNewTexts) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 0));
  ASSERT_TRUE(t.add(with(kIdY), 2, ConnType::Remote, 0));
  ASSERT_EQ(t.remove(with(kIdX), 1, ConnType::Remote, 0), true);
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::all()));  // id gone
  EXPECT_EQ(*t.match_all(plain(), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{2}));
  ASSERT_EQ(t.remove(with(kIdY), 2, ConnType::Remote, 0), true);
  EXPECT_FALSE(t.match_all(plain(), kNone, ConnTypeFilter::all()));  // name gone
  auto gone = t.remove(with(kIdY), 2, ConnType::Remote, 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<DataPathError::SubscriptionNotFound>());

  // Same components, other texts cannot be made from names; re-create with the same
  // texts and check they are those of the new subscription.
  ASSERT_TRUE(t.add(with(kIdX), 3, ConnType::Local, 0));
  std::vector<std::string> seen;
  t.for_each_subscription([&](const Name& n, const ConnectionLists&) { seen.push_back(n.display()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"org/ns/app/00000000-0000-0001-0000-000000000002"}));
}

TEST(SubscriptionTable, ForEachVisitsEveryNameAndIdWithItsLists) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Local, 0));
  ASSERT_TRUE(t.add(with(kIdX), 2, ConnType::Edge, 0));
  ASSERT_TRUE(t.add(plain("b"), 3, ConnType::Remote, 0));
  std::map<std::string, std::array<std::vector<std::uint64_t>, 4>> seen;
  t.for_each_subscription([&](const Name& n, const ConnectionLists& lists) {
    auto& slot = seen[n.display()];
    for (std::size_t k = 0; k < 4; ++k) slot[k].assign(lists[k].begin(), lists[k].end());
  });
  ASSERT_EQ(seen.size(), 2u);
  const auto& x = seen.at("org/ns/app/00000000-0000-0001-0000-000000000002");
  EXPECT_EQ(x[0], (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(x[3], (std::vector<std::uint64_t>{2}));
  const auto& b = seen.at("org/ns/b/NULL_COMPONENT");
  EXPECT_EQ(b[1], (std::vector<std::uint64_t>{3}));
}

TEST(SubscriptionTable, RemoveConnectionReportsEverySubscription) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 7));
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 9));
  ASSERT_TRUE(t.add(plain("b"), 1, ConnType::Remote, 0));
  ASSERT_TRUE(t.add(plain("b"), 2, ConnType::Remote, 0));
  auto removed = t.remove_connection(1, ConnType::Remote);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ(ids_at(*removed, with(kIdX)), (std::set<std::uint64_t>{7, 9}));
  EXPECT_EQ(ids_at(*removed, plain("b")), (std::set<std::uint64_t>{0}));
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::all()));
  EXPECT_EQ(*t.match_all(plain("b"), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(t.remove_connection(1, ConnType::Remote));  // nothing left
}

// One name's entry reached through several of its ids by the dropped
// connection: the entry is changed once per id in the same write, keeps what the
// other connection holds, and goes when that one drops too.
TEST(SubscriptionTable, RemoveConnectionTakesEveryIdOfOneEntry) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 1));
  ASSERT_TRUE(t.add(with(kIdY), 1, ConnType::Remote, 2));
  ASSERT_TRUE(t.add(plain(), 1, ConnType::Edge, 3));
  ASSERT_TRUE(t.add(with(kIdY), 2, ConnType::Remote, 4));
  auto removed = t.remove_connection(1, ConnType::Remote);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 3u);
  EXPECT_EQ(ids_at(*removed, with(kIdX)), (std::set<std::uint64_t>{1}));
  EXPECT_EQ(ids_at(*removed, with(kIdY)), (std::set<std::uint64_t>{2}));
  EXPECT_EQ(ids_at(*removed, plain()), (std::set<std::uint64_t>{3}));
  for (const auto& lost : *removed) EXPECT_TRUE(lost.name.str_name) << lost.name.display();
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::all()));
  EXPECT_EQ(*t.match_all(with(kIdY), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(*t.match_all(plain(), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{2}));
  std::size_t visited = 0;
  t.for_each_subscription([&](const Name&, const ConnectionLists&) { ++visited; });
  EXPECT_EQ(visited, 1u);  // only id Y is left

  auto last = t.remove_connection(2, ConnType::Remote);
  ASSERT_TRUE(last);
  EXPECT_EQ(ids_at(*last, with(kIdY)), (std::set<std::uint64_t>{4}));
  EXPECT_FALSE(t.match_one(plain(), kNone, ConnTypeFilter::all()));
  visited = 0;
  t.for_each_subscription([&](const Name&, const ConnectionLists&) { ++visited; });
  EXPECT_EQ(visited, 0u);
  // The connection's index went with it: the same subscription starts afresh.
  EXPECT_EQ(t.add(with(kIdX), 1, ConnType::Remote, 1), true);
  EXPECT_EQ(*t.match_all(with(kIdX), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{1}));
}

TEST(SubscriptionTable, WritesLogWhatTheyChange) {
  LevelGuard level(vorn::log::Level::Debug);
  SubscriptionTable t;
  vorn::log::CaptureSink capture;
  ASSERT_TRUE(t.add(with(kIdX), 4, ConnType::Remote, 0));
  auto added = capture.find("subscription table: add subscription", "vorn_datapath::tables::subscription_table");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].field("name"), "org/ns/app/00000000-0000-0001-0000-000000000002");
  EXPECT_EQ(added[0].field("conn"), "4");
  ASSERT_TRUE(t.remove_connection(4, ConnType::Remote));
  auto removed = capture.find("remove subscription", "vorn_datapath::tables::subscription_table");
  ASSERT_EQ(removed.size(), 1u);
  const vorn::proto::EncodedName e = *with(kIdX).name;
  EXPECT_EQ(removed[0].field("encoded"),
            "EncodedName { component_0: " + std::to_string(e.component_0) + ", component_1: " +
                std::to_string(e.component_1) + ", component_2: " + std::to_string(e.component_2) +
                ", name_id: Some(NameId { id_0: 1, id_1: 2 }) }");
}

// A connection that subscribed as Remote and was re-classified as Peer is dropped
// with its current kind: its routes must still go, from the lists it was added to.
TEST(SubscriptionTable, RemoveConnectionUsesTheKindRecordedWithEachSubscription) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 0));
  ASSERT_TRUE(t.add(plain("b"), 1, ConnType::Peer, 0));  // after the upgrade
  ASSERT_TRUE(t.remove_connection(1, ConnType::Peer));
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::all()));
  EXPECT_FALSE(t.match_all(plain("b"), kNone, ConnTypeFilter::all()));
  std::size_t visited = 0;
  t.for_each_subscription([&](const Name&, const ConnectionLists&) { ++visited; });
  EXPECT_EQ(visited, 0u);
}

TEST(SubscriptionTable, RemoveUsesTheRecordedKindToo) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 3));
  EXPECT_EQ(t.remove(with(kIdX), 1, ConnType::Peer, 3), true);
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::all()));
}

TEST(SubscriptionTable, ResubscribingUnderANewKindLeavesTheOldKindsLists) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 3));
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Peer, 3));  // same key, connection now a peer
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::only(ConnType::Remote)));
  EXPECT_EQ(*t.match_all(with(kIdX), kNone, ConnTypeFilter::only(ConnType::Peer)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(t.remove(with(kIdX), 1, ConnType::Peer, 3), true);
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::all()));
}

// Two subscription ids of one connection under two kinds (it subscribed again after
// an upgrade): each removal clears the lists of its own kind only.
TEST(SubscriptionTable, SubscriptionIdsUnderDifferentKindsAreCountedApart) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 1));
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 2));
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Peer, 3));
  EXPECT_EQ(t.remove(with(kIdX), 1, ConnType::Peer, 1), false);  // sid 2 keeps the Remote listing
  EXPECT_EQ(*t.match_all(with(kIdX), kNone, ConnTypeFilter::only(ConnType::Remote)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(t.remove(with(kIdX), 1, ConnType::Peer, 2), true);  // Remote list now empty
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::only(ConnType::Remote)));
  EXPECT_EQ(*t.match_all(with(kIdX), kNone, ConnTypeFilter::only(ConnType::Peer)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(t.remove(with(kIdX), 1, ConnType::Peer, 3), true);
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::all()));
  EXPECT_FALSE(t.remove_connection(1, ConnType::Peer));
}

// Subscriptions arrive from the network; one without the parts the table needs is
// refused, and nothing changes.
TEST(SubscriptionTable, NamesWithoutTheNeededPartsAreRefused) {
  SubscriptionTable t;
  Name no_texts = with(kIdX);
  no_texts.str_name.reset();
  auto refused = t.add(no_texts, 1, ConnType::Remote, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid name format: subscription name has no component texts");
  EXPECT_FALSE(t.match_all(plain(), kNone, ConnTypeFilter::all()));
  EXPECT_FALSE(t.remove_connection(1, ConnType::Remote));  // the index is untouched too

  Name no_encoded = plain();
  no_encoded.name.reset();
  for (auto r : {t.add(no_encoded, 1, ConnType::Remote, 0), t.remove(no_encoded, 1, ConnType::Remote, 0)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<DataPathError::InvalidNameFormat>());
  }
  EXPECT_FALSE(t.match_one(no_encoded, kNone, ConnTypeFilter::all()));
  EXPECT_FALSE(t.match_all(no_encoded, kNone, ConnTypeFilter::all()));

  // Once the name is known its texts come from the entry.
  ASSERT_TRUE(t.add(with(kIdX), 2, ConnType::Local, 0));
  EXPECT_EQ(t.add(no_texts, 1, ConnType::Remote, 0), true);
  EXPECT_EQ(*t.match_all(with(kIdX), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{2, 1}));
}

TEST(SubscriptionTable, PurgeLeavesTheIndexForRemoveConnection) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(with(kIdX), 1, ConnType::Remote, 4));  // only subscriber of X
  ASSERT_TRUE(t.add(plain("b"), 1, ConnType::Remote, 5));
  ASSERT_TRUE(t.add(plain("b"), 2, ConnType::Remote, 6));
  t.purge_connection(1);
  EXPECT_FALSE(t.match_all(with(kIdX), kNone, ConnTypeFilter::all()));
  EXPECT_EQ(*t.match_all(plain("b"), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{2}));

  // Full sync still announces the purged connection's names; X's entry is gone, so
  // it comes without texts.
  auto sync = t.subscriptions_for_sync(ConnTypeFilter::all_but_peer(), 2);
  ASSERT_EQ(sync.size(), 2u);
  std::size_t without_texts = 0;
  for (const auto& [name, sid] : sync)
    if (!name.str_name) {
      ++without_texts;
      EXPECT_EQ(*name.name, *with(kIdX).name);
      EXPECT_EQ(sid, 4u);
    }
  EXPECT_EQ(without_texts, 1u);

  auto removed = t.remove_connection(1, ConnType::Remote);
  ASSERT_TRUE(removed);
  Name x_encoded_only{with(kIdX).name, std::nullopt};
  EXPECT_EQ(ids_at(*removed, x_encoded_only), (std::set<std::uint64_t>{4}));
  EXPECT_EQ(ids_at(*removed, plain("b")), (std::set<std::uint64_t>{5}));
}

TEST(SubscriptionTable, PurgeWithAConnectionThatCameBackIsSkipped) {
  SubscriptionTable t;
  ASSERT_TRUE(t.add(plain(), 1, ConnType::Remote, 0));
  t.purge_connection(1, [] { return false; });
  EXPECT_EQ(*t.match_one(plain(), kNone, ConnTypeFilter::all()), 1u);
}

TEST(SubscriptionTable, SubscriptionsForSync) {
  SubscriptionTable t;
  const std::uint64_t a = 1, b = 2, c = 3, p = 4;
  ASSERT_TRUE(t.add(with(kIdX), a, ConnType::Local, 5));
  ASSERT_TRUE(t.add(with(kIdX), b, ConnType::Remote, 7));
  ASSERT_TRUE(t.add(plain("peer-only"), p, ConnType::Peer, 8));
  ASSERT_TRUE(t.add(plain("edge"), 5, ConnType::Edge, 9));

  auto over_c = t.subscriptions_for_sync(ConnTypeFilter::all_but_peer(), c);
  ASSERT_EQ(over_c.size(), 2u);
  for (const auto& [name, sid] : over_c) {
    if (name == with(kIdX))
      EXPECT_TRUE(sid == 5 || sid == 7);
    else
      EXPECT_EQ(name, plain("edge"));
  }
  auto over_b = t.subscriptions_for_sync(ConnTypeFilter::all_but_peer(), b);
  ASSERT_EQ(over_b.size(), 2u);
  for (const auto& [name, sid] : over_b)
    if (name == with(kIdX)) {
      EXPECT_EQ(sid, 5u);
    }
  EXPECT_TRUE(t.subscriptions_for_sync(ConnTypeFilter::none(), c).empty());
}

TEST(SubscriptionTable, ManyNamesAddMatchAndRemove) {
  SubscriptionTable t;
  constexpr int kNames = 5000;
  std::vector<Name> names;
  for (int i = 0; i < kNames; ++i) names.push_back(Name::from_strings("org", "ns", "n" + std::to_string(i)));
  for (int i = 0; i < kNames; ++i) ASSERT_TRUE(t.add(names[i], static_cast<std::uint64_t>(i % 7), ConnType::Remote, i));
  for (int i = 0; i < kNames; ++i)
    ASSERT_EQ(*t.match_one(names[i], kNone, ConnTypeFilter::all()), static_cast<std::uint64_t>(i % 7)) << i;
  for (int i = 0; i < kNames; i += 2) ASSERT_EQ(t.remove(names[i], i % 7, ConnType::Remote, i), true);
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(t.match_one(names[i], kNone, ConnTypeFilter::all()).has_value(), i % 2 == 1) << i;
  std::size_t visited = 0;
  t.for_each_subscription([&](const Name&, const ConnectionLists&) { ++visited; });
  EXPECT_EQ(visited, static_cast<std::size_t>(kNames / 2));
}

// A drop far larger than one write of the table: every name is reported once,
// with its ids, and nothing of it stays published. Meanwhile another thread
// subscribes the same connection id again on some of the names (a local
// application may subscribe on its behalf); whichever side of the drop each of
// those lands on, what the table records and what it publishes must agree.
TEST(SubscriptionTable, ALargeDropLeavesTheRecordAndThePublishedListsInAgreement) {
  constexpr int kNames = 20000;
  constexpr int kAgain = 300;
  constexpr std::uint64_t kConn = 7;
  std::vector<Name> names;
  for (int i = 0; i < kNames; ++i) names.push_back(Name::from_strings("org", "drop", "n" + std::to_string(i)));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    SubscriptionTable t;
    for (int i = 0; i < kNames; ++i) ASSERT_TRUE(t.add(names[i], kConn, ConnType::Remote, i));
    std::atomic<bool> go{false};
    std::thread again([&] {
      while (!go.load()) {
      }
      for (int j = 0; j < kAgain; ++j) (void)t.add(names[(j * 61 + round * 7) % kNames], kConn, ConnType::Remote, 100000 + j);
    });
    go.store(true);
    auto lost = t.remove_connection(kConn, ConnType::Remote);
    again.join();
    ASSERT_TRUE(lost);
    ASSERT_EQ(lost->size(), static_cast<std::size_t>(kNames));
    std::set<std::string> reported;
    for (const auto& l : *lost) {
      reported.insert(l.name.display());
      ASSERT_TRUE(l.name.str_name.has_value());
      const auto n = std::stoi(std::string(l.name.str_name->str_component_2.substr(1)));
      // Its first id always; a second one when it was subscribed again before the drop took it.
      ASSERT_FALSE(l.ids.empty());
      EXPECT_TRUE(std::find(l.ids.begin(), l.ids.end(), static_cast<std::uint64_t>(n)) != l.ids.end());
    }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kNames));

    std::set<std::string> recorded, published;
    for (const auto& [name, sid] : t.subscriptions_for_sync(ConnTypeFilter::all(), kNone)) recorded.insert(name.display());
    t.for_each_subscription([&](const Name& name, const ConnectionLists& lists) {
      for (const auto& conns : lists)
        if (std::find(conns.begin(), conns.end(), kConn) != conns.end()) published.insert(name.display());
    });
    EXPECT_EQ(recorded, published);
  }
}

// A drop without report takes out the same as one with it: the count is the
// number of names the report would hold, and neither leaves anything published.
TEST(SubscriptionTable, ADropWithoutReportTakesOutTheSame) {
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported);
    SubscriptionTable t;
    ASSERT_TRUE(t.add(plain("a"), 1, ConnType::Remote, 10));
    ASSERT_TRUE(t.add(plain("a"), 1, ConnType::Remote, 11));  // a second id on one name
    ASSERT_TRUE(t.add(with(kIdX, "b"), 1, ConnType::Edge, 12));
    ASSERT_TRUE(t.add(plain("a"), 2, ConnType::Remote, 13));  // another connection keeps "a"
    vorn::datapath::ConnectionSubscriptions report;
    auto count = t.remove_connection(1, ConnType::Remote, reported ? &report : nullptr);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(report.size(), reported ? 2u : 0u);
    if (reported) {
      EXPECT_EQ(ids_at(report, plain("a")), (std::set<std::uint64_t>{10, 11}));
      EXPECT_EQ(ids_at(report, with(kIdX, "b")), (std::set<std::uint64_t>{12}));
    }
    EXPECT_EQ(*t.match_all(plain("a"), kNone, ConnTypeFilter::all()), (std::vector<std::uint64_t>{2}));
    EXPECT_FALSE(t.match_one(with(kIdX, "b"), kNone, ConnTypeFilter::all()));
    EXPECT_FALSE(t.remove_connection(1, ConnType::Remote, nullptr));  // nothing left of it
  }
}

}  // namespace
