/*
 * Picks the HTTP proxy for a destination from a configured URL or from environment variables.
 * select_proxy drives the rest: it checks the destination against the exclusion list first, then
 * passes candidate URLs to parse_proxy_url. That parser has three outcomes which callers must keep
 * apart: a match, an empty optional for no proxy, and an error for a proxy that was asked for but
 * cannot be used. Variables are read through the EnvLookup argument, and no results are cached
 * between calls.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace vorn::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for a negative char value.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The upper-case name first; set to anything, the empty text included, it
// decides and the lower-case name is not read. Neither set: empty.
std::string env_pair(const EnvLookup& env, std::string_view upper) {
  if (auto v = env(upper)) return *v;
  if (auto v = env(lower(upper))) return *v;
  return {};
}

// Gives nullopt for anything but an address literal, which is how no_proxy_matches tells names
// from addresses. Brackets are removed first, so "[::1]" and "::1" give the same address.
std::optional<boost::asio::ip::address> ip_of(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

// `addr` lies within `net`/`bits` (both of one family).
bool in_prefix(const boost::asio::ip::address& addr, const boost::asio::ip::address& net, unsigned bits) {
  if (addr.is_v4() != net.is_v4()) return false;
  std::array<unsigned char, 16> a{}, n{};
  std::size_t len = 0;
  if (addr.is_v4()) {
    auto x = addr.to_v4().to_bytes(), y = net.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), n.begin());
    len = 4;
  } else {
    a = addr.to_v6().to_bytes();
    n = net.to_v6().to_bytes();
    len = 16;
  }
  // A prefix longer than the address, such as /33 for IPv4, matches nothing.
  if (bits > len * 8) return false;
  // Compares byte by byte, with a partial mask for the last bits: /20 uses 0xFF, 0xFF and 0xF0 as
  // `bits` goes 20, 12, 4, 0. With 0 bits the loop does not run and every address of the same
  // family matches.
  for (std::size_t i = 0; i < len && bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::expected<std::optional<ProxyMatch>, Error> parse_proxy_url(std::string_view url) {
  using Nothing = std::optional<ProxyMatch>;
  std::string text(trim(url));
  if (text.empty()) return Nothing();
  // This must come before parsing: "localhost:3128" on its own would be read as a URI whose scheme
  // is "localhost".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Nothing();
  ProxyMatch m;
  m.scheme = lower(parsed->scheme());
  // Tested before the general scheme check, which would turn these into "no proxy" and let the
  // connection go direct.
  if (m.scheme == "socks4" || m.scheme == "socks4a" || m.scheme == "socks5" || m.scheme == "socks5h")
    return std::unexpected(Error::with_text(Error::Kind::UnsupportedProxy,
                                            "proxy scheme " + m.scheme + " is not supported: only http and https proxies"));
  if (m.scheme != "http" && m.scheme != "https") return Nothing();
  if (!parsed->has_authority()) return Nothing();
  m.host = std::string(parsed->encoded_host());
  if (m.host.empty()) return Nothing();
  std::string authority = m.host;
  if (parsed->has_port() && !parsed->port().empty()) {
    auto p = parsed->port_number();
    // port_number() also gives 0 for a number that does not fit 16 bits, so this turns away both
    // ":0" and ":70000".
    if (p == 0) return Nothing();
    m.port = p;
    authority += ":" + std::string(parsed->port());
  } else {
    m.port = m.scheme == "https" ? 443 : 80;
  }
  // The user information is dropped here, so no later display of the match shows it.
  m.uri = m.scheme + "://" + authority + "/";
  return Nothing(std::move(m));
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  std::string h = lower(host);
  // Brackets and trailing dots go before any comparison, so "Example.com." is compared as
  // "example.com".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  auto host_ip = ip_of(h);
  std::size_t pos = 0;
  while (pos <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', pos);
    std::string entry = lower(trim(no_proxy.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    // One past the size ends the loop after the last entry. For "a,b" `pos` goes 0, 2, 4; an empty
    // list takes one pass and skips its empty entry.
    pos = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ip_of(entry.substr(0, slash));
      char* end = nullptr;
      unsigned long bits = std::strtoul(entry.c_str() + slash + 1, &end, 10);
      if (net && host_ip && end != nullptr && *end == '\0' && in_prefix(*host_ip, *net, static_cast<unsigned>(bits)))
        return true;
      continue;
    }
    if (auto ip = ip_of(entry)) {
      // Addresses are compared by value, so "0:0:0:0:0:0:0:1" matches host "::1".
      if (host_ip && *host_ip == *ip) return true;
      continue;
    }
    if (host_ip) continue;
    std::string_view domain = entry;
    if (domain.front() == '.') domain.remove_prefix(1);
    if (h == domain) return true;
    // The dot check keeps the match on a label boundary: "example.com" covers "a.example.com" but
    // not "badexample.com".
    if (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.') return true;
  }
  return false;
}

std::expected<std::optional<ProxyMatch>, Error> select_proxy(const std::optional<std::string>& configured,
                                                             std::string_view scheme, std::string_view host,
                                                             const EnvLookup& env, CgiProxyGuard guard) {
  using Nothing = std::optional<ProxyMatch>;
  if (configured) return parse_proxy_url(*configured);
  const bool cgi = env("REQUEST_METHOD").has_value();
  if (cgi && guard == CgiProxyGuard::NoEnvironmentProxy) return Nothing();
  const bool secure = scheme == "https" || scheme == "wss";
  // Other schemes, "unix" among them, never take a proxy from the environment.
  if (!secure && scheme != "http" && scheme != "ws") return Nothing();
  if (no_proxy_matches(env_pair(env, "NO_PROXY"), host)) return Nothing();
  // The scheme's own variable first; when it gives no usable proxy, ALL_PROXY.
  std::string own;
  if (secure) own = env_pair(env, "HTTPS_PROXY");
  else if (!cgi) own = env_pair(env, "HTTP_PROXY");
  auto match = parse_proxy_url(own);
  // Only "no proxy" falls through to ALL_PROXY; an error, such as a SOCKS URL in HTTPS_PROXY, is
  // returned as it is. When HTTP_PROXY was skipped above, `own` is empty and also falls through.
  if (!match || *match) return match;
  return parse_proxy_url(env_pair(env, "ALL_PROXY"));
}

}  // namespace vorn::net
