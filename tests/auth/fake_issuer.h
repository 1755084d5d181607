// A JWKS issuer on loopback for the auth suite: answers GETs from a table of
// path -> (status, body) and counts the requests per path. A path in `silent` is
// read and never answered: its connection stays open until the issuer goes.
#pragma once

#include <map>
#include <set>
#include <vector>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "config/auth/authentication.h"

namespace vorn::auth::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct FakeIssuer {
  asio::io_context& io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::map<std::string, std::pair<unsigned, std::string>> routes;
  std::map<std::string, int> hits;
  std::set<std::string> silent;
  std::vector<tcp::socket> held;

  explicit FakeIssuer(asio::io_context& c) : io(c) { asio::co_spawn(io, accept_loop(), asio::detached); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    auto [ec, n] = co_await beast::http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string target(req.target());
    ++hits[target];
    if (silent.contains(target)) {
      held.push_back(std::move(sock));
      co_return;
    }
    auto it = routes.find(target);
    beast::http::response<beast::http::string_body> res;
    res.version(11);
    res.result(it == routes.end() ? 404 : it->second.first);
    if (it != routes.end()) res.body() = it->second.second;
    res.prepare_payload();
    co_await beast::http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
  }
};

// A link's OIDC settings of each token-source kind, with this issuer: client
// credentials, and a refresh token (whose source grants at once when built).
inline std::vector<std::pair<std::string, config::auth::client::AuthenticationConfig>> oidc_link_auth(
    const FakeIssuer& issuer) {
  config::auth::oidc::Config cc;
  cc.issuer_url = issuer.url();
  cc.client_id = "cc-client";
  cc.client_secret = "cc-secret";
  config::auth::oidc::Config rt;
  rt.issuer_url = issuer.url();
  rt.client_id = "rt-client";
  rt.refresh_token = "rt-token";
  std::vector<std::pair<std::string, config::auth::client::AuthenticationConfig>> out(2);
  out[0].first = "client credentials";
  out[0].second.kind = cc;
  out[1].first = "refresh token";
  out[1].second.kind = rt;
  return out;
}

inline int total_hits(const FakeIssuer& issuer) {
  int n = 0;
  for (const auto& [path, count] : issuer.hits) n += count;
  return n;
}

}  // namespace vorn::auth::test
