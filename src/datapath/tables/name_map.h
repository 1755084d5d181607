// The published half of the subscription table: an immutable, persistent hash
// trie from a name's three components to that name's routing entry.
//
// A write copies only the path from the root to the entry it changes (at most a
// few nodes of up to 64 slots for any table size) and hands the replaced nodes to
// the writer's RetireList; everything else is shared with the previous version. A
// whole-map copy per write would make a full subscription sync of N names cost
// O(N^2). Readers walk plain pointers: no lock, no reference count, no allocation.
//
// Internal to the subscription table; readers must hold an EpochGuard.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "datapath/tables/conn_type.h"
#include "datapath/tables/epoch.h"
#include "proto/name.h"

namespace vorn::datapath::tables {

using proto::u128;

// The three components of a name: what selects its entry.
struct NameKey {
  std::uint64_t c0 = 0, c1 = 0, c2 = 0;
  friend bool operator==(const NameKey&, const NameKey&) = default;
};

// A short list of connections. Nearly every name has one or two subscribers of a
// kind, kept inline, so an entry is one allocation rather than one per list: a
// connection drop that frees 100,000 entries frees 100,000 blocks, not 800,000.
using Conns = boost::container::small_vector<std::uint64_t, 2>;

// A round-robin counter, advanced by matching readers from any thread. A
// write that replaces the entry it is in can hand its count on to the copy
// (hand_on): it seals this counter as it takes its value, and every step that
// lands here after that (a reader still on the old version, or one that owed
// steps and pays them now, see MatchMemo) is passed on to the copy. Each step
// is an atomic add that is ordered either before the seal, and so in the value
// the copy got, or after it, and so passed on: the count stays exact across
// writes, however many readers race them.
class RotationCounter {
 public:
  RotationCounter() = default;
  // A copy starts from the value (unsealed); a counter meant to go on counting
  // this one's steps is handed them with hand_on.
  RotationCounter(const RotationCounter& o) noexcept : value_(o.load()) {}
  RotationCounter& operator=(const RotationCounter& o) noexcept {
    value_.store(o.load(), std::memory_order_relaxed);
    next_.store(nullptr, std::memory_order_relaxed);
    return *this;
  }

  // Takes `k` steps; returns the count before them.
  std::uint64_t add(std::uint64_t k) noexcept {
    // Acquire: a seal seen here comes with the counter it passes on to.
    const std::uint64_t before = value_.fetch_add(k, std::memory_order_acquire);
    if ((before & kSealed) != 0) [[unlikely]]
      pass_on(k, false);
    return before & ~kSealed;
  }
  // Gives back `k` steps taken on it.
  void subtract(std::uint64_t k) noexcept {
    const std::uint64_t before = value_.fetch_sub(k, std::memory_order_acquire);
    if ((before & kSealed) != 0) [[unlikely]]
      pass_on(k, true);
  }
  std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed) & ~kSealed; }

  // For a writer, before `to` is published: `to` takes over the count, this
  // one's steps from now on included. A counter is handed on once at most.
  void hand_on(RotationCounter& to) noexcept {
    // Nobody can pass steps on to `to` before next_ names it.
    to.value_.store(0, std::memory_order_relaxed);
    next_.store(&to, std::memory_order_relaxed);
    const std::uint64_t taken = value_.fetch_or(kSealed, std::memory_order_release);
    to.value_.fetch_add(taken & ~kSealed, std::memory_order_relaxed);
  }

 private:
  // The top bit, never reached by counting: set once the count has moved on.
  static constexpr std::uint64_t kSealed = std::uint64_t{1} << 63;
  // Along the copies made since (a reader pinned over several writes pays
  // into the first of a chain), to the first that is not sealed.
  void pass_on(std::uint64_t k, bool back) noexcept {
    // Steps passed on (or given back) to a copy before its writer has added
    // the count it took can wrap its value round for a moment and set the top
    // bit of a counter that is not sealed: one without next_ keeps them.
    for (RotationCounter* at = this;;) {
      RotationCounter* to = at->next_.load(std::memory_order_acquire);
      if (to == nullptr) return;
      const std::uint64_t before = back ? to->value_.fetch_sub(k, std::memory_order_acquire)
                                        : to->value_.fetch_add(k, std::memory_order_acquire);
      if ((before & kSealed) == 0) return;
      at = to;
    }
  }
  std::atomic<std::uint64_t> value_{0};
  std::atomic<RotationCounter*> next_{nullptr};  // set by hand_on, before the seal
};

// The connections of one kind subscribed to one (name, id), with its round-robin counter.
struct ConnectionList {
  Conns conns;
  // Advanced by matching readers; a write that copies the entry hands it on
  // to the copy's list of the same id and kind.
  mutable RotationCounter next;
};

// Everything the table knows about one name. Immutable once published, apart from
// the counters; a write changes a private copy.
struct NameEntry {
  // Every match of a destination without id advances this counter from whichever
  // thread routes it; on its own cache line it does not evict the read-only rest
  // of the entry from the other readers' caches.
  // A write that copies the entry hands it on to the copy (RotationCounter::hand_on).
  alignas(64) mutable RotationCounter next;  // round-robin for destinations without id
  alignas(64) NameKey key;
  std::uint64_t hash = 0;
  std::array<std::string, 3> texts;
  // Inline for the usual single id of a name.
  boost::container::small_vector<u128, 1> ids;                                     // no-id value included as an ordinary id
  std::array<boost::container::small_vector<ConnectionList, 1>, kConnTypeCount> by_id;  // parallel to ids
  std::array<Conns, kConnTypeCount> by_kind;

  NameEntry() = default;
  NameEntry(const NameEntry& o)
      : next(o.next), key(o.key), hash(o.hash), texts(o.texts), ids(o.ids),
        by_id(o.by_id), by_kind(o.by_kind) {}
  NameEntry& operator=(const NameEntry&) = delete;

  // Position of `id` in ids, or -1.
  std::ptrdiff_t position(u128 id) const {
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == id) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

// A node of the trie, as a tagged pointer: an entry, a branch or a collision bucket.
using NodeRef = std::uintptr_t;

// Looks a key up in the version rooted at `root`. Lock-free; caller holds an EpochGuard.
const NameEntry* trie_find(NodeRef root, const NameKey& key, std::uint64_t hash);

// Where a lookup of `hash` in the version rooted at `root` stands after at most
// `levels` branches: the node it would read next, or null when the lookup ends
// before. Reads branches only, never an entry, so that a caller working through
// many keys can have the memory of its later lookups fetched (with a prefetch
// of the returned node) while it works on the current one. Caller holds an
// EpochGuard or the writer lock.
const void* trie_lookahead(NodeRef root, std::uint64_t hash, unsigned levels);

// Writes pass a write id (`owner`, never 0, never reused): branches made under it
// belong to that write until it publishes, and the write changes them in place
// instead of copying them again. With owner 0 every change copies.

// Returns the root of a version where `entry` is stored under its key (replacing
// an entry with the same key). Replaced nodes and a replaced entry go to `retired`.
NodeRef trie_assoc(NodeRef root, const NameEntry* entry, RetireList& retired, std::uint64_t owner = 0);

// Returns the root of a version without `key`; the removed entry and replaced nodes
// go to `retired`. A key that is absent gives `root` back.
NodeRef trie_erase(NodeRef root, const NameKey& key, std::uint64_t hash, RetireList& retired,
                   std::uint64_t owner = 0);

// A fresh write id.
std::uint64_t trie_write_id();

// Calls fn(const NameEntry&) for every entry, in trie order.
template <class Fn>
void trie_for_each(NodeRef root, Fn&& fn);

// Frees every node and entry of a version nobody reads any more.
void trie_destroy(NodeRef root);

// ---------------------------------------------------------------------------------
namespace trie_detail {
enum Tag : std::uintptr_t { kEntry = 0, kBranch = 1, kCollision = 2, kTagMask = 3 };

struct Branch {
  std::uint64_t bitmap = 0;
  std::uint64_t owner = 0;  // the write that made it; read and written by writers only
  std::uint32_t count = 0;
  NodeRef* slots() { return reinterpret_cast<NodeRef*>(this + 1); }
  const NodeRef* slots() const { return reinterpret_cast<const NodeRef*>(this + 1); }
};

struct Collision {
  std::uint64_t hash = 0;
  std::vector<const NameEntry*> entries;
};

inline Tag tag(NodeRef n) { return static_cast<Tag>(n & kTagMask); }
inline const NameEntry* as_entry(NodeRef n) { return reinterpret_cast<const NameEntry*>(n); }
inline const Branch* as_branch(NodeRef n) { return reinterpret_cast<const Branch*>(n & ~NodeRef{kTagMask}); }
inline const Collision* as_collision(NodeRef n) {
  return reinterpret_cast<const Collision*>(n & ~NodeRef{kTagMask});
}

template <class Fn>
void for_each(NodeRef n, Fn& fn) {
  if (n == 0) return;
  switch (tag(n)) {
    case kEntry: fn(*as_entry(n)); break;
    case kCollision:
      for (const NameEntry* e : as_collision(n)->entries) fn(*e);
      break;
    case kBranch: {
      const Branch* b = as_branch(n);
      for (std::uint32_t i = 0; i < b->count; ++i) for_each(b->slots()[i], fn);
      break;
    }
    default: break;
  }
}
}  // namespace trie_detail

template <class Fn>
void trie_for_each(NodeRef root, Fn&& fn) {
  trie_detail::for_each(root, fn);
}

}  // namespace vorn::datapath::tables
