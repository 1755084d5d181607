/*
 * Keeps name entries in a hash trie whose published versions stay readable while a writer builds
 * the next. Each branch consumes six bits of the hash and stores only its occupied slots; entries
 * with equal full hashes share a collision bucket. Insert and erase copy the path from the changed
 * node up to the root, put what they replace on the caller's RetireList and return the new root.
 * Branches stamped with the current write's owner id are edited in place where their size allows.
 */
#include "datapath/tables/name_map.h"

#include <bit>
#include <cstring>
#include <new>

namespace vorn::datapath::tables {
namespace {

using namespace trie_detail;

constexpr unsigned kBits = 6;  // 64 slots per branch
constexpr std::uint64_t kFragMask = (1u << kBits) - 1;

// Without -mpopcnt std::popcount is a library call on every level of every lookup;
// the bit-parallel count inlines to a dozen instructions.
inline std::uint32_t popcount64(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<std::uint32_t>(std::popcount(x));
#else
  // Counts per pair, then per nibble, then per byte; the multiply adds the eight byte counts into
  // the top byte, which reaches 64 at most. For 0b1011 the first step gives 0b0110 (pairs 1 and
  // 2), the second 3.
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<std::uint32_t>((x * 0x0101010101010101ULL) >> 56);
#endif
}

// Slot number, 0 to 63, at a given depth: hash 421 gives 37 at shift 0 and 6 at shift 6. At shift
// 60 only four bits remain, so the eleventh level uses slots 0 to 15.
unsigned fragment(std::uint64_t hash, unsigned shift) { return static_cast<unsigned>((hash >> shift) & kFragMask); }

// The slots follow the header in the same allocation and start uninitialised, so the caller must
// fill all `count` of them. There is no spare room: adding a child needs a new branch, even within
// one write.
Branch* new_branch(std::uint64_t bitmap, std::uint32_t count, std::uint64_t owner) {
  void* mem = ::operator new(sizeof(Branch) + count * sizeof(NodeRef));
  auto* b = new (mem) Branch;
  b->bitmap = bitmap;
  b->owner = owner;
  b->count = count;
  return b;
}

// The branch when the current write made it (so no version has seen it), else null.
Branch* owned(const Branch* b, std::uint64_t owner) {
  return owner != 0 && b->owner == owner ? const_cast<Branch*>(b) : nullptr;
}

void delete_branch(const void* p) { ::operator delete(const_cast<void*>(p)); }
void delete_collision(const void* p) { delete static_cast<const Collision*>(p); }

NodeRef ref(Branch* b) { return reinterpret_cast<NodeRef>(b) | kBranch; }
NodeRef ref(Collision* c) { return reinterpret_cast<NodeRef>(c) | kCollision; }
NodeRef ref(const NameEntry* e) { return reinterpret_cast<NodeRef>(e); }

// Retires the node alone, not its children, which the replacement usually shares. Entries fall to
// the default case; callers retire them themselves.
void retire_node(NodeRef n, RetireList& retired) {
  switch (tag(n)) {
    case kBranch: retired.retire(as_branch(n), delete_branch); break;
    case kCollision: retired.retire(as_collision(n), delete_collision); break;
    default: break;
  }
}

// A subtree holding two terminal nodes (entries or collision buckets) with different hashes.
NodeRef merge(NodeRef a, std::uint64_t ha, NodeRef b, std::uint64_t hb, unsigned shift, std::uint64_t owner) {
  // The two hashes must differ, or the recursion would not end; unequal ones part at shift 60 at
  // the latest. While the fragments agree, one-slot branches are stacked: hashes 1 and 65 share
  // slot 1 at shift 0, then split into slots 0 and 1 at shift 6.
  const unsigned fa = fragment(ha, shift), fb = fragment(hb, shift);
  if (fa == fb) {
    Branch* br = new_branch(std::uint64_t{1} << fa, 1, owner);
    br->slots()[0] = merge(a, ha, b, hb, shift + kBits, owner);
    return ref(br);
  }
  Branch* br = new_branch((std::uint64_t{1} << fa) | (std::uint64_t{1} << fb), 2, owner);
  br->slots()[fa < fb ? 0 : 1] = a;
  br->slots()[fa < fb ? 1 : 0] = b;
  return ref(br);
}

NodeRef assoc(NodeRef n, const NameEntry* e, unsigned shift, RetireList& retired, std::uint64_t owner) {
  if (n == 0) return ref(e);
  switch (tag(n)) {
    case kEntry: {
      const NameEntry* old = as_entry(n);
      if (old->key == e->key) {
        if (old != e) retired.retire(old);
        return ref(e);
      }
      if (old->hash == e->hash) {
        auto* c = new Collision{e->hash, {old, e}};
        return ref(c);
      }
      return merge(n, old->hash, ref(e), e->hash, shift, owner);
    }
    case kCollision: {
      const Collision* c = as_collision(n);
      if (c->hash != e->hash) return merge(n, c->hash, ref(e), e->hash, shift, owner);
      // The bucket is copied because readers may be walking the old one. Both hold the same entry
      // pointers, so only a replaced entry and the old bucket object are retired.
      auto* copy = new Collision{c->hash, c->entries};
      bool replaced = false;
      for (auto& slot : copy->entries)
        if (slot->key == e->key) {
          if (slot != e) retired.retire(slot);
          slot = e;
          replaced = true;
        }
      if (!replaced) copy->entries.push_back(e);
      retire_node(n, retired);
      return ref(copy);
    }
    case kBranch: {
      const Branch* b = as_branch(n);
      const unsigned f = fragment(e->hash, shift);
      const std::uint64_t bit = std::uint64_t{1} << f;
      // The set bits below f give the index in the packed slots: with bitmap 0b10110 and f = 4,
      // two lower bits are set, so the child is slots()[2].
      const auto pos = popcount64(b->bitmap & (bit - 1));
      Branch* copy;
      if (b->bitmap & bit) {
        const NodeRef child = assoc(b->slots()[pos], e, shift + kBits, retired, owner);
        if (Branch* mine = owned(b, owner)) {
          mine->slots()[pos] = child;
          return n;
        }
        copy = new_branch(b->bitmap, b->count, owner);
        std::memcpy(copy->slots(), b->slots(), b->count * sizeof(NodeRef));
        copy->slots()[pos] = child;
      } else {
        copy = new_branch(b->bitmap | bit, b->count + 1, owner);
        std::memcpy(copy->slots(), b->slots(), pos * sizeof(NodeRef));
        copy->slots()[pos] = ref(e);
        std::memcpy(copy->slots() + pos + 1, b->slots() + pos, (b->count - pos) * sizeof(NodeRef));
      }
      retire_node(n, retired);
      return ref(copy);
    }
    default: return n;
  }
}

// `found` tells whether the key was there; the result is the subtree without it.
NodeRef erase(NodeRef n, const NameKey& key, std::uint64_t hash, unsigned shift, RetireList& retired,
              std::uint64_t owner, bool& found) {
  if (n == 0) return 0;
  switch (tag(n)) {
    case kEntry: {
      const NameEntry* e = as_entry(n);
      if (!(e->key == key)) return n;
      found = true;
      retired.retire(e);
      return 0;
    }
    case kCollision: {
      const Collision* c = as_collision(n);
      if (c->hash != hash) return n;
      std::vector<const NameEntry*> rest;
      for (const NameEntry* e : c->entries) {
        if (e->key == key) {
          found = true;
          retired.retire(e);
        } else {
          rest.push_back(e);
        }
      }
      if (!found) return n;
      retire_node(n, retired);
      if (rest.empty()) return 0;
      if (rest.size() == 1) return ref(rest.front());
      return ref(new Collision{c->hash, std::move(rest)});
    }
    case kBranch: {
      const Branch* b = as_branch(n);
      const unsigned f = fragment(hash, shift);
      const std::uint64_t bit = std::uint64_t{1} << f;
      if (!(b->bitmap & bit)) return n;
      const auto pos = popcount64(b->bitmap & (bit - 1));
      const NodeRef child = erase(b->slots()[pos], key, hash, shift + kBits, retired, owner, found);
      if (!found) return n;
      Branch* mine = owned(b, owner);
      if (child != 0) {
        // A branch left with one terminal child hands it up: lookups stop at any
        // terminal node, whatever its depth.
        if (b->count == 1 && tag(child) != kBranch) {
          retire_node(n, retired);
          return child;
        }
        if (mine) {
          mine->slots()[pos] = child;
          return n;
        }
        retire_node(n, retired);
        Branch* copy = new_branch(b->bitmap, b->count, owner);
        std::memcpy(copy->slots(), b->slots(), b->count * sizeof(NodeRef));
        copy->slots()[pos] = child;
        return ref(copy);
      }
      if (b->count == 1) {
        retire_node(n, retired);
        return 0;
      }
      // With one of two children gone, the survivor takes the branch's place, unless it is a
      // branch itself: its slots are indexed by the hash bits of its own depth and would be
      // misread one level higher.
      if (b->count == 2) {
        const NodeRef other = b->slots()[pos == 0 ? 1 : 0];
        if (tag(other) != kBranch) {
          retire_node(n, retired);
          return other;
        }
      }
      if (mine) {
        std::memmove(mine->slots() + pos, mine->slots() + pos + 1, (b->count - pos - 1) * sizeof(NodeRef));
        mine->bitmap &= ~bit;
        mine->count -= 1;
        return n;
      }
      retire_node(n, retired);
      Branch* copy = new_branch(b->bitmap & ~bit, b->count - 1, owner);
      std::memcpy(copy->slots(), b->slots(), pos * sizeof(NodeRef));
      std::memcpy(copy->slots() + pos, b->slots() + pos + 1, (b->count - pos - 1) * sizeof(NodeRef));
      return ref(copy);
    }
    default: return n;
  }
}

}  // namespace

const NameEntry* trie_find(NodeRef n, const NameKey& key, std::uint64_t hash) {
  unsigned shift = 0;
  while (n != 0) {
    switch (tag(n)) {
      case kEntry: {
        const NameEntry* e = as_entry(n);
        return e->key == key ? e : nullptr;
      }
      case kCollision: {
        const Collision* c = as_collision(n);
        if (c->hash != hash) return nullptr;
        for (const NameEntry* e : c->entries)
          if (e->key == key) return e;
        return nullptr;
      }
      case kBranch: {
        const Branch* b = as_branch(n);
        const std::uint64_t bit = std::uint64_t{1} << fragment(hash, shift);
        if (!(b->bitmap & bit)) return nullptr;
        n = b->slots()[popcount64(b->bitmap & (bit - 1))];
        shift += kBits;
        break;
      }
      default: return nullptr;
    }
  }
  return nullptr;
}

// Follows up to `levels` branches and returns the untagged address it arrives at, without reading
// that last node. Null means an empty tree or no path for this hash; with `levels` 0 the result is
// the root's own address.
const void* trie_lookahead(NodeRef n, std::uint64_t hash, unsigned levels) {
  unsigned shift = 0;
  for (; n != 0 && tag(n) == kBranch && levels > 0; --levels) {
    const Branch* b = as_branch(n);
    const std::uint64_t bit = std::uint64_t{1} << fragment(hash, shift);
    if (!(b->bitmap & bit)) return nullptr;
    n = b->slots()[popcount64(b->bitmap & (bit - 1))];
    shift += kBits;
  }
  return n == 0 ? nullptr : reinterpret_cast<const void*>(n & ~NodeRef{kTagMask});
}

NodeRef trie_assoc(NodeRef root, const NameEntry* entry, RetireList& retired, std::uint64_t owner) {
  return assoc(root, entry, 0, retired, owner);
}

// An absent key returns `root` as it was, but so can a successful erase that edits an owned root
// branch in place, so comparing roots does not tell whether the key was there.
NodeRef trie_erase(NodeRef root, const NameKey& key, std::uint64_t hash, RetireList& retired, std::uint64_t owner) {
  bool found = false;
  return erase(root, key, hash, 0, retired, owner, found);
}

// Starts at 1 because owner 0 turns in-place edits off. A writer needs a fresh id once its version
// is published; reusing the old one would edit branches that readers can see. Relaxed order is
// enough, as only uniqueness matters.
std::uint64_t trie_write_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Frees the whole tree at once, entries included, without going through a RetireList, so no reader
// may still be inside it.
void trie_destroy(NodeRef n) {
  if (n == 0) return;
  switch (tag(n)) {
    case kEntry: delete as_entry(n); break;
    case kCollision: {
      const Collision* c = as_collision(n);
      for (const NameEntry* e : c->entries) delete e;
      delete c;
      break;
    }
    case kBranch: {
      const Branch* b = as_branch(n);
      for (std::uint32_t i = 0; i < b->count; ++i) trie_destroy(b->slots()[i]);
      delete_branch(b);
      break;
    }
    default: break;
  }
}

}  // namespace vorn::datapath::tables
