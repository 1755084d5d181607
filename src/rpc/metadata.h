// Custom call metadata: the request and response headers and trailers that belong
// to the application, with "-bin" values held as raw bytes and carried base64 on
// the wire. Reserved headers (pseudo headers, content-type, te, grpc-*) never appear
// here; the call layer writes and reads those itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::rpc {

struct MetadataEntry {
  std::string key;    // lower-case
  std::string value;  // raw bytes for "-bin" keys
};

// An ordered multimap; header order and repeats are kept as the peer sent them.
class Metadata {
 public:
  void add(std::string key, std::string value);
  // Removes every entry under the key, then adds this one.
  void set(std::string key, std::string value);
  void remove(std::string_view key);
  // The first value under the key.
  const std::string* get(std::string_view key) const;
  std::vector<std::string_view> get_all(std::string_view key) const;

  const std::vector<MetadataEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<MetadataEntry> entries_;
};

bool is_binary_key(std::string_view key);
// Headers the gRPC layer owns; an application cannot set them and does not see them.
bool is_reserved_header(std::string_view name);
// A header name a peer may send: lower-case letters, digits, '-', '_', '.'.
bool is_valid_key(std::string_view key);

// A "-bin" value as it goes on the wire: base64 without padding.
std::string encode_binary_value(std::string_view bytes);
// A "-bin" value from the wire: padded or not, either alphabet (peers differ);
// nullopt when it is not base64 at all.
std::optional<std::string> decode_binary_value(std::string_view text);

}  // namespace vorn::rpc
