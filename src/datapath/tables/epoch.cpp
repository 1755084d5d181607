#include "datapath/tables/epoch.h"

#include <algorithm>
#include <limits>
#include <new>

namespace vorn::datapath::tables {
namespace epoch_detail {

std::atomic<std::uint64_t> g_epoch{1};
std::atomic<Record*> g_records{nullptr};

namespace {

Record* acquire_record() {
  for (Record* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return r;
  }
  auto* r = new Record;
  r->in_use.store(true, std::memory_order_relaxed);
  Record* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

// Gives the slot back when its thread exits.
struct ThreadSlot {
  Record* record = nullptr;
  ~ThreadSlot() {
    if (record != nullptr) {
      t_record = nullptr;
      record->epoch.store(0, std::memory_order_release);
      record->nesting = 0;
      record->in_use.store(false, std::memory_order_release);
    }
  }
};

thread_local ThreadSlot t_slot;

}  // namespace

constinit thread_local Record* t_record = nullptr;

Record* acquire_this_thread_record() {
  Record* r = acquire_record();
  t_slot.record = r;
  t_record = r;
  return r;
}

void pin(Record* r) {
  // The announcement must be visible before this reader loads any published
  // pointer (a writer that misses it has already published what we will read),
  // hence a sequentially consistent store rather than a fence, which the thread
  // sanitizer can follow as well.
  const std::uint64_t e = g_epoch.load(std::memory_order_acquire);
  r->epoch.store(e, std::memory_order_seq_cst);
}

}  // namespace epoch_detail

std::uint64_t close_epoch() { return epoch_detail::g_epoch.fetch_add(1, std::memory_order_seq_cst); }

std::uint64_t oldest_pinned_epoch() {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (auto* r = epoch_detail::g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    const std::uint64_t e = r->epoch.load(std::memory_order_seq_cst);
    if (e != 0) oldest = std::min(oldest, e);
  }
  return oldest;
}

std::size_t RetireList::seal(std::uint64_t epoch) {
  for (auto& item : pending_) {
    item.epoch = epoch;
    sealed_.push_back(item);
  }
  pending_.clear();
  if (sealed_.empty()) return 0;
  const std::uint64_t oldest = oldest_pinned_epoch();
  // A reader pinned at epoch e may hold anything unlinked at an epoch >= e.
  std::size_t freeable = 0;
  while (freeable < sealed_.size() && sealed_[freeable].epoch < oldest) ++freeable;
  return freeable;
}

void RetireList::seal_and_reclaim(std::uint64_t epoch) {
  const std::size_t freeable = seal(epoch);
  for (std::size_t i = 0; i < freeable; ++i) sealed_[i].destroy(sealed_[i].object);
  sealed_.erase(sealed_.begin(), sealed_.begin() + static_cast<std::ptrdiff_t>(freeable));
}

void RetireList::seal_and_take(std::uint64_t epoch, Batch& batch) {
  const std::size_t freeable = seal(epoch);
  const auto end = sealed_.begin() + static_cast<std::ptrdiff_t>(freeable);
  if (batch.items_.empty() && freeable == sealed_.size()) {
    batch.items_.swap(sealed_);  // the usual case: everything goes, no copy
    return;
  }
  batch.items_.insert(batch.items_.end(), sealed_.begin(), end);
  sealed_.erase(sealed_.begin(), end);
}

void RetireList::Batch::free() {
  for (auto& item : items_) item.destroy(item.object);
  items_.clear();
}

void RetireList::free_all() {
  for (auto& item : sealed_) item.destroy(item.object);
  for (auto& item : pending_) item.destroy(item.object);
  sealed_.clear();
  pending_.clear();
}

}  // namespace vorn::datapath::tables
