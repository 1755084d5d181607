// What the login tests drive: the loopback OpenID provider of
// tests/interop/oidc_login_peer.mjs, and a browser that follows its redirects
// (keeping cookies, as the provider's sign-in needs) back to the login's listener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "auth/interop_peer.h"
#include "net/pem.h"
#include "net/tls.h"
#include "support/test_certs.h"
#include "support/reserved_port.h"

namespace vorn::vornctl::login::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kLoginPeerMissing =
    "the OpenID provider peer (tests/interop/oidc_login_peer.mjs) did not start: run `make interop-deps`";

class LoginPeer {
 public:
  LoginPeer() {
    auto dir = auth::test::interop_dir();
    if (!dir) return;
    tmp_ = auth::test::temp_path("oidc-login-peer");
    std::filesystem::create_directories(tmp_);
    auto leaf = ca_.issue("oidc-login-peer", {"IP:127.0.0.1", "DNS:localhost"});
    std::ofstream(tmp_ + "/cert.pem") << leaf.cert;
    std::ofstream(tmp_ + "/key.pem") << leaf.key;
    child_.emplace(std::vector<std::string>{"node", (*dir / "oidc_login_peer.mjs").string(), tmp_ + "/cert.pem",
                                            tmp_ + "/key.pem"});
    if (!child_->started()) return;
    if (auto ready = auth::test::expect_line(*child_, "READY", auth::test::kPeerStartLimit)) port_ = std::stoi(*ready);
  }
  ~LoginPeer() {
    child_.reset();
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }

  bool ready() const { return port_ > 0; }
  std::string issuer() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string discovery_uri() const { return issuer() + "/.well-known/openid-configuration"; }
  std::string ca_pem() const { return ca_.cert_pem(); }
  std::shared_ptr<const net::TlsClientContext> tls() const {
    net::TlsClientOptions o;
    o.roots.certs = *net::pem_certificates(ca_.cert_pem());
    return *net::TlsClientContext::create(std::move(o));
  }
  bool command(const std::string& cmd) { return child_ && child_->write_line(cmd) && expect("OK").has_value(); }

 private:
  std::optional<std::string> expect(const std::string& word) { return auth::test::expect_line(*child_, word); }

  vorn::test::TestCa ca_;
  std::string tmp_;
  std::optional<rpc::test::ChildProcess> child_;
  int port_ = 0;
};

// An ostream target written by the login's thread and read by the test's.
class SharedText : public std::streambuf {
 public:
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until `done` holds for the text, or `stop` does; the text then, if `done` held.
  template <class Done, class Stop>
  std::optional<std::string> wait_until(Done done, Stop stop, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string t = text();
      if (done(t)) return t;
      if (stop()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A loopback port nobody listens on, kept from every other test process.
inline std::uint16_t free_port() { return ::vorn::test::reserved_loopback_port(); }

// Sends `request` to 127.0.0.1:port on a fresh connection; every byte of the
// answer until the peer closes. Like a browser, it gives up on a listener that
// has not answered after `patience`. With `end_writes` our side is closed after
// the request (a request of nothing then reads as a connection that sent nothing).
inline std::string raw_exchange(std::uint16_t port, std::string_view request,
                                std::chrono::seconds patience = std::chrono::seconds(15), bool end_writes = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed: " + std::string(std::strerror(errno));
  }
  if (!request.empty()) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (end_writes) ::shutdown(fd, SHUT_WR);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A browser: GETs with cookies, following redirects. The login's loopback
// redirect is fetched raw so the reply's exact bytes can be checked.
class Browser {
 public:
  explicit Browser(std::string ca_pem) : ca_pem_(std::move(ca_pem)) {}

  // Seen on the way; the redirect to the loopback listener is rewritten by
  // `rewrite_redirect` before it is followed.
  std::function<std::string(std::string)> rewrite_redirect = [](std::string u) { return u; };
  std::string redirect_seen;  // the provider's redirect to the listener, as it was
  std::vector<std::string> trail;

  // Follows `url` to the listener; its raw reply, or a text starting "browser:".
  std::string visit(std::string url) {
    for (int hop = 0; hop < 12; ++hop) {
      trail.push_back(url);
      auto u = boost::urls::parse_uri(url);
      if (!u) return "browser: bad URL " + url;
      if (u->scheme() == "http") {
        redirect_seen = url;
        std::string target = std::string(rewrite_redirect(url));
        auto t = boost::urls::parse_uri(target);
        if (!t) return "browser: bad rewritten URL";
        std::string path = std::string(t->encoded_target());
        return raw_exchange(t->port_number(), "GET " + path + " HTTP/1.1\r\nHost: " + std::string(t->encoded_host_and_port()) +
                                                  "\r\nUser-Agent: test-browser\r\n\r\n");
      }
      auto res = fetch_https(*u);
      if (!res) return "browser: request failed for " + url;
      for (auto it = res->find(beast::http::field::set_cookie); it != res->end() && it->name() == beast::http::field::set_cookie;
           ++it)
        keep_cookie(std::string(it->value()));
      if (res->result_int() / 100 != 3) return "browser: stopped at " + std::to_string(res->result_int()) + " " + res->body();
      std::string location(res->at(beast::http::field::location));
      if (location.starts_with("/")) location = "https://" + std::string(u->encoded_host_and_port()) + location;
      url = location;
    }
    return "browser: too many redirects";
  }

 private:
  void keep_cookie(const std::string& header) {
    auto semi = header.find(';');
    std::string pair = header.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string::npos) return;
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    std::string attrs = semi == std::string::npos ? "" : header.substr(semi);
    for (char& c : attrs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.empty() || attrs.find("expires=thu, 01 jan 1970") != std::string::npos || attrs.find("max-age=0") != std::string::npos)
      cookies_.erase(name);
    else
      cookies_[name] = value;
  }

  std::optional<beast::http::response<beast::http::string_body>> fetch_https(const boost::urls::url_view& u) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx.add_certificate_authority(asio::buffer(ca_pem_), ec);
    if (ec) return std::nullopt;
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    tcp::endpoint ep(asio::ip::make_address(std::string(u.host())), u.port_number());
    stream.next_layer().connect(ep, ec);
    if (ec) return std::nullopt;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return std::nullopt;
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, std::string(u.encoded_target()), 11};
    req.set(beast::http::field::host, std::string(u.encoded_host_and_port()));
    req.set(beast::http::field::user_agent, "test-browser");
    std::string cookie;
    for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
    beast::http::write(stream, req, ec);
    if (ec) return std::nullopt;
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buf, res, ec);
    if (ec) return std::nullopt;
    return res;
  }

  std::string ca_pem_;
  std::map<std::string, std::string> cookies_;
};

// The value of one query parameter of a URL (form-decoded), or empty.
inline std::string query_param(const std::string& url, const std::string& name) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  for (auto p : u->params())
    if (p.key == name) return p.value;
  return {};
}

// `url` with one query parameter's value replaced (raw, not encoded).
inline std::string with_param(const std::string& url, const std::string& name, const std::string& value) {
  auto at = url.find(name + "=");
  if (at == std::string::npos) return url;
  auto end = url.find('&', at);
  return url.substr(0, at) + name + "=" + value + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace vorn::vornctl::login::test
