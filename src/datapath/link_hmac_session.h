// LinkHmacSession: the HMAC-SHA256 key of one link.
//
// Prepared once from the 32 bytes that link negotiation derives and shared
// read-only (std::shared_ptr<const LinkHmacSession>) by every task that sends on or
// receives from the link. A MAC starts from the prepared state without changing
// it, so concurrent use is safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "crypto/hmac.h"
#include "datapath/errors.h"
#include "datapath/link_ecdh/constants.h"

namespace vorn::datapath {

class LinkHmacSession {
 public:
  // KeyTooShort for fewer than header_mac::kMinKeyBytes bytes.
  static std::expected<LinkHmacSession, HeaderMacError> from_key(std::span<const std::uint8_t> key) {
    if (key.size() < header_mac::kMinKeyBytes) return std::unexpected(HeaderMacError(HeaderMacError::Kind::KeyTooShort));
    return LinkHmacSession(key);
  }

  const crypto::HmacSha256Key& key() const { return key_; }

 private:
  explicit LinkHmacSession(std::span<const std::uint8_t> key) : key_(key) {}
  crypto::HmacSha256Key key_;
};

}  // namespace vorn::datapath
