// The bytes a WebSocket listener reads before any upgrade: an HTTP/1.1 request
// head from anyone who connects. Parsed as the listener parses it, the query
// token moved into the Authorization header, then decided and answered. Nothing
// may throw or abort; a moved token takes every parameter named "token" (as
// written) out of the target, and an accepted upgrade answers the key it was sent.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "websocket/handshake.h"

namespace {

namespace http = boost::beast::http;
using namespace vorn::websocket;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = 0;
  // Fed the way a stream delivers it: the parser takes what it can and is
  // given the rest, until the head is done or the bytes refused.
  while (used < size && !parser.is_header_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return 0;
  auto req = parser.release();

  const bool had_authorization = req.find(http::field::authorization) != req.end();
  apply_query_token(req);
  if (!had_authorization && req.find(http::field::authorization) != req.end()) {
    // "Bearer " and the token, as the header keeps it: without whitespace at
    // its ends, so a token of whitespace alone leaves "Bearer".
    check(std::string_view(req[http::field::authorization]).starts_with("Bearer"));
    // The target it leaves holds no parameter named "token" as written.
    const std::string_view target = req.target();
    check(strip_token_param(target) == target);
  }
  (void)header_has_token(req, http::field::connection, "upgrade");

  const UpgradeDecision decision = decide_upgrade(req, "/ws");
  if (decision.kind == UpgradeDecision::Kind::Accept)
    check(decision.accept == accept_key(req[http::field::sec_websocket_key]));
  auto res = upgrade_response(decision, req.version());
  std::ostringstream out;
  out << res;
  return 0;
}
