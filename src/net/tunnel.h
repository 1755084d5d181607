// The HTTP CONNECT tunnel: opens a stream to the proxy through an inner connector
// (TCP, or TLS to the proxy itself), asks it for a tunnel to one destination and
// hands back the tunnelled stream, on which TLS to the destination or plain HTTP/2
// may follow. The request head is fixed byte for byte, since it is what the proxy
// sees:
//   CONNECT host:port HTTP/1.1\r\n
//   Host: host:port\r\n
//   Proxy-Authorization: <credentials>\r\n     (credentials only)
//   name: value\r\n ...                        (a header map, names in lower case,
//                                               credentials last as proxy-authorization)
//   \r\n
// Any bytes the proxy sends after its 200 answer belong to the destination and are
// handed to the tunnel's user before anything read later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/connector.h"

namespace vorn::net {

// Extra header lines of the CONNECT request.
struct TunnelHeaders {
  // A ready header value (e.g. "Basic ..."); never logged.
  std::optional<std::string> credentials;
  // Set when headers were configured: their lines follow in order, and the
  // credentials join them as `proxy-authorization` unless one is there already.
  std::optional<std::vector<std::pair<std::string, std::string>>> map;
};

// The proxy as the tunnel's errors name it, and how long it has to answer.
struct TunnelProxy {
  // Its URI without user information (ProxyMatch::uri); empty names none.
  std::string uri;
  // Bounds the CONNECT exchange (the request written, the answer's head read);
  // none leaves the bound to the caller's (a connect timeout over the whole dial).
  std::optional<Clock::duration> answer_limit;
  // The stage of the one use this tunnel is made for, under the caller's bound
  // (with_connect_timeout of a StagedConnector), if any: while the proxy is
  // being reached and while it has not answered, that bound's running out is a
  // failure of the tunnel, naming the proxy as the tunnel's own failures do.
  std::shared_ptr<DialStage> stage;
};

// Longest proxy answer head we wait for; a proxy that says more is refused.
inline constexpr std::size_t kMaxTunnelResponseHead = 8192;
// Header fields of the proxy's answer beyond this make it "unsuccessful".
inline constexpr std::size_t kMaxTunnelResponseHeaders = 100;

// The request head for `host` (as written in the destination URI, an IPv6 literal
// with its brackets) and `port`.
std::string tunnel_request(std::string_view host, std::uint16_t port, const TunnelHeaders& headers);

// A connector for `host:port` through the proxy that `to_proxy` reaches. A proxy
// that accepts and never answers fails the exchange with TunnelFailure::TimedOut
// once `proxy.answer_limit` has passed; its socket is closed under it. (Two
// overloads, not a defaulted argument: g++ 12 mishandles a defaulted argument's
// temporary when the call stands inside a co_await expression.)
Connector tunnel_connector(Connector to_proxy, std::string host, std::uint16_t port, TunnelHeaders headers,
                           TunnelProxy proxy);
Connector tunnel_connector(Connector to_proxy, std::string host, std::uint16_t port, TunnelHeaders headers = {});

// A stream whose first reads return `prefix`, then the bytes of `inner`.
Stream with_prefix(Stream inner, std::vector<std::uint8_t> prefix);

}  // namespace vorn::net
