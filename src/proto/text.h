// `Text`: a std::string whose move costs a few loads and stores, for the short
// texts of every routed message (names' three texts, the sender's token, the
// protocol version, the payload type).
//
// A publication is moved several times per hop (decode, queues, processor,
// writer). libstdc++'s string move copies a short text with a call to memcpy
// for a length known only at run time; nine such texts made that the largest
// part of moving a message. Text is a std::string in every other respect (it
// binds to `const std::string&`, compares, converts and assigns as one), so code
// written against the std::string fields keeps compiling; only the move is its
// own. A moved-from Text is empty.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "proto/short_copy.h"

namespace vorn::proto {

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
inline constexpr bool kTextLayoutKnown = true;
#else
inline constexpr bool kTextLayoutKnown = false;
#endif

class Text : public std::string {
 public:
  using std::string::string;
  using std::string::operator=;

  Text() noexcept = default;
  Text(const std::string& s) : std::string(s) {}  // NOLINT: reads like std::string
  Text(std::string&& s) noexcept : std::string(std::move(s)) {}  // NOLINT
  Text(const Text&) = default;
  Text(Text&& other) noexcept { take_from_empty(other); }
  Text& operator=(const Text&) = default;
  Text& operator=(Text&& other) noexcept {
    if (this == &other) return *this;
    if (holds_no_buffer()) {
      take_from_empty(other);
    } else {
      std::string::operator=(std::move(static_cast<std::string&>(other)));
    }
    return *this;
  }
  Text& operator=(std::string&& s) noexcept {
    std::string::operator=(std::move(s));
    return *this;
  }
  ~Text() = default;

  // Whether the characters live inside the value (a short text); exposed so
  // tests can check both forms move.
  bool holds_no_buffer() const noexcept { return data() == inline_buffer(); }

  // The longest text held inside the value.
  static constexpr std::size_t kInlineCapacity = 15;
  // Sets this value, empty and holding no buffer, to the `n` bytes at `src`
  // (n at most kInlineCapacity): the bytes, the length and the terminator
  // stored straight into the value, as a decoder fills a fresh short text,
  // without the library's checks of capacity and growth.
  [[gnu::always_inline]] void assign_to_empty_inline(const std::uint8_t* src, std::size_t n) noexcept {
    if constexpr (kTextLayoutKnown) {
      char* own = reinterpret_cast<char*>(this) + kBufferAt;
      copy_short(own, src, n);
      own[n] = '\0';
      std::memcpy(reinterpret_cast<char*>(this) + kLengthAt, &n, sizeof n);
    } else {
      assign(reinterpret_cast<const char*>(src), n);
    }
  }

  // Whether a message's parts may be moved as bytes (messages.h), each text
  // then repointed with repoint_from.
  static constexpr bool kRelocatable = kTextLayoutKnown;
  // After this value's bytes were copied from `old` (which is no longer used as
  // a text): a short text's pointer still points at `old`'s buffer, and is
  // pointed at this value's own. It looks at `old`'s copy of the pointer, not
  // at this one: this value was just written by a block copy, often into lines
  // another thread's cache holds, and a load from it would wait for them.
  void repoint_from(const Text& old) noexcept {
    if (old.data() == old.inline_buffer()) {
      char* own = reinterpret_cast<char*>(this) + kBufferAt;
      std::memcpy(reinterpret_cast<char*>(this) + kPointerAt, &own, sizeof own);
    }
  }

 private:
#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
  // libstdc++'s string: the pointer to the characters, the length, then 16
  // bytes holding a short text in place (or a heap buffer's capacity).
  static constexpr std::size_t kPointerAt = 0, kLengthAt = sizeof(char*), kBufferAt = 2 * sizeof(char*);
  static_assert(sizeof(std::string) == kBufferAt + 16);

  const char* inline_buffer() const noexcept { return reinterpret_cast<const char*>(this) + kBufferAt; }

  // Takes `other`'s characters while this value is empty and holds no buffer:
  // the whole representation is copied as one fixed block, the pointer is
  // pointed at this value's own buffer when the text is short, and `other` is
  // made an empty string again. A heap buffer changes hands, uncopied.
  void take_from_empty(Text& other) noexcept {
    const bool short_text = other.holds_no_buffer();
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(std::string));
    if (short_text) {
      char* own = reinterpret_cast<char*>(this) + kBufferAt;
      std::memcpy(reinterpret_cast<char*>(this) + kPointerAt, &own, sizeof own);
    }
    char* theirs = reinterpret_cast<char*>(&other) + kBufferAt;
    const std::size_t zero = 0;
    std::memcpy(reinterpret_cast<char*>(&other) + kPointerAt, &theirs, sizeof theirs);
    std::memcpy(reinterpret_cast<char*>(&other) + kLengthAt, &zero, sizeof zero);
    *theirs = '\0';
  }
#else
  // Any other library: its own move, and no claim about where short texts live.
  static constexpr std::size_t kPointerAt = 0, kLengthAt = 0, kBufferAt = 0;
  const char* inline_buffer() const noexcept { return nullptr; }
  void take_from_empty(Text& other) noexcept { std::string::operator=(std::move(static_cast<std::string&>(other))); }
#endif
};

// The texts the codec reads and writes: std::string fields and Text fields alike.
template <class V>
inline constexpr bool is_text_v = std::is_same_v<V, std::string> || std::is_same_v<V, Text>;

}  // namespace vorn::proto

template <>
struct std::hash<vorn::proto::Text> {
  std::size_t operator()(const vorn::proto::Text& t) const noexcept { return std::hash<std::string_view>{}(t); }
};
