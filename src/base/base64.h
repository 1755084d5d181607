// Base64 and base64url (RFC 4648 sections 4 and 5): the one codec every component
// uses (proxy credentials, gRPC "-bin" metadata, JWT segments).
//
// Decoders come in two strictnesses, chosen by what the caller reads:
//   - base64_decode / base64url_decode accept only the canonical form of their own
//     alphabet: base64 padded to a multiple of four, base64url with no '=' at all,
//     and the unused low bits of the last character zero. A given byte string then
//     has exactly one text, which matters where texts are compared or signed.
//   - base64_decode_lenient is for peers that may send either: standard or URL
//     alphabet, padded or not, unused bits ignored (what gRPC asks of a reader of
//     "-bin" values).
// Every decoder returns nullopt on a character outside its alphabet or a length
// that no encoding has (4n+1 characters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base {

// Standard alphabet, padded with '='.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet, no padding (what gRPC writes for "-bin" values).
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);
// URL and file name safe alphabet ('-', '_'), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`, for a caller building a longer one.
void base64url_append(std::string& out, std::span<const std::uint8_t> bytes);
// How many characters base64url_encode writes for `bytes` bytes.
constexpr std::size_t base64url_size(std::size_t bytes) { return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1); }
// The same text written at `out`, which has room for base64url_size of its
// bytes, for a caller that lays out a text of known size; returns its end.
char* base64url_write(char* out, std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string base64_encode(std::string_view text) { return base64_encode(as_bytes(text)); }
inline std::string base64_encode_unpadded(std::string_view text) { return base64_encode_unpadded(as_bytes(text)); }
inline std::string base64url_encode(std::string_view text) { return base64url_encode(as_bytes(text)); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text);

}  // namespace vorn::base
