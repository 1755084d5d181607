/*
 * Erases secrets and does the integer, length-prefix and slice work that the header's vector
 * helpers build on. Each Reader method tests the shared failure flag and the bytes left before
 * touching the input. A failed read clears the flag and returns zero or an empty view, and later
 * reads then fail too, so a zero proves nothing until ok() or done() is checked.
 */
#include "mls/codec.h"

#include <openssl/crypto.h>

namespace vorn::mls {

void wipe(Bytes& secret) {
  // Must precede clear(), which drops the size but leaves the bytes in the buffer; a plain memset
  // here could be optimised away.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void Writer::varint(std::size_t n) {
  if (n < (1u << 6)) {
    u8(static_cast<std::uint8_t>(n));
  } else if (n < (1u << 14)) {
    // 300 is 0x012c, so it goes out as 41 2c.
    u16(static_cast<std::uint16_t>(0x4000 | n));
  } else {
    // Callers keep vectors under kMaxVectorBytes; a larger one would not decode.
    u32(static_cast<std::uint32_t>(0x80000000u | (n & 0x3fffffffu)));
  }
}

std::uint8_t Reader::u8() {
  if (!ok_ || pos_ + 1 > in_.size()) {
    ok_ = false;
    return 0;
  }
  return in_[pos_++];
}

std::uint16_t Reader::u16() {
  if (!ok_ || pos_ + 2 > in_.size()) {
    ok_ = false;
    return 0;
  }
  const std::uint16_t v = static_cast<std::uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::uint32_t Reader::u32() {
  if (!ok_ || pos_ + 4 > in_.size()) {
    ok_ = false;
    return 0;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | in_[pos_ + i];
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  if (!ok_ || pos_ + 8 > in_.size()) {
    ok_ = false;
    return 0;
  }
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in_[pos_ + i];
  pos_ += 8;
  return v;
}

std::size_t Reader::varint() {
  if (!ok_ || pos_ >= in_.size()) {
    ok_ = false;
    return 0;
  }
  const std::uint8_t first = in_[pos_];
  const unsigned prefix = first >> 6;
  if (prefix == 3) {
    ok_ = false;
    return 0;
  }
  const std::size_t width = std::size_t{1} << prefix;
  if (pos_ + width > in_.size()) {
    ok_ = false;
    return 0;
  }
  std::size_t v = first & 0x3f;
  for (std::size_t i = 1; i < width; ++i) v = v << 8 | in_[pos_ + i];
  pos_ += width;
  // The shortest encoding is required, so one value has one encoding and
  // signatures over re-encoded structures stay valid.
  if ((width == 2 && v < (1u << 6)) || (width == 4 && v < (1u << 14))) {
    // For example 40 05 is refused, since 5 fits in one byte.
    ok_ = false;
    return 0;
  }
  return v;
}

ByteView Reader::raw(std::size_t n) {
  // Subtracting keeps a huge n from wrapping the sum; pos_ never passes the size. The returned
  // view borrows the input.
  if (!ok_ || n > in_.size() - pos_) {
    ok_ = false;
    return {};
  }
  ByteView v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

}  // namespace vorn::mls
