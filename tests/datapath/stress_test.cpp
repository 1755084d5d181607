// Readers matching while writers add, remove and drop connections. Run under the
// thread sanitizer (make tsan) this shows the published versions are handed over
// without races; in any build it checks that a match only returns a connection
// that was subscribed in some version published while the match ran.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "datapath/forwarder.h"

namespace {

using vorn::datapath::Connection;
using vorn::datapath::ConnType;
using vorn::datapath::ConnTypeFilter;
using vorn::datapath::Forwarder;
using vorn::datapath::SubscriptionTable;
using vorn::proto::Name;

constexpr int kReaders = 8;
constexpr int kWriters = 2;
constexpr int kNames = 16;
constexpr int kCyclesPerWriter = 1500;
// A writer goes at most this many cycles past a reader's last match, so the
// matches interleave with the writes even when every thread shares one CPU
// (without it a writer could finish before a reader was first scheduled).
constexpr int kCyclesAheadOfReaders = 64;

TEST(Stress, MatchesOnlyReturnConnectionsLiveDuringTheMatch) {
  SubscriptionTable table;
  std::vector<Name> names;
  for (int i = 0; i < kNames; ++i) names.push_back(Name::from_strings("org", "stress", "n" + std::to_string(i)));

  // Connection ids are never reused here, so each has one life: added at one tick
  // of the clock, removed at a later one.
  constexpr std::uint64_t kIds = kWriters * kCyclesPerWriter + 1;
  std::vector<std::atomic<std::uint64_t>> added_at(kIds), removed_at(kIds);
  std::vector<std::atomic<int>> name_of(kIds);
  std::atomic<std::uint64_t> clock{1};
  std::atomic<int> writers_left{kWriters};
  std::atomic<std::uint64_t> matches{0}, violations{0}, reads{0};

  // A few connections that stay, so most matches succeed.
  for (int i = 0; i < kNames; ++i) ASSERT_TRUE(table.add(names[i], 0, ConnType::Local, 0));
  added_at[0] = 1;
  name_of[0] = -1;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      std::vector<std::uint64_t> live;
      for (int i = 0; i < kCyclesPerWriter; ++i) {
        const std::uint64_t id = 1 + static_cast<std::uint64_t>(w) * kCyclesPerWriter + i;
        const int n = static_cast<int>(rng() % kNames);
        name_of[id] = n;
        added_at[id] = clock.fetch_add(1) + 1;
        ASSERT_TRUE(table.add(names[n], id, i % 2 ? ConnType::Remote : ConnType::Edge, i));
        live.push_back(id);
        if (live.size() > 8) {
          const std::uint64_t old = live.front();
          live.erase(live.begin());
          if (old % 3 == 0)
            table.purge_connection(old);  // then the connection's clean-up
          ASSERT_TRUE(table.remove_connection(old, ConnType::Peer));
          removed_at[old] = clock.fetch_add(1) + 1;
        }
        if (i % kCyclesAheadOfReaders == kCyclesAheadOfReaders - 1)
          for (const std::uint64_t seen = reads.load(); reads.load() == seen;) std::this_thread::yield();
      }
      writers_left.fetch_sub(1);
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      while (writers_left.load() > 0) {
        const int n = static_cast<int>(rng() % kNames);
        const std::uint64_t t0 = clock.load();
        std::vector<std::uint64_t> out;
        if (rng() % 2) {
          auto one = table.match_one(names[n], 0, ConnTypeFilter::all_but_peer());
          if (one) out.push_back(*one);
        } else {
          auto all = table.match_all(names[n], ~std::uint64_t{0}, ConnTypeFilter::all());
          if (all) out = *all;
        }
        const std::uint64_t t1 = clock.load();
        for (std::uint64_t c : out) {
          matches.fetch_add(1, std::memory_order_relaxed);
          const bool ok = c < kIds && added_at[c] != 0 && added_at[c] <= t1 &&
                          (removed_at[c] == 0 || removed_at[c] > t0) && (name_of[c] == n || name_of[c] == -1);
          if (!ok) violations.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0u);
  EXPECT_GT(matches.load(), 0u);
}

// The forwarder with connections that come and go: ids are reused, the gateway is
// invalidated and resolved, vanished routes are purged.
TEST(Stress, ForwarderWithConnectionChurn) {
  Forwarder f;
  const Name name = Name::from_strings("org", "stress", "churn");
  const std::uint64_t anchor = f.on_connection_established(Connection{.connection_type = ConnType::Local});
  ASSERT_TRUE(f.on_subscription_msg(name, anchor, ConnType::Local, true, 0));
  std::atomic<int> writers_left{kWriters};
  std::atomic<std::uint64_t> max_slot{0}, bad{0}, served{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kCyclesPerWriter / 2; ++i) {
        const ConnType kind = (i + w) % 3 == 0 ? ConnType::Edge : ConnType::Remote;
        const std::uint64_t id = f.on_connection_established(Connection{.connection_type = kind});
        std::uint64_t seen = max_slot.load();
        while (seen < id && !max_slot.compare_exchange_weak(seen, id)) {
        }
        EXPECT_TRUE(f.on_subscription_msg(name, id, kind, true, i));
        if (i % 4 == 0) f.mark_peer(id);
        if (i % 5 == 0) f.connection_table().remove(id);  // gone before its clean-up
        f.on_connection_drop(id, kind);
      }
      writers_left.fetch_sub(1);
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      while (writers_left.load() > 0) {
        auto out = f.on_publish_msg_match(name, anchor, r % 2 ? 1u : 2u, ConnTypeFilter::all());
        if (out)
          for (std::uint64_t c : *out) {
            served.fetch_add(1, std::memory_order_relaxed);
            if (c == anchor || c > max_slot.load() + 1) bad.fetch_add(1);
          }
        (void)f.resolve_default_gateway();
        (void)f.connection_table().get(anchor);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0u);
  // Every churned connection has been dropped: only the anchor's route is left.
  EXPECT_FALSE(f.on_publish_msg_match(name, anchor, 2, ConnTypeFilter::all()));
  EXPECT_EQ(*f.on_publish_msg_match(name, 999, 1, ConnTypeFilter::all()), (std::vector<std::uint64_t>{anchor}));
  EXPECT_EQ(f.connection_table().len(), 1u);
}

}  // namespace
