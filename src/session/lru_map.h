// LruMap: a map of fixed capacity that forgets its least recently used entry
// to make room. Lookups through `touch` and insertions make an entry the most
// recently used; `find` only reads. Not locked: its owner serialises access.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace vorn::session {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruMap {
 public:
  // A capacity of 0 is taken as 1: a map that holds nothing would make every
  // insertion a no-op and hide the caller's mistake.
  explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;
  LruMap(LruMap&&) noexcept = default;
  LruMap& operator=(LruMap&&) noexcept = default;

  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool contains(const K& key) const { return index_.find(key) != index_.end(); }

  // The value, without changing the order; null when absent.
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The value, made the most recently used; null when absent.
  V* touch(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // Inserts or replaces; the entry becomes the most recently used. A full map
  // first forgets its least recently used entry.
  V& put(const K& key, V value) {
    if (V* v = touch(key)) {
      *v = std::move(value);
      return *v;
    }
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  std::size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<K, typename Order::iterator, Hash, Eq> index_;
};

}  // namespace vorn::session
