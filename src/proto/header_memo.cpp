#include "proto/header_memo.h"

namespace vorn::proto {

namespace {

// Equal bytes, every byte looked at whatever the first difference.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool HeaderMemo::matches(const VornHeader& h) const {
  // The same object may have changed since it was remembered.
  if (last_ == nullptr || last_ == &h) return false;
  // Every field the encoder writes is compared: the bindings name them all, so
  // a field added to the header does not compile here until it is compared.
  const auto& [source, destination, identity, fanout, version, ttl, recv_from, forward_to, incoming_conn, error,
               header_mac, e2e_header_sig] = *last_;
  // Cheapest and most telling first: headers of different flows on one link
  // differ in their tags.
  return h.header_mac == header_mac && h.ttl == ttl && h.fanout == fanout && h.recv_from == recv_from &&
         h.forward_to == forward_to && h.incoming_conn == incoming_conn && h.error == error && h.version == version &&
         h.e2e_header_sig == e2e_header_sig && h.source == source && h.destination == destination &&
         same_secret(h.identity, identity);
}

void HeaderMemo::remember(const VornHeader& header, const std::uint8_t* bytes, std::size_t n) {
  last_ = &header;
  bytes_.assign(bytes, bytes + n);
}

}  // namespace vorn::proto
