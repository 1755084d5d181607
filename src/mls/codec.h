// The TLS presentation language as MLS uses it (RFC 9420 section 2.1): big-endian
// integers and vectors prefixed with a variable-length size (1, 2 or 4 bytes,
// the top two bits giving the width, shortest form required).
//
// Writer appends to a byte vector; Reader walks a span and remembers the first
// failure, so a decoder can read field after field and check once at the end.
// Nothing here allocates beyond the output vector; nothing throws.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::mls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites a secret's bytes before its memory is given back, and empties it.
void wipe(Bytes& secret);

// Largest vector the variable-length prefix can describe (30 bits).
inline constexpr std::size_t kMaxVectorBytes = (std::size_t{1} << 30) - 1;

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void varint(std::size_t n);
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // opaque x<V>
  void opaque(ByteView b) {
    varint(b.size());
    raw(b);
  }
  void opaque(std::string_view s) {
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }

  // A vector whose body is written by `body`; the prefix is patched in after.
  template <class F>
  void vector(F&& body) {
    const std::size_t start = out_.size();
    body();
    const std::size_t len = out_.size() - start;
    Writer w;
    w.varint(len);
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), w.out_.begin(), w.out_.end());
  }

  const Bytes& bytes() const& { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::size_t varint();
  ByteView raw(std::size_t n);
  ByteView opaque_view() { return raw(varint()); }
  Bytes opaque() {
    auto v = opaque_view();
    return Bytes(v.begin(), v.end());
  }
  // A sub-reader over the body of a vector<V>; the outer reader moves past it.
  Reader vector() { return Reader(opaque_view(), ok_); }

  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= in_.size(); }
  std::size_t position() const { return pos_; }
  void fail() { ok_ = false; }
  // True when everything was read without error and nothing is left over.
  bool done() const { return ok_ && pos_ == in_.size(); }

 private:
  Reader(ByteView in, bool ok) : in_(in), ok_(ok) {}
  ByteView in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vorn::mls
