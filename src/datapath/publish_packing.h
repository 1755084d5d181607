// How a link's outbound queue keeps a publication whose routing header is the
// one of the publication queued before it: the names, identity, version and
// signature are already in the consumer's hands, so only the fields a hop
// rewrites and the rest of the message cross between the threads. A slot holds
// a few cache lines of it where a whole message fills a dozen.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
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

  // From the parts of a publication whose header is `h`, each byte written
  // once: the record lies in lines the consumer's cache holds, and every
  // store waits for its line to come over, so nothing is zeroed first and
  // nothing of the record is read back. Moves from the parts it takes.
  CompactPublish(proto::VornHeader& h, proto::Publish& pub, proto::Metadata& md) noexcept
      : mark(h.mark.value()),
        fanout(h.fanout),
        ttl(h.ttl),
        recv_from(h.recv_from.value_or(0)),
        forward_to(h.forward_to.value_or(0)),
        incoming_conn(h.incoming_conn.value_or(0)),
        session(pub.session),
        has(present_bits(h)),
        header_mac(h.header_mac ? proto::SmallBytes(std::move(*h.header_mac)) : proto::SmallBytes()),
        msg(),
        metadata(std::move(md)) {
    if constexpr (proto::relocation::kEnabled) {
      proto::relocation::relocate(msg, pub.msg);
    } else if (pub.msg) {
      msg = std::move(pub.msg);
      pub.msg.reset();
    }
  }

  // The same from parts that are only read, copied: the record of a copy of
  // the publication, without that copy being built first. Each member is
  // built once; one whose copy throws (no memory) leaves nothing built.
  struct Copying {};
  CompactPublish(Copying, const proto::VornHeader& h, const proto::Publish& pub, const proto::Metadata& md)
      : mark(h.mark.value()),
        fanout(h.fanout),
        ttl(h.ttl),
        recv_from(h.recv_from.value_or(0)),
        forward_to(h.forward_to.value_or(0)),
        incoming_conn(h.incoming_conn.value_or(0)),
        session(pub.session),
        has(present_bits(h)),
        header_mac(h.header_mac ? *h.header_mac : proto::SmallBytes()),
        msg(pub.msg),
        metadata(md.empty() ? proto::Metadata() : md) {}

  static std::uint8_t present_bits(const proto::VornHeader& h) noexcept {
    std::uint8_t has = 0;
    if (h.recv_from) has |= kRecvFrom;
    if (h.forward_to) has |= kForwardTo;
    if (h.incoming_conn) has |= kIncomingConn;
    if (h.error) has |= *h.error ? kError | kErrorSet : kError;
    if (h.header_mac) has |= kMac;
    return has;
  }

  // The value of the header's mark alone: the record is read only against a
  // header with that value (HeaderMark::is), whose mark it takes whole.
  std::uint64_t mark = 0;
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

// The header of `m` when it is a publication whose header carries a mark a
// later reading of the same bytes can carry again. A header read with a fresh
// token (a session's data: a new one in every message) has a mark of its own
// that no later message shares, so nothing is ever packed against it, and the
// consumer keeps no copy of it (token and all) for records that never come.
inline const proto::VornHeader* marked_publish_header(const proto::Message& m) noexcept {
  if (!m.message_type) return nullptr;
  const auto* pub = std::get_if<proto::Publish>(&*m.message_type);
  if (pub == nullptr || !pub->header || !pub->header->mark.rememberable()) return nullptr;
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
  ::new (raw) CompactPublish(*pub.header, pub, m.metadata);
  // Left with its header (which the record's mark stands for) and no content:
  // a slot that keeps headers has it for the next message decoded there.
  return true;
}

// Takes the value `from` holds by its bytes into `to`, whose own value is
// destroyed first; `from` is only read, and what it owned belongs to `to`
// now: it must not be destroyed. For parts that hold no pointer into
// themselves (SmallBytes, Metadata).
template <class T>
void adopt(T& to, const T& from) noexcept {
  std::destroy_at(&to);
  std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof(T));
}

// As relocation::relocate, but `from` is only read and left as it lies: its
// value belongs to `to` now and must not be destroyed.
inline void adopt_content(std::optional<proto::Content>& to, const std::optional<proto::Content>& from) noexcept {
  to.reset();
  if (!from) return;
  std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof to);
  proto::relocation::repoint(*to, *from);
}

// Builds at `raw` the compact record of a copy of `m`, a publication whose
// header is marked (marked_publish_header): what try_pack would make of the
// copy, but without building the copy's header first. `m` is only read. Each
// member is built once, from its part of `m`; a part whose copy throws (no
// memory) leaves nothing built at `raw`.
inline CompactPublish& pack_copy(void* raw, const proto::Message& m) {
  const auto& pub = std::get<proto::Publish>(*m.message_type);
  return *::new (raw) CompactPublish(CompactPublish::Copying{}, *pub.header, pub, m.metadata);
}

// Rebuilds the publication of `r` in `staged`, a message the consumer keeps:
// its header is kept when it has the record's mark already, else copied from
// `remembered` (the last full marked header the consumer met in queue order).
// False, with `staged` holding no header, when neither has the record's mark:
// the record cannot be read against another header.
//
// Either way `r` is used up: what it owned belongs to `staged` or has been let
// go, and it is not to be destroyed. Where the record's parts can move as
// bytes it is only read, never written: its lines stay as the producer wrote
// them, shared in this thread's cache, so the producer's next record in that
// slot does not have to take them back from here first. Only the header copy
// can throw (no memory); it comes first and leaves `r` whole.
inline bool unpack(CompactPublish& r, proto::Message& staged, const std::optional<proto::VornHeader>& remembered) {
  proto::Publish* pub = staged.message_type ? std::get_if<proto::Publish>(&*staged.message_type) : nullptr;
  if (pub == nullptr)
    pub = &std::get<proto::Publish>(
        staged.message_type.emplace(std::in_place_index<2>, std::nullopt, std::nullopt, std::nullopt));
  bool known = true;
  if (!pub->header || !pub->header->mark.is(r.mark)) {
    if (remembered && remembered->mark.is(r.mark)) {
      // The mark goes first and comes back last with the copy: a copy that
      // throws part way leaves a header no record can be read against.
      if (pub->header) pub->header->mark.clear();
      pub->header = *remembered;
    } else {
      pub->header.reset();
      known = false;
    }
  }
  using R = CompactPublish;
  const bool mac = (r.has & R::kMac) != 0;
  if (known) {
    proto::VornHeader& h = *pub->header;
    h.fanout = r.fanout;
    h.ttl = r.ttl;
    const auto value = [&](std::uint8_t bit, std::uint64_t v) {
      return (r.has & bit) != 0 ? std::optional<std::uint64_t>(v) : std::nullopt;
    };
    h.recv_from = value(R::kRecvFrom, r.recv_from);
    h.forward_to = value(R::kForwardTo, r.forward_to);
    h.incoming_conn = value(R::kIncomingConn, r.incoming_conn);
    h.error = (r.has & R::kError) != 0 ? std::optional<bool>((r.has & R::kErrorSet) != 0) : std::nullopt;
    if (!mac)
      h.header_mac.reset();
    else if (!h.header_mac)
      h.header_mac.emplace();
  }
  pub->session = r.session;
  if constexpr (proto::relocation::kEnabled) {
    if (known && mac) {
      adopt(*pub->header->header_mac, r.header_mac);
    } else if (mac) {
      proto::SmallBytes dropped;  // a tag longer than the inline size owns a buffer
      adopt(dropped, r.header_mac);
    }
    adopt_content(pub->msg, r.msg);
    adopt(staged.metadata, r.metadata);
  } else {
    if (known && mac) *pub->header->header_mac = std::move(r.header_mac);
    move_content(pub->msg, r.msg);
    staged.metadata = std::move(r.metadata);
    r.~CompactPublish();
  }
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
