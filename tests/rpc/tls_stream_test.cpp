// The connection runs over any byte stream: here an asio::ssl stream on both ends,
// with a throwaway self-signed certificate, ALPN "h2", and a connector that does the
// TLS handshake before the HTTP/2 session starts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>

#include "rpc_test_support.h"

namespace vorn::rpc {
namespace {
using test::bytes_of;
using test::text_of;
namespace ssl = asio::ssl;

// A P-256 key and a self-signed certificate for "localhost", valid for a day.
struct TestIdentity {
  // Both pointers are owned by this struct and freed in its destructor. The SSL contexts that are
  // given them take references of their own.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TestIdentity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The start lies 60 seconds in the past, so the certificate is already valid when the
    // handshake checks it moments later.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject is what makes the certificate self-signed. The name is copied, so
    // the CN has to be in it by now, and signing comes last because the signature covers the
    // fields set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Runs during the server's handshake with the client's ALPN list, in which a length byte precedes
// each name. With no "h2" in common the fatal alert ends the handshake. The chosen name may point
// into h2, so that array is static and outlives the call.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

TEST(TlsStream, CallsRunOverTlsOnBothEnds) {
  TestIdentity id;
  asio::io_context io;
  ssl::context server_ctx(ssl::context::tls_server);
  SSL_CTX_use_certificate(server_ctx.native_handle(), id.cert);
  SSL_CTX_use_PrivateKey(server_ctx.native_handle(), id.key);
  SSL_CTX_set_min_proto_version(server_ctx.native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_alpn_select_cb(server_ctx.native_handle(), select_h2, nullptr);
  ssl::context client_ctx(ssl::context::tls_client);
  // A self-signed certificate has no other issuer to vouch for it, so it is made its own trust
  // anchor; without this, verify_peer would refuse the server.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.native_handle()), id.cert);
  client_ctx.set_verify_mode(ssl::verify_peer);
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(client_ctx.native_handle(), alpn, sizeof alpn);

  Server server(io.get_executor());
  server.add_method("/t.S/Echo", test::echo_each);
  asio::ip::tcp::acceptor acc(io, test::loopback());
  auto port = acc.local_endpoint().port();
  // Accepts one connection and returns, so the unary and the streaming call below must share it.
  // The lambda holds references to acc, server and server_ctx, which therefore have to outlive the
  // run.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), server_ctx);
        co_await tls.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        server.serve(net::Stream::of(std::move(tls)), io.get_executor());
      },
      asio::detached);

  std::string alpn_seen;
  Connector tls_connector = [&](asio::any_io_executor ex)
      -> asio::awaitable<net::ConnectResult> {
    ssl::stream<asio::ip::tcp::socket> tls(ex, client_ctx);
    // as_tuple delivers the error as a value, so a failed connect or handshake becomes a
    // ConnectFailed result instead of an exception.
    auto [cec] = co_await tls.lowest_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                           asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(net::Error::with_text(net::Error::Kind::ConnectFailed, cec.message()));
    // The first call sends the name to the server, the second makes verification compare it with
    // the certificate, which verify_peer alone does not do. Both must precede the handshake.
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    SSL_set1_host(tls.native_handle(), "localhost");
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(net::Error::with_text(net::Error::Kind::ConnectFailed, hec.message()));
    const unsigned char* p = nullptr;
    unsigned n = 0;
    // The selected protocol is known only after the handshake, and p points into memory of the TLS
    // session, so the text is copied before the stream is moved away.
    SSL_get0_alpn_selected(tls.native_handle(), &p, &n);
    alpn_seen.assign(reinterpret_cast<const char*>(p), n);
    co_return net::Stream::of(std::move(tls));
  };

  test::run_test(io, [&]() -> asio::awaitable<void> {
    Channel ch(io.get_executor(), tls_connector);
    auto r = co_await ch.unary("/t.S/Echo", bytes_of("over tls"));
    EXPECT_TRUE(r.status.is_ok()) << r.status.display();
    EXPECT_EQ(text_of(r.response), "over tls");
    auto call = co_await ch.start_call("/t.S/Echo");
    // Each message is filled with its own index, so order can be checked on the way back; 100
    // times 4096 is 409,600 bytes, well over HTTP/2's default window of 65,535.
    for (int i = 0; i < 100; ++i) co_await call->write(Bytes(4096, static_cast<std::uint8_t>(i)));
    call->writes_done();
    // n is both the count and the next fill byte expected. A lost, reordered or resized message
    // adds 0 and leaves n behind, so the total stays below 100.
    int n = 0;
    while (auto m = co_await call->read()) n += m->size() == 4096 && (*m)[0] == static_cast<std::uint8_t>(n);
    EXPECT_EQ(n, 100);
    EXPECT_TRUE((co_await call->finish()).is_ok());
    EXPECT_EQ(alpn_seen, "h2");
  });
}

}  // namespace
}  // namespace vorn::rpc
