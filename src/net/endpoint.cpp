/*
 * Breaks endpoint texts into the fields a dialer or listener needs and reports each refusal as a
 * ConfigError. The functions share no state and can be called in any order. dial_uri and
 * parse_websocket_endpoint leave the URI grammar to Boost.URL and then add their own checks on
 * ports, schemes and hosts. parse_socket_address works without a URI parser: it cuts the text at
 * the port's colon and accepts only literal addresses.
 */
#include "net/endpoint.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace vorn::net {

namespace {
using Kind = ConfigError::Kind;

// Both URI parsers report through this, so a bad port found after parsing has the same kind as a
// syntax error.
ConfigError uri_error(std::string what) { return ConfigError::of(Kind::UriParse, base::make_cause(std::move(what)), "InvalidUri"); }
}  // namespace

bool is_websocket_endpoint(std::string_view endpoint) {
  auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = endpoint.substr(0, sep);
  return scheme == "ws" || scheme == "wss";
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" || scheme == "wss" ? 443 : 80; }

std::expected<DialUri, ConfigError> dial_uri(std::string_view endpoint) {
  DialUri out;
  if (endpoint.starts_with("unix://")) {
    std::string path(endpoint.substr(7));
    if (path.empty()) return std::unexpected(ConfigError::of(Kind::UnixSocketMissingPath));
    if (path.front() != '/') path.insert(path.begin(), '/');
    auto check = boost::urls::parse_uri("unix://localhost" + path);
    if (!check) return std::unexpected(ConfigError::of(Kind::UnixSocketInvalidPath, base::make_cause(check.error().message())));
    out.text = "unix://localhost" + path;
    out.scheme = "unix";
    out.host = "localhost";
    out.authority = "localhost";
    out.path = path;
    return out;
  }
  // A URI reference may lack a scheme or an authority, so scheme and host can come out empty
  // without an error.
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return std::unexpected(uri_error(parsed.error().message()));
  out.text = std::string(endpoint);
  out.scheme = std::string(parsed->scheme());
  out.host = std::string(parsed->encoded_host());
  // A colon with no digits after it counts as no port, leaving `port` unset so that
  // port_or_default() goes by the scheme.
  if (parsed->has_port() && !parsed->port().empty()) {
    unsigned value = 0;
    auto p = parsed->port();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The value is read into an unsigned so that 65536 is seen as too large here instead of
    // wrapping to 0 in the cast below.
    if (ec != std::errc() || end != p.data() + p.size() || value > 65535) return std::unexpected(uri_error("invalid port"));
    out.port = static_cast<std::uint16_t>(value);
  }
  // Rebuilt from the parsed number, not copied, so user information is left out and "h:0443"
  // becomes "h:443".
  out.authority = out.host + (out.port ? ":" + std::to_string(*out.port) : std::string());
  out.path = std::string(parsed->encoded_path());
  return out;
}

std::expected<WebSocketEndpoint, ConfigError> parse_websocket_endpoint(std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return std::unexpected(uri_error(parsed.error().message()));
  std::string scheme(parsed->scheme());
  // A missing scheme, authority or host gets the same error as a wrong scheme.
  if ((scheme != "ws" && scheme != "wss") || !parsed->has_authority() || parsed->encoded_host().empty())
    return std::unexpected(ConfigError::of(Kind::InvalidWebSocketEndpointScheme));
  WebSocketEndpoint out;
  out.tls = scheme == "wss";
  out.authority = std::string(parsed->encoded_authority());
  out.host = std::string(parsed->encoded_host());
  out.port = parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : default_port(scheme);
  out.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  out.uri = std::string(endpoint);
  return out;
}

std::expected<SocketAddress, ConfigError> parse_socket_address(std::string_view text) {
  auto fail = [&](std::string why) {
    return std::unexpected(ConfigError::of(Kind::EndpointParse, base::make_cause("invalid socket address syntax: " + why), "AddrParseError(Socket)"));
  };
  std::string_view host, port;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    // For "[::1]:8080" the bracket is at 4, so the host is "::1" and the port text starts at 6.
    // The stored address has no brackets.
    if (close == std::string_view::npos) return fail(std::string(text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail(std::string(text));
    (void)a;
  } else {
    // An IPv6 address without brackets is cut at its last colon, and what precedes it then fails
    // the IPv4 parse.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string(text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Dotted decimal only: inet_pton's strict form, no host names.
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec || std::count(host.begin(), host.end(), '.') != 3) return fail(std::string(text));
    (void)a;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end check is what refuses "80x"; a sign or a
  // leading space fails outright.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return fail(std::string(text));
  return SocketAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace vorn::net
