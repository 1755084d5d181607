// Connection kinds and the per-kind filter that routing uses.
//
// The kind is the transport configuration's ConnType (a dialled link is
// configured with it), used here by its numbers: the controller reports them and
// the subscription table indexes its per-kind lists with them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/transport_common.h"

namespace vorn::datapath {

// What a connection is to this node: a local application, or a link of one of three kinds.
using ConnType = config::ConnType;
static_assert(static_cast<int>(ConnType::Local) == 0 && static_cast<int>(ConnType::Remote) == 1 &&
              static_cast<int>(ConnType::Peer) == 2 && static_cast<int>(ConnType::Edge) == 3);

inline constexpr std::size_t kConnTypeCount = 4;

inline constexpr std::array<ConnType, kConnTypeCount> kAllConnTypes = {
    ConnType::Local, ConnType::Remote, ConnType::Peer, ConnType::Edge};

constexpr std::size_t index_of(ConnType kind) { return static_cast<std::size_t>(kind); }

// The variant name, as debug forms and the forwarder's `category` field show it.
constexpr std::string_view to_string(ConnType kind) {
  switch (kind) {
    case ConnType::Local: return "Local";
    case ConnType::Remote: return "Remote";
    case ConnType::Peer: return "Peer";
    case ConnType::Edge: return "Edge";
  }
  return "Unknown";
}

// Which kinds of connection a match may return, in ConnType order.
struct ConnTypeFilter {
  std::array<bool, kConnTypeCount> allow{};

  constexpr bool admits(ConnType kind) const { return allow[index_of(kind)]; }

  static constexpr ConnTypeFilter all() { return {{true, true, true, true}}; }
  static constexpr ConnTypeFilter none() { return {{false, false, false, false}}; }
  // Full subscription sync and publications from a peer: everything but other peers.
  static constexpr ConnTypeFilter all_but_peer() { return {{true, true, false, true}}; }
  static constexpr ConnTypeFilter only(ConnType kind) {
    ConnTypeFilter f{};
    f.allow[index_of(kind)] = true;
    return f;
  }

  // One compare of the four flags as a word: the defaulted comparison of the
  // array calls memcmp, once per routed message on the memo's path.
  friend constexpr bool operator==(const ConnTypeFilter& a, const ConnTypeFilter& b) {
    static_assert(sizeof(a.allow) == sizeof(std::uint32_t));
    return std::bit_cast<std::uint32_t>(a.allow) == std::bit_cast<std::uint32_t>(b.allow);
  }
};

}  // namespace vorn::datapath
