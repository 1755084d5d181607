// A small HTTP/1.1 GET for the key resolver: https with the system roots and host
// name check, or plain http to a loopback host. No redirects, bounded body and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vorn::auth::http {

// The pieces of an absolute http(s) URL that we need.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  bool explicit_port = false;
  std::string path;    // "/" when empty
  std::string query;   // with its "?", or empty
  std::string fragment;

  std::string serialize() const;
  // scheme, host and effective port
  bool same_origin(const Url& other) const;
  bool is_loopback() const;
};
// A URL with a blank or a control character anywhere is refused, and so is any
// scheme but http and https.
std::expected<Url, std::string> parse_url(std::string_view text);
// As parse_url, with any well-formed scheme (a port then only when written out).
// The requests of this library and of the OIDC client refuse the schemes they
// cannot speak when asked to send.
std::expected<Url, std::string> parse_url_any_scheme(std::string_view text);
// The schemes a request can be sent with.
bool is_http_scheme(std::string_view scheme);

struct Response {
  unsigned status = 0;
  std::string body;
};

inline constexpr std::string_view kUserAgent = "BROMIK Vorn Auth";

// GET with no headers of our own but the user agent. `timeout` bounds the whole
// request, the name lookup included. Errors are the transport's text.
boost::asio::awaitable<std::expected<Response, std::string>> get(const Url& url, std::size_t max_body,
                                                                 std::chrono::seconds timeout);

// The name lookup get() makes: starts resolving (host, port) and calls back once.
using LookupDone = std::function<void(boost::system::error_code, boost::asio::ip::tcp::resolver::results_type)>;
using Lookup = std::function<void(boost::asio::any_io_executor, const std::string& host, const std::string& port,
                                  LookupDone done)>;
// Test hook: replaces the system's lookup (an empty one restores it).
void set_lookup_for_test(Lookup lookup);

}  // namespace vorn::auth::http
