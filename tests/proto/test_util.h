// Helpers shared by the proto tests: hex texts and small message makers.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "proto/codec.h"
#include "proto/messages.h"

namespace vorn::proto::testing {

// "0A 02 0a00" -> bytes; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// `n` bytes that differ from their neighbours, starting at `seed`: a slice or
// copy that lands anywhere but at the same offset shows up as a mismatch.
inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

inline std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Message wrap(MessageType member) {
  Message m;
  m.message_type.emplace(std::move(member));
  return m;
}

inline Message publish_with_content(Content content) {
  Publish p;
  p.msg = std::move(content);
  return wrap(std::move(p));
}

inline Content command(CommandPayloadType member) {
  return Content{ContentType{std::in_place_index<1>, CommandPayload{std::move(member)}}};
}

}  // namespace vorn::proto::testing
