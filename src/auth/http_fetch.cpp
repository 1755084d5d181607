/*
 * Parses absolute URLs and fetches one with a single HTTP/1.1 GET written as an Asio coroutine.
 * get() checks scheme and host, fixes one absolute deadline, resolves the host through
 * resolve_until(), connects, does the TLS handshake for https, and hands the stream to exchange(),
 * which writes the request and reads the reply. Failures travel as text in std::unexpected, since
 * the awaited I/O calls return their errors in tuples instead of throwing. An HTTP status that
 * arrives, a 404 or a redirect included, is a Response and no error. Requests share no state but
 * the lookup override, which a mutex guards.
 */
#include "auth/http_fetch.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/asio/this_coro.hpp>

namespace vorn::auth::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  return scheme == "http" ? 80 : 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <class Stream>
asio::awaitable<std::expected<Response, std::string>> exchange(Stream& stream, const Url& url, std::size_t max_body) {
  // The fragment stays out of the request target, as it has a meaning for the client alone.
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, url.path + url.query, 11};
  // An IPv6 host is stored without brackets and needs them back here, or its colons would run into
  // the port: ::1 with port 8080 becomes [::1]:8080.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.explicit_port) host += ":" + std::to_string(url.port);
  req.set(beast::http::field::host, host);
  req.set(beast::http::field::user_agent, kUserAgent);
  auto [werr, wn] = co_await beast::http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (werr) co_return std::unexpected(werr.message());
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  // A body over the limit makes the read below fail, so the caller gets an error instead of a
  // cut-off body.
  parser.body_limit(max_body);
  auto [rerr, rn] = co_await beast::http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rerr) co_return std::unexpected(rerr.message());
  auto res = parser.release();
  co_return Response{res.result_int(), std::move(res.body())};
}

std::mutex g_lookup_mutex;
Lookup g_lookup;  // guarded by g_lookup_mutex; empty: the system's

void system_lookup(asio::any_io_executor ex, const std::string& host, const std::string& port, LookupDone done) {
  // The handler holds the resolver, which would otherwise be destroyed at the end of this function
  // and cancel the lookup before it answers.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  resolver->async_resolve(host, port, [resolver, done = std::move(done)](boost::system::error_code ec,
                                                                         asio::ip::tcp::resolver::results_type r) {
    done(ec, std::move(r));
  });
}

// A name lookup cannot be cancelled: Asio's resolver runs getaddrinfo on a thread of
// its own and answers only when it returns, which a DNS server that does not answer
// puts off for as long as the system's resolver settings allow. So the answer is
// raced against the deadline; a lookup that loses goes on alone, its answer dropped.
asio::awaitable<std::expected<asio::ip::tcp::resolver::results_type, std::string>> resolve_until(
    const asio::any_io_executor& ex, const std::string& host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline) {
  using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, asio::ip::tcp::resolver::results_type)>;
  // Shared with the callback, which can run after this coroutine has returned on a timeout. With
  // room for one message, try_send() succeeds even if no receive is waiting yet, as when a test
  // lookup answers at once.
  auto answer = std::make_shared<Answer>(ex, 1);
  Lookup lookup;
  {
    // Copied under the lock and called outside it, so a slow lookup does not hold up other
    // requests.
    std::lock_guard lock(g_lookup_mutex);
    lookup = g_lookup;
  }
  LookupDone done = [answer](boost::system::error_code ec, asio::ip::tcp::resolver::results_type r) {
    answer->try_send(ec, std::move(r));
  };
  if (lookup) lookup(ex, host, std::to_string(port), std::move(done));
  else system_lookup(ex, host, std::to_string(port), std::move(done));
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  using namespace asio::experimental::awaitable_operators;
  // The first of the two to finish ends the wait and cancels the other; index 0 is the answer,
  // index 1 the timer.
  auto first = co_await (answer->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::unexpected("no address for " + host + " within the request's time limit");
  auto [ec, results] = std::get<0>(std::move(first));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::move(results);
}

}  // namespace

void set_lookup_for_test(Lookup lookup) {
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(lookup);
}

std::string Url::serialize() const {
  std::string out = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (explicit_port) out += ":" + std::to_string(port);
  out += path + query;
  if (!fragment.empty()) out += fragment;
  return out;
}

bool Url::same_origin(const Url& o) const { return scheme == o.scheme && lower(host) == lower(o.host) && port == o.port; }

bool Url::is_loopback() const {
  std::string h = lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto u = parse_url_any_scheme(text);
  if (u && !is_http_scheme(u->scheme)) return std::unexpected(std::string("unsupported scheme"));
  return u;
}

std::expected<Url, std::string> parse_url_any_scheme(std::string_view text) {
  // The host and path go into the request's head as they are: a blank or a
  // control character there would end its line or add one.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return std::unexpected(std::string("blank or control character in URL"));
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected(std::string("relative URL without a base"));
  Url u;
  u.scheme = lower(text.substr(0, sep));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::unexpected(std::string("invalid scheme"));
  std::string_view rest = text.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("credentials in URL are not supported"));
  std::string_view hostport = authority;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    // For [::1]:8443 the bracket closes at index 4, so three characters from index 1 give ::1, and
    // `after` is :8443.
    u.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid port number"));
      port = after.substr(1);
    }
  } else {
    auto colon = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (u.host.empty()) return std::unexpected(std::string("empty host"));
  u.port = default_port(u.scheme);
  // A colon with nothing after it leaves the default port in place.
  if (!port.empty()) {
    unsigned long p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected(std::string("invalid port number"));
      p = p * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so `p` never grows past 655359 and a long run of digits cannot
      // overflow it.
      if (p > 65535) return std::unexpected(std::string("invalid port number"));
    }
    u.port = static_cast<std::uint16_t>(p);
    u.explicit_port = u.port != default_port(u.scheme);
  }
  return u;
}

asio::awaitable<std::expected<Response, std::string>> get(const Url& url, std::size_t max_body, std::chrono::seconds timeout) {
  if (!is_http_scheme(url.scheme)) co_return std::unexpected("unsupported URL scheme: " + url.scheme);
  if (url.scheme != "https" && !url.is_loopback())
    co_return std::unexpected(std::string("plain http is only allowed to loopback hosts"));
  auto ex = co_await asio::this_coro::executor;
  // One absolute time for lookup, connect, handshake, write and read: if the lookup takes four of
  // ten seconds, six remain for the rest.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto results = co_await resolve_until(ex, url.host, url.port, deadline);
  if (!results) co_return std::unexpected(results.error());
  if (url.scheme == "http") {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    auto [cerr, ep] = co_await stream.async_connect(*results, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cerr) co_return std::unexpected(cerr.message());
    co_return co_await exchange(stream, url, max_body);
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  // An OpenSSL client context does not check the peer by default; without this line the handshake
  // would accept a certificate from any issuer.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  // The timeout belongs to the tcp_stream under the TLS layer, and covers the handshake and the
  // exchange as well.
  beast::get_lowest_layer(stream).expires_at(deadline);
  // Must come before the handshake, whose first message carries the name; a server that hosts
  // several names picks its certificate by it.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    co_return std::unexpected(std::string("cannot set the TLS server name"));
  // The chain check alone would accept a valid certificate issued for some other host.
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto [cerr, ep] = co_await beast::get_lowest_layer(stream).async_connect(*results, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cerr) co_return std::unexpected(cerr.message());
  auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (herr) co_return std::unexpected(herr.message());
  co_return co_await exchange(stream, url, max_body);
}

}  // namespace vorn::auth::http
