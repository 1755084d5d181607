// TLS on OpenSSL through asio::ssl: the client and server contexts, the certificate
// an endpoint presents (fixed, or reloaded from its files), and the connector and
// accept step that put TLS on any byte stream.
//
// A context is built once per link or listener and is then read-only and shared by
// every connection made with it. The protocol version is pinned to exactly one
// (tls1.2 or tls1.3); the cipher suites and key-exchange groups follow one fixed
// order of preference. ALPN is a parameter of each connection, not of the context:
// gRPC asks for "h2", WebSocket for none, on the same contexts.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "config/errors.h"
#include "net/connector.h"
#include "net/pem.h"

namespace vorn::base {
class FileWatcher;
}

namespace vorn::net {

using config::tls::TlsConfigError;

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };
// Exactly "tls1.2" or "tls1.3"; anything else is InvalidTlsVersion with the text.
std::expected<TlsVersion, TlsConfigError> parse_tls_version(std::string_view text);

// The cipher suites, in order of preference, for each version.
inline constexpr std::string_view kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// The key-exchange groups in order of preference. The hybrid group comes from the
// provider in src/crypto (OpenSSL 3.0 has no ML-KEM of its own); with enforce_pqc
// it is the only one offered or accepted.
inline constexpr std::string_view kPqcGroup = "X25519MLKEM768";
inline constexpr std::string_view kDefaultGroups = "X25519MLKEM768:X25519:P-256:P-384";
// Installs the hybrid group's provider in the library context every TLS context of
// the program is made in; once per process, before the first context. The context
// builders call it themselves, so calling it earlier only moves the cost.
void initialize_crypto_provider();
// Whether this build's TLS library can negotiate X25519MLKEM768.
bool pqc_group_available();
// The TLS library's connection object of a stream whose outermost layer is TLS
// (what tls_connector or tls_accept made), for a look at what it negotiated or
// the certificate the peer presented; null for any other stream.
SSL* tls_connection(const Stream& stream);
// The read-ahead buffers TLS connections of this process hold now: one per
// connection while its peer sends faster than it is read, none while idle.
std::size_t tls_read_ahead_buffers();
// The TLS connections of this process holding write buffers of a batch's size: one
// per connection while its writer has more queued, none at rest.
std::size_t tls_write_batches();

// A certificate chain (leaf first, then the intermediates the file holds) and the
// private key of the leaf.
struct CertifiedKey {
  std::vector<X509Ref> chain;
  KeyRef key;
};
// The key and certificates from PEM texts; the key must belong to the leaf.
std::expected<std::shared_ptr<const CertifiedKey>, TlsConfigError> certified_key(std::string_view key_pem,
                                                                                std::string_view cert_pem);

// Answers every handshake with the current certified key. A static resolver keeps
// the key it was built with; a watching one reads its two files again when either
// gets new content (written in place, renamed onto, a symlink swapped) and swaps the
// key in; a failed reload keeps the current key and the watch. The slot is read under
// a mutex for the time of one pointer copy; handshakes never wait for file I/O.
class CertResolver {
 public:
  static std::expected<std::shared_ptr<CertResolver>, TlsConfigError> from_pem(std::string key_pem, std::string cert_pem);
  // Must be called on the runtime: it starts the watcher's task on `ex`.
  static std::expected<std::shared_ptr<CertResolver>, TlsConfigError> watching(asio::any_io_executor ex,
                                                                               std::string key_file,
                                                                               std::string cert_file);
  ~CertResolver();

  std::shared_ptr<const CertifiedKey> current() const;
  bool watches() const { return watcher_ != nullptr; }
  // StaticCertResolver { _key_pem: (redacted), ... } / WatcherCertResolver { _key_file: ..., ... }
  std::string debug() const;
  // Reads the files again now; what a change notification does.
  std::expected<void, TlsConfigError> reload();

 private:
  CertResolver() = default;
  std::string key_;   // the PEM text (static) or the path (watching)
  std::string cert_;
  mutable std::mutex mutex_;
  std::shared_ptr<const CertifiedKey> current_;
  std::unique_ptr<base::FileWatcher> watcher_;
};

// Trust anchors: certificates of our own, and the system's roots when asked
// (SSL_CERT_FILE / SSL_CERT_DIR take the place of the system store when set).
struct RootStore {
  std::vector<X509Ref> certs;
  bool include_system = false;
};

struct TlsClientOptions {
  TlsVersion version = TlsVersion::Tls13;
  RootStore roots;
  std::shared_ptr<CertResolver> identity;  // the client certificate, if any
  bool skip_verify = false;                // accept any server certificate, with a warning
  bool enforce_pqc = false;                // X25519MLKEM768 only
};

struct TlsServerOptions {
  TlsVersion version = TlsVersion::Tls13;
  std::shared_ptr<CertResolver> identity;  // required
  // Mutual TLS: clients must present a certificate that chains to one of these
  // (and only these: the system store never joins them).
  std::optional<std::vector<X509Ref>> client_ca;
  bool enforce_pqc = false;
};

// A finished client configuration, shared by every connection made with it.
class TlsClientContext {
 public:
  static std::expected<std::shared_ptr<const TlsClientContext>, TlsConfigError> create(TlsClientOptions options);
  asio::ssl::context& native() const { return *ctx_; }
  bool skip_verify() const { return skip_verify_; }
  // "NoVerifier" when the server's certificate is not checked, else "WebPkiServerVerifier".
  std::string verifier_debug() const { return skip_verify_ ? "NoVerifier" : "WebPkiServerVerifier"; }
  const std::shared_ptr<CertResolver>& identity() const { return identity_; }

 private:
  std::unique_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<CertResolver> identity_;
  bool skip_verify_ = false;
};

class TlsServerContext {
 public:
  static std::expected<std::shared_ptr<const TlsServerContext>, TlsConfigError> create(TlsServerOptions options);
  asio::ssl::context& native() const { return *ctx_; }
  const std::shared_ptr<CertResolver>& identity() const { return identity_; }

 private:
  std::unique_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<CertResolver> identity_;
};

// True for a name TLS can present: an IP literal (checked against the certificate's
// IP entries, sent without SNI) or a DNS name (sent as SNI).
bool is_valid_server_name(std::string_view name);

// TLS to `server_name` over what `inner` opens, offering `alpn` (empty: no ALPN
// extension). The server's certificate is checked against the name unless the
// context skips verification. IPv6 literals may carry their brackets.
Connector tls_connector(Connector inner, std::shared_ptr<const TlsClientContext> context, std::string server_name,
                        std::vector<std::string> alpn);

// The HTTPS connector of an HTTP client: TLS for an "https"/"wss" destination, the
// inner connection unchanged for "http"/"ws". The server name is `server_name` when
// given, taken as written (a bracketed "[::1]" fails every connection with
// InvalidServerName), else the destination's host without the brackets of an IPv6
// literal; `http2` offers ALPN "h2" and nothing else. With a `handshake_limit`, a
// TLS handshake still running when it passes has its socket closed and fails with
// ConnectTimedOut, however silent the server is; the inner connection is not bounded by it.
Connector https_connector(Connector inner, std::shared_ptr<const TlsClientContext> context,
                          std::optional<std::string> server_name, bool http2, std::string_view scheme,
                          std::string_view host, std::optional<Clock::duration> handshake_limit = std::nullopt);

// The server half of a handshake on an accepted stream. `alpn` lists the protocols
// the server speaks in its order of preference; a client offering none of them goes
// on without ALPN. With a `limit`, a handshake still running when it passes has its
// socket closed and fails with HandshakeTimedOut, however silent the client is.
asio::awaitable<ConnectResult> tls_accept(Stream stream, std::shared_ptr<const TlsServerContext> context,
                                          std::vector<std::string> alpn,
                                          std::optional<Clock::duration> limit = std::nullopt);

}  // namespace vorn::net
