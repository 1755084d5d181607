// `SmallBytes`: a byte string that keeps up to 32 bytes inside itself, for the
// short byte fields every forwarded message carries (the link's 32-byte header
// MAC tag).
//
// Every hop decodes a tag from the link and signs a fresh one onto the next; as
// a std::vector each decode cost an allocation and each message's end a free.
// Held inline, a tag costs neither; a longer value (a peer may send any length)
// moves to the heap. It reads like the std::vector<std::uint8_t> it replaces
// (data, size, iterators, assign, comparison with a vector), so code written
// against the vector form keeps compiling. It holds no pointer into itself, so
// a bitwise copy of a moved-from or inline value stays sound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vorn::proto {

class SmallBytes {
 public:
  // The tag of a link's header MAC (HMAC-SHA-256) fits without an allocation.
  static constexpr std::size_t kInline = 32;

  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::uint8_t&;
  using const_reference = const std::uint8_t&;
  using pointer = std::uint8_t*;
  using const_pointer = const std::uint8_t*;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  SmallBytes() noexcept {}
  SmallBytes(const std::uint8_t* first, const std::uint8_t* last) { assign(first, last); }
  template <std::input_iterator It>
    requires(!std::is_pointer_v<It>)
  SmallBytes(It first, It last) {
    assign(first, last);
  }
  SmallBytes(std::size_t n, std::uint8_t value) {
    std::uint8_t* p = prepare(n);
    std::memset(p, value, n);
  }
  SmallBytes(std::initializer_list<std::uint8_t> init) { assign(init.begin(), init.end()); }
  // From the vector form, so `field = Bytes{...}` keeps working.
  SmallBytes(const std::vector<std::uint8_t>& v) { assign(v.data(), v.data() + v.size()); }  // NOLINT
  explicit SmallBytes(std::span<const std::uint8_t> s) { assign(s.data(), s.data() + s.size()); }

  SmallBytes(const SmallBytes& other) { assign(other.data(), other.data() + other.size()); }
  SmallBytes(SmallBytes&& other) noexcept { steal(other); }
  SmallBytes& operator=(const SmallBytes& other) {
    if (this != &other) assign(other.data(), other.data() + other.size());
    return *this;
  }
  SmallBytes& operator=(SmallBytes&& other) noexcept {
    if (this != &other) {
      release();
      steal(other);
    }
    return *this;
  }
  ~SmallBytes() { release(); }

  // Replaces the contents; a heap buffer large enough is reused.
  void assign(const std::uint8_t* first, const std::uint8_t* last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    std::uint8_t* p = prepare(n);
    // A tag, decoded or signed on every hop, is moved as one fixed block
    // instead of through a call for its length.
    if (n == kInline)
      std::memmove(p, first, kInline);
    else if (n != 0)
      std::memmove(p, first, n);
  }
  template <std::input_iterator It>
    requires(!std::is_pointer_v<It>)
  void assign(It first, It last) {
    if constexpr (std::contiguous_iterator<It> && std::is_same_v<std::iter_value_t<It>, std::uint8_t>) {
      assign(std::to_address(first), std::to_address(first) + (last - first));
    } else {
      const std::vector<std::uint8_t> staged(first, last);
      assign(staged.data(), staged.data() + staged.size());
    }
  }

  std::uint8_t* data() noexcept { return heap_cap_ ? heap_ : inline_; }
  const std::uint8_t* data() const noexcept { return heap_cap_ ? heap_ : inline_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return heap_cap_ ? heap_cap_ : kInline; }

  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data()[i]; }
  std::uint8_t& front() noexcept { return data()[0]; }
  const std::uint8_t& front() const noexcept { return data()[0]; }
  std::uint8_t& back() noexcept { return data()[size_ - 1]; }
  const std::uint8_t& back() const noexcept { return data()[size_ - 1]; }

  void push_back(std::uint8_t b) {
    const std::size_t n = size_;
    if (n == capacity()) grow(n + 1);
    data()[n] = b;
    size_ = static_cast<std::uint32_t>(n + 1);
  }
  void pop_back() noexcept { --size_; }
  void clear() noexcept { size_ = 0; }

  friend bool operator==(const SmallBytes& a, const SmallBytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }
  friend bool operator==(const SmallBytes& a, const std::vector<std::uint8_t>& b) noexcept {
    return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
  }

 private:
  // Room for `n` bytes with the old contents dropped; sets the size.
  std::uint8_t* prepare(std::size_t n) {
    if (n > capacity()) {
      if (n > kMaxSize) throw std::length_error("SmallBytes: value too long");
      std::uint8_t* fresh = new std::uint8_t[n];
      release();
      heap_ = fresh;
      heap_cap_ = static_cast<std::uint32_t>(n);
    }
    size_ = static_cast<std::uint32_t>(n);
    return data();
  }
  // Room for at least `n` bytes, keeping the contents.
  void grow(std::size_t n) {
    if (n > kMaxSize) throw std::length_error("SmallBytes: value too long");
    const std::size_t cap = std::min<std::size_t>(kMaxSize, std::max(n, 2 * capacity()));
    std::uint8_t* fresh = new std::uint8_t[cap];
    if (size_ != 0) std::memcpy(fresh, data(), size_);
    release();
    heap_ = fresh;
    heap_cap_ = static_cast<std::uint32_t>(cap);
  }
  void release() noexcept {
    // g++ 12 follows the union's inline bytes into this delete on paths where
    // heap_cap_ is 0 and warns of a delete of what was never allocated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
    if (heap_cap_) delete[] heap_;
#pragma GCC diagnostic pop
    heap_cap_ = 0;
  }
  void steal(SmallBytes& other) noexcept {
    size_ = other.size_;
    heap_cap_ = other.heap_cap_;
    // The whole inline buffer, a fixed block: cheaper than a call for the
    // exact length, and bytes past the size are never read as values.
    if (heap_cap_)
      heap_ = other.heap_;
    else if (size_ != 0)
      std::memcpy(inline_, other.inline_, kInline);
    other.size_ = 0;
    other.heap_cap_ = 0;
  }

  // Sizes are 32-bit to keep the value small; no frame the transports accept
  // comes near.
  static constexpr std::size_t kMaxSize = 0xFFFFFFFFu;

  union {
    std::uint8_t inline_[kInline];
    std::uint8_t* heap_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t heap_cap_ = 0;  // 0: the bytes are inline
};

}  // namespace vorn::proto
