/*
 * Builds and checks both ends of the HTTP upgrade that opens a WebSocket connection. On the client
 * side, request_uri turns an endpoint into an http or https URI, build_handshake_request adds the
 * headers with a fresh key, to_beast converts the result, and verify_accept_key tests the answer
 * against that same key. On the server side, decide_upgrade judges a request and upgrade_response
 * turns the verdict into a status and headers, while apply_query_token moves a token from the
 * query into the Authorization header. Both sides meet in accept_key, so client and server derive
 * the answer in one way. No connection state is kept here: the caller carries the key from the
 * request to the check.
 */
#include "websocket/handshake.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"

namespace vorn::websocket {

namespace {

using Kind = ConfigError::Kind;

// The casts to unsigned char matter: std::tolower is undefined for a negative char, and header
// bytes come from the peer.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Headers the handshake settles itself, in lower case because they are compared with folded names.
// Origin and user-agent are absent, so an entry in config.headers may replace those two.
const std::array<std::string_view, 8> kReserved = {"host",
                                                   "upgrade",
                                                   "connection",
                                                   "sec-websocket-key",
                                                   "sec-websocket-accept",
                                                   "sec-websocket-version",
                                                   "sec-websocket-protocol",
                                                   "sec-websocket-extensions"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns -1 for a character that is no hex digit, which percent_decode takes as a sign to leave
// the text alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; everything else, "+" included, stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent sign: "%41" becomes "A", while a trailing "%4" and a
    // malformed "%zz" are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Always yields at least one piece, and keeps empty ones: "a&&b" gives "a", "" and "b", and an
// empty query gives one empty piece. The pieces are views into `q`, so its text must outlive them.
std::vector<std::string_view> split_amp(std::string_view q) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) {
      pieces.push_back(q.substr(start));
      return pieces;
    }
    pieces.push_back(q.substr(start, amp - start));
    start = amp + 1;
  }
}

}  // namespace

// Hashes the key as the base64 text found in the header, never its decoded bytes. SHA-1 fills 20
// bytes of the larger digest array, and `len` keeps the rest out of the encoding.
std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return base::base64_encode(std::span<const std::uint8_t>(digest.data(), len));
}

std::string generate_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The OS generator failing is not something a retry cures; still, never send a
    // predictable key silently.
    log::error(kClientLogTarget, "random generator failed; handshake key drawn from std::random_device");
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  }
  return base::base64_encode(bytes);
}

// The path comes from the endpoint's own field but the query is cut from its full URI, up to any
// fragment, since a fragment is not sent to a server. The scheme is rewritten to the http form
// that matches the endpoint's tls flag.
std::expected<std::string, ConfigError> request_uri(const net::WebSocketEndpoint& endpoint) {
  std::string text = endpoint.tls ? "https://" : "http://";
  text += endpoint.authority;
  text += endpoint.path;
  if (const auto q = endpoint.uri.find('?'); q != std::string::npos) {
    auto query = std::string_view(endpoint.uri).substr(q);
    if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    text += query;
  }
  // Refuses spaces, control characters and DEL, so no line break can reach the request line. Bytes
  // from 0x80 up pass.
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      return std::unexpected(ConfigError::of(Kind::UriParse, base::make_cause("invalid uri character")));
  return text;
}

// Returns a reference, so a missing key needs an object that outlives the call: the static empty
// string.
const std::string& UpgradeRequest::key() const {
  static const std::string kNone;
  for (const auto& [n, v] : headers)
    if (n == "sec-websocket-key") return v;
  return kNone;
}

// Replaces in place or appends, so a name occurs once and existing headers keep their positions.
// Names are compared exactly, so callers must pass them in lower case.
void UpgradeRequest::set(std::string_view name, std::string value) {
  for (auto& [n, v] : headers)
    if (n == name) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::string(name), std::move(value));
}

std::expected<UpgradeRequest, ConfigError> build_handshake_request(const config::ClientConfig& config,
                                                                   const net::WebSocketEndpoint& endpoint,
                                                                   std::string uri) {
  UpgradeRequest req;
  req.uri = std::move(uri);
  std::string_view host = endpoint.authority;
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  req.headers = {{"host", std::string(host)},
                 {"upgrade", "websocket"},
                 {"connection", "Upgrade"},
                 {"sec-websocket-key", generate_key()},
                 {"sec-websocket-version", "13"},
                 {"user-agent", std::string(kUserAgent)}};
  // Relies on host being the first entry of the list above.
  if (!config::is_valid_header_value(req.headers[0].second))
    return std::unexpected(ConfigError::of(Kind::WebSocketRequest, base::make_cause("invalid host header value")));
  if (config.origin) {
    if (!config::is_valid_header_value(*config.origin))
      return std::unexpected(ConfigError::of(Kind::HeaderValueParse, base::make_cause("failed to parse header value")));
    req.set("origin", *config.origin);
  }
  auto entries = config.headers;
  // Sorting fixes which of several entries wins, because set lets the last one replace those
  // before it. Being stable, it keeps entries with the same name in their configured order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : entries) {
    if (name.empty() || name.size() > 65535 || !config::is_valid_header_name(name))
      return std::unexpected(ConfigError::of(Kind::HeaderNameParse, base::make_cause("invalid HTTP header name")));
    const std::string folded = lower(name);
    // The name has been validated by now, but the value has not: a reserved header is skipped with
    // a warning even if its value is malformed, instead of failing the request.
    if (std::find(kReserved.begin(), kReserved.end(), folded) != kReserved.end()) {
      log::warn(kClientLogTarget, "ignoring reserved websocket handshake header supplied via config.headers",
                log::kv("header", folded));
      continue;
    }
    if (!config::is_valid_header_value(value))
      return std::unexpected(ConfigError::of(Kind::HeaderValueParse, base::make_cause("failed to parse header value")));
    req.set(folded, value);
  }
  return req;
}

http::request<http::empty_body> to_beast(const UpgradeRequest& request) {
  http::request<http::empty_body> out;
  out.method(http::verb::get);
  out.version(11);
  std::string_view target = request.uri;
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
    target = target.substr(scheme + 3);
    const auto slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.starts_with('?')) out.target("/" + std::string(target));
  else out.target(target);
  for (const auto& [n, v] : request.headers) out.insert(n, v);
  return out;
}

// Reduces an authority to its bare host, without user information, port or IPv6 brackets:
// "user@[::1]:443" gives "::1". Text with a path, query or fragment yields nothing.
std::optional<std::string> server_name(std::string_view origin) {
  if (origin.empty()) return std::nullopt;
  if (origin.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  std::string_view rest = origin;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  std::string_view after;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay on for now so that an empty "[]" can be told from an address; they come
    // off at the end.
    host = rest.substr(0, close + 1);
    after = rest.substr(close + 1);
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  // Whatever follows the host must be a port.
  if (!after.empty()) {
    if (after.front() != ':') return std::nullopt;
    for (const char c : after.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  // A scheme ("wss:") leaves a non-numeric port behind and fails above.
  if (host.empty()) return std::nullopt;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// `key` must be the exact text sent in the request. The comparison is case-sensitive, as base64
// requires, and unlike a missing header, a malformed value counts as a mismatch.
std::expected<void, ConfigError> verify_accept_key(const http::fields& headers, std::string_view key) {
  const auto it = headers.find("sec-websocket-accept");
  if (it == headers.end()) return std::unexpected(ConfigError::of(Kind::WebSocketMissingAcceptHeader));
  const std::string_view value(it->value().data(), it->value().size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::unexpected(ConfigError::of(Kind::WebSocketAcceptMismatch));
  }
  if (value != accept_key(key)) return std::unexpected(ConfigError::of(Kind::WebSocketAcceptMismatch));
  return {};
}

bool header_has_token(const http::fields& headers, http::field name, std::string_view token) {
  // A list may be spread over several header lines of the same name, so each is searched:
  // "keep-alive, Upgrade" contains the token "upgrade".
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    std::size_t start = 0;
    for (;;) {
      const auto comma = value.find(',', start);
      // Without a further comma, `comma - start` is a huge count that substr clamps to the end of
      // the value.
      if (ascii_iequal(trim(value.substr(start, comma - start)), token)) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

UpgradeDecision decide_upgrade(const http::request<http::string_body>& request, std::string_view path) {
  using DK = UpgradeDecision::Kind;
  std::string_view target(request.target().data(), request.target().size());
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    // An absolute-form target: its path starts after the authority.
    target = target.substr(scheme + 3);
    const auto slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  std::string_view req_path = target.substr(0, target.find('?'));
  if (req_path.empty()) req_path = "/";
  // The path is judged before the headers, so a request for another path gets 404 even when it is
  // no upgrade at all. It is compared as received, without percent-decoding.
  if (req_path != path) return {DK::NotFound, {}, {}};
  if (!header_has_token(request, http::field::connection, "upgrade") ||
      !header_has_token(request, http::field::upgrade, "websocket"))
    return {DK::BadRequest, {}, {}};
  const auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end()) return {DK::Rejected, "Sec-WebSocket-Key header is missing", {}};
  const auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end() || version->value() != "13")
    return {DK::Rejected, "Sec-Websocket-Version must be 13", {}};
  return {DK::Accept, {}, accept_key(std::string_view(key->value().data(), key->value().size()))};
}

http::response<http::empty_body> upgrade_response(const UpgradeDecision& decision, unsigned version) {
  http::response<http::empty_body> res;
  res.version(version);
  switch (decision.kind) {
    case UpgradeDecision::Kind::NotFound: res.result(http::status::not_found); break;
    case UpgradeDecision::Kind::BadRequest:
    case UpgradeDecision::Kind::Rejected: res.result(http::status::bad_request); break;
    case UpgradeDecision::Kind::Accept:
      res.result(http::status::switching_protocols);
      res.set(http::field::connection, "upgrade");
      res.set(http::field::upgrade, "websocket");
      res.set(http::field::sec_websocket_accept, decision.accept);
      break;
  }
  // A refusal states an empty body so the client does not wait for one; a 101 response has no
  // body, and the connection changes protocol after it.
  if (decision.kind != UpgradeDecision::Kind::Accept) res.content_length(0);
  return res;
}

std::optional<std::string> find_query_param(std::optional<std::string_view> query, std::string_view name) {
  if (!query) return std::nullopt;
  for (const std::string_view piece : split_amp(*query)) {
    const auto eq = piece.find('=');
    const std::string decoded_name = percent_decode(piece.substr(0, eq));
    if (!base::is_valid_utf8(decoded_name)) return std::nullopt;
    // A piece without a value is passed over rather than ending the search, so "token=&token=a"
    // yields "a".
    if (decoded_name != name || eq == std::string_view::npos || eq + 1 == piece.size()) continue;
    std::string value = percent_decode(piece.substr(eq + 1));
    if (!base::is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string strip_token_param(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string path(target.substr(0, q));
  if (path.empty()) path = "/";
  std::string kept;
  // A flag rather than a test of `kept`, because a first kept piece may be empty and its separator
  // must survive: "&a" stays "&a".
  bool first = true;
  for (const std::string_view piece : split_amp(target.substr(q + 1))) {
    if (piece.substr(0, piece.find('=')) == "token") continue;
    if (!first) kept += '&';
    kept += piece;
    first = false;
  }
  // With no pieces left the question mark goes too: "/ws?token=a" becomes "/ws", while
  // "/ws?token=a&x=1" becomes "/ws?x=1".
  if (kept.empty()) return path;
  return path + "?" + kept;
}

void apply_query_token(http::request<http::string_body>& request) {
  // An Authorization header sent by the client wins, and the target is then left as it came.
  if (request.find(http::field::authorization) != request.end()) return;
  const std::string_view target(request.target().data(), request.target().size());
  const auto q = target.find('?');
  if (q == std::string_view::npos) return;
  auto token = find_query_param(target.substr(q + 1), "token");
  if (!token) return;
  std::string value = "Bearer " + *token;
  // Checked after decoding, since "%0D%0A" in the query turns into a real line break. On failure
  // the request stays unchanged.
  if (!config::is_valid_header_value(value)) return;
  request.set(http::field::authorization, value);
  // `target` is a view into the request, so the stripped copy has to be complete before the old
  // target is replaced.
  request.target(strip_token_param(target));
}

}  // namespace vorn::websocket
