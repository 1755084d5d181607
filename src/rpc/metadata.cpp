/*
 * Keeps call metadata as a flat list of key and value pairs that is searched linearly, beside the
 * header name tests and base64 conversions. Keys are lowered on the way in and every comparison is
 * exact, so lookups and removals must be given lower-case keys.
 */
#include "rpc/metadata.h"

#include <algorithm>

#include "base/base64.h"

namespace vorn::rpc {

void Metadata::add(std::string key, std::string value) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  entries_.push_back({std::move(key), std::move(value)});
}

void Metadata::set(std::string key, std::string value) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The key must already be lowered here, because remove compares exactly: setting "X-Id" drops
  // the entries stored as "x-id".
  remove(key);
  entries_.push_back({std::move(key), std::move(value)});
}

void Metadata::remove(std::string_view key) {
  std::erase_if(entries_, [&](const MetadataEntry& e) { return e.key == key; });
}

// The pointer leads into entries_, so a later add, set or remove may leave it dangling.
const std::string* Metadata::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

// The views borrow the stored strings and last only until the list next changes.
std::vector<std::string_view> Metadata::get_all(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (e.key == key) out.push_back(e.value);
  return out;
}

bool is_binary_key(std::string_view key) { return key.ends_with("-bin"); }

bool is_reserved_header(std::string_view name) {
  // The empty test comes first because name[0] needs a character to read.
  if (name.empty() || name[0] == ':') return true;
  return name == "content-type" || name == "te" || name == "grpc-status" ||
         name == "grpc-message" || name == "grpc-timeout" || name == "grpc-encoding" ||
         name == "grpc-accept-encoding" || name == "connection" || name == "content-length";
}

bool is_valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    // HTTP/2 field names: lower-case tokens (the names configuration accepts, lowered).
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string encode_binary_value(std::string_view bytes) { return base::base64_encode_unpadded(bytes); }

std::optional<std::string> decode_binary_value(std::string_view text) {
  auto bytes = base::base64_decode_lenient(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace vorn::rpc
