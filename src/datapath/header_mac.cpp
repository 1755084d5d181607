#include "datapath/header_mac.h"

#include <bit>
#include <cstring>

#include "crypto/constant_time.h"
#include "datapath/link_hmac_session.h"
#include "datapath/link_ecdh/constants.h"

namespace vorn::datapath {

namespace header_mac {

namespace {

// Writes little-endian integers and length-prefixed texts at a cursor into a
// buffer already sized for the whole input. Integers go out as one memcpy each:
// byte-by-byte stores through a uint8_t pointer alias everything, which made
// the encoding cost more than the hash.
template <class T>
inline T to_le(T v) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
  return v;
}

struct Writer {
  std::uint8_t* p;

  void u8(std::uint8_t v) { *p++ = v; }
  void u32(std::uint32_t v) {
    v = to_le(v);
    std::memcpy(p, &v, 4);
    p += 4;
  }
  void u64(std::uint64_t v) {
    v = to_le(v);
    std::memcpy(p, &v, 8);
    p += 8;
  }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void opt_u64(const std::optional<std::uint64_t>& v) {
    if (!v) return u8(0);
    u8(1);
    u64(*v);
  }
  void name(const std::optional<proto::Name>& n) {
    if (!n) return u8(0);
    u8(1);
    if (!n->name) {
      u8(0);
    } else {
      u8(1);
      u64(n->name->component_0);
      u64(n->name->component_1);
      u64(n->name->component_2);
      if (!n->name->name_id) {
        u8(0);
      } else {
        u8(1);
        u64(n->name->name_id->id_0);
        u64(n->name->name_id->id_1);
      }
    }
    if (!n->str_name) {
      u8(0);
    } else {
      u8(1);
      text(n->str_name->str_component_0);
      text(n->str_name->str_component_1);
      text(n->str_name->str_component_2);
    }
  }
};

std::size_t name_size(const std::optional<proto::Name>& n) {
  if (!n) return 1;
  std::size_t size = 1 + 1 + 1;  // presence, encoded-part flag, string-part flag
  if (n->name) size += 24 + 1 + (n->name->name_id ? 16 : 0);
  if (n->str_name)
    size += 12 + n->str_name->str_component_0.size() + n->str_name->str_component_1.size() +
            n->str_name->str_component_2.size();
  return size;
}

std::size_t input_size(const proto::VornHeader& h, std::string_view link_id) {
  return sizeof kDomainLabel + 4 + link_id.size() + name_size(h.source) + name_size(h.destination) + 4 +
         h.identity.size() + 4 + (h.recv_from ? 9 : 1) + (h.forward_to ? 9 : 1) + (h.error ? 2 : 1) + 4;
}

// Writes the whole input at p, which has input_size() bytes of room.
void encode_into(std::uint8_t* p, const proto::VornHeader& header, std::string_view link_id) {
  Writer w{p};
  std::memcpy(w.p, kDomainLabel, sizeof kDomainLabel);
  w.p += sizeof kDomainLabel;
  w.text(link_id);
  w.name(header.source);
  w.name(header.destination);
  w.text(header.identity);
  w.u32(header.fanout);
  w.opt_u64(header.recv_from);
  w.opt_u64(header.forward_to);
  if (!header.error) {
    w.u8(0);
  } else {
    w.u8(1);
    w.u8(*header.error ? 1 : 0);
  }
  // ttl last, out of field order: hops rewrite it, and keeping it at the end is
  // the layout both ends have always agreed on.
  w.u32(header.ttl);
}

// Room on the stack for a header with a JWT-sized identity and long names; the
// hash padding is written in place after the input. Larger headers use a
// per-thread buffer that grows once and is never shrunk. A call never suspends
// while it holds either.
constexpr std::size_t kStackInput = 1024 - crypto::HmacSha256Key::kPaddingRoom;

void compute_tag(const LinkHmacSession& key, const proto::VornHeader& header, std::string_view link_id,
                 std::span<std::uint8_t, kTagBytes> out) {
  const std::size_t size = input_size(header, link_id);
  if (size <= kStackInput) {
    alignas(64) std::uint8_t buf[kStackInput + crypto::HmacSha256Key::kPaddingRoom];
    encode_into(buf, header, link_id);
    key.key().mac_padded(buf, size, out);
    return;
  }
  thread_local std::vector<std::uint8_t> large;
  if (large.size() < size + crypto::HmacSha256Key::kPaddingRoom) large.resize(size + crypto::HmacSha256Key::kPaddingRoom);
  encode_into(large.data(), header, link_id);
  key.key().mac_padded(large.data(), size, out);
}

}  // namespace

void encode_mac_input(std::vector<std::uint8_t>& out, const proto::VornHeader& header, std::string_view link_id) {
  const std::size_t start = out.size();
  out.resize(start + input_size(header, link_id));
  encode_into(out.data() + start, header, link_id);
}

std::expected<void, HeaderMacError> sign(const LinkHmacSession& key, proto::VornHeader& header,
                                         std::string_view link_id) {
  if (link_id.empty()) return std::unexpected(HeaderMacError(HeaderMacError::Kind::EmptyLinkId));
  // The old tag is not part of the input. Its storage is reused, so re-signing
  // a header that already carries a tag (every forwarded one) allocates nothing.
  std::uint8_t tag[kTagBytes];
  compute_tag(key, header, link_id, tag);
  if (header.header_mac) {
    header.header_mac->assign(tag, tag + kTagBytes);
  } else {
    header.header_mac.emplace(tag, tag + kTagBytes);
  }
  return {};
}

std::expected<void, HeaderMacError> verify(const LinkHmacSession& key, const proto::VornHeader& header,
                                           std::string_view link_id) {
  if (link_id.empty()) return std::unexpected(HeaderMacError(HeaderMacError::Kind::EmptyLinkId));
  if (!header.header_mac) return std::unexpected(HeaderMacError(HeaderMacError::Kind::MissingTag));
  const auto& carried = *header.header_mac;
  if (carried.size() != kTagBytes) return std::unexpected(HeaderMacError(HeaderMacError::Kind::InvalidTagLength));
  std::uint8_t tag[kTagBytes];
  compute_tag(key, header, link_id, tag);
  if (!crypto::constant_time_equal_32(tag, carried.data()))
    return std::unexpected(HeaderMacError(HeaderMacError::Kind::VerificationFailed));
  return {};
}

namespace {
std::unexpected<DataPathError> negotiation_error(std::string_view text) {
  return std::unexpected(DataPathError(DataPathError::NegotiationError{std::string(text)}));
}
std::unexpected<DataPathError> integrity(HeaderMacError e) {
  return std::unexpected(DataPathError(DataPathError::HeaderIntegrity{ForeignError::of(std::move(e))}));
}
std::unexpected<DataPathError> awaiting(std::uint64_t conn_index) {
  return std::unexpected(DataPathError(DataPathError::HeaderMacAwaitingLinkNegotiation{conn_index}));
}
}  // namespace

std::expected<void, DataPathError> verify_inbound(const LinkHmacSession* session, const proto::VornHeader& header,
                                                  std::optional<std::string_view> link_id, bool strict,
                                                  CheckedKind kind, std::uint64_t conn_index) {
  const bool has_tag = header.header_mac.has_value() && !header.header_mac->empty();
  const bool must_check = kind == CheckedKind::Publish || has_tag;
  if (!must_check) {
    if (strict) return negotiation_error(kStrictEmptyTag);
    return {};
  }
  if (session == nullptr) {
    if (strict) return negotiation_error(kStrictSessionMissing);
    if (kind == CheckedKind::Publish && has_tag) return awaiting(conn_index);
    return {};
  }
  if (!link_id || link_id->empty()) return awaiting(conn_index);
  if (auto r = verify(*session, header, *link_id); !r) return integrity(std::move(r.error()));
  return {};
}

std::expected<void, DataPathError> prepare_outbound(const LinkHmacSession* session, proto::VornHeader& header,
                                                    std::optional<std::string_view> link_id, bool strict,
                                                    std::uint64_t conn_index) {
  if (session == nullptr) {
    if (strict) return negotiation_error(kStrictSessionMissing);
    header.header_mac.reset();
    return {};
  }
  if (!link_id || link_id->empty()) return awaiting(conn_index);
  if (auto r = sign(*session, header, *link_id); !r) return integrity(std::move(r.error()));
  return {};
}

}  // namespace header_mac
}  // namespace vorn::datapath
