/*
 * Turns a filled-in record into signed JSON. Each sign method first refuses fields that would blur
 * the payload, then has the key sign what signing_payload returns, and last writes the same fields
 * through Object with the signature appended. The payload is not part of the JSON, so a checker
 * has to rebuild it from the fields: a change to the pieces or their order in signing_payload
 * changes what every checker must do.
 */
#include "vornctl/channel_manager/grant.h"

#include <initializer_list>

namespace vorn::vornctl::channel_manager::grant {

namespace {

// The tag is the first piece, so the three kinds of record never sign the same bytes, even for the
// same channel and nonce.
constexpr std::string_view kGrantTag = "VORN-CHANNEL-GRANT/1";
constexpr std::string_view kCreateTag = "VORN-CHANNEL-CREATE/1";
constexpr std::string_view kDeleteTag = "VORN-CHANNEL-DELETE/1";

// Empty pieces keep their place: "a", "", "b" gives a, 0x00, 0x00, b. The flag decides on the
// separator because testing out.empty() would lose the one after an empty first piece.
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  bool first = true;
  for (auto p : pieces) {
    if (!first) out.push_back('\0');
    out.append(p);
    first = false;
  }
  return out;
}

// A piece holding 0x00 would sign the same bytes as two pieces: the payload
// would no longer say which field held what.
std::expected<void, GrantError> no_nul(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields)
    if (value.find('\0') != std::string_view::npos)
      return std::unexpected(GrantError(GrantError::Kind::MalformedGrant, std::string(name) + " holds a NUL byte"));
  return {};
}

// Builds one flat JSON object, its fields in call order. done moves the text out, so it comes last
// and once.
class Object {
 public:
  Object& text(std::string_view key, std::string_view value) {
    sep();
    out_ += json_string(key) + ":" + json_string(value);
    return *this;
  }
  Object& number(std::string_view key, std::uint64_t value) {
    sep();
    out_ += json_string(key) + ":" + std::to_string(value);
    return *this;
  }
  Object& boolean(std::string_view key, bool value) {
    sep();
    out_ += json_string(key) + ":" + (value ? "true" : "false");
    return *this;
  }
  std::string done() { return std::move(out_) + "}"; }

 private:
  // The opening brace alone has size 1, so the first field gets no comma.
  void sep() {
    if (out_.size() > 1) out_ += ",";
  }
  std::string out_ = "{";
};

}  // namespace

std::string GrantError::display() const {
  switch (kind_) {
    case Kind::UnsupportedOwnerFormat: return "unsupported owner identifier format: " + payload_;
    case Kind::MalformedGrant: return "malformed: " + payload_;
    case Kind::InvalidSignature: return "the signature does not verify against the signer's key";
  }
  return {};
}

std::string GrantError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedOwnerFormat: return "UnsupportedOwnerFormat(" + json_string(payload_) + ")";
    case Kind::MalformedGrant: return "MalformedGrant(" + json_string(payload_) + ")";
    case Kind::InvalidSignature: return "InvalidSignature";
  }
  return {};
}

// The same word goes into the signed payload and the JSON, so changing it changes what is signed.
std::string_view action_text(GrantAction a) { return a == GrantAction::Add ? "add" : "delete"; }

std::string json_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string ChannelGrant::signing_payload() const {
  const std::string n = std::to_string(not_after);
  return join({kGrantTag, channel, invitee, action_text(action), role, n, nonce});
}

std::expected<std::string, GrantError> ChannelGrant::sign(const auth::SigningKey& key) const {
  // action and not_after need no check: their text comes from action_text and to_string and cannot
  // hold 0x00.
  if (auto r = no_nul({{"channel", channel}, {"invitee", invitee}, {"role", role}, {"nonce", nonce}}); !r)
    return std::unexpected(r.error());
  const std::string signature = key.sign(signing_payload());
  return Object{}
      .text("channel", channel)
      .text("invitee", invitee)
      .text("action", action_text(action))
      .text("role", role)
      .number("not_after", not_after)
      .text("nonce", nonce)
      .text("signature", signature)
      .done();
}

std::string CreateChannelRequest::signing_payload() const {
  // No ttl gives an empty piece and a ttl of 0 gives "0", so the two sign differently and the
  // payload keeps its nine pieces.
  const std::string ttl = ttl_seconds ? std::to_string(*ttl_seconds) : std::string();
  const std::string n = std::to_string(not_after);
  return join({kCreateTag, audience, channel, owner, mls_enabled ? "true" : "false", ttl,
               owner_callback_name.value_or(std::string()), n, nonce});
}

std::expected<std::string, GrantError> CreateChannelRequest::sign(const auth::SigningKey& key) const {
  // Equality with the key's did:key is also why owner is not in the NUL check below.
  if (owner != key.did())
    return std::unexpected(
        GrantError(GrantError::Kind::MalformedGrant, "a signed create request's owner must be the signing key's did:key"));
  if (auto r = no_nul({{"audience", audience},
                       {"channel", channel},
                       {"owner_callback_name", owner_callback_name.value_or(std::string())},
                       {"nonce", nonce}});
      !r)
    return std::unexpected(r.error());
  const std::string signature = key.sign(signing_payload());
  Object o;
  o.text("audience", audience).text("channel", channel).text("owner", owner).boolean("mls_enabled", mls_enabled);
  // Absent options are left out of the JSON, not written as null, though the payload still holds
  // an empty piece for each.
  if (ttl_seconds) o.number("ttl_seconds", *ttl_seconds);
  if (owner_callback_name) o.text("owner_callback_name", *owner_callback_name);
  o.number("not_after", not_after).text("nonce", nonce).text("signature", signature);
  return o.done();
}

std::string DeleteChannelRequest::signing_payload() const {
  const std::string n = std::to_string(not_after);
  return join({kDeleteTag, audience, channel, n, nonce});
}

std::expected<std::string, GrantError> DeleteChannelRequest::sign(const auth::SigningKey& key) const {
  if (auto r = no_nul({{"audience", audience}, {"channel", channel}, {"nonce", nonce}}); !r)
    return std::unexpected(r.error());
  const std::string signature = key.sign(signing_payload());
  return Object{}
      .text("audience", audience)
      .text("channel", channel)
      .number("not_after", not_after)
      .text("nonce", nonce)
      .text("signature", signature)
      .done();
}

}  // namespace vorn::vornctl::channel_manager::grant
