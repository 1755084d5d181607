// How a link's outbound queue keeps a publication whose routing header is the
// one of the publication queued before it: the names, identity, version and
// signature are already in the consumer's hands, so only the fields a hop
// rewrites and the rest of the message cross between the threads. A slot holds
// a few cache lines of it where a whole message fills a dozen.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "proto/messages.h"

namespace vorn::datapath {

// A publication without the part of its header that its mark stands for.
// The header's optional values are told present by bits of `has`: the record
// then fits four cache lines.
struct CompactPublish {
  static constexpr std::uint8_t kRecvFrom = 1;
  static constexpr std::uint8_t kForwardTo = 2;
  static constexpr std::uint8_t kIncomingConn = 4;
  static constexpr std::uint8_t kError = 8;
  static constexpr std::uint8_t kErrorSet = 16;  // the error's value
  static constexpr std::uint8_t kMac = 32;

  proto::HeaderMark mark;
  std::uint32_t fanout = 0;
  std::uint32_t ttl = 0;
  std::uint64_t recv_from = 0;
  std::uint64_t forward_to = 0;
  std::uint64_t incoming_conn = 0;
  std::optional<proto::SessionHeader> session;
  std::uint8_t has = 0;
  proto::SmallBytes header_mac;
  std::optional<proto::Content> msg;
  proto::Metadata metadata;
};
// With its kind byte after it, in the last four lines of a queue's slot.
static_assert(!proto::relocation::kEnabled || sizeof(CompactPublish) <= 4 * 64 - 8);

namespace packing {

// The header of `m` when it is a publication whose header carries a known mark.
inline const proto::VornHeader* marked_publish_header(const proto::Message& m) noexcept {
  if (!m.message_type) return nullptr;
  const auto* pub = std::get_if<proto::Publish>(&*m.message_type);
  if (pub == nullptr || !pub->header || !pub->header->mark.known()) return nullptr;
  return &*pub->header;
}

inline void move_content(std::optional<proto::Content>& to, std::optional<proto::Content>& from) noexcept {
  if constexpr (proto::relocation::kEnabled) {
    to.reset();
    proto::relocation::relocate(to, from);
  } else {
    to = std::move(from);
    from.reset();
  }
}

// Builds the compact record of `m` at `raw` when its header has the mark
// `last` (that of the full publication before it in the queue), moving from it;
// else leaves `m` alone, sets `last` to its mark (none when it has no marked
// header) and returns false: it goes in whole.
inline bool try_pack(void* raw, proto::Message& m, proto::HeaderMark& last) noexcept {
  const proto::VornHeader* h = marked_publish_header(m);
  if (h == nullptr) {
    last.clear();
    return false;
  }
  if (!h->mark.same_as(last)) {
    last = h->mark;
    return false;
  }
  auto& pub = std::get<proto::Publish>(*m.message_type);
  proto::VornHeader& header = *pub.header;
  auto* r = ::new (raw) CompactPublish{};
  r->mark = header.mark;
  r->fanout = header.fanout;
  r->ttl = header.ttl;
  using R = CompactPublish;
  std::uint8_t has = 0;
  if (header.recv_from) {
    has |= R::kRecvFrom;
    r->recv_from = *header.recv_from;
  }
  if (header.forward_to) {
    has |= R::kForwardTo;
    r->forward_to = *header.forward_to;
  }
  if (header.incoming_conn) {
    has |= R::kIncomingConn;
    r->incoming_conn = *header.incoming_conn;
  }
  if (header.error) has |= *header.error ? R::kError | R::kErrorSet : R::kError;
  if (header.header_mac) {
    has |= R::kMac;
    r->header_mac = std::move(*header.header_mac);
  }
  r->has = has;
  r->session = pub.session;
  move_content(r->msg, pub.msg);
  r->metadata = std::move(m.metadata);
  // Left as a moved-from publication is: no header and no content.
  pub.header.reset();
  return true;
}

// Builds at `raw` the compact record of a copy of `m`, a publication whose
// header is marked (marked_publish_header): what try_pack would make of the
// copy, but without building the copy's header first. `m` is only read. Each
// member is built once, from its part of `m`; a part whose copy throws (no
// memory) leaves nothing built at `raw`.
inline CompactPublish& pack_copy(void* raw, const proto::Message& m) {
  const auto& pub = std::get<proto::Publish>(*m.message_type);
  const proto::VornHeader& h = *pub.header;
  using R = CompactPublish;
  std::uint8_t has = 0;
  if (h.recv_from) has |= R::kRecvFrom;
  if (h.forward_to) has |= R::kForwardTo;
  if (h.incoming_conn) has |= R::kIncomingConn;
  if (h.error) has |= *h.error ? R::kError | R::kErrorSet : R::kError;
  if (h.header_mac) has |= R::kMac;
  return *::new (raw) CompactPublish{
      .mark = h.mark,
      .fanout = h.fanout,
      .ttl = h.ttl,
      .recv_from = h.recv_from.value_or(0),
      .forward_to = h.forward_to.value_or(0),
      .incoming_conn = h.incoming_conn.value_or(0),
      .session = pub.session,
      .has = has,
      .header_mac = h.header_mac ? *h.header_mac : proto::SmallBytes(),
      .msg = pub.msg,
      .metadata = m.metadata.empty() ? proto::Metadata() : m.metadata,
  };
}

// Rebuilds the publication of `r` in `staged`, a message the consumer keeps:
// its header is kept when it has the record's mark already, else copied from
// `remembered` (the last full marked header the consumer met in queue order);
// `r` is left moved from. False, with `staged` holding no header, when neither
// has the record's mark: the record cannot be read against another header.
inline bool unpack(CompactPublish& r, proto::Message& staged, const std::optional<proto::VornHeader>& remembered) {
  proto::Publish* pub = staged.message_type ? std::get_if<proto::Publish>(&*staged.message_type) : nullptr;
  if (pub == nullptr)
    pub = &std::get<proto::Publish>(
        staged.message_type.emplace(std::in_place_index<2>, std::nullopt, std::nullopt, std::nullopt));
  bool known = true;
  if (!pub->header || !pub->header->mark.same_as(r.mark)) {
    if (remembered && remembered->mark.same_as(r.mark)) {
      // The mark goes first and comes back last with the copy: a copy that
      // throws part way leaves a header no record can be read against.
      if (pub->header) pub->header->mark.clear();
      pub->header = *remembered;
    } else {
      pub->header.reset();
      known = false;
    }
  }
  if (known) {
    proto::VornHeader& h = *pub->header;
    h.fanout = r.fanout;
    h.ttl = r.ttl;
    using R = CompactPublish;
    const auto value = [&](std::uint8_t bit, std::uint64_t v) {
      return (r.has & bit) != 0 ? std::optional<std::uint64_t>(v) : std::nullopt;
    };
    h.recv_from = value(R::kRecvFrom, r.recv_from);
    h.forward_to = value(R::kForwardTo, r.forward_to);
    h.incoming_conn = value(R::kIncomingConn, r.incoming_conn);
    h.error = (r.has & R::kError) != 0 ? std::optional<bool>((r.has & R::kErrorSet) != 0) : std::nullopt;
    if ((r.has & R::kMac) == 0)
      h.header_mac.reset();
    else if (h.header_mac)
      *h.header_mac = std::move(r.header_mac);
    else
      h.header_mac.emplace(std::move(r.header_mac));
  }
  pub->session = r.session;
  move_content(pub->msg, r.msg);
  staged.metadata = std::move(r.metadata);
  return known;
}

// Keeps a copy of the header of a full publication the consumer meets, when
// it has a known mark other than the one kept: one copy per header change.
inline void remember(const proto::Message& m, std::optional<proto::VornHeader>& remembered) {
  const proto::VornHeader* h = marked_publish_header(m);
  if (h == nullptr || (remembered && remembered->mark.same_as(h->mark))) return;
  // As in unpack: no old mark may stay over the new header's names.
  if (remembered) remembered->mark.clear();
  remembered = *h;
}

// What a staged message owned is let go once it is released; its header stays
// for the next record of the same mark.
inline void recycle(proto::Message& staged) noexcept {
  staged.metadata.clear();
  if (!staged.message_type) return;
  if (auto* pub = std::get_if<proto::Publish>(&*staged.message_type)) {
    pub->msg.reset();
    pub->session.reset();
  }
}

}  // namespace packing

// How a queue of T packs its items: by default it does not.
template <class T>
struct SlotPacking {
  static constexpr bool kEnabled = false;
  struct Record {};
  struct Memory {};
};

}  // namespace vorn::datapath
