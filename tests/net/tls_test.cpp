// TLS on loopback with certificates made in the test: ALPN, version pinning, server
// names, skip-verify, mutual TLS, whole chains, reload from watched files, and TLS
// through a CONNECT tunnel reached over TLS.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "net/tls.h"
#include "net/tls_config.h"
#include "net/tunnel.h"
#include "net_test_support.h"
#include "support/test_certs.h"

namespace vorn::net {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Alpn = std::vector<std::string>;

std::shared_ptr<CertResolver> resolver(const vorn::test::PemPair& p) {
  auto r = CertResolver::from_pem(p.key, p.cert);
  EXPECT_TRUE(r.has_value()) << (r ? "" : base::chain(r.error()));
  return r ? *r : nullptr;
}

std::vector<X509Ref> certs(const std::string& pem) { return pem_certificates(pem).value(); }

std::shared_ptr<const TlsServerContext> server_context(TlsServerOptions o) {
  auto c = TlsServerContext::create(std::move(o));
  EXPECT_TRUE(c.has_value()) << (c ? "" : base::chain(c.error()));
  return c ? *c : nullptr;
}

std::shared_ptr<const TlsClientContext> client_context(TlsClientOptions o) {
  auto c = TlsClientContext::create(std::move(o));
  EXPECT_TRUE(c.has_value()) << (c ? "" : base::chain(c.error()));
  return c ? *c : nullptr;
}

// The common name of the certificate the peer presented on a TLS stream.
std::string peer_cn(const Stream& s) {
  SSL* ssl = tls_connection(s);
  if (ssl == nullptr) return "<not tls>";
  X509* c = SSL_get1_peer_certificate(ssl);
  if (c == nullptr) return "<none>";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
  X509_free(c);
  return buf;
}

// Accepts TLS connections and echoes one line back; records the last client's
// certificate name and ALPN.
struct TlsEcho {
  asio::io_context& io;
  asio::ip::tcp::acceptor acc;
  std::shared_ptr<const TlsServerContext> ctx;
  std::vector<std::string> alpn;
  int accepted = 0, refused = 0;
  std::string client_cn;
  std::vector<int> client_groups;  // the supported_groups the last client offered, in order
  TlsEcho(asio::io_context& i, std::shared_ptr<const TlsServerContext> c, std::vector<std::string> a = {"h2"})
      : io(i), acc(i, test::loopback()), ctx(std::move(c)), alpn(std::move(a)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, one(Stream::of(std::move(sock))), asio::detached);
    }
  }
  asio::awaitable<void> one(Stream s) {
    auto tls = co_await tls_accept(std::move(s), ctx, alpn);
    if (!tls) {
      ++refused;
      co_return;
    }
    ++accepted;
    client_cn = peer_cn(*tls);
    if (SSL* ssl = tls_connection(*tls)) {
      client_groups.resize(static_cast<std::size_t>(SSL_get1_groups(ssl, nullptr)));
      SSL_get1_groups(ssl, client_groups.data());
    }
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await tls->read_some(asio::buffer(buf));
      if (ec) co_return;
      co_await tls->write_all(asio::buffer(buf, n));
    }
  }
};

asio::awaitable<std::string> roundtrip(Stream& s, std::string text) {
  co_await s.write_all(asio::buffer(text));
  std::string got(text.size(), '\0');
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  co_return ec ? std::string("<" + ec.message() + ">") : got;
}

struct Tls : ::testing::Test {
  asio::io_context io;
  vorn::test::TestCa ca;
  vorn::test::PemPair leaf = ca.issue("server", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});
  std::shared_ptr<const TlsClientContext> client(TlsVersion v = TlsVersion::Tls13, bool skip = false,
                                                 std::shared_ptr<CertResolver> id = nullptr) {
    return client_context({.version = v, .roots = {certs(ca.cert_pem()), false}, .identity = id, .skip_verify = skip});
  }
};

TEST_F(Tls, AlpnAndVersionArePinnedAndReported) {
  TlsEcho server(io, server_context({.version = TlsVersion::Tls13, .identity = resolver(leaf)}));
  test::run_test(io, [&]() -> asio::awaitable<void> {
    for (auto [alpn, expect] : {std::pair{std::vector<std::string>{"h2"}, std::string("h2")},
                                std::pair{std::vector<std::string>{}, std::string()},
                                std::pair{std::vector<std::string>{"http/1.1"}, std::string()}}) {
      auto connect = tls_connector(tcp_connector("127.0.0.1", server.port()), client(), "localhost", alpn);
      auto s = co_await connect(io.get_executor());
      EXPECT_TRUE(s.has_value()) << (s ? "" : base::chain(s.error()));
      if (!s) continue;
      EXPECT_EQ(s->info().alpn, expect);
      EXPECT_EQ(s->info().tls_version, "TLSv1.3");
      EXPECT_TRUE(s->info().tls);
      EXPECT_EQ(co_await roundtrip(*s, "hello"), "hello");
      s->close();
    }
    // A client pinned to TLS 1.2 cannot talk to a server pinned to TLS 1.3.
    auto old = co_await tls_connector(tcp_connector("127.0.0.1", server.port()), client(TlsVersion::Tls12), "localhost",
                                      Alpn{})(io.get_executor());
    EXPECT_FALSE(old.has_value());
    if (!old) {
      EXPECT_EQ(old.error().kind(), Error::Kind::TlsHandshake);
    }
  });
}

// Writes of every size across the record (16 KiB) and batch (256 KiB) bounds, in
// one direction while the echo comes back in the other: every byte arrives, in
// order, in both versions.
TEST_F(Tls, WritesOfEverySizeArriveInOrderWhileReading) {
  for (TlsVersion v : {TlsVersion::Tls13, TlsVersion::Tls12}) {
    TlsEcho server(io, server_context({.version = v, .identity = resolver(leaf)}));
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto s = co_await tls_connector(tcp_connector("127.0.0.1", server.port()), client(v), "localhost", Alpn{})(
          io.get_executor());
      VORN_CO_ASSERT(s.has_value());
      const std::vector<std::size_t> sizes = {1, 16384, 16385, 300000, 5, 262144, 262145, 3 << 20, 7};
      std::string sent;
      for (std::size_t n : sizes)
        for (std::size_t i = 0; i < n; ++i) sent.push_back(static_cast<char>((sent.size() * 131 + sent.size() / 251) & 0xff));
      bool wrote = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            std::size_t at = 0;
            for (std::size_t n : sizes) {
              auto [ec, w] = co_await s->write_all(asio::buffer(sent.data() + at, n));
              EXPECT_FALSE(ec) << ec.message();
              EXPECT_EQ(w, n);
              at += n;
            }
            wrote = true;
          },
          asio::detached);
      std::string got(sent.size(), '\0');
      auto [ec, n] = co_await asio::async_read(*s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, sent.size());
      EXPECT_TRUE(got == sent);
      EXPECT_TRUE(wrote);
    });
  }
}

TEST_F(Tls, Tls12ServerNegotiatesTls12Only) {
  TlsEcho server(io, server_context({.version = TlsVersion::Tls12, .identity = resolver(leaf)}));
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto connect = tls_connector(tcp_connector("127.0.0.1", server.port()), client(TlsVersion::Tls12), "localhost",
                                 Alpn{"h2"});
    auto s = co_await connect(io.get_executor());
    EXPECT_TRUE(s.has_value());
    if (s) {
      EXPECT_EQ(s->info().tls_version, "TLSv1.2");
      EXPECT_EQ(s->info().alpn, "h2");
    }
    auto new_only = co_await tls_connector(tcp_connector("127.0.0.1", server.port()), client(), "localhost", Alpn{})(
        io.get_executor());
    EXPECT_FALSE(new_only.has_value());
  });
}

TEST_F(Tls, ServerNamesAndSkipVerify) {
  auto other = ca.issue("elsewhere", {"DNS:elsewhere.example"});
  TlsEcho server(io, server_context({.identity = resolver(other)}));
  TlsEcho ip_server(io, server_context({.identity = resolver(leaf)}));
  vorn::test::TestCa stranger("a ca nobody trusts");
  TlsEcho stranger_server(io, server_context({.identity = resolver(stranger.issue("stranger", {"DNS:elsewhere"}))}));
  test::run_test(io, [&]() -> asio::awaitable<void> {
    log::CaptureSink logs;
    auto tcp = tcp_connector("127.0.0.1", server.port());
    // The certificate names another host: refused, unless verification is skipped.
    auto wrong = co_await tls_connector(tcp, client(), "localhost", Alpn{})(io.get_executor());
    EXPECT_FALSE(wrong.has_value());
    if (!wrong) {
      EXPECT_NE(base::chain(wrong.error()).find("certificate"), std::string::npos) << base::chain(wrong.error());
    }
    // Each handshake says so once, however many faults the leaf has: the
    // stranger's leaf has an unknown issuer and a signature that cannot be
    // checked as well as the wrong name.
    for (int handshake = 1; handshake <= 2; ++handshake) {
      auto skipped = co_await tls_connector(tcp_connector("127.0.0.1", stranger_server.port()),
                                            client(TlsVersion::Tls13, true), "localhost", Alpn{})(io.get_executor());
      EXPECT_TRUE(skipped.has_value());
      EXPECT_EQ(logs.find("Skipping server cert verification", "vorn_config::tls::client").size(),
                static_cast<std::size_t>(handshake));
      EXPECT_EQ(logs.find("Skipping server cert verification - TLS 1.3", "vorn_config::tls::client").size(),
                static_cast<std::size_t>(handshake));
    }
    // The configured server name is presented and checked, whatever address is dialled.
    auto named = co_await tls_connector(tcp, client(), "elsewhere.example", Alpn{})(io.get_executor());
    EXPECT_TRUE(named.has_value()) << (named ? "" : base::chain(named.error()));
    // IP literals are checked against the certificate's IP entries.
    for (std::string ip : {"127.0.0.1"}) {
      auto by_ip = co_await tls_connector(tcp_connector(ip, ip_server.port()), client(), ip, Alpn{})(io.get_executor());
      EXPECT_TRUE(by_ip.has_value()) << ip << (by_ip ? "" : base::chain(by_ip.error()));
    }
    auto bad = co_await tls_connector(tcp, client(), "not a name!", Alpn{})(io.get_executor());
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidServerName);
    }
    // A configured server name is taken as written: brackets make no IPv6
    // address of it. The host of an address keeps them and loses them for TLS.
    auto bracketed = co_await https_connector(tcp, client(), std::string("[::1]"), false, "https", "localhost")(
        io.get_executor());
    EXPECT_FALSE(bracketed.has_value());
    if (!bracketed) {
      EXPECT_EQ(bracketed.error().kind(), Error::Kind::InvalidServerName);
    }
    auto from_host = co_await https_connector(tcp_connector("127.0.0.1", ip_server.port()), client(), std::nullopt,
                                              false, "https", "127.0.0.1")(io.get_executor());
    EXPECT_TRUE(from_host.has_value()) << (from_host ? "" : base::chain(from_host.error()));
  });
}

TEST_F(Tls, MutualTlsAcceptsOnlyTheConfiguredCa) {
  vorn::test::TestCa other_ca("other ca");
  auto good = ca.issue("client-a", {"DNS:client-a"});
  auto foreign = other_ca.issue("client-b", {"DNS:client-b"});
  TlsEcho server(io, server_context({.identity = resolver(leaf), .client_ca = certs(ca.cert_pem())}));
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto tcp = tcp_connector("127.0.0.1", server.port());
    auto ok = co_await tls_connector(tcp, client(TlsVersion::Tls13, false, resolver(good)), "localhost", Alpn{})(
        io.get_executor());
    EXPECT_TRUE(ok.has_value());
    if (ok) {
      EXPECT_EQ(co_await roundtrip(*ok, "x"), "x");
    }
    EXPECT_EQ(server.client_cn, "client-a");
    // TLS 1.3 clients learn of a refusal on their first read, after the handshake.
    for (auto id : {std::shared_ptr<CertResolver>(), resolver(foreign)}) {
      auto s = co_await tls_connector(tcp, client(TlsVersion::Tls13, false, id), "localhost", Alpn{})(io.get_executor());
      if (s) {
        EXPECT_NE(co_await roundtrip(*s, "x"), "x");
      }
    }
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(server.refused, 2);
  });
}

TEST_F(Tls, CertificateFileWithIntermediatesPresentsTheWholeChain) {
  // root -> intermediate -> leaf; the client trusts only the root.
  EVP_PKEY* ikey = EVP_EC_gen("P-256");
  X509* inter = vorn::test::TestCa::make("intermediate", {}, ikey, ca.cert(), ca.key(), true);
  EVP_PKEY* lkey = EVP_EC_gen("P-256");
  X509* lcert = vorn::test::TestCa::make("chained", {"DNS:localhost"}, lkey, inter, ikey, false);
  vorn::test::PemPair chained{vorn::test::TestCa::pem_of(lcert) + vorn::test::TestCa::pem_of(inter), vorn::test::TestCa::key_pem(lkey)};
  X509_free(lcert);
  X509_free(inter);
  EVP_PKEY_free(lkey);
  EVP_PKEY_free(ikey);
  TlsEcho server(io, server_context({.identity = resolver(chained)}));
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto s = co_await tls_connector(tcp_connector("127.0.0.1", server.port()), client(), "localhost", Alpn{})(
        io.get_executor());
    EXPECT_TRUE(s.has_value()) << (s ? "" : base::chain(s.error()));
    if (s) {
      EXPECT_EQ(peer_cn(*s), "chained");
    }
  });
}

// A proxy that speaks TLS itself, answers CONNECT and then relays to the target.
asio::awaitable<void> relay(Stream& a, Stream& b) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await a.read_some(asio::buffer(buf));
    if (ec) break;
    auto [wec, w] = co_await b.write_all(asio::buffer(buf, n));
    if (wec) break;
  }
  a.close();
  b.close();
}

TEST_F(Tls, TlsInsideATunnelInsideTlsToTheProxy) {
  TlsEcho target(io, server_context({.identity = resolver(leaf)}));
  auto proxy_leaf = ca.issue("proxy", {"DNS:proxy.test"});
  auto proxy_ctx = server_context({.identity = resolver(proxy_leaf)});
  asio::ip::tcp::acceptor proxy(io, test::loopback());
  std::string seen_request;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await proxy.async_accept(asio::use_awaitable);
        auto tls = co_await tls_accept(Stream::of(std::move(sock)), proxy_ctx, {});
        if (!tls) co_return;
        asio::streambuf buf;
        auto [ec, n] = co_await asio::async_read_until(*tls, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        seen_request.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
        auto up = co_await tcp_connector("127.0.0.1", target.port())(io.get_executor());
        if (!up) co_return;
        co_await tls->write_all(asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")));
        auto shared_up = std::make_shared<Stream>(std::move(*up));
        auto shared_down = std::make_shared<Stream>(std::move(*tls));
        asio::co_spawn(io, [shared_up, shared_down]() { return relay(*shared_up, *shared_down); }, asio::detached);
        co_await relay(*shared_down, *shared_up);
      },
      asio::detached);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto to_proxy = tls_connector(tcp_connector("127.0.0.1", proxy.local_endpoint().port()), client(), "proxy.test", {});
    auto tunnel = tunnel_connector(to_proxy, "localhost", 8443, {.credentials = "Basic dTpw"});
    auto end_to_end = tls_connector(tunnel, client(), "localhost", Alpn{"h2"});
    auto s = co_await end_to_end(io.get_executor());
    EXPECT_TRUE(s.has_value()) << (s ? "" : base::chain(s.error()));
    if (!s) co_return;
    EXPECT_EQ(seen_request, "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_EQ(s->info().alpn, "h2");
    EXPECT_EQ(peer_cn(*s), "server");
    EXPECT_EQ(co_await roundtrip(*s, "through two TLS layers"), "through two TLS layers");
    s->close();
  });
}

// Files in a fresh directory, removed afterwards.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vorn-tls-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::trunc) << text;
    return (path / name).string();
  }
};

TEST_F(Tls, WatchedFilesReloadOnOverwriteRenameAndSymlinkSwapAndSurviveABadWrite) {
  TempDir dir;
  auto first = ca.issue("first", {"DNS:localhost"});
  std::string cert = dir.write("tls.crt", first.cert), key = dir.write("tls.key", first.key);
  auto watched = CertResolver::watching(io.get_executor(), key, cert);
  ASSERT_TRUE(watched.has_value()) << base::chain(watched.error());
  EXPECT_NE((*watched)->debug().find("WatcherCertResolver { _key_file: \"" + key + "\""), std::string::npos);
  TlsEcho server(io, server_context({.identity = *watched}));
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto presented = [&]() -> asio::awaitable<std::string> {
      auto s = co_await tls_connector(tcp_connector("127.0.0.1", server.port()), client(), "localhost", Alpn{})(
          io.get_executor());
      co_return s ? peer_cn(*s) : "<" + base::chain(s.error()) + ">";
    };
    // Waits (bounded) until new handshakes present `cn`.
    auto becomes = [&](std::string cn) -> asio::awaitable<bool> {
      for (int i = 0; i < 100; ++i) {
        if (co_await presented() == cn) co_return true;
        co_await test::sleep_for(20ms);
      }
      co_return false;
    };
    EXPECT_EQ(co_await presented(), "first");

    // Overwritten in place: key first, then the certificate.
    auto second = ca.issue("second", {"DNS:localhost"});
    dir.write("tls.key", second.key);
    dir.write("tls.crt", second.cert);
    EXPECT_TRUE(co_await becomes("second"));

    // Text that is not PEM: the reload fails and the old pair stays.
    dir.write("tls.crt", "garbage");
    co_await test::sleep_for(100ms);
    EXPECT_EQ(co_await presented(), "second");

    // An atomic replacement by rename, after the failed reload: the watch goes on.
    auto third = ca.issue("third", {"DNS:localhost"});
    dir.write("tls.key", third.key);
    dir.write("tls.crt.new", third.cert);
    fs::rename(dir.path / "tls.crt.new", dir.path / "tls.crt");
    EXPECT_TRUE(co_await becomes("third"));
  });
}

TEST_F(Tls, SymlinkSwapOfAMountedSecretReloads) {
  // The layout of a mounted secret: tls.crt -> ..data/tls.crt, ..data -> a dated dir.
  TempDir dir;
  auto first = ca.issue("first", {"DNS:localhost"});
  auto second = ca.issue("second", {"DNS:localhost"});
  fs::create_directories(dir.path / "v1");
  fs::create_directories(dir.path / "v2");
  dir.write("v1/tls.crt", first.cert);
  dir.write("v1/tls.key", first.key);
  dir.write("v2/tls.crt", second.cert);
  dir.write("v2/tls.key", second.key);
  fs::create_directory_symlink("v1", dir.path / "..data");
  fs::create_symlink("..data/tls.crt", dir.path / "tls.crt");
  fs::create_symlink("..data/tls.key", dir.path / "tls.key");
  auto watched = CertResolver::watching(io.get_executor(), (dir.path / "tls.key").string(), (dir.path / "tls.crt").string());
  ASSERT_TRUE(watched.has_value()) << base::chain(watched.error());
  TlsEcho server(io, server_context({.identity = *watched}));
  test::run_test(io, [&]() -> asio::awaitable<void> {
    fs::create_directory_symlink("v2", dir.path / "..data_tmp");
    fs::rename(dir.path / "..data_tmp", dir.path / "..data");
    std::string cn;
    for (int i = 0; i < 100 && cn != "second"; ++i) {
      co_await test::sleep_for(20ms);
      auto s = co_await tls_connector(tcp_connector("127.0.0.1", server.port()), client(), "localhost", Alpn{})(
          io.get_executor());
      cn = s ? peer_cn(*s) : "";
    }
    EXPECT_EQ(cn, "second");
  });
}

TEST(TlsConfig, VersionRuleAndPostQuantumFailClosed) {
  for (std::string_view ok : {"tls1.2", "tls1.3"}) EXPECT_TRUE(parse_tls_version(ok).has_value());
  for (std::string bad : {"TLS1.3", "tls1.3 ", "1.3", "tls1.1", ""}) {
    auto v = parse_tls_version(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().display(), "invalid tls version: " + bad);
  }
  vorn::test::TestCa ca;
  auto leaf = ca.issue("server", {"DNS:localhost"});
  EXPECT_TRUE(pqc_group_available());
  EXPECT_TRUE(TlsServerContext::create({.identity = resolver(leaf), .enforce_pqc = true}).has_value());
  EXPECT_TRUE(TlsClientContext::create({.enforce_pqc = true}).has_value());
  auto none = TlsServerContext::create({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "missing server cert or key");
}

// Links dialled with the same settings share one client context (a context
// holding the system's roots costs most of a megabyte, and discovered peers
// all have the same settings); settings read from a file get their own each
// time, and other settings another.
TEST(TlsConfig, LinksWithTheSameSettingsShareOneClientContext) {
  asio::io_context io;
  const config::tls::TlsClientConfig defaults;
  auto first = load_client_tls(defaults, io.get_executor());
  auto second = load_client_tls(defaults, io.get_executor());
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(first->value().get(), second->value().get());
  config::tls::TlsClientConfig other = defaults;
  other.insecure_skip_verify = true;
  auto third = load_client_tls(other, io.get_executor());
  ASSERT_TRUE(third && *third);
  EXPECT_NE(third->value().get(), first->value().get());

  vorn::test::TestCa ca;
  const auto path = std::filesystem::temp_directory_path() / ("vorn-shared-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << ca.cert_pem();
  const auto from_file = config::tls::TlsClientConfig(defaults).with_ca_file(path.string());
  auto file_a = load_client_tls(from_file, io.get_executor());
  auto file_b = load_client_tls(from_file, io.get_executor());
  std::filesystem::remove(path);
  ASSERT_TRUE(file_a && *file_a && file_b && *file_b);
  EXPECT_NE(file_a->value().get(), file_b->value().get());
}

// The groups our client offers, in order, as our server saw them in the ClientHello
// (the hybrid group is a provider group: OpenSSL 3.0 reports its TLS id under
// TLSEXT_nid_unknown); and what a server with enforce_pqc does with a client that
// offers classical groups only.
TEST(TlsConfig, KeyExchangeGroupsInOrder) {
  const int hybrid = TLSEXT_nid_unknown | 0x11EC;
  vorn::test::TestCa ca;
  auto leaf = ca.issue("server", {"DNS:localhost"});
  asio::io_context io;
  TlsEcho server(io, server_context({.identity = resolver(leaf)}));
  TlsEcho strict(io, server_context({.identity = resolver(leaf), .enforce_pqc = true}));
  // A client of the TLS library itself, offering X25519 alone.
  asio::ssl::context classical(asio::ssl::context::tls_client);
  SSL_CTX_set1_groups_list(classical.native_handle(), "X25519");
  SSL_CTX_set_verify(classical.native_handle(), SSL_VERIFY_NONE, nullptr);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    struct Row {
      bool enforce_pqc;
      std::vector<int> offered;
    };
    for (const Row& r : {Row{false, {hybrid, NID_X25519, NID_X9_62_prime256v1, NID_secp384r1}}, Row{true, {hybrid}}}) {
      auto ctx = client_context({.roots = {certs(ca.cert_pem()), false}, .enforce_pqc = r.enforce_pqc});
      auto s = co_await tls_connector(tcp_connector("127.0.0.1", server.port()), ctx, "localhost", Alpn{})(io.get_executor());
      VORN_CO_ASSERT(s.has_value());
      EXPECT_EQ(co_await roundtrip(*s, "x"), "x");
      EXPECT_EQ(server.client_groups, r.offered) << (r.enforce_pqc ? "enforce_pqc" : "default");
    }
    for (auto* target : {&server, &strict}) {
      asio::ssl::stream<asio::ip::tcp::socket> tls(io, classical);
      co_await tls.lowest_layer().async_connect({asio::ip::make_address("127.0.0.1"), target->port()}, asio::use_awaitable);
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (target == &server) {
        EXPECT_FALSE(ec) << ec.message();
        if (!ec) {
          EXPECT_EQ(SSL_get_negotiated_group(tls.native_handle()), NID_X25519);
        }
      } else {
        EXPECT_TRUE(ec);  // no group in common: the handshake is refused
      }
    }
    for (int i = 0; i < 100 && strict.refused == 0; ++i) co_await test::sleep_for(10ms);
    EXPECT_EQ(strict.refused, 1);
  });
}

// Our own client and server agree on the hybrid group by default, fall back to a
// classical group only when one side lacks the hybrid, and never when either side
// enforces it. (The other implementation's side of this is in the interop suite.)
TEST(TlsConfig, NegotiatedGroupBetweenOurOwnEnds) {
  vorn::test::TestCa ca;
  auto leaf = ca.issue("server", {"DNS:localhost"});
  struct Row {
    bool client_pqc, server_pqc;
    TlsVersion version;
    std::string group;  // "" for a refused handshake
  };
  const Row rows[] = {
      {false, false, TlsVersion::Tls13, "X25519MLKEM768"},
      {true, false, TlsVersion::Tls13, "X25519MLKEM768"},
      {false, true, TlsVersion::Tls13, "X25519MLKEM768"},
      {true, true, TlsVersion::Tls13, "X25519MLKEM768"},
      {false, false, TlsVersion::Tls12, "X25519"},  // a TLS 1.3 group is never used in TLS 1.2
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.group);
    asio::io_context io;
    TlsEcho server(io, server_context({.version = r.version, .identity = resolver(leaf), .enforce_pqc = r.server_pqc}));
    auto ctx = client_context({.version = r.version, .roots = {certs(ca.cert_pem()), false}, .enforce_pqc = r.client_pqc});
    log::CaptureSink logs;
    const log::Filter before = log::current_filter();
    log::set_max_level(log::Level::Debug);
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto s = co_await tls_connector(tcp_connector("127.0.0.1", server.port()), ctx, "localhost", Alpn{})(io.get_executor());
      VORN_CO_ASSERT(s.has_value());
      EXPECT_EQ(s->info().tls_group, r.group);
      EXPECT_EQ(co_await roundtrip(*s, "x"), "x");  // the server's side of the handshake is done too
    });
    log::set_filter(before);
    // Both ends tell the group at DEBUG.
    for (std::string_view target : {"vorn_config::tls::client", "vorn_config::tls::server"}) {
      auto found = logs.find("TLS handshake complete", target);
      EXPECT_TRUE(!found.empty() && found.front().level == log::Level::Debug && found.front().field("group") == r.group)
          << target;
    }
  }
}

TEST(Pem, SectionsKeysAndErrors) {
  vorn::test::TestCa ca;
  auto a = ca.issue("a", {}), b = ca.issue("b", {});
  auto three = pem_certificates("leading text\n" + a.cert + b.cert + ca.cert_pem() + "trailing\n");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size(), 3u);
  EXPECT_TRUE(pem_certificates("").value().empty());
  EXPECT_TRUE(pem_private_key(a.cert + a.key).has_value());  // a certificate first, then the key
  auto none = pem_private_key(a.cert);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, PemError::Kind::NoItemsFound);
  auto bad = pem_certificates("-----BEGIN CERTIFICATE-----\n****\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(bad.has_value());
  // The begin line: trailing blanks after the five dashes are fine, four or six
  // dashes are no begin line a reader may pass over as text.
  const std::string body = a.cert.substr(a.cert.find('\n') + 1);
  struct Case {
    std::string begin;
    std::optional<PemError::Kind> error;
  };
  const Case begins[] = {
      {"-----BEGIN CERTIFICATE-----", std::nullopt},
      {"-----BEGIN CERTIFICATE-----   ", std::nullopt},
      {"-----BEGIN CERTIFICATE----", PemError::Kind::IllegalSectionStart},
      {"-----BEGIN CERTIFICATE------", PemError::Kind::IllegalSectionStart},
      {"-----BEGIN CERTIFICATE", PemError::Kind::IllegalSectionStart},
  };
  for (const Case& c : begins) {
    for (const std::string& eol : {std::string("\n"), std::string("\r\n")}) {
      auto certs = pem_certificates(c.begin + eol + body);
      EXPECT_EQ(certs.has_value(), !c.error) << c.begin;
      if (certs) {
        EXPECT_EQ(certs->size(), 1u) << c.begin;
      } else if (c.error) {
        EXPECT_EQ(certs.error().kind, *c.error) << c.begin;
        EXPECT_EQ(certs.error().display(), "illegal section start");
        EXPECT_EQ(certs.error().detail, c.begin) << c.begin;
      }
    }
  }
  // A key or certificate pasted onto one line (its line feeds lost on the way) is
  // refused at its begin line, and the error shows that line only up to the
  // dashes that close the label: none of the key material that follows.
  for (const std::string& pem : {a.key, a.cert}) {
    std::string one_line;
    for (char ch : pem)
      if (ch != '\n' && ch != '\r') one_line += ch;
    const std::string label_end = one_line.substr(0, one_line.find("-----", 11) + 5);
    const std::string material = pem.substr(pem.find('\n') + 1, 40);
    for (const std::string& text : {one_line + "\n", one_line + "xyz\n", label_end + "-" + one_line.substr(label_end.size()) + "\n"}) {
      auto key = pem_private_key(text);
      auto certs = pem_certificates(text);
      for (const PemError* e : {key ? nullptr : &key.error(), certs ? nullptr : &certs.error()}) {
        ASSERT_NE(e, nullptr) << text;
        EXPECT_EQ(e->kind, PemError::Kind::IllegalSectionStart) << text;
        EXPECT_EQ(e->detail.find(material), std::string::npos) << e->detail;
        EXPECT_TRUE(e->detail.starts_with(label_end)) << e->detail;
        EXPECT_LE(e->detail.size(), label_end.size() + 1) << e->detail;
      }
    }
  }
  // A key loader stops at its key: what follows it is neither used nor checked.
  EXPECT_TRUE(pem_private_key(a.key + "-----BEGIN CERTIFICATE----\n").has_value());
  auto unended = pem_certificates("-----BEGIN CERTIFICATE-----\n" + body.substr(0, 40));
  ASSERT_FALSE(unended.has_value());
  EXPECT_EQ(unended.error().kind, PemError::Kind::Malformed);
  auto mismatched = certified_key(b.key, a.cert);
  ASSERT_FALSE(mismatched.has_value());
  auto missing = read_pem_file("/nonexistent/vorn.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PemError::Kind::Io);
  auto stat = CertResolver::from_pem(a.key, a.cert);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ((*stat)->debug().find("PRIVATE"), std::string::npos);
  EXPECT_NE((*stat)->debug().find("StaticCertResolver { _key_pem: (redacted)"), std::string::npos);
}


// A TLS client and server over two connected sockets, both handshakes done. The
// contexts are the caller's, which it holds while it awaits this: g++ 12 can
// release a coroutine's shared_ptr parameters twice when they are temporaries.
struct TlsPair {
  Stream client, server;
};
asio::awaitable<std::optional<TlsPair>> tls_pair(asio::ip::tcp::socket client_socket, asio::ip::tcp::socket accepted,
                                                 const std::shared_ptr<const TlsServerContext>& server_ctx,
                                                 const std::shared_ptr<const TlsClientContext>& client_ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<ConnectResult> server;
  asio::co_spawn(ex, tls_accept(Stream::of(std::move(accepted)), server_ctx, Alpn{}),
                 [&](std::exception_ptr, ConnectResult r) { server = std::move(r); });
  auto pipe = std::make_shared<Stream>(Stream::of(std::move(client_socket)));
  Connector over_pipe = [pipe](asio::any_io_executor) -> asio::awaitable<ConnectResult> { co_return std::move(*pipe); };
  auto tls_client = co_await tls_connector(over_pipe, client_ctx, "localhost", Alpn{})(ex);
  while (!server) co_await test::sleep_for(1ms);
  if (!tls_client || !server->has_value()) co_return std::nullopt;
  co_return TlsPair{std::move(*tls_client), std::move(**server)};
}

namespace deadlines {

// A peer that takes the TCP connection and never says a word: the kernel
// completes the handshake from the backlog, nobody accepts or reads.
struct Mute {
  asio::ip::tcp::acceptor acceptor;
  explicit Mute(asio::io_context& io) : acceptor(io, test::loopback()) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Each side of a TLS handshake against a peer that stays silent ends at its limit,
// failing as timed out; the watchdog of run_test catches one that waits on.
TEST_F(Tls, HandshakesWithASilentPeerEndAtTheirLimit) {
  test::run_test(
      io,
      [&]() -> asio::awaitable<void> {
        // Server side: a client connects and never sends its hello. The limit
        // closes the socket, which the client then reads as the end.
        {
          auto [client, accepted] = co_await test::connected_sockets();
          auto ctx = server_context({.version = TlsVersion::Tls13, .identity = resolver(leaf)});
          auto result = co_await tls_accept(Stream::of(std::move(accepted)), ctx, Alpn{}, 200ms);
          VORN_CO_ASSERT(!result);
          EXPECT_EQ(result.error().kind(), Error::Kind::HandshakeTimedOut) << result.error().display();
          char byte;
          auto [ec, n] = co_await client.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
          EXPECT_EQ(ec, asio::error::eof) << ec.message();
        }
        // Client side, every way a TLS connector is stacked: the connect timeout
        // covers the handshake, whether or not the TCP connector has a limit too.
        Mute mute(io);
        struct Case {
          const char* name;
          std::optional<Clock::duration> tcp_limit;
        };
        for (const Case& c : {Case{"TLS under the connect timeout", std::nullopt},
                              Case{"TLS under the connect timeout, TCP bounded too", 150ms}}) {
          SCOPED_TRACE(c.name);
          auto connector = with_connect_timeout(
              tls_connector(tcp_connector("127.0.0.1", mute.port(), TcpOptions{.connect_timeout = c.tcp_limit}),
                            client(), "localhost", Alpn{}),
              200ms);
          auto result = co_await connector(co_await asio::this_coro::executor);
          VORN_CO_ASSERT(!result);
          EXPECT_EQ(result.error().kind(), Error::Kind::ConnectTimedOut) << result.error().display();
        }
      },
      10s);
}

// A TLS connection keeps a read-ahead buffer only while its peer sends more than a
// read takes: none through the handshake or while idle, one during a bulk transfer,
// and none again once the transfer has been read. Meanwhile its reads take more
// than a record each. The writer's batch-sized buffers go back the same way once
// it has nothing more to write.
TEST_F(Tls, ReadAheadIsHeldOnlyWhileThePeerSendsMore) {
  const std::size_t before = tls_read_ahead_buffers();
  const std::size_t batches_before = tls_write_batches();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client_socket, accepted] = co_await test::connected_sockets();
    const auto ctx = server_context({.version = TlsVersion::Tls13, .identity = resolver(leaf)});
    const auto client_ctx = client();
    auto pair = co_await tls_pair(std::move(client_socket), std::move(accepted), ctx, client_ctx);
    VORN_CO_ASSERT(pair.has_value());
    Stream& server = pair->server;
    Stream* tls_client = &pair->client;
    // Both ends idle, each with a read waiting on its socket.
    char byte;
    bool server_read_done = false;
    server.async_read_some(asio::buffer(&byte, 1), [&](error_code, std::size_t) { server_read_done = true; });
    co_await test::sleep_for(50ms);
    EXPECT_EQ(tls_read_ahead_buffers(), before) << "idle after the handshake";
    EXPECT_EQ(tls_write_batches(), batches_before) << "idle after the handshake";

    // A bulk transfer from the client: the server reads ahead while it lasts.
    constexpr std::size_t kTotal = 8u << 20;
    std::vector<char> payload(kTotal, 'x');
    bool written = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await tls_client->write_all(asio::buffer(payload));
          written = true;
        },
        asio::detached);
    while (!server_read_done) co_await test::sleep_for(1ms);
    std::vector<char> got(64u << 10);
    std::size_t received = 1, most_held = 0, most_read = 0, most_batches = 0;
    while (received < kTotal) {
      auto [ec, n] = co_await server.read_some(asio::buffer(got));
      VORN_CO_ASSERT(!ec);
      received += n;
      most_read = std::max(most_read, n);
      most_held = std::max(most_held, tls_read_ahead_buffers() - before);
      most_batches = std::max(most_batches, tls_write_batches() - batches_before);
    }
    while (!written) co_await test::sleep_for(1ms);
    EXPECT_GE(most_held, 1u) << "a bulk transfer reads ahead";
    EXPECT_GE(most_batches, 1u) << "a bulk transfer writes in batches";
    // A read opens every record that has arrived, as far as its buffer goes, not
    // one record (16 KiB) per read.
    EXPECT_GT(most_read, std::size_t{16384});

    // Read to the end and waiting again: the buffer is back.
    bool idle_read_done = false;
    server.async_read_some(asio::buffer(&byte, 1), [&](error_code, std::size_t) { idle_read_done = true; });
    co_await test::sleep_for(50ms);
    EXPECT_FALSE(idle_read_done);
    EXPECT_EQ(tls_read_ahead_buffers(), before) << "idle after the transfer";
    EXPECT_EQ(tls_write_batches(), batches_before) << "idle after the transfer";
    server.close();
    tls_client->close();
    co_await test::sleep_for(10ms);
  });
}

}  // namespace deadlines

namespace records {

// Beneath a TLS stream: counts the writes that reach the socket and the length of
// each encrypted record they carry, read from the records' 5-byte headers.
struct Seen {
  std::size_t writes = 0;
  std::vector<std::size_t> records;  // ciphertext bytes of each application-data record
};

class RecordTap final : public StreamLayer {
 public:
  RecordTap(Stream inner, std::shared_ptr<Seen> seen) : inner_(std::move(inner)), seen_(std::move(seen)) {}
  // Flips a byte of what the next write carries on the wire.
  void tamper() { tamper_ = true; }
  // The next write reaches nothing: it waits here until fail_held() ends it
  // with an error, as a socket's write does when the peer resets.
  void hold() { hold_ = true; }
  bool holding() const { return held_.has_value(); }
  void fail_held(error_code ec) {
    if (!held_) return;
    asio::post(inner_.get_executor(), [h = std::move(*held_), ec]() mutable { std::move(h)(ec, std::size_t(0)); });
    held_.reset();
  }
  asio::any_io_executor executor() override { return inner_.get_executor(); }
  void read_some(asio::mutable_buffer buf, IoHandler handler) override {
    inner_.async_read_some(buf, std::move(handler));
  }
  void write_some(asio::const_buffer buf, IoHandler handler) override {
    ++seen_->writes;
    if (std::exchange(hold_, false)) {
      held_.emplace(std::move(handler));
      return;
    }
    if (std::exchange(tamper_, false) && buf.size() > 8) {
      altered_.assign(static_cast<const char*>(buf.data()), buf.size());
      altered_[buf.size() - 8] ^= 0x01;
      buf = asio::buffer(altered_);
    }
    inner_.async_write_some(buf, [this, buf, h = std::move(handler)](error_code ec, std::size_t n) mutable {
      parse(static_cast<const std::uint8_t*>(buf.data()), n);
      std::move(h)(ec, n);
    });
  }
  void close() override { inner_.close(); }
  StreamInfo info() const override { return inner_.info(); }

 private:
  void parse(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (body_left_ > 0) {
        const std::size_t skip = std::min(n, body_left_);
        p += skip, n -= skip, body_left_ -= skip;
        continue;
      }
      header_[have_++] = *p++, --n;
      if (have_ < header_.size()) continue;
      have_ = 0;
      body_left_ = std::size_t{header_[3]} << 8 | header_[4];
      if (header_[0] == 23) seen_->records.push_back(body_left_);
    }
  }
  Stream inner_;
  std::shared_ptr<Seen> seen_;
  bool tamper_ = false, hold_ = false;
  std::optional<IoHandler> held_;
  std::string altered_;
  std::array<std::uint8_t, 5> header_{};
  std::size_t have_ = 0, body_left_ = 0;
};

// A TLS client and server on loopback, the client's socket beneath a RecordTap.
struct TappedPair {
  Stream client, server;
  RecordTap* wire = nullptr;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// The contexts are the caller's, which it holds while it awaits this: g++ 12 can
// release a coroutine's shared_ptr parameters twice when they are temporaries.
asio::awaitable<std::optional<TappedPair>> tapped_pair(const std::shared_ptr<const TlsServerContext>& server_ctx,
                                                       const std::shared_ptr<const TlsClientContext>& client_ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [client_socket, accepted] = co_await test::connected_sockets();
  std::optional<ConnectResult> server;
  asio::co_spawn(ex, tls_accept(Stream::of(std::move(accepted)), server_ctx, Alpn{}),
                 [&](std::exception_ptr, ConnectResult r) { server = std::move(r); });
  TappedPair pair;
  auto tap = std::make_unique<RecordTap>(Stream::of(std::move(client_socket)), pair.seen);
  pair.wire = tap.get();
  auto tapped = std::make_shared<Stream>(std::move(tap));
  Connector over_tap = [tapped](asio::any_io_executor) -> asio::awaitable<ConnectResult> {
    co_return std::move(*tapped);
  };
  auto tls_client = co_await tls_connector(over_tap, client_ctx, "localhost", Alpn{})(ex);
  while (!server) co_await test::sleep_for(1ms);
  if (!tls_client || !server->has_value()) co_return std::nullopt;
  pair.client = std::move(*tls_client);
  pair.server = std::move(**server);
  co_return pair;
}

// A gathered write leaves in one write beneath, its small buffers sealed together
// and its large ones in full records (16 KiB of plaintext, 16401 bytes sealed
// with AES-GCM in TLS 1.3), and arrives whole and in order.
TEST_F(Tls, GatheredWritesLeaveInFullRecordsInOneWrite) {
  constexpr std::size_t kFull = 16384 + 17;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // the buffers of one gathered write
    std::size_t records;             // at most this many records
    std::size_t full;                // at least this many of them full
  };
  // 32 small messages, each a 9-byte header and a body: as many buffers as one
  // gathered write takes (GatherBuffers::kMax).
  std::vector<std::size_t> frames;
  for (int i = 0; i < 32; ++i) frames.insert(frames.end(), {9, 1000});
  const Case cases[] = {
      {"32 small messages", frames, 2, 1},
      {"two 64 KiB frames with their headers", {9, 65536, 9, 65536}, 10, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_test(io, [&]() -> asio::awaitable<void> {
      const auto server_ctx = server_context({.version = TlsVersion::Tls13, .identity = resolver(leaf)});
      const auto client_ctx = client();
      auto pair = co_await tapped_pair(server_ctx, client_ctx);
      VORN_CO_ASSERT(pair.has_value());
      Seen* seen = pair->seen.get();
      *seen = Seen{};

      std::string sent;
      std::vector<asio::const_buffer> bufs;
      std::size_t total = 0;
      for (std::size_t n : c.sizes) total += n;
      sent.reserve(total);
      for (std::size_t n : c.sizes) {
        const std::size_t at = sent.size();
        for (std::size_t i = 0; i < n; ++i) sent.push_back(static_cast<char>((at + i) * 7 + (at + i) / 253));
        bufs.push_back(asio::buffer(sent.data() + at, n));
      }
      auto [wec, written] = co_await pair->client.write_all(bufs);
      EXPECT_FALSE(wec) << wec.message();
      EXPECT_EQ(written, total);
      std::string got(total, '\0');
      auto [rec, n] = co_await asio::async_read(pair->server, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_TRUE(got == sent);

      EXPECT_EQ(seen->writes, 1u);
      EXPECT_LE(seen->records.size(), c.records);
      EXPECT_GE(std::count(seen->records.begin(), seen->records.end(), kFull), static_cast<std::ptrdiff_t>(c.full));
      pair->server.close();
      pair->client.close();
    });
  }
}

// A record altered on the wire fails the reader's read with the library's error
// (never a hang, never data), its alert reaches the writer, whose read then fails
// too, and the reader's later writes fail at once.
TEST_F(Tls, AnAlteredRecordFailsBothEnds) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const auto server_ctx = server_context({.version = TlsVersion::Tls13, .identity = resolver(leaf)});
    const auto client_ctx = client();
    auto pair = co_await tapped_pair(server_ctx, client_ctx);
    VORN_CO_ASSERT(pair.has_value());
    pair->wire->tamper();
    const std::string text(4096, 'm');
    auto [wec, written] = co_await pair->client.write_all(asio::buffer(text));
    EXPECT_FALSE(wec) << wec.message();
    std::string got(text.size(), '\0');
    auto [rec, n] = co_await pair->server.read_some(asio::buffer(got));
    EXPECT_EQ(rec.category(), asio::error::get_ssl_category()) << rec.message();
    EXPECT_EQ(n, 0u);
    char byte;
    auto [cec, cn] = co_await pair->client.read_some(asio::buffer(&byte, 1));
    EXPECT_TRUE(cec) << "the client read " << cn << " bytes after its record was altered";
    auto [sec, sn] = co_await pair->server.write_all(asio::buffer(text));
    EXPECT_TRUE(sec) << "the server wrote " << sn << " bytes after a fatal alert";
    pair->server.close();
    pair->client.close();
  });
}

// Writes queued behind a flush in flight all end with its error once the stream
// beneath fails (the peer reset it), rather than waiting for a flush that never
// comes; a write after them fails at once with the same error.
TEST_F(Tls, WritesQueuedBehindAFailedFlushEndWithItsError) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const auto server_ctx = server_context({.version = TlsVersion::Tls13, .identity = resolver(leaf)});
    const auto client_ctx = client();
    auto pair = co_await tapped_pair(server_ctx, client_ctx);
    VORN_CO_ASSERT(pair.has_value());
    pair->wire->hold();
    const std::string text(4096, 'w');
    std::array<std::optional<error_code>, 3> written;
    for (auto& w : written)
      pair->client.async_write_some(asio::buffer(text), [&w](error_code ec, std::size_t) { w = ec; });
    co_await test::sleep_for(5ms);
    // The first write's records wait beneath; the others wait behind them.
    VORN_CO_ASSERT(pair->wire->holding());
    for (const auto& w : written) EXPECT_FALSE(w.has_value()) << "a write completed before its records were written";
    pair->wire->fail_held(asio::error::connection_reset);
    const auto all_done = [&] { return std::ranges::all_of(written, [](const auto& w) { return w.has_value(); }); };
    for (int i = 0; i < 200 && !all_done(); ++i) co_await test::sleep_for(5ms);
    for (std::size_t i = 0; i < written.size(); ++i) {
      SCOPED_TRACE(i);
      VORN_CO_ASSERT(written[i].has_value());
      EXPECT_EQ(*written[i], asio::error::connection_reset) << written[i]->message();
    }
    auto [lec, ln] = co_await pair->client.write_all(asio::buffer(text));
    EXPECT_EQ(lec, asio::error::connection_reset) << lec.message();
    EXPECT_EQ(ln, 0u);
    pair->server.close();
    pair->client.close();
  });
}

}  // namespace records

namespace cut_records {

// Beneath a TLS stream: each read takes at most the next length of `cuts` (a
// cycle), so that records arrive cut at every kind of point, one byte at a time
// at worst.
class CutReads final : public StreamLayer {
 public:
  CutReads(Stream inner, std::vector<std::size_t> cuts) : inner_(std::move(inner)), cuts_(std::move(cuts)) {}
  asio::any_io_executor executor() override { return inner_.get_executor(); }
  void read_some(asio::mutable_buffer buf, IoHandler handler) override {
    const std::size_t cut = cuts_[next_++ % cuts_.size()];
    inner_.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), cut)), std::move(handler));
  }
  void write_some(asio::const_buffer buf, IoHandler handler) override {
    inner_.async_write_some(buf, std::move(handler));
  }
  void close() override { inner_.close(); }
  StreamInfo info() const override { return inner_.info(); }

 private:
  Stream inner_;
  std::vector<std::size_t> cuts_;
  std::size_t next_ = 0;
};

// Bulk writes (full records, sealed where they lie) and small ones (gathered
// into records of their own) interleaved, one after another and gathered, while
// the other end writes back: every byte of both directions arrives once, in
// order, however the reads beneath cut the records.
TEST_F(Tls, BulkAndSmallWritesInterleavedArriveWholeAndInOrderHoweverTheRecordsAreCut) {
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // the server's reads beneath, in turn
  };
  const Case cases[] = {
      {"reads as they come", {1u << 20}},
      {"one byte at a time", {1}},
      {"cut across record bounds", {1, 5, 4093, 16401, 3, 16406, 65536, 2}},
  };
  // Each entry one write; an entry of several sizes is one gathered write.
  const std::vector<std::vector<std::size_t>> writes = {
      {70000}, {1}, {9}, {9, 65536, 9, 1000}, {5}, {140000}, {3}, {17}, {16384}, {9, 300, 9, 70000}, {2}, {65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client_socket, accepted] = co_await test::connected_sockets();
      const auto ctx = server_context({.version = TlsVersion::Tls13, .identity = resolver(leaf)});
      const auto client_ctx = client();
      std::optional<ConnectResult> server;
      asio::co_spawn(ex, tls_accept(Stream(std::make_unique<CutReads>(Stream::of(std::move(accepted)), c.cuts)), ctx, Alpn{}),
                     [&](std::exception_ptr, ConnectResult r) { server = std::move(r); });
      auto pipe = std::make_shared<Stream>(Stream::of(std::move(client_socket)));
      Connector over_pipe = [pipe](asio::any_io_executor) -> asio::awaitable<ConnectResult> {
        co_return std::move(*pipe);
      };
      auto tls_client = co_await tls_connector(over_pipe, client_ctx, "localhost", Alpn{})(ex);
      while (!server) co_await test::sleep_for(1ms);
      VORN_CO_ASSERT(tls_client.has_value() && server->has_value());
      Stream& up = *tls_client;
      Stream& down = **server;

      std::string sent;
      for (const auto& w : writes)
        for (std::size_t n : w)
          for (std::size_t i = 0; i < n; ++i) sent.push_back(static_cast<char>(sent.size() * 131 + sent.size() / 251));
      const std::string answer = [] {
        std::string a(200 * 1000, '\0');
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 17 + i / 997);
        return a;
      }();
      bool wrote = false, answered = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            std::size_t at = 0;
            for (const auto& w : writes) {
              std::vector<asio::const_buffer> bufs;
              std::size_t total = 0;
              for (std::size_t n : w) bufs.push_back(asio::buffer(sent.data() + at + total, n)), total += n;
              auto [ec, n] = co_await up.write_all(bufs);
              EXPECT_FALSE(ec) << ec.message();
              EXPECT_EQ(n, total);
              at += total;
            }
            wrote = true;
          },
          asio::detached);
      // The other direction, in small writes, while the bulk is being sealed.
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            for (std::size_t at = 0; at < answer.size(); at += 1000) {
              auto [ec, n] = co_await down.write_all(asio::buffer(answer.data() + at, 1000));
              EXPECT_FALSE(ec) << ec.message();
            }
            answered = true;
          },
          asio::detached);
      std::string back(answer.size(), '\0');
      std::optional<error_code> back_read;
      asio::async_read(up, asio::buffer(back), [&](error_code ec, std::size_t) { back_read = ec; });
      std::string got(sent.size(), '\0');
      auto [ec, n] = co_await asio::async_read(down, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, sent.size());
      EXPECT_TRUE(got == sent) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
      for (int i = 0; i < 1000 && !(back_read && wrote && answered); ++i) co_await test::sleep_for(2ms);
      EXPECT_TRUE(wrote && answered);
      VORN_CO_ASSERT(back_read.has_value());
      EXPECT_FALSE(*back_read) << back_read->message();
      EXPECT_TRUE(back == answer);
      up.close();
      down.close();
      co_await test::sleep_for(5ms);
    });
  }
}

}  // namespace cut_records

namespace library_buffers {

// Every allocation the TLS library makes goes through these, installed before its
// first one, so that a test sees the library's record buffers (a record and its
// overhead, just over 16 KiB each) come and go.
constexpr std::size_t kLarge = 16u << 10;
std::atomic<std::size_t> large_allocations{0};
std::atomic<std::ptrdiff_t> large_live{0};
struct alignas(std::max_align_t) Header {
  std::size_t size;
};
void* counted_malloc(std::size_t n, const char*, int) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
  if (h == nullptr) return nullptr;
  h->size = n;
  if (n >= kLarge) ++large_allocations, ++large_live;
  return h + 1;
}
void counted_free(void* p, const char*, int) {
  if (p == nullptr) return;
  auto* h = static_cast<Header*>(p) - 1;
  if (h->size >= kLarge) --large_live;
  std::free(h);
}
void* counted_realloc(void* p, std::size_t n, const char* file, int line) {
  if (p == nullptr) return counted_malloc(n, file, line);
  if (n == 0) {
    counted_free(p, file, line);
    return nullptr;
  }
  auto* h = static_cast<Header*>(p) - 1;
  const std::size_t old = h->size;
  auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + n));
  if (moved == nullptr) return nullptr;
  if (old >= kLarge) --large_live;
  moved->size = n;
  if (n >= kLarge) ++large_allocations, ++large_live;
  return moved + 1;
}
const bool counting = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

// The library's record buffers are kept while data flows, not allocated again for
// every record read and every buffer sealed, and go back once both ends rest, so
// that an idle connection holds none of them.
TEST_F(Tls, RecordBuffersAreKeptWhileDataFlowsAndLetGoAtRest) {
  ASSERT_TRUE(counting) << "the TLS library allocated before its allocations could be counted";
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto [client_socket, accepted] = co_await test::connected_sockets();
    // Room for the whole burst in the kernel, so that it is written before it is read.
    client_socket.set_option(asio::socket_base::send_buffer_size(1 << 20));
    accepted.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    const auto ctx = server_context({.version = TlsVersion::Tls13, .identity = resolver(leaf)});
    const auto client_ctx = client();
    const std::ptrdiff_t without_connections = large_live.load();
    auto pair = co_await tls_pair(std::move(client_socket), std::move(accepted), ctx, client_ctx);
    VORN_CO_ASSERT(pair.has_value());
    Stream& s = pair->server;
    Stream* tls_client = &pair->client;
    // One byte each way (the client's read takes the server's session tickets too),
    // then both ends wait in a read, as a link at rest does.
    char byte = 'a';
    VORN_CO_ASSERT(!std::get<0>(co_await tls_client->write_all(asio::buffer(&byte, 1))));
    VORN_CO_ASSERT(!std::get<0>(co_await s.read_some(asio::buffer(&byte, 1))));
    VORN_CO_ASSERT(!std::get<0>(co_await s.write_all(asio::buffer(&byte, 1))));
    VORN_CO_ASSERT(!std::get<0>(co_await tls_client->read_some(asio::buffer(&byte, 1))));
    char client_byte;
    tls_client->async_read_some(asio::buffer(&client_byte, 1), [](error_code, std::size_t) {});
    co_await test::sleep_for(20ms);
    EXPECT_EQ(large_live.load(), without_connections) << "record buffers held after the handshake";
    const std::size_t allocated_before = large_allocations.load();

    // A burst of four full records, each its own buffer of a gathered write.
    constexpr std::size_t kRecords = 4, kRecord = 16u << 10;
    const std::string payload(kRecords * kRecord, 'p');
    std::vector<asio::const_buffer> pieces;
    for (std::size_t i = 0; i < kRecords; ++i) pieces.push_back(asio::buffer(payload.data() + i * kRecord, kRecord));
    auto [wec, written] = co_await tls_client->write_all(pieces);
    VORN_CO_ASSERT(!wec);
    EXPECT_EQ(written, payload.size());
    std::string got(payload.size(), '\0');
    auto [rec, n] = co_await asio::async_read(s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    VORN_CO_ASSERT(!rec);
    EXPECT_TRUE(got == payload);
    EXPECT_LT(large_allocations.load() - allocated_before, kRecords)
        << "the library's buffers were allocated again for records of one burst";

    // Both ends wait again: their buffers are back.
    bool idle_read_done = false;
    s.async_read_some(asio::buffer(&byte, 1), [&](error_code, std::size_t) { idle_read_done = true; });
    co_await test::sleep_for(20ms);
    EXPECT_FALSE(idle_read_done);
    EXPECT_EQ(large_live.load(), without_connections) << "record buffers held after the burst";
    s.close();
    tls_client->close();
    co_await test::sleep_for(10ms);
  });
}

}  // namespace library_buffers

}  // namespace
}  // namespace vorn::net
