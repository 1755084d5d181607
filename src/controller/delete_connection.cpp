/*
 * Resolves link ids to live connections and removes a connection together with what is recorded
 * about it. Lookups go through `state.link_connections`, checked against the current connections;
 * route_connection trims the id first, while delete_connection uses it as given. A delete resolves
 * the id before it forgets anything, since the connection number is needed to disconnect and to
 * drop the routes.
 */
#include "controller/delete_connection.h"

#include <fmt/format.h>

#include "base/log.h"

namespace vorn::controller {

namespace {

// The length of the white-space character that starts `t`, or 0. Unicode's
// White_Space set: ASCII's, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && t.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  // The remaining cases are three bytes long, so this test keeps b(1) and b(2) within the text.
  if (t.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  // U+2000 to U+200A are encoded as e2 80 80 to e2 80 8a, and U+2028 as e2 80 a8. The lower bound
  // rejects a third byte such as 0x41, which is no continuation byte.
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf) && b(2) >= 0x80)
    return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The length of the white-space character that ends `t`, or 0.
std::size_t trailing_space(std::string_view t) {
  // The match must fill the whole suffix. For text ending in U+3000 (e3 80 80), lengths 1 and 2
  // start on a continuation byte and give 0; length 3 matches.
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
    if (leading_space(t.substr(t.size() - n)) == n) return n;
  return 0;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it; text of white space alone
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> find_connection_by_link_id(DispatchState& state, std::string_view link_id) {
  return state.link_connections.connection_id_for_link(state.connections(), link_id);
}

std::optional<std::uint64_t> route_connection(DispatchState& state, const ctl::Route& route) {
  if (!route.link_id) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*route.link_id);
  if (trimmed.empty()) return std::nullopt;
  return find_connection_by_link_id(state, trimmed);
}

std::expected<void, std::string> delete_connection(DispatchState& state, std::string_view link_id) {
  // Trimming only serves the blank test: " ab " passes and is then looked up with its spaces.
  if (trim_white_space(link_id).empty()) return std::unexpected(std::string("link_id cannot be empty"));
  const auto conn = find_connection_by_link_id(state, link_id);
  if (!conn) return std::unexpected(fmt::format("Connection with link_id {} not found", link_id));
  // A failed disconnect is only logged, so the records below are cleared either way.
  if (auto closed = state.processor->disconnect(*conn); !closed)
    log::info(kServiceTarget, "Disconnect returned an error; continuing delete flow", log::kv("link_id", link_id),
              log::kv("conn_id", *conn), log::kv("error", closed.error().display()));
  state.link_connections.forget(link_id);
  {
    std::lock_guard lock(state.dialled_mu);
    state.dialled_links.erase(std::string(link_id));
  }
  // The routes bound to the connection went with it: nothing to unsubscribe.
  state.routes.remove_connection(*conn);
  log::info(kServiceTarget, "Successfully deleted connection by link_id", log::kv("link_id", link_id),
            log::kv("conn_id", *conn));
  return {};
}

}  // namespace vorn::controller
