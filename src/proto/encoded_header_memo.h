// The encodings of the last two routing headers a writer encoded, for the
// next message of the same flow: its header is equal field for field (the
// same route, sender and tag), so its bytes are the same and are copied
// instead of measured and written again. A writer hands one to each
// MessageEncoder of a run of messages, each written once; the codec fills and
// reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "proto/messages.h"

namespace vorn::proto {

class EncodedHeaderMemo {
 public:
  EncodedHeaderMemo() = default;
  EncodedHeaderMemo(const EncodedHeaderMemo&) = delete;
  EncodedHeaderMemo& operator=(const EncodedHeaderMemo&) = delete;

  // No entry, or the one a header matches.
  static constexpr int kNone = -1;
  // Names whose bytes are longer than this are encoded each time: everyday
  // names take a few dozen bytes each, and the copy kept is the memo's own.
  static constexpr std::size_t kNamesBytes = 1024;
  // See remember_names: the copy of two names costs about what encoding
  // them does, so it is made only for names likely to come again.
  static constexpr std::uint32_t kNamesMissesToReplace = 16;

  // The memo refers to the headers it was filled from, which must stay alive
  // and unchanged until this is called: a writer forgets before the messages
  // holding them go. The names it holds are its own copies and stay.
  void forget() {
    entries_[0].header = nullptr;
    entries_[1].header = nullptr;
    covered_same_ = false;
    last_ = false;
  }

  // The caller vouches that the next header to be encoded has the fields a
  // link's tag covers (both names, the identity, fanout, recv_from,
  // forward_to, error and ttl) of the header encoded just before it, as
  // signing a run of them finds out: only the others are compared then. It
  // holds for that one header, and is dropped once it is encoded or forgotten.
  void vouch_covered_same(bool same) { covered_same_ = same; }

  // The caller vouches that the next header to be encoded is the last one
  // encoded with this memo before it forgets: nothing would look for it
  // there, so it is not remembered (its names are, being kept as values). It
  // holds for that one header.
  void vouch_last(bool last) { last_ = last; }

  // The entry whose bytes `header` encodes to: every field equal to its
  // header's. The last header encoded is looked at first, then the one
  // before it (two flows taking turns). A header with the mark the entry's
  // had (see HeaderMark) is compared in the hop fields and the tag alone;
  // one the caller vouched for (vouch_covered_same) in its mark, tag and incoming
  // connection alone.
  // Tokens are compared without an early exit, as the signing of a burst
  // compares them.
  int match(const VornHeader& header) const {
    // A burst's copies of one reading, each vouched for: decided here, inline
    // in the encoder's pass.
    if (covered_same_ && vouched_copy(entries_[0], header)) return 0;
    return match_any(header);
  }
  std::size_t size(int entry) const { return entries_[entry].bytes.size(); }
  // The bytes of a matching entry, to be written again in place of its
  // header, which counts as the last one encoded from here on.
  const std::uint8_t* reuse(int entry) {
    ++reused_;
    unreused_ = 0;
    covered_same_ = false;
    last_ = false;
    if (entry == 1) std::swap(entries_[0], entries_[1]);
    return entries_[0].bytes.data();
  }
  // How many headers were copied from a memo so far.
  std::size_t reused() const { return reused_; }
  // How many headers encoded afresh had their bytes kept so far.
  std::size_t remembered() const { return remembered_; }
  // After this many headers kept in a row with none of them copied again (a
  // flow whose every header carries a fresh token: a session's data), only
  // one in this many is kept, until one is copied again: the copy of its
  // bytes, a few hundred, would be wasted, and a flow whose headers start to
  // repeat is still learned within as many messages.
  static constexpr std::uint32_t kUnreusedToPause = 16;

  // Remembers `header` and its encoded body, the `n` bytes at `bytes`, as the
  // last one encoded; the one remembered before it stays as the other entry.
  void remember(const VornHeader& header, const std::uint8_t* bytes, std::size_t n);

  // The names of a flow outlive its headers: a session's data carries a fresh
  // token in every message, so no header is ever equal to the one before it,
  // yet its source and destination (texts and ids, most of what is left) are
  // the same from the first message to the last. The memo keeps copies of the
  // last names encoded, with their bytes (the header's first two fields,
  // keys and lengths included), for a header that is encoded afresh: when
  // both names equal the kept ones, those bytes are written in their place.
  // Compared as values, never by where they lie, so this holds across runs,
  // forget() and whatever became of the header they came from.
  bool same_names(const VornHeader& header) const {
    return names_.valid && same_name(header.source, names_.source) &&
           same_name(header.destination, names_.destination);
  }
  std::size_t names_size() const { return names_.bytes.size(); }
  // The kept names' bytes, to be written again in place of the header's.
  const std::uint8_t* reuse_names() {
    ++names_reused_;
    names_.missed = 0;
    return names_.bytes.data();
  }
  // How many headers had their names copied so far.
  std::size_t names_reused() const { return names_reused_; }
  // For a header whose names were written afresh, their first two fields
  // the `n` bytes at `bytes`: its names are kept in place of the ones held
  // when none are, or when kNamesMissesToReplace headers in a row had other
  // names than those. A link that carries several flows taking turns then
  // keeps one of them instead of copying names at every message, and one
  // whose flow has moved on keeps the new names after a few messages. Names
  // too long to be worth keeping are not kept.
  void remember_names(const VornHeader& header, const std::uint8_t* bytes, std::size_t n);

 private:
  struct Entry {
    const VornHeader* header = nullptr;
    HeaderMark mark;  // the header's when its bytes were written
    std::vector<std::uint8_t> bytes;
  };
  // Whether `h` equals the header of `e`, the covered fields taken as equal
  // when `covered_same`.
  static bool same(const Entry& e, const VornHeader& h, bool covered_same);
  int match_any(const VornHeader& header) const;
  // same(e, h, true) for a header with the mark of `e`: the mark stands for
  // the names, token, version and signature, the vouch for the covered
  // fields, so the tag and the connection are what is left. False for any
  // other header (same() then decides).
  [[gnu::always_inline]] static bool vouched_copy(const Entry& e, const VornHeader& h) {
    // The same object may have changed since it was remembered.
    if (e.header == nullptr || e.header == &h || !h.mark.same_as(e.mark)) return false;
    return same_tag(h.header_mac, e.header->header_mac) && h.incoming_conn == e.header->incoming_conn;
  }
  // The link's tag, inline: every header of a burst has one of 32 bytes.
  [[gnu::always_inline]] static bool same_tag(const std::optional<SmallBytes>& a, const std::optional<SmallBytes>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    const std::size_t n = a->size();
    if (n != b->size()) return false;
    if (n != 32) return n == 0 || std::memcmp(a->data(), b->data(), n) == 0;
    std::uint64_t x[4], y[4];
    std::memcpy(x, a->data(), 32);
    std::memcpy(y, b->data(), 32);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
  }
  // Name's own equality, its texts compared inline.
  static bool same_name(const std::optional<Name>& a, const std::optional<Name>& b);

  struct Names {
    bool valid = false;
    std::uint32_t missed = 0;  // headers in a row with other names since the last copy
    std::optional<Name> source;
    std::optional<Name> destination;
    std::vector<std::uint8_t> bytes;
  };
  Entry entries_[2];  // the last header encoded, then the one before it
  bool covered_same_ = false;
  bool last_ = false;
  std::size_t reused_ = 0;
  std::size_t remembered_ = 0;
  std::uint32_t unreused_ = 0;  // headers kept in a row since the last reuse
  Names names_;
  std::size_t names_reused_ = 0;
};

}  // namespace vorn::proto
