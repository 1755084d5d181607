// Epoch-based reclamation for the routing tables' published versions.
//
// Every publication reads the tables, so a reader must not take a lock, must not
// touch a reference count that all readers share, and must not wait for a writer.
// A reader pins the process-wide epoch in its own cache line for the length of one
// read; a writer that replaces part of a published version hands the replaced
// objects to its `RetireList`, tagged with the epoch of the replacement, and frees
// them only once every reader that could still see them has unpinned.
//
// A guard belongs to the thread that made it: it is scoped to one synchronous read
// and must never live across a suspension point (a coroutine may resume on another
// thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace vorn::datapath::tables {

namespace epoch_detail {
// One reader slot. Each sits in its own cache line so that pinning never writes a
// line another reader uses. Slots are never freed: a thread that exits gives its
// slot back for the next thread, so their number is the peak number of threads.
struct alignas(64) Record {
  std::atomic<std::uint64_t> epoch{0};  // 0: not inside a read
  std::atomic<bool> in_use{false};
  Record* next = nullptr;               // immutable once the record is linked
  std::uint32_t nesting = 0;            // touched only by the owning thread
};
// This thread's slot once it has one; read inline, as a guard nested inside
// another (every table read on a message's road) costs only its counter.
extern constinit thread_local Record* t_record;
Record* acquire_this_thread_record();
void pin(Record* r);
extern std::atomic<std::uint64_t> g_epoch;
}  // namespace epoch_detail

// A reader's pin on the current epoch; objects retired after it was taken outlive it.
class EpochGuard {
 public:
  EpochGuard() : record_(epoch_detail::t_record) {
    if (record_ == nullptr) [[unlikely]]
      record_ = epoch_detail::acquire_this_thread_record();
    if (record_->nesting++ == 0) epoch_detail::pin(record_);
  }
  ~EpochGuard() {
    if (--record_->nesting == 0) record_->epoch.store(0, std::memory_order_release);
  }
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;

 private:
  epoch_detail::Record* record_;
};

// Ends the current epoch: objects unlinked before this call are tagged with the
// returned value. Called by a writer after it has published its new version.
std::uint64_t close_epoch();

// The smallest epoch that some reader still has pinned, or UINT64_MAX when no
// reader is inside a read. Objects tagged below it can no longer be reached.
std::uint64_t oldest_pinned_epoch();

// One unlinked object and how to free it.
struct RetiredItem {
  const void* object;
  void (*destroy)(const void*);
  std::uint64_t epoch;
};

// Objects a writer has unlinked but may not free yet. Owned by one table and used
// only under that table's writer lock; the table frees the rest when it is
// destroyed, at which point no reader may use it any more.
class RetireList {
 public:
  RetireList() = default;
  RetireList(const RetireList&) = delete;
  RetireList& operator=(const RetireList&) = delete;
  ~RetireList() { free_all(); }

  template <class T>
  void retire(const T* object) {
    if (object != nullptr) pending_.push_back({object, [](const void* p) { delete static_cast<const T*>(p); }, 0});
  }
  void retire(const void* object, void (*destroy)(const void*)) {
    if (object != nullptr) pending_.push_back({object, destroy, 0});
  }

  // Tags everything retired since the last call with `epoch`, then frees what no
  // reader can reach. Caller holds the owning table's writer lock.
  void seal_and_reclaim(std::uint64_t epoch);

  // Objects no reader or writer can reach any more, freed together when the
  // batch is destroyed: a writer that unlinks many at once frees them after it
  // has released its lock.
  class Batch {
   public:
    Batch() = default;
    Batch(Batch&& o) noexcept : items_(std::move(o.items_)) { o.items_.clear(); }
    Batch& operator=(Batch&& o) noexcept {
      if (this != &o) {
        free();
        items_ = std::move(o.items_);
        o.items_.clear();
      }
      return *this;
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { free(); }
    std::size_t size() const { return items_.size(); }

   private:
    friend class RetireList;
    void free();
    std::vector<RetiredItem> items_;
  };

  // Like seal_and_reclaim, but hands over what may be freed instead of freeing
  // it; adds to `batch`. Caller holds the owning table's writer lock.
  void seal_and_take(std::uint64_t epoch, Batch& batch);

  void free_all();
  std::size_t pending() const { return pending_.size() + sealed_.size(); }

 private:
  using Item = RetiredItem;
  // Tags pending_ with `epoch`; returns how many sealed items may be freed.
  std::size_t seal(std::uint64_t epoch);
  std::vector<Item> pending_;  // retired in the write being finished, not yet tagged
  std::vector<Item> sealed_;   // tagged, in non-decreasing epoch order
};

}  // namespace vorn::datapath::tables
