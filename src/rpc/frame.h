// gRPC length-prefixed messages: the 5-byte prefix (compression flag, 4-byte
// big-endian length) in front of each message, written in place and read back
// incrementally from DATA frames that may split or join messages anywhere.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rpc/status.h"

namespace vorn::rpc {

using Bytes = std::vector<std::uint8_t>;

// An allocator that leaves the bytes a buffer grows by as they are, where
// std::allocator value-initialises (zero-fills) them: a writer that sizes a
// buffer and then writes every byte of it pays for the writing only.
template <class T>
struct UninitialisedGrowth : std::allocator<T> {
  UninitialisedGrowth() noexcept = default;
  template <class U>
  UninitialisedGrowth(const UninitialisedGrowth<U>&) noexcept {}  // NOLINT: as std::allocator converts
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

// An outbound frame (or a batch of them) as the HTTP/2 layer queues it: grown
// by resize and then written over, never zero-filled on the way.
using FrameBytes = std::vector<std::uint8_t, UninitialisedGrowth<std::uint8_t>>;

inline constexpr std::size_t kFramePrefix = 5;

// Starts a frame in `out`: reserves the prefix so an encoder can append the message
// straight behind it; `seal_frame` then writes the length.
template <class Buffer>
std::size_t begin_frame(Buffer& out) {
  std::size_t start = out.size();
  out.resize(start + kFramePrefix);
  return start;
}
template <class Buffer>
void seal_frame(Buffer& out, std::size_t start) {
  const auto len = static_cast<std::uint32_t>(out.size() - start - kFramePrefix);
  out[start] = 0;
  out[start + 1] = static_cast<std::uint8_t>(len >> 24);
  out[start + 2] = static_cast<std::uint8_t>(len >> 16);
  out[start + 3] = static_cast<std::uint8_t>(len >> 8);
  out[start + 4] = static_cast<std::uint8_t>(len);
}
// Writes the prefix of an uncompressed message of `len` bytes at `p`: for a
// writer that sizes the message first and writes the frame in one piece.
inline void put_frame_prefix(std::uint8_t* p, std::size_t len) {
  const auto n = static_cast<std::uint32_t>(len);
  p[0] = 0;
  p[1] = static_cast<std::uint8_t>(n >> 24);
  p[2] = static_cast<std::uint8_t>(n >> 16);
  p[3] = static_cast<std::uint8_t>(n >> 8);
  p[4] = static_cast<std::uint8_t>(n);
}
// A frame holding a copy of `message`.
FrameBytes make_frame(std::span<const std::uint8_t> message);

// Buffers of outbound frames, kept for the next batch on the thread that sent
// them: a link writes a batch of up to tens of KiB per write, and a fresh
// allocation of that size for every write comes back as page faults (its pages
// handed back to the system at the free and touched again at the next fill).
// `take_frame_buffer` gives an empty buffer, with the room of one given back
// on this thread when there is one; `give_back_frame_buffer` keeps a sent
// buffer (a few per thread, none larger than kKeptFrameBufferMax), or frees it.
inline constexpr std::size_t kKeptFrameBufferMax = 256u << 10;
FrameBytes take_frame_buffer();
void give_back_frame_buffer(FrameBytes&& buffer) noexcept;

// Gives `buffer` room for at least `capacity` bytes, its bytes and size kept.
// The bytes move with one copy: a vector with an allocator of its own moves
// its elements into new room one construction at a time, a byte loop that
// took a fifth of a busy link writer's time when its batch grew.
void reserve_frame_bytes(FrameBytes& buffer, std::size_t capacity);

// Messages shorter than this that lie whole in the bytes fed to a deframer with
// an owner are handed out as slices of those bytes; longer ones, and any that
// arrive in pieces, get a buffer of their own. What a small message's decoder
// keeps of the slice (data too large to hold inline) pins the read buffer, but
// the connection's bound on live read buffers counts it; a large message may
// live long after decode, and must not keep a whole read buffer alive for its
// sake.
inline constexpr std::size_t kSliceBelow = 2048;

class InboundMessages;

// One received message (without its prefix): a slice of the buffer it arrived in,
// which it keeps alive with the messages beside it, or a buffer of its own.
// A slice the deframer cut into a ring (InboundMessages) leaves the share of its
// buffer to the ring, which holds one for each run of slices of one buffer: a
// burst of thousands of slices then costs one shared count, not an atomic
// increment and decrement each. Such a slice takes a share of its own when it is
// moved out of its ring into a message of the caller's.
class InboundMessage {
 public:
  InboundMessage() = default;
  explicit InboundMessage(Bytes own) : own_(std::move(own)), data_(own_.data()), size_(own_.size()) {}
  InboundMessage(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // Moves keep data_ valid: a moved vector keeps its buffer.
  InboundMessage(InboundMessage&& o) noexcept
      : own_(std::move(o.own_)), owner_(std::move(o.owner_)), data_(o.data_), size_(o.size_) {
    if (o.lent_ != nullptr) owner_ = o.lent_->owner;
    o.lent_ = nullptr;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  InboundMessage& operator=(InboundMessage&& o) noexcept {
    if (this != &o) {
      InboundMessage moved(std::move(o));
      own_ = std::move(moved.own_);
      owner_ = std::move(moved.owner_);
      lent_ = nullptr;
      data_ = moved.data_;
      size_ = moved.size_;
    }
    return *this;
  }
  InboundMessage(const InboundMessage&) = delete;
  InboundMessage& operator=(const InboundMessage&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True for a slice of a buffer shared with other messages.
  bool is_slice() const { return lent_ != nullptr || owner_ != nullptr; }
  // What keeps a slice's buffer alive (null for a buffer of its own): a decoder
  // may share it with what it decodes out of the slice.
  const std::shared_ptr<const void>& owner() const { return lent_ != nullptr ? lent_->owner : owner_; }
  // The bytes as a buffer of the caller's: its own, moved out, or a copy of the slice.
  Bytes take() &&;
  // The capacity of its own buffer (0 for a slice), for reuse by a deframer.
  std::size_t capacity() const { return own_.capacity(); }
  // Its own buffer, for reuse; empty for a slice.
  Bytes release_buffer() &&;
  // Holds something that must be let go of: its own buffer, or a share of one
  // of its own (not one its ring holds).
  bool holds() const { return own_.capacity() != 0 || owner_ != nullptr; }

 private:
  friend class InboundMessages;
  // A ring's share of one buffer, for the run of its slices the ring holds.
  struct Held {
    std::shared_ptr<const void> owner;
    std::uint64_t end = 0;  // one past the ring position of the last slice of the run
  };
  Bytes own_;
  std::shared_ptr<const void> owner_;
  const Held* lent_ = nullptr;  // a slice whose share its ring holds
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A stream's received messages in arrival order, for the reader and the
// deframer that fills it: a ring of slots that keeps its room when emptied, so
// a connection that reads burst after burst stops allocating once its bursts
// have been seen (a deque gives back a block every few messages and takes a new
// one for the next ones). It grows by doubling; emptied, it keeps its room, at
// most kMostKeptSlots, so that one long lag does not hold memory for good.
// Whoever owns it gives the rest back over time (settle): what the fills of a
// period did not use goes at the period's end, so bursts of varying size under
// load grow it once, and an idle ring ends up with kKeptSlots.
// Slices the deframer cuts into it share their buffer through the ring (see
// InboundMessage): the ring lets go of a buffer once the last slice of it has
// left the front, or at once when emptied. Messages come and go through the
// ring's own calls; one assigned to in place keeps what it holds until its
// slot is used again or the ring goes.
class InboundMessages {
 public:
  // The room a settled ring keeps whatever its fills (8 KiB; a stream has two,
  // its inbox and its reader's batch): a burst of larger messages' worth.
  static constexpr std::size_t kKeptSlots = 128;
  // The most room an emptied ring keeps (256 KiB): one read of 256 KiB brings
  // thousands of small messages (about 3500 of 64 bytes), burst after burst, and
  // a ring given back after each would be grown again (allocated, moved into,
  // freed) for the next.
  static constexpr std::size_t kMostKeptSlots = 4096;
  // The memory one slot takes.
  static constexpr std::size_t kSlotBytes = sizeof(InboundMessage);

  template <class Ring, class Item>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = InboundMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = Item*;
    using reference = Item&;
    Iter() = default;
    Iter(Ring* ring, std::size_t i) : ring_(ring), i_(i) {}
    reference operator*() const { return (*ring_)[i_]; }
    pointer operator->() const { return &(*ring_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++i_;
      return before;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    Ring* ring_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<InboundMessages, InboundMessage>;
  using const_iterator = Iter<const InboundMessages, const InboundMessage>;

  InboundMessages() = default;
  InboundMessages(InboundMessages&& o) noexcept { swap(o); }
  InboundMessages& operator=(InboundMessages&& o) noexcept {
    InboundMessages gone(std::move(o));
    swap(gone);
    return *this;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Slots allocated (a power of two, or 0).
  std::size_t capacity() const { return slots_.size(); }
  // The memory its slots take.
  std::size_t kept_bytes() const { return slots_.size() * kSlotBytes; }
  // The memory of its slots beyond the kKeptSlots a settled ring keeps.
  std::size_t extra_bytes() const { return slots_.size() > kKeptSlots ? (slots_.size() - kKeptSlots) * kSlotBytes : 0; }

  // Ends a period of the owner's choosing: an empty ring gives back the room
  // the fills since the last call did not use (at least kKeptSlots stay), one
  // that holds messages keeps its room. True when it gave some back. Called
  // once a second, say, a ring under steady load keeps the room its bursts
  // take, and one left idle is back at kKeptSlots after two calls.
  bool settle() {
    const std::size_t used = std::max(recent_, peak_);
    recent_ = 0;  // a fill still going on counts in peak_
    if (size_ != 0) return false;
    return shrink_to(std::clamp(std::bit_ceil(used), kKeptSlots, kMostKeptSlots));
  }
  // Gives back all but kKeptSlots of an empty ring's room now (for an owner
  // short of memory). True when it gave some back.
  bool trim() {
    if (size_ != 0) return false;
    recent_ = 0;
    return shrink_to(kKeptSlots);
  }
  // Slot arrays every ring in this process has allocated so far (grown or cut
  // to size): a diagnostic for tests and benchmarks.
  static std::uint64_t slot_allocations() { return allocations_.load(std::memory_order_relaxed); }

  InboundMessage& operator[](std::size_t i) { return slots_[(head_ + i) & mask()]; }
  const InboundMessage& operator[](std::size_t i) const { return slots_[(head_ + i) & mask()]; }
  InboundMessage& front() { return slots_[head_]; }
  const InboundMessage& front() const { return slots_[head_]; }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void push_back(InboundMessage&& m) {
    InboundMessage& slot = next_slot();
    place(m, slot, popped_ + size_ - 1);
  }
  // An empty message.
  InboundMessage& emplace_back() { return next_slot(); }
  // A message in a buffer of its own.
  InboundMessage& emplace_back(Bytes own) {
    InboundMessage& slot = next_slot();
    slot.own_ = std::move(own);
    slot.data_ = slot.own_.data();
    slot.size_ = slot.own_.size();
    if (slot.holds()) note_holder(popped_ + size_ - 1);
    return slot;
  }
  // A slice of `owner`'s buffer; the ring holds the share of it (one for a run
  // of slices of one buffer).
  InboundMessage& emplace_back(const std::shared_ptr<const void>& owner, const std::uint8_t* data,
                               std::size_t size) {
    InboundMessage& slot = next_slot();
    slot.lent_ = hold(owner, popped_ + size_);
    slot.data_ = data;
    slot.size_ = size;
    return slot;
  }
  // Empties the oldest slot (what it held, its buffer or its share of one, is
  // let go now).
  void pop_front() {
    drop(slots_[head_]);
    head_ = (head_ + 1) & mask();
    ++popped_;
    if (--size_ == 0) {
      emptied();
    } else {
      release_passed();
    }
  }
  // Moves the oldest messages to the back of `out`: at least one (the ring must
  // not be empty), then more while their bytes stay within `max_bytes`. Returns
  // their bytes.
  std::size_t move_front_to(InboundMessages& out, std::size_t max_bytes) {
    InboundMessage* const from = slots_.data();
    const std::size_t from_mask = mask();
    std::size_t n = 0;
    std::size_t taken = 0;
    do {
      taken += from[(head_ + n) & from_mask].size_;
      ++n;
    } while (n < size_ && taken + from[(head_ + n) & from_mask].size_ <= max_bytes);
    while (out.slots_.size() - out.size_ < n) out.grow();
    InboundMessage* const to = out.slots_.data();
    const std::size_t to_mask = out.mask();
    std::size_t at = out.head_ + out.size_;
    const std::uint64_t to_pos = out.popped_ + out.size_;  // ring position of the first one in `out`
    out.size_ += n;
    out.peak_ = std::max(out.peak_, out.size_);
    // The share the last slice's run had here, and the one it has in `out`.
    const InboundMessage::Held* run_from = nullptr;
    InboundMessage::Held* run_to = nullptr;
    std::size_t h = head_;
    for (std::uint64_t k = 0; k < n; ++k, h = (h + 1) & from_mask, ++at) {
      InboundMessage& m = from[h];
      InboundMessage& slot = to[at & to_mask];
      out.clean(slot);
      slot.data_ = m.data_;
      slot.size_ = m.size_;
      if (m.lent_ != nullptr) {
        if (m.lent_ != run_from) {
          run_from = m.lent_;
          run_to = out.hold(run_from->owner, to_pos + k + 1);
        } else {
          run_to->end = to_pos + k + 1;
        }
        slot.lent_ = run_to;
      } else if (m.holds()) {
        slot.own_ = std::move(m.own_);
        slot.owner_ = std::move(m.owner_);
        out.note_holder(to_pos + k);
      }
    }
    head_ = h;
    popped_ += n;
    size_ -= n;
    if (size_ == 0) {
      emptied();
    } else {
      release_passed();
    }
    return taken;
  }
  void clear() {
    // Light slots are left as they are: only those that may hold something
    // are emptied.
    for (std::size_t i = holding_begin(), e = holding_end(); i < e; ++i) drop((*this)[i]);
    popped_ += size_;
    size_ = 0;
    emptied();
  }
  void swap(InboundMessages& o) noexcept {
    slots_.swap(o.slots_);
    held_.swap(o.held_);
    std::swap(last_held_, o.last_held_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
    std::swap(peak_, o.peak_);
    std::swap(recent_, o.recent_);
    std::swap(popped_, o.popped_);
    std::swap(holders_from_, o.holders_from_);
    std::swap(holders_to_, o.holders_to_);
  }
  // The queued messages that may hold a buffer of their own or a share of one
  // (see InboundMessage::holds) lie in [holding_begin(), holding_end()); none
  // outside it does. Slices the deframer cut hold nothing, so for a burst of
  // them the range is empty or short, and emptying the ring walks no more.
  std::size_t holding_begin() const {
    return static_cast<std::size_t>(std::clamp(holders_from_, popped_, popped_ + size_) - popped_);
  }
  std::size_t holding_end() const {
    return static_cast<std::size_t>(std::clamp(holders_to_, popped_, popped_ + size_) - popped_);
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }
  // Empties a slot outside the queued ones before it is used again.
  static void clean(InboundMessage& slot) {
    if (slot.holds()) {
      // Only where a queued message was assigned to from outside the ring.
      slot.own_ = Bytes();
      slot.owner_.reset();
    }
    slot.lent_ = nullptr;
  }
  // The slot after the last, emptied.
  InboundMessage& next_slot() {
    if (size_ == slots_.size()) grow();
    InboundMessage& slot = slots_[(head_ + size_) & mask()];
    clean(slot);
    slot.data_ = nullptr;
    slot.size_ = 0;
    ++size_;
    peak_ = std::max(peak_, size_);
    return slot;
  }
  // Moves `m` into the empty `slot` at ring position `pos`; a slice whose share
  // another ring holds is held by this one from now.
  void place(InboundMessage& m, InboundMessage& slot, std::uint64_t pos) {
    if (m.lent_ != nullptr) {
      slot.lent_ = hold(m.lent_->owner, pos + 1);
      m.lent_ = nullptr;
    } else if (m.holds()) {
      slot.own_ = std::move(m.own_);
      slot.owner_ = std::move(m.owner_);
      note_holder(pos);
    }
    slot.data_ = m.data_;
    slot.size_ = m.size_;
    m.data_ = nullptr;
    m.size_ = 0;
  }
  // The message at ring position `pos` holds something.
  void note_holder(std::uint64_t pos) {
    if (holders_to_ <= popped_) holders_from_ = pos;
    holders_to_ = pos + 1;
  }
  // Lets go of what a queued slot holds (the rest of it is reset when the
  // slot is next used).
  static void drop(InboundMessage& m) {
    if (m.holds()) {
      m.own_ = Bytes();
      m.owner_.reset();
    }
  }
  // The ring's share of `owner` for a slice that ends the run at ring position
  // `end` (one past the slice).
  InboundMessage::Held* hold(const std::shared_ptr<const void>& owner, std::uint64_t end) {
    if (last_held_ == nullptr || last_held_->owner.owner_before(owner) || owner.owner_before(last_held_->owner))
      last_held_ = &held_.emplace_back(InboundMessage::Held{owner, end});
    else
      last_held_->end = end;
    return last_held_;
  }
  // Lets go of the buffers whose last slice has left the front.
  void release_passed() {
    while (!held_.empty() && held_.front().end <= popped_) {
      held_.pop_front();
      if (held_.empty()) last_held_ = nullptr;
    }
  }
  void grow() {
    allocations_.fetch_add(1, std::memory_order_relaxed);
    std::vector<InboundMessage> bigger(slots_.empty() ? std::size_t{16} : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) {
      InboundMessage& from = (*this)[i];
      InboundMessage& to = bigger[i];
      to.own_ = std::move(from.own_);
      to.owner_ = std::move(from.owner_);
      to.lent_ = from.lent_;
      to.data_ = from.data_;
      to.size_ = from.size_;
    }
    slots_.swap(bigger);
    head_ = 0;
  }
  void emptied() {
    head_ = 0;
    holders_from_ = holders_to_ = popped_;
    held_.clear();
    last_held_ = nullptr;
    recent_ = std::max(recent_, peak_);
    peak_ = 0;
    shrink_to(kMostKeptSlots);
  }
  // An empty ring's room, cut to `keep` slots if it has more.
  bool shrink_to(std::size_t keep) {
    if (slots_.size() <= keep) return false;
    allocations_.fetch_add(1, std::memory_order_relaxed);
    std::vector<InboundMessage>(keep).swap(slots_);
    head_ = 0;
    return true;
  }

  // Every slot outside [head_, head_ + size_) is empty or holds nothing (no
  // buffer of its own, no share of one).
  std::vector<InboundMessage> slots_;
  // The shares of the buffers queued slices lie in, oldest first (a deque: a
  // slice points at its share, which must stay where it is as others come and go).
  std::deque<InboundMessage::Held> held_;
  InboundMessage::Held* last_held_ = nullptr;  // held_.back(), or null
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t peak_ = 0;  // the most messages held since the ring was last empty
  std::size_t recent_ = 0;  // the most held by the fills ended since the last settle() (peak_ has the current one's)
  std::uint64_t popped_ = 0;  // ring position of the front: messages ever taken off it
  // Ring positions [holders_from_, holders_to_) hold every queued message that holds something.
  std::uint64_t holders_from_ = 0;
  std::uint64_t holders_to_ = 0;
  static std::atomic<std::uint64_t> allocations_;
};

// Cuts the inbound byte stream into messages, bounded by the receive limit.
class Deframer {
 public:
  explicit Deframer(std::size_t max_message) : max_message_(max_message) {}

  // Appends every message completed by `data` to `out`. On a frame that may not
  // be read (over the limit, compressed) returns the status the call ends with;
  // the deframer then stays failed. `owner`, when given, keeps the memory of
  // `data` alive: small messages lying whole in it become slices of it instead
  // of copies (see kSliceBelow). Without one, every message is copied.
  std::optional<Status> feed(std::span<const std::uint8_t> data, InboundMessages& out, std::size_t& out_bytes,
                             const std::shared_ptr<const void>& owner = nullptr);
  // The same, taking a copied message's buffer from `spare` (buffers readers
  // gave back) when the last one there is large enough, instead of allocating one.
  std::optional<Status> feed(std::span<const std::uint8_t> data, InboundMessages& out, std::size_t& out_bytes,
                             std::vector<Bytes>& spare, const std::shared_ptr<const void>& owner = nullptr);

  // True when some bytes of a message arrived but not all of it.
  bool mid_message() const { return have_header_ > 0 || in_body_; }
  // The memory the message still arriving holds: its buffer, which grows with
  // the bytes that arrive, not with the length its prefix declares.
  std::size_t partial_bytes() const { return gathering_ ? body_.capacity() : 0; }
  void set_limit(std::size_t max_message) { max_message_ = max_message; }

 private:
  std::optional<Status> feed_with(std::span<const std::uint8_t> data, InboundMessages& out, std::size_t& out_bytes,
                                  std::vector<Bytes>* spare, const std::shared_ptr<const void>& owner);
  // Checks a complete prefix; the failure that ends the call, if any.
  std::optional<Status> check_prefix(const std::uint8_t* prefix, std::size_t& len);

  std::size_t max_message_;
  std::uint8_t header_[kFramePrefix] = {};
  std::size_t have_header_ = 0;
  bool in_body_ = false;     // the prefix is read; need_ bytes of body follow
  bool gathering_ = false;   // and body_ holds those of them taken so far
  std::size_t need_ = 0;
  Bytes body_;
  bool failed_ = false;
};

}  // namespace vorn::rpc
