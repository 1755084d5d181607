// `SharedBytes`: immutable bytes shared by every copy, possibly a slice of a
// larger buffer that it keeps alive: the application data of a publication.
//
// A publication's data is the largest part of it and nothing on the forward path
// changes it, yet the path copied it twice per hop: out of the frame it arrived
// in, and whenever the message was copied (an application's prototype, a fanout
// to several links). Decoded from a shared frame (decode_shared in codec.h), the
// data stays where it arrived and the frame lives as long as any message holding
// a slice of it; a copy of the message shares the bytes and bumps a count.
// Built from a vector or a range, it owns a copy of its own.
//
// Small data (up to kInline bytes, a typical publication's) is the exception:
// it lives inside the value and is copied with it, so decoding one costs no
// allocation and the writing thread frees nothing the reading thread made.
//
// It reads like the const std::vector<std::uint8_t> it replaces (data, size,
// iterators, comparison with a vector), so readers keep compiling; there are no
// writers: a new value replaces the old one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/short_copy.h"

namespace vorn::proto {

// Shares of one read buffer for the slices decoded out of it, taken a run at
// a time. Every slice holds a share, counted in the buffer's one shared
// count: the thread that reads adds one for each message it decodes, and the
// thread that writes the message on and lets it go takes one away, so the
// count's cache line went from one thread to the other and back for every
// message (on a busy link, most of what decoding a publication cost its
// reader). Decoded through one of these, the reader adds kRun shares in a
// row while the line is its own and hands them out one by one without
// touching the count; the writer's releases then find the line where they
// left it. A slice holds exactly one share either way.
//
// What it holds keeps the buffer alive: clear it (or let it go) once a read's
// messages are decoded, so that an idle link pins no buffer for it.
class SliceShares {
 public:
  static constexpr std::size_t kRun = 32;

  SliceShares() = default;
  SliceShares(const SliceShares&) = delete;
  SliceShares& operator=(const SliceShares&) = delete;
  ~SliceShares() { clear(); }

  // One share of the buffer `owner` keeps alive, for one slice.
  std::shared_ptr<const void> take(const std::shared_ptr<const void>& owner) noexcept {
    if (left_ == 0 || owner.owner_before(shares_[0]) || shares_[0].owner_before(owner)) refill(owner);
    return std::move(shares_[--left_]);
  }
  // Lets go of the shares not handed out.
  void clear() noexcept {
    while (left_ != 0) shares_[--left_].reset();
  }
  // Shares held and not handed out yet.
  std::size_t held() const noexcept { return left_; }

 private:
  void refill(const std::shared_ptr<const void>& owner) noexcept {
    clear();
    for (auto& share : shares_) share = owner;
    left_ = kRun;
  }

  // Handed out from the back: shares_[0], the last to go, names the buffer.
  std::array<std::shared_ptr<const void>, kRun> shares_;
  std::size_t left_ = 0;
};

class SharedBytes {
 public:
  // Data up to this size is held inside the value: copying it costs less than
  // the allocation, the shared count's atomics and the free on another thread
  // that a shared buffer costs for every small publication.
  static constexpr std::size_t kInline = 64;

  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const std::uint8_t&;
  using const_reference = const std::uint8_t&;
  using pointer = const std::uint8_t*;
  using const_pointer = const std::uint8_t*;
  using iterator = const std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  SharedBytes() noexcept { new (&owner_) Owner(); }
  // A copy of its own: inline when it fits, else in one allocation.
  SharedBytes(std::span<const std::uint8_t> bytes) : SharedBytes() { copy_from(bytes.data(), bytes.size()); }  // NOLINT
  SharedBytes(const std::vector<std::uint8_t>& bytes) : SharedBytes() { copy_from(bytes.data(), bytes.size()); }  // NOLINT
  // Takes the vector's buffer over (no copy of the bytes) unless they fit inline.
  SharedBytes(std::vector<std::uint8_t>&& bytes) : SharedBytes() {  // NOLINT
    if (bytes.size() <= kInline) {
      copy_from(bytes.data(), bytes.size());
      return;
    }
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = held->data();
    size_ = held->size();
    owner_ = std::move(held);
  }
  SharedBytes(std::initializer_list<std::uint8_t> init) : SharedBytes() { copy_from(init.begin(), init.size()); }
  SharedBytes(std::size_t n, std::uint8_t value) : SharedBytes() {
    std::uint8_t* p = allocate(n);
    if (n != 0) std::memset(p, value, n);
  }
  template <std::input_iterator It>
  SharedBytes(It first, It last) : SharedBytes() {
    if constexpr (std::contiguous_iterator<It> && std::is_same_v<std::iter_value_t<It>, std::uint8_t>) {
      copy_from(std::to_address(first), static_cast<std::size_t>(last - first));
    } else {
      const std::vector<std::uint8_t> staged(first, last);
      copy_from(staged.data(), staged.size());
    }
  }

  // `n` bytes at `data` inside the memory `owner` keeps alive: no copy. Data
  // that fits inline is copied instead, so a small value does not keep a large
  // buffer alive.
  static SharedBytes slice(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t n) noexcept {
    SharedBytes s;
    if (n == 0) return s;
    if (n <= kInline) {
      s.copy_inline(data, n);
      return s;
    }
    s.owner_ = std::move(owner);
    s.data_ = data;
    s.size_ = n;
    return s;
  }

  // Copies share the bytes (small ones are copied); a moved-from value is empty.
  // Replaces the bytes with the `n` at `data`, in place: copied inline up to
  // kInline bytes or when there is no `owner`, else a slice that `owner` keeps
  // alive. The value equals SharedBytes(span) or slice(*owner, ...) of the same
  // bytes, with no temporary built, moved from and destroyed on the way.
  void assign_slice(const std::shared_ptr<const void>* owner, const std::uint8_t* data, std::size_t n,
                    SliceShares* shares = nullptr) {
    if (n != 0 && data < data_ + size_ && data + n > data_) [[unlikely]] {
      // Bytes of this value's own: the in-place steps below would free or
      // overwrite them before they are read, so a new value is built first.
      SharedBytes fresh = owner != nullptr ? slice(*owner, data, n) : SharedBytes(std::span(data, n));
      *this = std::move(fresh);
      return;
    }
    if (is_inline()) new (&owner_) Owner();
    if (n == 0) {
      owner_.reset();
      data_ = nullptr;
      size_ = 0;
    } else if (n <= kInline) {
      copy_inline(data, n);
    } else if (owner != nullptr) {
      share_of(owner, shares);
      data_ = data;
      size_ = n;
    } else {
      owner_.reset();
      copy_from(data, n);
    }
  }

  // As assign_slice, for a value that is empty as built (no bytes, no
  // owner): a decoder's fresh application data. The checks for bytes of its
  // own and for an owner to let go of are left out.
  [[gnu::always_inline]] void assign_slice_to_empty(const std::shared_ptr<const void>* owner, const std::uint8_t* data,
                                                    std::size_t n, SliceShares* shares = nullptr) {
    if (n == 0) return;
    if (n <= kInline) {
      copy_inline(data, n);
    } else if (owner != nullptr) {
      share_of(owner, shares);
      data_ = data;
      size_ = n;
    } else {
      copy_from(data, n);
    }
  }
  SharedBytes(const SharedBytes& other) noexcept : SharedBytes() { assign_from(other); }
  SharedBytes& operator=(const SharedBytes& other) noexcept {
    if (this != &other) {
      if (is_inline()) new (&owner_) Owner();
      assign_from(other);
    }
    return *this;
  }
  SharedBytes(SharedBytes&& other) noexcept : SharedBytes() { take(other); }
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
      if (is_inline()) new (&owner_) Owner();
      take(other);
    }
    return *this;
  }
  ~SharedBytes() {
    if (!is_inline()) owner_.~Owner();
  }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  const std::uint8_t& front() const noexcept { return data_[0]; }
  const std::uint8_t& back() const noexcept { return data_[size_ - 1]; }

  // After this value's bytes were copied from `old` (which is no longer used):
  // inline data is pointed at this value's own buffer (messages.h moves a
  // publication's parts as bytes).
  void repoint_from(const SharedBytes& old) noexcept {
    if (old.data_ == old.inline_) data_ = inline_;  // old's copy: see Text::repoint_from
  }

  // A vector holding a copy, for code that needs one to change.
  std::vector<std::uint8_t> to_vector() const { return std::vector<std::uint8_t>(begin(), end()); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return equal(a, b.data_, b.size_); }
  friend bool operator==(const SharedBytes& a, const std::vector<std::uint8_t>& b) noexcept {
    return equal(a, b.data(), b.size());
  }

 private:
  using Owner = std::shared_ptr<const void>;

  // Inline data is the one case where data_ points into the value itself; an
  // empty or shared value keeps a live owner_ (null when empty) in the union.
  bool is_inline() const noexcept { return data_ == inline_; }
  // Holds a share of `*owner`'s buffer: one of `shares`' when given.
  void share_of(const std::shared_ptr<const void>* owner, SliceShares* shares) noexcept {
    if (shares != nullptr)
      owner_ = shares->take(*owner);
    else
      owner_ = *owner;
  }

  // Each of the helpers below starts from a value in the shared form (owner_
  // alive, maybe holding a buffer) and leaves it in the form its new contents
  // need; the assignments put an inline value back in that form first.
  std::uint8_t* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    if (n <= kInline) return to_inline(n);
    auto held = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* p = held.get();
    data_ = p;
    size_ = n;
    owner_ = std::move(held);
    return p;
  }
  void copy_from(const std::uint8_t* p, std::size_t n) {
    std::uint8_t* dst = allocate(n);
    if (n != 0) std::memcpy(dst, p, n);
  }
  void copy_inline(const std::uint8_t* p, std::size_t n) noexcept {
    if (n > kInline) __builtin_unreachable();
    copy_short(to_inline(n), p, n);
  }
  std::uint8_t* to_inline(std::size_t n) noexcept {
    owner_.~Owner();
    data_ = inline_;
    size_ = n;
    return inline_;
  }
  void assign_from(const SharedBytes& other) noexcept {
    if (other.is_inline()) {
      // As in take(): the whole inline buffer as one fixed block. This is the
      // copy an application makes of its prepared publication per message.
      owner_.~Owner();
      std::memcpy(inline_, other.inline_, kInline);
      data_ = inline_;
      size_ = other.size_;
    } else {
      owner_ = other.owner_;
      data_ = other.data_;
      size_ = other.size_;
    }
  }
  // The whole inline buffer moves as one fixed block: cheaper than a call for
  // the exact length, and bytes past the size are never read.
  void take(SharedBytes& other) noexcept {
    if (other.is_inline()) {
      owner_.~Owner();
      std::memcpy(inline_, other.inline_, kInline);
      data_ = inline_;
      size_ = other.size_;
      new (&other.owner_) Owner();
    } else {
      owner_ = std::move(other.owner_);
      data_ = other.data_;
      size_ = other.size_;
    }
    other.data_ = nullptr;
    other.size_ = 0;
  }
  static bool equal(const SharedBytes& a, const std::uint8_t* p, std::size_t n) noexcept {
    return a.size_ == n && (n == 0 || a.data_ == p || std::memcmp(a.data_, p, n) == 0);
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  union {
    Owner owner_;
    std::uint8_t inline_[kInline];
  };
};

}  // namespace vorn::proto
