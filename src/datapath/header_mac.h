// Header MAC: the HMAC-SHA256 tag that every routing header carries on an
// inter-node link, over a canonical encoding of its routing fields and the link's
// `link_id`. The sender signs just before writing; the receiver verifies before
// routing. Callers choose the policy for links without a key; verify_inbound and
// prepare_outbound below are that policy for the receive and send paths.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/hmac.h"
#include "proto/messages.h"

namespace vorn::datapath {

// The error of the header MAC and of the link key agreement under it. No kind
// wraps another error, so it never has a cause.
class HeaderMacError {
 public:
  enum class Kind : std::uint8_t {
    KeyTooShort,
    EmptyLinkId,
    MissingTag,
    InvalidTagLength,
    VerificationFailed,
    KeyAgreement,
    KeyGenerationFailed,
  };

  explicit HeaderMacError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  static HeaderMacError key_generation_failed(std::string what) {
    return HeaderMacError(Kind::KeyGenerationFailed, std::move(what));
  }

  Kind kind() const { return kind_; }
  // The text KeyGenerationFailed carries ("ml-kem-768 keygen", ...); empty otherwise.
  const std::string& detail() const { return detail_; }
  std::string display() const;
  base::CausePtr cause() const { return nullptr; }
  // The diagnostic form: the kind's name, with the carried text for KeyGenerationFailed.
  std::string debug() const;

  bool operator==(const HeaderMacError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// The HMAC-SHA256 key of one link, prepared once from the 32 bytes that link
// negotiation derives and shared read-only (std::shared_ptr<const
// LinkHmacSession>) by every task that sends on or receives from the link. A MAC
// starts from the prepared state without changing it, so concurrent use is safe.
class LinkHmacSession {
 public:
  static std::expected<LinkHmacSession, HeaderMacError> from_key(std::span<const std::uint8_t> key);

  const crypto::HmacSha256Key& key() const { return key_; }

 private:
  explicit LinkHmacSession(std::span<const std::uint8_t> key) : key_(key) {}
  crypto::HmacSha256Key key_;
};

namespace header_mac {

// Appends the canonical MAC input of `header` on link `link_id` to `out`.
void encode_mac_input(std::vector<std::uint8_t>& out, const proto::VornHeader& header, std::string_view link_id);

// Replaces `header_mac` with the tag. Fails only with EmptyLinkId, and then
// leaves the header untouched.
std::expected<void, HeaderMacError> sign(const LinkHmacSession& key, proto::VornHeader& header,
                                         std::string_view link_id);

// Checks the carried tag; the header is not changed.
std::expected<void, HeaderMacError> verify(const LinkHmacSession& key, const proto::VornHeader& header,
                                           std::string_view link_id);

// Why the receive path refuses an inbound header.
class InboundMacError {
 public:
  enum class Kind : std::uint8_t {
    StrictSessionMissing,  // strict link without an installed key
    StrictEmptyTag,        // strict link, header without a tag
    Integrity,             // the MAC check failed; mac_error() tells how
  };
  explicit InboundMacError(Kind kind) : kind_(kind) {}
  explicit InboundMacError(HeaderMacError e) : kind_(Kind::Integrity), mac_(std::move(e)) {}

  Kind kind() const { return kind_; }
  const std::optional<HeaderMacError>& mac_error() const { return mac_; }
  std::string display() const;
  base::CausePtr cause() const { return mac_ ? base::to_cause(*mac_) : nullptr; }

 private:
  Kind kind_;
  std::optional<HeaderMacError> mac_;
};

// The receive path's rule for one header on a link connection. With a key
// installed every header must carry a valid tag, strict or not: a header whose
// tag was stripped is refused (MissingTag, or StrictEmptyTag on a strict link),
// never let through unchecked. Without a key, a strict link refuses everything
// and a non-strict one accepts unsigned headers.
std::expected<void, InboundMacError> verify_inbound(const LinkHmacSession* session, const proto::VornHeader& header,
                                                    std::optional<std::string_view> link_id, bool strict);

// Why the send path refuses an outbound header.
class OutboundMacError {
 public:
  enum class Kind : std::uint8_t {
    AwaitingLinkId,        // a key but no link_id known yet
    StrictSessionMissing,  // strict link without an installed key
    Integrity,             // signing failed
  };
  explicit OutboundMacError(Kind kind) : kind_(kind) {}
  explicit OutboundMacError(HeaderMacError e) : kind_(Kind::Integrity), mac_(std::move(e)) {}
  Kind kind() const { return kind_; }
  const std::optional<HeaderMacError>& mac_error() const { return mac_; }
  std::string display() const;
  base::CausePtr cause() const { return mac_ ? base::to_cause(*mac_) : nullptr; }

 private:
  Kind kind_;
  std::optional<HeaderMacError> mac_;
};

// The send path's rule: sign with the key when there is one; without a key a
// strict link refuses and a non-strict one sends the header with no tag at all
// (a stale tag from another hop is cleared).
std::expected<void, OutboundMacError> prepare_outbound(const LinkHmacSession* session, proto::VornHeader& header,
                                                       std::optional<std::string_view> link_id, bool strict);

}  // namespace header_mac
}  // namespace vorn::datapath
