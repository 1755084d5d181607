// Link ids: which live connection serves a link id, and the removal of the
// connection of one.
//
// The control plane names connections by link id. The controller remembers which
// connection serves which link id (checked against the live table on every
// use), and a delete forgets everything it kept about the connection: the link
// id's entry and every route recorded on that connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "controller/dispatch_state.h"
#include "proto/control/controller.h"

namespace vorn::controller {

// The text with leading and trailing white space (Unicode's) removed.
std::string_view trim_white_space(std::string_view text);

// The live connection whose link id is `link_id`, exactly: the recorded one while
// it still carries it, else the first in the table's active order (then recorded).
std::optional<std::uint64_t> find_connection_by_link_id(DispatchState& state, std::string_view link_id);

// The connection of a route's link id, trimmed; none without a usable one.
std::optional<std::uint64_t> route_connection(DispatchState& state, const ctl::Route& route);

// Closes the connection serving `link_id` (as given) and forgets it: its link
// id's entry and its recorded routes. "link_id cannot be empty", or
// "Connection with link_id <id> not found".
std::expected<void, std::string> delete_connection(DispatchState& state, std::string_view link_id);

}  // namespace vorn::controller
