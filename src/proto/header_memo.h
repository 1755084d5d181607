// The encoding of the last routing header a writer encoded, for the next
// message of the same flow: its header is equal field for field (the same
// route, sender and tag), so its bytes are the same and are copied instead of
// measured and written again. A writer hands one to each MessageEncoder of a
// run of messages; the codec fills and reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/messages.h"

namespace vorn::proto {

class HeaderMemo {
 public:
  HeaderMemo() = default;
  HeaderMemo(const HeaderMemo&) = delete;
  HeaderMemo& operator=(const HeaderMemo&) = delete;

  // The memo refers to the header it was filled from, which must stay alive
  // and unchanged until this is called: a writer forgets before the message
  // holding it goes.
  void forget() {
    last_ = nullptr;
    covered_same_ = false;
  }

  // The caller vouches that the next header to be encoded has the fields a
  // link's tag covers (both names, the identity, fanout, recv_from,
  // forward_to, error and ttl) of the header encoded just before it, as
  // signing a run of them finds out: only the others are compared then. It
  // holds for that one header, and is dropped once it is encoded or forgotten.
  void vouch_covered_same(bool same) { covered_same_ = same; }

  // Whether `header` encodes to the remembered bytes: every field equal to the
  // remembered header's. Tokens are compared without an early exit, as the
  // signing of a burst compares them.
  bool matches(const VornHeader& header) const;
  std::size_t size() const { return bytes_.size(); }
  // The remembered bytes, to be written again in place of a matching header.
  const std::uint8_t* reuse() {
    ++reused_;
    covered_same_ = false;
    return bytes_.data();
  }
  // How many headers were copied from a memo so far.
  std::size_t reused() const { return reused_; }

  // Remembers `header` and its encoded body, the `n` bytes at `bytes`.
  void remember(const VornHeader& header, const std::uint8_t* bytes, std::size_t n);

 private:
  const VornHeader* last_ = nullptr;
  bool covered_same_ = false;
  std::vector<std::uint8_t> bytes_;
  std::size_t reused_ = 0;
};

}  // namespace vorn::proto
