// Pool: the slot allocator under the connection table.
//
// Ids are slot indexes and stay stable while entries come and go. A freed id is
// handed out again before any fresh one, the last freed first, so the ids of a
// node stay small. Iteration walks only the live entries. The pool itself takes no
// lock: ConnectionTable copies it, changes the copy and publishes it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::datapath::tables {

namespace pool_detail {
void log_insert(std::size_t pool_len);
}

template <class T>
class Pool {
 public:
  using Item = std::shared_ptr<T>;

  Pool() = default;
  static Pool with_capacity(std::size_t n) {
    Pool p;
    p.slots_.reserve(n);
    p.active_.reserve(n);
    return p;
  }

  // Stores the item in the last freed slot that is still free, else in a new one.
  std::uint64_t insert(Item item) {
    std::optional<std::uint64_t> id;
    while (!free_.empty()) {
      const std::uint64_t candidate = free_.back();
      free_.pop_back();
      // insert_at may have filled a freed slot again; its stale id is dropped here.
      if (!slots_[candidate].item) {
        id = candidate;
        break;
      }
    }
    if (!id) {
      id = slots_.size();
      slots_.emplace_back();
    }
    fill(*id, std::move(item));
    pool_detail::log_insert(active_.size());
    return *id;
  }

  // Stores the item under `id`: replaces a live entry in place, or fills the free
  // slot. Slots added to reach `id` stay free and are never handed out by insert.
  void insert_at(Item item, std::uint64_t id) {
    if (id >= slots_.size()) slots_.resize(id + 1);
    if (slots_[id].item) {
      slots_[id].item = std::move(item);
      return;
    }
    fill(id, std::move(item));
  }

  // True when a live entry was removed.
  bool remove(std::uint64_t id) {
    if (id >= slots_.size() || !slots_[id].item) return false;
    const std::size_t p = slots_[id].position;
    const std::uint64_t moved = active_.back();
    active_[p] = moved;
    active_.pop_back();
    if (moved != id) {
      assert(slots_[moved].item && "active_indexes must point to live slots");
      slots_[moved].position = p;
    }
    slots_[id].item.reset();
    free_.push_back(id);
    return true;
  }

  // The entry under `id`, or null when the id is out of range or free.
  const Item* get(std::uint64_t id) const {
    if (id >= slots_.size() || !slots_[id].item) return nullptr;
    return &slots_[id].item;
  }
  Item* get_mut(std::uint64_t id) {
    if (id >= slots_.size() || !slots_[id].item) return nullptr;
    return &slots_[id].item;
  }
  bool contains(std::uint64_t id) const { return id < slots_.size() && slots_[id].item != nullptr; }

  // Calls fn(id, const Item&) for the live entries in iteration order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::uint64_t id : active_) fn(id, slots_[id].item);
  }

  // The live ids in iteration order.
  const std::vector<std::uint64_t>& active_ids() const { return active_; }
  std::size_t len() const { return active_.size(); }
  std::size_t slot_count() const { return slots_.size(); }

 private:
  struct Slot {
    Item item;                  // empty: free
    std::size_t position = 0;   // index in active_, meaningful while live
  };

  void fill(std::uint64_t id, Item item) {
    slots_[id].item = std::move(item);
    slots_[id].position = active_.size();
    active_.push_back(id);
  }

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> active_;
  std::vector<std::uint64_t> free_;  // a stack: last freed on top
};

}  // namespace vorn::datapath::tables
