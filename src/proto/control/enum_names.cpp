/*
 * Turns the numbers that enum fields hold into variant names, or into nothing when a number names
 * no value. The public functions pass their number to a bounds-checked table lookup, indexed from
 * 0 for the controller's enums and from 1 for the control plane's. A name's place in its table
 * stands for its number, so the tables must keep the order of the enums in the headers.
 */
#include "proto/control/control_plane.h"
#include "proto/control/controller.h"

#include <array>
#include <string_view>

namespace vorn::proto::controller {

namespace {

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::string_view, N>& names, std::int32_t n) {
  // With kDirection, N is 2: 0 and 1 give names, -1 and 2 give nothing.
  if (n < 0 || static_cast<std::size_t>(n) >= N) return std::nullopt;
  return names[static_cast<std::size_t>(n)];
}

constexpr std::array<std::string_view, 2> kDirection = {"Outgoing", "Incoming"};
constexpr std::array<std::string_view, 4> kConnectionKind = {"Local", "Remote", "Peer", "Edge"};
constexpr std::array<std::string_view, 5> kAuthMethod = {"None", "Spire", "Basic", "Jwt", "Oidc"};

}  // namespace

std::optional<std::string_view> variant_name_of_direction(std::int32_t n) { return lookup(kDirection, n); }
std::optional<std::string_view> variant_name_of_connection_kind(std::int32_t n) {
  return lookup(kConnectionKind, n);
}
std::optional<std::string_view> variant_name_of_auth_method(std::int32_t n) { return lookup(kAuthMethod, n); }

}  // namespace vorn::proto::controller


namespace vorn::proto::controlplane {

namespace {

// Numbered from 1: 0 and every number past the table name nothing.
template <std::size_t N>
std::optional<std::string_view> lookup_from_one(const std::array<std::string_view, N>& names, std::int32_t n) {
  if (n < 1 || static_cast<std::size_t>(n) > N) return std::nullopt;
  // With kLinkStatus, 3 passes the check against N = 3 and reads index 2, "Failed".
  return names[static_cast<std::size_t>(n) - 1];
}

constexpr std::array<std::string_view, 2> kNodeStatus = {"Connected", "NotConnected"};
constexpr std::array<std::string_view, 3> kLinkStatus = {"Pending", "Applied", "Failed"};
// Applied is 1 here but 2 in kLinkStatus.
constexpr std::array<std::string_view, 4> kRouteStatus = {"Applied", "Failed", "Deleted", "Pending"};

}  // namespace

std::optional<std::string_view> variant_name_of_node_status(std::int32_t n) { return lookup_from_one(kNodeStatus, n); }
std::optional<std::string_view> variant_name_of_link_status(std::int32_t n) { return lookup_from_one(kLinkStatus, n); }
std::optional<std::string_view> variant_name_of_route_status(std::int32_t n) {
  return lookup_from_one(kRouteStatus, n);
}

}  // namespace vorn::proto::controlplane
