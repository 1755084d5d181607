// Which HTTP proxy, if any, carries a connection to a destination: the configured
// proxy URL for every destination, or else the process's proxy environment
// (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY; an upper-case name that is
// set, even to the empty text, hides its lower-case form).
// Nothing here touches the network.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/errors.h"

namespace vorn::net {

// A proxy to pass through. `uri` is the display form without user information:
// a proxy URL may carry credentials, and this is the form logs may show.
struct ProxyMatch {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // as written, else 80 for http and 443 for https
  std::string uri;     // scheme "://" host[":" port as written] "/"

  bool tls() const { return scheme == "https"; }
  friend bool operator==(const ProxyMatch&, const ProxyMatch&) = default;
};

// Reads one environment variable; the process environment unless a test gives its own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// A proxy URL: "http://", "https://" or no scheme (http). A text that is no
// usable proxy URL (empty, not a URI, no host, ftp:// and other schemes) means no
// proxy. A SOCKS URL is refused with UnsupportedProxy: we speak only HTTP
// CONNECT, and sending that to a SOCKS port could never work, nor should the
// link quietly bypass a proxy the operator asked for.
std::expected<std::optional<ProxyMatch>, Error> parse_proxy_url(std::string_view url);

// True when NO_PROXY's list rules out `host`: "*" rules out everything; an IP or
// CIDR entry matches IP hosts; a name matches itself and its subdomains (a leading
// "." is the same as none). Comparison ignores case.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// What REQUEST_METHOD rules out of the environment. It is set when the process
// runs as a CGI program, and a CGI server turns a request's "Proxy:" header into
// HTTP_PROXY, so that variable can come from the outside.
enum class CgiProxyGuard : std::uint8_t {
  // No proxy from the environment at all (the gRPC links).
  NoEnvironmentProxy,
  // Only HTTP_PROXY and http_proxy are ignored; HTTPS_PROXY, ALL_PROXY and their
  // lower-case forms still apply, since no request header can set them (the
  // WebSocket links).
  IgnoreHttpProxy,
};

// The proxy for a destination (`scheme` "http"/"https"/"ws"/"wss", `host` as in its
// URI). With `configured` set, that proxy (or none, for an unusable URL) serves
// every destination and the environment is not read. Otherwise NO_PROXY may
// rule the host out, then the scheme's variable decides, and ALL_PROXY when that
// one gives no usable proxy; `guard` says what REQUEST_METHOD rules out.
std::expected<std::optional<ProxyMatch>, Error> select_proxy(const std::optional<std::string>& configured,
                                                             std::string_view scheme, std::string_view host,
                                                             const EnvLookup& env = process_env,
                                                             CgiProxyGuard guard = CgiProxyGuard::NoEnvironmentProxy);

}  // namespace vorn::net
