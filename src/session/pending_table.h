// PendingTable: what a reliable sender keeps for each message that is still
// owed an acknowledgement, by message id.
//
// Sequential ids go out one after another, and their acknowledgements come
// back mostly in the same order, thousands of messages later at a fast
// publisher's rate. In a hash table every entry made and every entry
// acknowledged was a cache miss in a table of megabytes (most of the
// sender's own time per acknowledgement). Here they sit in a ring in id
// order: making entries and taking acknowledgements each walk memory forward,
// which the hardware's prefetch follows. The ring spans the ids from the
// oldest entry it holds to the newest; an entry that goes out of order leaves
// its slot empty until the ones before it have gone.
//
// Everything else sits in a hash table beside the ring: targeted ids (drawn at
// random), an id behind the ring's start or too far past its end, and the
// oldest entries once the ring would span more than kRingSpan ids (a message
// one endpoint never acknowledges would otherwise keep a slot for every
// message sent after it until its retries run out). Every operation looks at
// both, so where an entry is kept is never seen from outside.
//
// Sequential ids are 31-bit and follow 0x7fffffff with 0: the ring counts
// its offsets modulo 2^31.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "session/cache_ahead.h"

namespace vorn::session {

// Targeted (PUBLISH_TO) messages have ids with this bit set; sequential ids
// are 31-bit and never do.
inline constexpr std::uint32_t kTargetedIdBit = 0x80000000u;
inline constexpr std::uint32_t kSequenceMask = 0x7fffffffu;

template <class T>
class PendingTable {
 public:
  // The most ids the ring spans: 32,768 slots of a sender's entry are about
  // 5 MiB, what the hash table held for as many entries.
  static constexpr std::uint32_t kRingSpan = std::uint32_t{1} << 15;
  // How far past the ring's end an id may start a slot of its own (the slots
  // between stay empty); one farther goes to the hash table.
  static constexpr std::uint32_t kMaxGap = 1024;

  T* find(std::uint32_t id) {
    if (std::optional<T>* s = ring_slot(id); s != nullptr && s->has_value()) return &**s;
    if (spill_.empty()) return nullptr;
    auto it = spill_.find(id);
    return it == spill_.end() ? nullptr : &it->second;
  }
  const T* find(std::uint32_t id) const { return const_cast<PendingTable*>(this)->find(id); }
  bool contains(std::uint32_t id) const { return find(id) != nullptr; }

  // The entry under `id`, made (value-initialised) when there was none, and
  // whether it was made. The reference holds until the table is next changed.
  std::pair<T*, bool> try_emplace(std::uint32_t id) {
    if (T* found = find(id)) return {found, false};
    if ((id & kTargetedIdBit) == 0) {
      if (span_ == 0) return {&start_at(id), true};
      std::uint32_t off = offset(id);
      if (off < span_) return {&fill(off), true};
      if (off - span_ < kMaxGap) {
        // Past the end: the oldest entries make room when the ring would span too much.
        while (off >= kRingSpan && span_ > 0) {
          spill_front();
          off = offset(id);
        }
        if (span_ == 0) return {&start_at(id), true};
        hold(off + 1);
        span_ = off + 1;
        return {&fill(off), true};
      }
    }
    auto [it, made] = spill_.try_emplace(id);
    return {&it->second, made};
  }

  // True when there was an entry under `id`.
  bool erase(std::uint32_t id) {
    if (std::optional<T>* s = ring_slot(id); s != nullptr && s->has_value()) {
      s->reset();
      --ring_used_;
      trim();
      return true;
    }
    return !spill_.empty() && spill_.erase(id) != 0;
  }

  // Asks the cache for the ring's slot of `id` ahead of its use: the one a
  // sequential id about to be sent is made in, or one about to be
  // acknowledged. Changes nothing; an id the ring has no slot for is let be.
  void cache_ahead_of(std::uint32_t id) const {
    if (span_ == 0 || (id & kTargetedIdBit) != 0) return;
    const std::uint32_t off = offset(id);
    if (off < slots_.size()) cache_ahead(slots_[(head_ + off) & (slots_.size() - 1)]);
  }

  std::size_t size() const { return ring_used_ + spill_.size(); }
  // The ring's slots, held or not: what its memory is sized by; and the
  // entries it holds (the rest are in the hash table).
  std::size_t ring_slots() const { return slots_.size(); }
  std::size_t ring_entries() const { return ring_used_; }
  bool empty() const { return size() == 0; }
  void clear() {
    for (std::uint32_t off = 0; off < span_; ++off) at(off).reset();
    span_ = 0;
    ring_used_ = 0;
    spill_.clear();
  }

  // f(id, entry) for every entry, in no particular order. The table must not
  // be changed from f.
  template <class F>
  void for_each(F&& f) {
    for (std::uint32_t off = 0; off < span_; ++off)
      if (std::optional<T>& s = at(off)) f(id_at(off), *s);
    for (auto& [id, entry] : spill_) f(id, entry);
  }
  template <class F>
  void for_each(F&& f) const {
    const_cast<PendingTable*>(this)->for_each([&](std::uint32_t id, T& entry) { f(id, std::as_const(entry)); });
  }
  // f(id, entry) for every entry; the entries it returns true for go. The
  // table must not be changed from f.
  template <class F>
  void erase_if(F&& f) {
    for (std::uint32_t off = 0; off < span_; ++off) {
      std::optional<T>& s = at(off);
      if (!s || !f(id_at(off), *s)) continue;
      s.reset();
      --ring_used_;
    }
    trim();
    for (auto it = spill_.begin(); it != spill_.end();) {
      if (!f(it->first, it->second)) {
        ++it;
        continue;
      }
      const auto gone = it++;
      spill_.erase(gone);
    }
  }

 private:
  std::uint32_t offset(std::uint32_t id) const { return (id - base_) & kSequenceMask; }
  std::uint32_t id_at(std::uint32_t off) const { return (base_ + off) & kSequenceMask; }
  std::optional<T>& at(std::uint32_t off) { return slots_[(head_ + off) & (slots_.size() - 1)]; }
  // The ring's slot for `id`, whether it holds an entry or not; null outside the ring.
  std::optional<T>* ring_slot(std::uint32_t id) {
    if (span_ == 0 || (id & kTargetedIdBit) != 0) return nullptr;
    const std::uint32_t off = offset(id);
    return off < span_ ? &at(off) : nullptr;
  }
  T& fill(std::uint32_t off) {
    ++ring_used_;
    return at(off).emplace();
  }
  // The first entry of an empty ring.
  T& start_at(std::uint32_t id) {
    hold(1);
    head_ = 0;
    base_ = id;
    span_ = 1;
    return fill(0);
  }
  // Room for `n` slots from the ring's start, the window's entries kept in order.
  void hold(std::uint32_t n) {
    if (n <= slots_.size()) return;
    std::vector<std::optional<T>> bigger(std::bit_ceil(std::max<std::size_t>(n, 16)));
    for (std::uint32_t off = 0; off < span_; ++off)
      if (std::optional<T>& s = at(off)) bigger[off] = std::move(s);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  // Moves the ring's first slot (its entry, if any) to the hash table.
  void spill_front() {
    if (std::optional<T>& s = at(0)) {
      spill_.try_emplace(base_, std::move(*s));
      s.reset();
      --ring_used_;
    }
    advance();
    trim();
  }
  void advance() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    base_ = (base_ + 1) & kSequenceMask;
    --span_;
  }
  // The window begins and ends with an entry (or is empty).
  void trim() {
    while (span_ > 0 && !at(0)) advance();
    while (span_ > 0 && !at(span_ - 1)) --span_;
  }

  // The ring: a power of two of slots, the window's span_ slots from head_
  // (for ids base_, base_ + 1, ...); every slot outside it is empty.
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::uint32_t base_ = 0;
  std::uint32_t span_ = 0;
  std::size_t ring_used_ = 0;
  boost::unordered_flat_map<std::uint32_t, T> spill_;
};

}  // namespace vorn::session
