// `copy_short` and `equal_short`: a byte copy and comparison for the short fields of every message (names'
// texts, tokens, tags, small application data), which are copied several
// times per hop. Up to 64 bytes it moves overlapping fixed-size words inline
// instead of calling memcpy for a length known only at run time; it reads and
// writes exactly [src, src + n) and [dst, dst + n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::proto {

[[gnu::always_inline]] inline void copy_short(void* dst, const void* src, std::size_t n) noexcept {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  // Two words of size W, the second ending at the last byte: every length
  // from W to 2W in one pair of loads and stores.
  const auto pair = [&]<std::size_t W>() __attribute__((always_inline)) {
    std::uint8_t head[W], tail[W];
    std::memcpy(head, s, W);
    std::memcpy(tail, s + n - W, W);
    std::memcpy(d, head, W);
    std::memcpy(d + n - W, tail, W);
  };
  if (n > 64) {
    std::memcpy(d, s, n);
  } else if (n > 32) {
    pair.template operator()<32>();
  } else if (n > 16) {
    pair.template operator()<16>();
  } else if (n >= 8) {
    pair.template operator()<8>();
  } else if (n >= 4) {
    pair.template operator()<4>();
  } else if (n != 0) {
    // 1 to 3 bytes: first, middle and last (some of them the same byte).
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Whether [a, a + n) and [b, b + n) hold the same bytes: the short texts of
// names and tokens compared inline, with overlapping words as copy_short
// moves them; past 16 bytes memcmp. Reads exactly those bytes.
[[gnu::always_inline]] inline bool equal_short(const void* a, const void* b, std::size_t n) noexcept {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  const auto pair = [&]<class W>() __attribute__((always_inline)) {
    W xh, xt, yh, yt;
    std::memcpy(&xh, x, sizeof(W));
    std::memcpy(&xt, x + n - sizeof(W), sizeof(W));
    std::memcpy(&yh, y, sizeof(W));
    std::memcpy(&yt, y + n - sizeof(W), sizeof(W));
    return ((xh ^ yh) | (xt ^ yt)) == 0;
  };
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return pair.template operator()<std::uint64_t>();
  if (n >= 4) return pair.template operator()<std::uint32_t>();
  if (n == 0) return true;
  // 1 to 3 bytes: first, middle and last (some of them the same byte).
  return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
}

#if defined(__GNUC__) && defined(__x86_64__)
namespace short_copy_detail {

// Whether the n bytes (more than 32) at x and y differ, 32 at a time in the
// AVX2 registers of the cores that have them: two blocks a step while more
// than two are left, the last block ending at the last byte (it may overlap
// the one before it). No branch depends on the bytes.
[[gnu::target("avx2"), gnu::noinline]] inline bool differ_avx2(const std::uint8_t* x, const std::uint8_t* y,
                                                               std::size_t n) noexcept {
  // Loaded and compared in place (a helper returning a block would pass it
  // in registers this file's other code is not built for).
  using Block = long long __attribute__((vector_size(32)));
  Block diff = {0, 0, 0, 0}, u, v, w, z;
  std::size_t i = 0;
  for (; i + 64 < n; i += 64) {
    std::memcpy(&u, x + i, 32);
    std::memcpy(&v, y + i, 32);
    std::memcpy(&w, x + i + 32, 32);
    std::memcpy(&z, y + i + 32, 32);
    diff |= (u ^ v) | (w ^ z);
    // Keeps the compiler from ending the loop at the first difference.
    __asm__ volatile("" : "+x"(diff));
  }
  if (i + 32 < n) {
    std::memcpy(&u, x + i, 32);
    std::memcpy(&v, y + i, 32);
    diff |= u ^ v;
  }
  std::memcpy(&u, x + n - 32, 32);
  std::memcpy(&v, y + n - 32, 32);
  diff |= u ^ v;
  return (diff[0] | diff[1] | diff[2] | diff[3]) != 0;
}

// As differ_avx2 for more than 16 bytes, 16 at a time in the vector
// registers every x86-64 core has.
[[gnu::always_inline]] inline bool differ_sse2(const std::uint8_t* x, const std::uint8_t* y, std::size_t n) noexcept {
  using Block = std::uint64_t __attribute__((vector_size(16)));
  const auto block = [](const std::uint8_t* p) __attribute__((always_inline)) {
    Block v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  Block diff = {0, 0};
  std::size_t i = 0;
  for (; i + 32 < n; i += 32) {
    diff |= (block(x + i) ^ block(y + i)) | (block(x + i + 16) ^ block(y + i + 16));
    __asm__ volatile("" : "+x"(diff));
  }
  if (i + 16 < n) diff |= block(x + i) ^ block(y + i);
  diff |= block(x + n - 16) ^ block(y + n - 16);
  return (diff[0] | diff[1]) != 0;
}

inline bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace short_copy_detail
#endif

// Whether [a, a + n) and [b, b + n) hold the same bytes, reading all of them
// whatever they hold: for bytes that carry a sender's token, whose time to
// compare must not tell how much of it another input matched.
inline bool equal_in_full(const void* a, const void* b, std::size_t n) noexcept {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  std::uint64_t acc = 0;
  const auto fold = [&acc](std::uint64_t u, std::uint64_t v) __attribute__((always_inline)) {
    acc |= u ^ v;
#if defined(__GNUC__)
    // Keeps the compiler from ending the loop at the first difference.
    __asm__ volatile("" : "+r"(acc));
#endif
  };
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) fold(x[i], y[i]);
    return acc == 0;
  }
  const auto word = [](const std::uint8_t* p) __attribute__((always_inline)) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n <= 16) {
    fold(word(x), word(y));
    fold(word(x + n - 8), word(y + n - 8));
    return acc == 0;
  }
#if defined(__GNUC__) && defined(__x86_64__)
  if (n > 32 && short_copy_detail::has_avx2()) return !short_copy_detail::differ_avx2(x, y, n);
  return !short_copy_detail::differ_sse2(x, y, n);
#else
  // Four words a step while more than four are left: the differences are
  // OR-ed together and folded once per step. The last word ends at the last
  // byte and may overlap the one before it.
  std::size_t i = 0;
  for (; i + 32 < n; i += 32) {
    const std::uint64_t d = (word(x + i) ^ word(y + i)) | (word(x + i + 8) ^ word(y + i + 8)) |
                            (word(x + i + 16) ^ word(y + i + 16)) | (word(x + i + 24) ^ word(y + i + 24));
    fold(d, 0);
  }
  for (; i + 8 < n; i += 8) fold(word(x + i), word(y + i));
  fold(word(x + n - 8), word(y + n - 8));
#endif
  return acc == 0;
}

}  // namespace vorn::proto
