#include "proto/encoded_header_memo.h"

#include <cstring>

#include "proto/short_copy.h"

namespace vorn::proto {

namespace {

// Equal bytes, every byte looked at whatever the first difference: the
// remembered token may be another sender's.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && equal_in_full(a.data(), b.data(), a.size());
}

[[gnu::always_inline]] inline bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && equal_short(a.data(), b.data(), a.size());
}

}  // namespace

bool EncodedHeaderMemo::same_name(const std::optional<Name>& a, const std::optional<Name>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // Every part the encoder writes is compared (the names' kept bytes are
  // written for names this finds equal): a part added to a name does not
  // compile here until it is compared.
  const auto& [encoded, texts] = *a;
  if (encoded != b->name || texts.has_value() != b->str_name.has_value()) return false;
  if (!texts) return true;
  const auto& [x0, x1, x2] = *texts;
  const StringName& y = *b->str_name;
  return same_text(x0, y.str_component_0) && same_text(x1, y.str_component_1) && same_text(x2, y.str_component_2);
}

bool EncodedHeaderMemo::same(const Entry& e, const VornHeader& h, bool covered_same) {
  // The same object may have changed since it was remembered.
  if (e.header == nullptr || e.header == &h) return false;
  // Every field the encoder writes is compared: the bindings name them all, so
  // a field added to the header does not compile here until it is compared.
  // The mark is the one the entry's header had when it was written (it is not
  // compared here but through e.mark).
  const auto& [source, destination, identity, fanout, version, ttl, recv_from, forward_to, incoming_conn, error,
               signed_for, header_mac, e2e_header_sig, mark] = *e.header;
  (void)mark, (void)signed_for;
  if (h.mark.same_as(e.mark)) {
    // The same reading: names, token, version and signature are the entry's.
    // Vouched for as well (the burst of copies of one publication), the
    // covered fields are too: what is left is the tag and the connection.
    if (covered_same) return same_tag(h.header_mac, header_mac) && h.incoming_conn == incoming_conn;
    return same_tag(h.header_mac, header_mac) && h.ttl == ttl && h.fanout == fanout && h.recv_from == recv_from &&
           h.forward_to == forward_to && h.incoming_conn == incoming_conn && h.error == error;
  }
  if (covered_same) {
    return same_tag(h.header_mac, header_mac) && h.incoming_conn == incoming_conn && same_text(h.version, version) &&
           h.e2e_header_sig == e2e_header_sig;
  }
  // Cheapest and most telling first: headers of different flows on one link
  // differ in their tags.
  // Tokens of two stampings that each made one afresh differ (HeaderMark):
  // told from the marks, before any byte of the tokens is read.
  return same_tag(h.header_mac, header_mac) && !h.mark.identities_differ(e.mark) && h.ttl == ttl &&
         h.fanout == fanout && h.recv_from == recv_from && h.forward_to == forward_to &&
         h.incoming_conn == incoming_conn && h.error == error && same_text(h.version, version) &&
         h.e2e_header_sig == e2e_header_sig && same_name(h.source, source) &&
         same_name(h.destination, destination) && same_secret(h.identity, identity);
}

int EncodedHeaderMemo::match_any(const VornHeader& h) const {
  if (same(entries_[0], h, covered_same_)) return 0;
  // The vouch speaks of the last header only.
  if (same(entries_[1], h, false)) return 1;
  return kNone;
}

void EncodedHeaderMemo::remember(const VornHeader& header, const std::uint8_t* bytes, std::size_t n) {
  if (last_) {
    last_ = false;
    covered_same_ = false;
    return;
  }
  if (++unreused_ > kUnreusedToPause && unreused_ % kUnreusedToPause != 0) {
    // Nothing kept lately was met again. The last header kept stays as the
    // one before (a flow taking turns with this one is still found there),
    // but none stays as the last header encoded, which a vouch speaks of.
    if (entries_[0].header != nullptr) {
      std::swap(entries_[0], entries_[1]);
      entries_[0].header = nullptr;
    }
    covered_same_ = false;
    return;
  }
  ++remembered_;
  // The older entry's buffer takes the new bytes.
  std::swap(entries_[0], entries_[1]);
  entries_[0].header = &header;
  entries_[0].mark = header.mark;
  entries_[0].bytes.assign(bytes, bytes + n);
  covered_same_ = false;
}

void EncodedHeaderMemo::remember_names(const VornHeader& header, const std::uint8_t* bytes, std::size_t n) {
  if (names_.valid && ++names_.missed < kNamesMissesToReplace) return;
  // Forgotten first: a copy that runs out of memory leaves no names that
  // would stand for bytes they do not encode.
  names_.valid = false;
  names_.missed = 0;
  if (n > kNamesBytes) return;
  names_.source = header.source;
  names_.destination = header.destination;
  names_.bytes.assign(bytes, bytes + n);
  names_.valid = true;
}

}  // namespace vorn::proto
