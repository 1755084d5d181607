/*
 * Sends one HTTP/1.1 request per connection and turns the answer, whatever its status, into a
 * Response; a failed check or transport becomes an error text. A request passes the scheme checks,
 * connects through the net connector, then writes and reads within one time budget that began with
 * the connect. Client::create fills in the timeout and the TLS context, so request can rely on
 * both. form_encode and form_body make form bodies for callers, and decode_body turns a Response's
 * bytes into UTF-8 text.
 */
#include "auth/oidc_http.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/utf8.h"
#include "net/connector.h"
#include "net/deadline.h"

namespace vorn::auth::oidc_http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The request as its errors name it: the method and the URL without its query
// (where a provider's parameters might sit).
std::string request_name(std::string_view method, const http::Url& url) {
  http::Url shown = url;
  shown.query.clear();
  shown.fragment.clear();
  return std::string(method) + " " + shown.serialize();
}

// A connector's failure on one line, each cause once.
std::string one_line(const net::Error& e) {
  std::string out = e.display();
  // A cause already contained in the text is skipped: the text "connect: refused" with the cause
  // "refused" stays as it is.
  for (const auto& cause : base::cause_texts(e.cause()))
    if (out.find(cause) == std::string::npos) out += ": " + cause;
  return out;
}

std::string limit_text(std::chrono::milliseconds limit) {
  // A negative limit is raised to 0 first, because the cast to an unsigned type would turn -1 into
  // an enormous duration.
  return base::format_duration(base::Duration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 0))));
}

}  // namespace

std::expected<std::shared_ptr<const Client>, std::string> Client::create(ClientOptions options) {
  if (!options.timeout) options.timeout = kDefaultTimeout;
  if (!options.tls) {
    net::TlsClientOptions tls;
    tls.version = net::TlsVersion::Tls12;
    tls.roots.include_system = true;
    auto ctx = net::TlsClientContext::create(std::move(tls));
    if (!ctx) return std::unexpected(ctx.error().display());
    options.tls = *ctx;
  }
  return std::shared_ptr<const Client>(new Client(std::move(options)));
}

asio::awaitable<std::expected<Response, std::string>> Client::request(std::string method, http::Url url, Headers headers,
                                                                      std::string body) const {
  if (!http::is_http_scheme(url.scheme)) co_return std::unexpected("unsupported URL scheme: " + url.scheme);
  if (url.scheme != "https" && !url.is_loopback())
    co_return std::unexpected(std::string("plain http is only allowed to loopback hosts"));
  auto ex = co_await asio::this_coro::executor;
  const std::string name = request_name(method, url);
  net::Connector connector = net::https_connector(net::tcp_connector(url.host, url.port), options_.tls, std::nullopt,
                                                  false, url.scheme, url.host);
  if (options_.timeout) connector = net::with_connect_timeout(std::move(connector), *options_.timeout);
  auto started = std::chrono::steady_clock::now();
  auto opened = co_await connector(ex);
  if (!opened) co_return std::unexpected(name + ": " + one_line(opened.error()));
  auto stream = std::make_shared<net::Stream>(std::move(*opened));

  // The exchange is bounded by what is left of the timeout: the deadline closes
  // the stream, which fails the pending read or write.
  std::optional<net::ClosingDeadline> deadline;
  if (options_.timeout) {
    // Connecting has already used part of the budget: of 30 s, a connect of 12 s leaves 18 s. One
    // that used it all leaves zero, not a negative wait.
    const auto left = std::max<std::chrono::steady_clock::duration>(
        started + *options_.timeout - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    deadline.emplace(stream->get_executor(), left, [stream] { stream->close(); });
  }
  // A failure of the exchange, named; the deadline's own once it has passed.
  auto failed = [&](const boost::system::error_code& ec) {
    // expired() is read before the reset destroys the deadline. It tells a close made by the timer
    // from a fault of the connection; both reach this point as a stream error.
    const bool timed_out = deadline && deadline->expired();
    deadline.reset();
    stream->close();
    return name + ": " + (timed_out ? "no answer within " + limit_text(*options_.timeout) : ec.message());
  };

  beast::http::request<beast::http::string_body> req{beast::http::string_to_verb(method), url.path + url.query, 11};
  // An IPv6 host contains colons and needs brackets in the Host field: ::1 with the explicit port
  // 8443 becomes [::1]:8443.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.explicit_port) host += ":" + std::to_string(url.port);
  req.set(beast::http::field::host, host);
  if (!options_.user_agent.empty()) req.set(beast::http::field::user_agent, options_.user_agent);
  // set replaces a field of the same name, so a caller's header can override Host or User-Agent,
  // but not Connection, which is set after this loop.
  for (auto& [k, v] : headers) req.set(k, v);
  req.set(beast::http::field::connection, "close");
  // A POST without a body still goes through prepare_payload, which gives it a Content-Length of
  // 0; a GET without one gets no length field.
  if (!body.empty() || method == "POST") {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  auto [werr, wn] = co_await beast::http::async_write(*stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (werr) co_return std::unexpected(failed(werr));
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [rerr, rn] = co_await beast::http::async_read(*stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rerr) co_return std::unexpected(failed(rerr));
  deadline.reset();
  stream->close();
  auto res = parser.release();
  Response out;
  out.status = res.result_int();
  out.content_type = std::string(res[beast::http::field::content_type]);
  out.body = std::move(res.body());
  co_return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // As unsigned char, bytes from 0x80 up stay positive, so c >> 4 is a valid index into kHex: 0xC3
  // gives C and 3, hence %C3.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // After one field, out holds at least its "=", so even an empty name and value are followed by
    // a separator. The fields (scope, a b) and (x, 1&2) give scope=a+b&x=1%262.
    if (!out.empty()) out.push_back('&');
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

std::string decode_body(const Response& r) {
  std::string_view body = r.body;
  // A byte order mark overrides the declared charset and is itself dropped.
  if (body.starts_with("\xEF\xBB\xBF")) return base::lossy_utf8(body.substr(3));
  std::string ct = lower(r.content_type);
  auto at = ct.find("charset=");
  std::string charset;
  if (at != std::string::npos) {
    charset = ct.substr(at + 8);
    if (auto end = charset.find(';'); end != std::string::npos) charset.resize(end);
    std::erase(charset, '"');
    std::erase(charset, ' ');
  }
  if (charset == "iso-8859-1" || charset == "latin1") {
    std::string out;
    for (unsigned char c : body) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        // ISO-8859-1 byte values equal their code points, so two UTF-8 bytes hold each one from
        // 0x80 up: 0xE9 becomes 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return base::lossy_utf8(body);
}

}  // namespace vorn::auth::oidc_http
