// Concurrent writers: threads sharing one store, two stores (four connections)
// on one file, and two processes. Every write must succeed (a writer waits for
// the other's lock instead of failing) and every value must be there after.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "persistence/records.h"
#include "store_test_support.h"

namespace vorn::persistence {
namespace {

using namespace testing;

constexpr int kWriters = 4;
constexpr int kRounds = 40;

std::string value_of(int writer, int round) { return "w" + std::to_string(writer) + "-r" + std::to_string(round); }
std::string key_of(int writer, int round) { return "k:" + std::to_string(writer) + ":" + std::to_string(round); }
Bytes group_of(int writer) { return {0x47, static_cast<std::uint8_t>(writer)}; }

// One writer's work: a kvs row per round, a shared counter row, and a new
// epoch of its own group every few rounds. Returns the number of failures.
int write_rounds(const EncryptedStore& store, int writer) {
  int failures = 0;
  for (int r = 0; r < kRounds; ++r) {
    if (!store.put(key_of(writer, r), bytes(value_of(writer, r)))) ++failures;
    if (!store.put("shared", bytes(value_of(writer, r)))) ++failures;
    if (r % 10 == 0) {
      const auto e = static_cast<std::uint64_t>(r / 10);
      if (!store.group_state().save(group_of(writer), bytes("snap-" + std::to_string(e)),
                                    {EpochData{e, bytes(value_of(writer, r))}}, {}))
        ++failures;
    }
    if (auto got = store.get(key_of(writer, r)); !got || !*got || **got != bytes(value_of(writer, r))) ++failures;
  }
  return failures;
}

void expect_all_written(const EncryptedStore& store, int writers) {
  for (int w = 0; w < writers; ++w) {
    for (int r = 0; r < kRounds; ++r) {
      auto got = store.get(key_of(w, r));
      ASSERT_TRUE(got && *got) << key_of(w, r);
      EXPECT_EQ(**got, bytes(value_of(w, r)));
    }
    const std::uint64_t last = (kRounds - 1) / 10;
    EXPECT_EQ(store.group_state().latest_epoch(group_of(w))->value(), last);
    EXPECT_EQ(store.group_state().read_snapshot(group_of(w))->value(), bytes("snap-" + std::to_string(last)));
    EXPECT_FALSE(store.group_state().read_epoch(group_of(w), last - kEpochRetention)->has_value());
  }
  auto shared = store.get("shared");
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((*shared)->front(), 'w');
}

TEST(ConcurrentWriters, ThreadsShareOneStore) {
  TempDir tmp;
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back([&, w] { failures += write_rounds(*store, w); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  expect_all_written(*store, kWriters);
}

TEST(ConcurrentWriters, TwoStoresOnOneFile) {
  TempDir tmp;
  auto first = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  auto second = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(first && second);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] { failures += write_rounds(w % 2 == 0 ? *first : *second, w); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  expect_all_written(*first, kWriters);
  expect_all_written(*second, kWriters);
}

TEST(ConcurrentWriters, TwoProcessesOpeningANewFileTogether) {
  TempDir tmp;
  // Neither process finds the file: both race to create the schema.
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
      if (!store) {
        fprintf(stderr, "open in writer %d: %s\n", w, store.error().display().c_str());
        _exit(2);
      }
      _exit(write_rounds(*store, w) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store) << store.error().display();
  expect_all_written(*store, 2);
}

}  // namespace
}  // namespace vorn::persistence
