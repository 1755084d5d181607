// Signed channel records: the requests that create and delete a channel and
// the grants that add or remove a participant, each signed with an Ed25519
// key. A record is signed over its canonical payload (its pieces joined by
// 0x00) and travels as compact JSON with its fields in a fixed order and the
// signature last. This module only builds and signs records; a record signed
// elsewhere passes through as opaque bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/did_key.h"
#include "base/error.h"

namespace vorn::vornctl::channel_manager::grant {

// The error of building a record. Only MalformedGrant is raised here; the
// other two name failures of checking a received record.
class GrantError {
 public:
  enum class Kind { UnsupportedOwnerFormat, MalformedGrant, InvalidSignature };
  GrantError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string display() const;
  std::string debug() const;
  base::CausePtr cause() const { return nullptr; }

 private:
  Kind kind_;
  std::string payload_;
};

enum class GrantAction { Add, Delete };
std::string_view action_text(GrantAction a);

struct ChannelGrant {
  std::string channel;
  std::string invitee;
  GrantAction action = GrantAction::Add;
  std::string role;
  std::uint64_t not_after = 0;
  std::string nonce;

  std::string signing_payload() const;
  std::expected<std::string, GrantError> sign(const auth::SigningKey& key) const;
};

struct CreateChannelRequest {
  std::string audience;
  std::string channel;
  std::string owner;
  bool mls_enabled = false;
  std::optional<std::uint64_t> ttl_seconds;
  std::optional<std::string> owner_callback_name;
  std::uint64_t not_after = 0;
  std::string nonce;

  std::string signing_payload() const;
  // Refuses an owner that is not the key's own did:key.
  std::expected<std::string, GrantError> sign(const auth::SigningKey& key) const;
};

struct DeleteChannelRequest {
  std::string audience;
  std::string channel;
  std::uint64_t not_after = 0;
  std::string nonce;

  std::string signing_payload() const;
  std::expected<std::string, GrantError> sign(const auth::SigningKey& key) const;
};

// A JSON string literal: quotation mark, backslash and control characters
// escaped, everything else (non-ASCII included) as it is.
std::string json_string(std::string_view s);

}  // namespace vorn::vornctl::channel_manager::grant
