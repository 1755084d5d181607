// The loopback OpenID provider of the OIDC tests (tests/interop/oidc_peer.mjs, on
// the npm oidc-provider package): TLS from a CA made here, driven by stdin lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/interop_peer.h"
#include "config/auth/oidc.h"
#include "net/pem.h"
#include "net/tls.h"
#include "support/test_certs.h"

namespace vorn::auth::test {

class OidcPeer {
 public:
  // `ttl` is the lifetime of every access token the provider issues, in seconds.
  explicit OidcPeer(int ttl) {
    auto dir = interop_dir();
    if (!dir) return;
    tmp_ = temp_path("oidc-peer-" + std::to_string(counter()++));
    std::filesystem::create_directories(tmp_);
    auto leaf = ca_.issue("oidc-peer", {"IP:127.0.0.1", "DNS:localhost"});
    std::ofstream(tmp_ + "/cert.pem") << leaf.cert;
    std::ofstream(tmp_ + "/key.pem") << leaf.key;
    child_.emplace(std::vector<std::string>{"node", (*dir / "oidc_peer.mjs").string(), tmp_ + "/cert.pem",
                                            tmp_ + "/key.pem", std::to_string(ttl)});
    if (!child_->started()) return;
    auto ready = expect_line(*child_, "READY", kPeerStartLimit);
    if (ready) port_ = std::stoi(*ready);
  }
  ~OidcPeer() {
    child_.reset();
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string issuer() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The provider's confidential client, as a link's settings name it.
  config::auth::oidc::Config client_credentials_config() const {
    config::auth::oidc::Config o;
    o.issuer_url = issuer();
    o.client_id = "cc-client";
    o.client_secret = "cc secret:1";
    o.scope = "read";
    return o;
  }
  // A client context that trusts the provider's CA and nothing else.
  std::shared_ptr<const net::TlsClientContext> tls() const {
    net::TlsClientOptions o;
    o.roots.certs = *net::pem_certificates(ca_.cert_pem());
    return *net::TlsClientContext::create(std::move(o));
  }

  // Sends one command; the text after the reply's first word.
  std::optional<std::string> command(const std::string& cmd, const std::string& reply) {
    if (!child_ || !child_->write_line(cmd)) return std::nullopt;
    return expect(reply);
  }
  std::string mint() { return command("mint", "RT").value_or(""); }
  // Requests seen by the provider: discovery, token, jwks.
  struct Counts {
    int discovery = -1, token = -1, jwks = -1;
  };
  Counts counts() {
    Counts c;
    auto line = command("count", "COUNT");
    if (line) std::sscanf(line->c_str(), "discovery=%d token=%d jwks=%d", &c.discovery, &c.token, &c.jwks);
    return c;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::optional<std::string> expect(const std::string& word) {
    if (!child_) return std::nullopt;
    return expect_line(*child_, word);
  }

  vorn::test::TestCa ca_;
  std::string tmp_;
  std::optional<rpc::test::ChildProcess> child_;
  int port_ = 0;
};

// Runs `aw` on `io` to its end.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
                        [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        });
  while (!out) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return std::move(*out);
}
inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  while (!done) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
}
// Runs `io` until `pred` holds or `limit` has passed; the final value of `pred`.
template <class P>
bool run_until(boost::asio::io_context& io, P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace vorn::auth::test
