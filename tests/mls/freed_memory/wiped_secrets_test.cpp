// Secrets are wiped before their memory is given back. This binary replaces
// the global operator new and delete: while a test records, every block of up
// to kMaxRecorded bytes is copied aside as it is freed. The test then looks
// among those copies for the secrets it knows (a signature private key, the
// key and nonce a secret tree hands out) or can recognise (an epoch secret is
// the one 32-byte value whose derived epoch authenticator is the group's).
// The secrets in question are small vectors, freed with their size known.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mls/key_schedule.h"
#include "mls/mls.h"
#include "mls/suite.h"
#include "mls/test_support.h"

namespace {

constexpr std::size_t kMaxRecorded = 64;
constexpr std::size_t kMaxBlocks = std::size_t{1} << 16;

struct FreedBlock {
  std::size_t size = 0;
  unsigned char bytes[kMaxRecorded];
};
// Static: recording allocates nothing.
FreedBlock g_blocks[kMaxBlocks];
std::atomic<std::size_t> g_count{0};
std::atomic<bool> g_recording{false};

void note_freed(void* p, std::size_t n) {
  if (p == nullptr || n == 0 || !g_recording.load(std::memory_order_relaxed)) return;
  const std::size_t i = g_count.fetch_add(1, std::memory_order_relaxed);
  if (i >= kMaxBlocks) return;
  g_blocks[i].size = std::min(n, kMaxRecorded);
  std::memcpy(g_blocks[i].bytes, p, g_blocks[i].size);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  note_freed(p, p ? malloc_usable_size(p) : 0);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t n) noexcept {
  note_freed(p, n);
  std::free(p);
}
void operator delete[](void* p, std::size_t n) noexcept { ::operator delete(p, n); }

namespace vorn::mls {
namespace {

using testing::FakeNode;
using testing::json_verifier;

// Records the blocks freed while it lives.
class Recording {
 public:
  Recording() {
    g_count.store(0);
    g_recording.store(true);
  }
  ~Recording() { stop(); }
  void stop() { g_recording.store(false); }
  // The blocks recorded, copied out once recording stopped.
  static std::vector<Bytes> blocks() {
    std::vector<Bytes> out;
    const std::size_t n = std::min(g_count.load(), kMaxBlocks);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(g_blocks[i].bytes, g_blocks[i].bytes + g_blocks[i].size);
    return out;
  }
};

bool contains(const Bytes& block, ByteView secret) {
  return !secret.empty() && std::search(block.begin(), block.end(), secret.begin(), secret.end()) != block.end();
}

// How many freed blocks hold `secret`.
std::size_t freed_copies_of(const std::vector<Bytes>& freed, ByteView secret) {
  return static_cast<std::size_t>(std::count_if(freed.begin(), freed.end(), [&](const Bytes& b) { return contains(b, secret); }));
}

// How many freed blocks begin with the epoch secret of the epoch whose
// authenticator is `authenticator`.
std::size_t freed_epoch_secrets(const std::vector<Bytes>& freed, const Bytes& authenticator) {
  std::size_t found = 0;
  for (const Bytes& b : freed) {
    if (b.size() < kHashBytes) continue;
    const ByteView candidate(b.data(), kHashBytes);
    if (EpochSecrets::from_epoch_secret(candidate).epoch_authenticator == authenticator) ++found;
  }
  return found;
}

struct Client {
  FakeNode node;
  Mls mls;
  explicit Client(const std::string& subject) : node{subject, std::nullopt}, mls(node.source(), json_verifier()) {}
};

TEST(FreedMemory, InitializingLeavesNoCopyOfTheSignaturePrivateKey) {
  FakeNode node{"alice", std::nullopt};
  // Its keys made and installed first: the test knows them.
  {
    Mls first(node.source(), json_verifier());
    ASSERT_TRUE(first.initialize());
  }
  ASSERT_TRUE(node.keys.has_value());
  const Bytes private_key = node.keys->first;
  std::vector<Bytes> freed;
  {
    Mls m(node.source(), json_verifier());
    Recording r;
    ASSERT_TRUE(m.initialize());
    ASSERT_TRUE(m.generate_key_package());
    r.stop();
    freed = Recording::blocks();
  }
  EXPECT_EQ(freed_copies_of(freed, private_key), 0u);
}

TEST(FreedMemory, CreatingJoiningAndFollowingACommitLeaveNoEpochSecret) {
  Client alice("alice"), bob("bob"), carol("carol");
  for (Client* c : {&alice, &bob, &carol}) ASSERT_TRUE(c->mls.initialize());

  std::vector<Bytes> freed;
  {
    Recording r;
    ASSERT_TRUE(alice.mls.create_group());
    r.stop();
    freed = Recording::blocks();
  }
  EXPECT_EQ(freed_epoch_secrets(freed, alice.mls.group()->epoch_authenticator()), 0u) << "create";

  auto kp = bob.mls.generate_key_package();
  ASSERT_TRUE(kp);
  std::optional<Mls::AddResult> added;
  {
    Recording r;
    auto a = alice.mls.add_member(*kp);
    r.stop();
    ASSERT_TRUE(a) << a.error().debug();
    added = std::move(*a);
    freed = Recording::blocks();
  }
  EXPECT_EQ(freed_epoch_secrets(freed, alice.mls.group()->epoch_authenticator()), 0u) << "commit";
  {
    Recording r;
    ASSERT_TRUE(bob.mls.process_welcome(added->welcome));
    r.stop();
    freed = Recording::blocks();
  }
  EXPECT_EQ(freed_epoch_secrets(freed, bob.mls.group()->epoch_authenticator()), 0u) << "join";

  auto kp2 = carol.mls.generate_key_package();
  ASSERT_TRUE(kp2);
  auto second = alice.mls.add_member(*kp2);
  ASSERT_TRUE(second);
  {
    Recording r;
    ASSERT_TRUE(bob.mls.process_commit(second->commit));
    r.stop();
    freed = Recording::blocks();
  }
  ASSERT_EQ(bob.mls.group()->epoch_authenticator(), alice.mls.group()->epoch_authenticator());
  EXPECT_EQ(freed_epoch_secrets(freed, bob.mls.group()->epoch_authenticator()), 0u) << "process";
}

TEST(FreedMemory, TheKeysASecretTreeHandsOutAreWipedOnceUsed) {
  const Bytes secret(kHashBytes, 0x5a);
  SecretTree tree(secret, 4);
  SecretTree twin = tree;
  std::vector<Bytes> freed;
  {
    Recording r;
    {
      auto own = tree.next(0, false);
      ASSERT_TRUE(own);
      auto received = tree.peek(1, false, 3);
      ASSERT_TRUE(received);
    }
    r.stop();
    freed = Recording::blocks();
  }
  auto own = twin.next(0, false);
  auto received = twin.peek(1, false, 3);
  ASSERT_TRUE(own && received);
  for (const Bytes* b : {&own->second.key, &own->second.nonce, &received->key, &received->nonce})
    EXPECT_EQ(freed_copies_of(freed, *b), 0u);
}

}  // namespace
}  // namespace vorn::mls
