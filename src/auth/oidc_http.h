// The HTTP client of the OIDC token sources and verifier: one request per
// connection over the shared connector stack (TCP, then TLS for https), Beast for
// the HTTP/1.1 exchange. Owned by a provider and shared by its copies and tasks;
// nothing in it changes after it is made, so any coroutine may use it at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/http_fetch.h"
#include "net/tls.h"

namespace vorn::auth::oidc_http {

// A token endpoint's answer is small; a larger body is an attack or a mistake.
inline constexpr std::size_t kMaxBody = 1 << 20;
// The bound of a request whose client was given none: an identity provider that
// accepts and never answers must not hold a login, a grant or a key fetch (and
// the token file's lock a grant holds) for ever.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

struct Response {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

struct ClientOptions {
  std::string user_agent;
  // Bounds the whole request (connect, TLS, exchange); none is kDefaultTimeout.
  std::optional<std::chrono::milliseconds> timeout;
  // Trust anchors for https; none uses the system's roots.
  std::shared_ptr<const net::TlsClientContext> tls;
};

class Client {
 public:
  // Fails with the TLS layer's text when the system roots cannot be loaded.
  static std::expected<std::shared_ptr<const Client>, std::string> create(ClientOptions options);

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Errors name the request ("GET https://host/path: ...", the query left out),
  // then the transport's words, or "no answer within {timeout}" once the
  // timeout has passed. Plain http goes only to loopback hosts.
  boost::asio::awaitable<std::expected<Response, std::string>> request(std::string method, http::Url url,
                                                                       Headers headers, std::string body) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions o) : options_(std::move(o)) {}
  ClientOptions options_;
};

// The application/x-www-form-urlencoded byte serializer: letters, digits and
// "*-._" stay, a space becomes "+", every other byte "%XX" in upper case.
std::string form_encode(std::string_view text);
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The body as text in the charset the Content-Type names; only UTF-8 (the default),
// a UTF-8 BOM and ISO-8859-1 are known. Invalid sequences become U+FFFD.
std::string decode_body(const Response& r);

}  // namespace vorn::auth::oidc_http
