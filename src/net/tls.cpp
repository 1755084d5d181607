#include "net/tls.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/file_watcher.h"
#include "base/log.h"
#include "base/quote.h"
#include "crypto/x25519_mlkem768_provider.h"
#include "net/deadline.h"

namespace vorn::net {

namespace ssl = asio::ssl;

namespace {
constexpr std::string_view kClientTarget = "vorn_config::tls::client";
constexpr std::string_view kCommonTarget = "vorn_config::tls::common";
constexpr std::string_view kServerTarget = "vorn_config::tls::server";

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS library error") : out;
}

TlsConfigError library_error(std::string what) {
  return TlsConfigError::of(TlsConfigError::Kind::TlsLibrary, "OpenSSL", base::make_cause(what + ": " + openssl_errors()));
}

TlsConfigError pem_error(const PemError& e) {
  return TlsConfigError::of(TlsConfigError::Kind::InvalidPem, {}, base::to_cause(e));
}

std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool is_ip_literal(const std::string& s) {
  boost::system::error_code ec;
  asio::ip::make_address(s, ec);
  return !ec;
}

// The ALPN list a connection offers or accepts, in wire form; kept on the SSL
// object so one context serves gRPC and WebSocket alike.
int alpn_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::string alpn_wire(const std::vector<std::string>& protocols) {
  std::string out;
  for (const auto& p : protocols) {
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  auto* ours = static_cast<const std::string*>(SSL_get_ex_data(ssl, alpn_index()));
  if (ours == nullptr || ours->empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(ours->data()),
                            static_cast<unsigned>(ours->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Presents the resolver's current chain and key at each handshake that needs one.
int present_certificate(SSL* ssl, void* arg) {
  auto key = static_cast<const CertResolver*>(arg)->current();
  if (!key || key->chain.empty()) return 1;
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (std::size_t i = 1; i < key->chain.size(); ++i) sk_X509_push(rest, key->chain[i].get());
  int ok = SSL_use_cert_and_key(ssl, key->chain.front().get(), key->key.get(), rest, 1);
  sk_X509_free(rest);  // SSL_use_cert_and_key took references of its own
  return ok == 1 ? 1 : 0;
}

// Marks a handshake whose skipped verification has been reported.
int skip_warned_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Accepts every server certificate; warns once per handshake. OpenSSL calls
// back at depth 0 once per problem it finds with the leaf (a name mismatch, a
// self-signed issuer, ...) and once more at the end, so the handshake is
// marked when it has been warned about.
int skip_verification(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    if (SSL_get_ex_data(ssl, skip_warned_index()) != nullptr) return 1;
    static char warned;
    SSL_set_ex_data(ssl, skip_warned_index(), &warned);
  }
  log::warn(kClientTarget, "Skipping server cert verification");
  if (ssl != nullptr)
    log::warn(kClientTarget, SSL_version(ssl) == TLS1_3_VERSION ? "Skipping server cert verification - TLS 1.3"
                                                                : "Skipping server cert verification - TLS 1.2");
  return 1;
}

std::expected<void, TlsConfigError> common_setup(SSL_CTX* ctx, TlsVersion version, bool enforce_pqc, bool server) {
  const int v = version == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, v) != 1 || SSL_CTX_set_max_proto_version(ctx, v) != 1)
    return std::unexpected(library_error("protocol version"));
  if (SSL_CTX_set_ciphersuites(ctx, std::string(kTls13Suites).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, std::string(kTls12Ciphers).c_str()) != 1)
    return std::unexpected(library_error("cipher suites"));
  // Fail closed: without the hybrid group a context is not built at all, so no
  // link quietly falls back to classical groups alone.
  const std::string groups(enforce_pqc ? kPqcGroup : kDefaultGroups);
  if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    ERR_clear_error();
    return std::unexpected(TlsConfigError::of(
        TlsConfigError::Kind::ConfigBuilder,
        "the X25519MLKEM768 key exchange is not available in this build's TLS library"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | (server ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return {};
}

// The IANA name of the group the handshake agreed on ("X25519MLKEM768",
// "X25519", "secp256r1", ...); empty before it or without one. OpenSSL 3.0 names
// its built-in curves by their object names ("x25519", "prime256v1"), so those
// are mapped; provider groups come back under the name they were registered with.
std::string negotiated_group(SSL* s) {
  const int nid = SSL_get_negotiated_group(s);
  switch (nid) {
    case 0: return {};
    case NID_X25519: return "X25519";
    case NID_X448: return "X448";
    case NID_X9_62_prime256v1: return "secp256r1";
    case NID_secp384r1: return "secp384r1";
    case NID_secp521r1: return "secp521r1";
    default: break;
  }
  const char* name = SSL_group_to_name(s, nid);
  return name != nullptr ? std::string(name) : std::string();
}

// File paths and certificate PEM in debug forms, escaped so that a PEM's line
// breaks (or a path's quote) stay inside one log line.
std::string quoted(const std::string& s) { return base::escaped(s, base::kBracedDebug); }

// Read-ahead buffers held by the record batchers of this process.
std::atomic<std::size_t> read_ahead_held{0};

// Beneath the TLS stream. Asio's TLS stream moves at most one record (16 KiB of
// payload) per call into or out of a 17 KiB buffer, so a large write or read costs
// a system call per record. This layer reads up to kReadAhead bytes per call and
// serves the TLS stream from them while the peer sends more than one record's read
// takes, and, while TlsLayer has it corked for one large
// write, collects the records and hands them to the kernel in one write.
//
// Every write goes through one flush loop, so the bytes reach the stream beneath in
// the order the TLS stream wrote them, whether a write came from the write path or
// from the read path (an alert, a key update). An uncorked write completes once its
// bytes have been written beneath; a corked one at once, the uncork waiting for them.
class RecordBatcher final : public StreamLayer {
 public:
  static constexpr std::size_t kReadAhead = 256u << 10;

  explicit RecordBatcher(Stream inner) : inner_(std::move(inner)) {}
  // A completion can come after this layer is gone: a write's handler may end
  // the stream above (a failed handshake's alert is its last write), and an
  // operation still beneath completes as aborted once the stream is closed. The
  // stream beneath is closed first, so no operation uses the buffers below it
  // once they go, and `alive_` tells the completions that come later to touch
  // nothing of ours.
  ~RecordBatcher() override {
    *alive_ = false;
    inner_.close();
    if (read_buf_) read_ahead_held.fetch_sub(1, std::memory_order_relaxed);
  }
  asio::any_io_executor executor() override { return inner_.get_executor(); }

  // The read-ahead buffer exists only while traffic needs it. A connection starts
  // reading straight into the caller's buffer (the TLS stream's record buffer), so
  // a handshake, or a link that sends little, waits on its socket holding nothing
  // of ours. A read that fills the caller's buffer shows that more is waiting: the
  // next one reads ahead. A read-ahead that comes back short of full has emptied the
  // socket: once its bytes are taken the buffer goes back, and the next read waits
  // without it again.
  //
  // A read's cancellation reaches the read beneath, as it would a socket's.
  void read_some(asio::mutable_buffer buf, IoHandler handler) override {
    if (buf.size() == 0 || read_at_ < read_end_) {
      const std::size_t n = take(buf);
      asio::post(executor(), [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!ahead_) {
      inner_.async_read_some(buf, asio::bind_cancellation_slot(
                                      slot, [this, alive = alive_, want = buf.size(), h = std::move(handler)](
                                                error_code ec, std::size_t n) mutable {
                                        if (!*alive)
                                          return std::move(h)(ec ? ec : error_code(asio::error::operation_aborted),
                                                              std::size_t(0));
                                        if (!ec && n == want) ahead_ = true;
                                        std::move(h)(ec, n);
                                      }));
      return;
    }
    if (!read_buf_) {
      // Not zero-filled: the kernel writes what is read, and untouched pages cost nothing.
      read_buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
      read_ahead_held.fetch_add(1, std::memory_order_relaxed);
    }
    inner_.async_read_some(
        asio::buffer(read_buf_.get(), kReadAhead),
        asio::bind_cancellation_slot(slot, [this, alive = alive_, buf, h = std::move(handler)](error_code ec,
                                                                                              std::size_t n) mutable {
          if (!*alive) return std::move(h)(ec ? ec : error_code(asio::error::operation_aborted), std::size_t(0));
          if (ec) {
            ahead_ = false;
            give_back();
            return std::move(h)(ec, std::size_t(0));
          }
          read_at_ = 0;
          read_end_ = n;
          ahead_ = n == kReadAhead;
          std::move(h)(error_code(), take(buf));
        }));
  }

  void write_some(asio::const_buffer buf, IoHandler handler) override {
    if (failed_) {
      asio::post(executor(), [h = std::move(handler), ec = failed_]() mutable { std::move(h)(ec, std::size_t(0)); });
      return;
    }
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    pending_.insert(pending_.end(), p, p + buf.size());
    if (corked_) {
      asio::post(executor(), [h = std::move(handler), n = buf.size()]() mutable { std::move(h)(error_code(), n); });
      return;
    }
    waiters_.push_back({std::move(handler), buf.size()});
    if (!flushing_) flush();
  }

  void cork() { corked_ = true; }
  // Ends the cork; `handler` runs once every byte collected so far is written.
  void uncork(IoHandler handler) {
    corked_ = false;
    waiters_.push_back({std::move(handler), 0});
    if (!flushing_) flush();
  }

  void close() override { inner_.close(); }
  StreamInfo info() const override { return inner_.info(); }

 private:
  struct Waiter {
    IoHandler handler;
    std::size_t bytes;
  };

  std::size_t take(asio::mutable_buffer buf) {
    const std::size_t n = std::min(buf.size(), read_end_ - read_at_);
    // An empty read may come with no buffer at all, and memcpy may not be given one.
    if (n == 0) return 0;
    std::memcpy(buf.data(), read_buf_.get() + read_at_, n);
    read_at_ += n;
    if (read_at_ == read_end_ && !ahead_) give_back();
    return n;
  }

  void give_back() {
    read_at_ = read_end_ = 0;
    if (!read_buf_) return;
    read_buf_.reset();
    read_ahead_held.fetch_sub(1, std::memory_order_relaxed);
  }

  void flush() {
    flushing_ = true;
    sending_.swap(pending_);
    pending_.clear();
    auto done = std::make_shared<std::vector<Waiter>>(std::move(waiters_));
    waiters_.clear();
    auto finish = [this, alive = alive_, done](error_code ec) {
      if (!*alive) {
        for (auto& w : *done) std::move(w.handler)(ec ? ec : error_code(asio::error::operation_aborted), std::size_t(0));
        return;
      }
      if (ec && !failed_) failed_ = ec;
      const error_code result = failed_;
      // Before the handlers: one of them may write again (and start the next
      // flush itself) or end this layer.
      flushing_ = false;
      for (auto& w : *done) {
        std::move(w.handler)(result, result ? std::size_t(0) : w.bytes);
        if (!*alive) return;
      }
      // Bytes collected meanwhile by uncorked writes (or an uncork) go next.
      if (!result && !flushing_ && !waiters_.empty()) flush();
    };
    if (sending_.empty()) {
      asio::post(executor(), [finish]() mutable { finish(error_code()); });
      return;
    }
    asio::async_write(inner_, asio::buffer(sending_), TransferAll{},
                      [finish](error_code ec, std::size_t) mutable { finish(ec); });
  }

  Stream inner_;
  std::unique_ptr<std::uint8_t[]> read_buf_;
  std::size_t read_at_ = 0, read_end_ = 0;
  bool ahead_ = false;  // the next read beneath reads ahead
  std::vector<std::uint8_t> pending_, sending_;
  std::vector<Waiter> waiters_;
  bool corked_ = false, flushing_ = false;
  error_code failed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A TLS stream over another stream, telling what it negotiated.
class TlsLayer final : public AsioLayer<ssl::stream<Stream>> {
 public:
  // Writes larger than one record are sealed record by record under a cork and
  // leave in one write of up to kBatch bytes; smaller ones go the plain way.
  static constexpr std::size_t kBatch = 256u << 10;
  static constexpr std::size_t kRecord = 16u << 10;

  TlsLayer(ssl::stream<Stream> stream, RecordBatcher* batcher) : AsioLayer(std::move(stream)), batcher_(batcher) {}

  void write_some(asio::const_buffer buf, IoHandler handler) override {
    if (buf.size() <= kRecord) return AsioLayer::write_some(buf, std::move(handler));
    asio::co_spawn(stream_.get_executor(), write_batch(buf),
                   [h = std::move(handler)](std::exception_ptr, std::tuple<error_code, std::size_t> r) mutable {
                     std::move(h)(std::get<0>(r), std::get<1>(r));
                   });
  }
  StreamInfo info() const override {
    StreamInfo i = stream_.next_layer().info();
    i.tls = true;
    SSL* s = const_cast<ssl::stream<Stream>&>(stream_).native_handle();
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(s, &p, &n);
    i.alpn.assign(reinterpret_cast<const char*>(p), n);
    i.tls_version = SSL_get_version(s);
    i.tls_group = negotiated_group(s);
    return i;
  }

 private:
  asio::awaitable<std::tuple<error_code, std::size_t>> write_batch(asio::const_buffer buf) {
    const std::size_t limit = std::min(buf.size(), kBatch);
    std::size_t total = 0;
    error_code ec;
    batcher_->cork();
    while (total < limit) {
      auto [e, n] = co_await stream_.async_write_some(asio::buffer(buf + total, limit - total),
                                                      asio::as_tuple(asio::use_awaitable));
      total += n;
      if (e || n == 0) {
        ec = e;
        break;
      }
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [flushed, unused] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        [b = batcher_](auto h) { b->uncork(IoHandler(std::move(h))); }, token);
    (void)unused;
    co_return std::tuple{ec ? ec : flushed, total};
  }

  RecordBatcher* batcher_;  // owned by the stream beneath stream_
};

// The stream a TLS stream runs over: `inner` under a record batcher.
std::pair<Stream, RecordBatcher*> batched(Stream inner) {
  auto batcher = std::make_unique<RecordBatcher>(std::move(inner));
  RecordBatcher* raw = batcher.get();
  return {Stream(std::move(batcher)), raw};
}

// Every TLS connection tells at DEBUG what it agreed on; the key exchange group
// shows whether the link is post-quantum.
void log_handshake(std::string_view target, SSL* s) {
  if (!log::enabled(log::Level::Debug, target)) return;
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(s, &p, &n);
  log::debug(target, "TLS handshake complete", log::kv("group", negotiated_group(s)),
             log::kv("version", std::string_view(SSL_get_version(s))),
             log::kv("cipher", std::string_view(SSL_get_cipher_name(s))),
             log::kv("alpn", std::string_view(reinterpret_cast<const char*>(p), n)));
}

struct ClientTarget {
  Connector inner;
  std::shared_ptr<const TlsClientContext> context;
  std::string name;  // without brackets
  bool ip = false;
  bool valid = false;
  std::string alpn;  // wire form
};

asio::awaitable<ConnectResult> connect_tls(std::shared_ptr<const ClientTarget> t, asio::any_io_executor ex) {
  if (!t->valid)
    co_return std::unexpected(Error::with_text(Error::Kind::InvalidServerName, "\"" + t->name + "\" is neither a DNS name nor an IP address"));
  auto inner = co_await t->inner(ex);
  if (!inner) co_return std::unexpected(inner.error());
  auto [below, batcher] = batched(std::move(*inner));
  ssl::stream<Stream> tls(std::move(below), t->context->native());
  SSL* s = tls.native_handle();
  if (!t->ip) SSL_set_tlsext_host_name(s, t->name.c_str());
  if (!t->context->skip_verify()) {
    if (t->ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t->name.c_str());
    else SSL_set1_host(s, t->name.c_str());
  }
  if (!t->alpn.empty())
    SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(t->alpn.data()), static_cast<unsigned>(t->alpn.size()));
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::string why = ec.message();
    long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK) why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    tls.next_layer().close();
    co_return std::unexpected(Error::with_text(Error::Kind::TlsHandshake, why));
  }
  log_handshake(kClientTarget, s);
  co_return Stream(std::make_unique<TlsLayer>(std::move(tls), batcher));
}

}  // namespace

std::expected<TlsVersion, TlsConfigError> parse_tls_version(std::string_view text) {
  if (text == "tls1.3") return TlsVersion::Tls13;
  if (text == "tls1.2") return TlsVersion::Tls12;
  return std::unexpected(TlsConfigError::invalid_tls_version(std::string(text)));
}

void initialize_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!crypto::x25519mlkem768::install_provider())
      log::error(kCommonTarget, "the X25519MLKEM768 key exchange could not be installed",
                 log::kv("error", openssl_errors()));
  });
}

std::size_t tls_read_ahead_buffers() { return read_ahead_held.load(std::memory_order_relaxed); }

bool pqc_group_available() {
  static const bool available = [] {
    initialize_crypto_provider();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    bool ok = ctx != nullptr && SSL_CTX_set1_groups_list(ctx, std::string(kPqcGroup).c_str()) == 1;
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return ok;
  }();
  return available;
}

std::expected<std::shared_ptr<const CertifiedKey>, TlsConfigError> certified_key(std::string_view key_pem,
                                                                                std::string_view cert_pem) {
  auto key = pem_private_key(key_pem);
  if (!key) return std::unexpected(pem_error(key.error()));
  auto certs = pem_certificates(cert_pem);
  if (!certs) return std::unexpected(pem_error(certs.error()));
  if (certs->empty()) return std::unexpected(pem_error(PemError{PemError::Kind::NoItemsFound, {}}));
  if (X509_check_private_key(certs->front().get(), key->get()) != 1)
    return std::unexpected(library_error("the private key does not belong to the certificate"));
  auto out = std::make_shared<CertifiedKey>();
  out->key = std::move(*key);
  out->chain = std::move(*certs);
  return std::shared_ptr<const CertifiedKey>(std::move(out));
}

CertResolver::~CertResolver() = default;

std::expected<std::shared_ptr<CertResolver>, TlsConfigError> CertResolver::from_pem(std::string key_pem,
                                                                                   std::string cert_pem) {
  auto key = certified_key(key_pem, cert_pem);
  if (!key) return std::unexpected(key.error());
  std::shared_ptr<CertResolver> r(new CertResolver());
  r->key_ = std::move(key_pem);
  r->cert_ = std::move(cert_pem);
  r->current_ = std::move(*key);
  return r;
}

std::expected<void, TlsConfigError> CertResolver::reload() {
  auto key_text = read_pem_file(key_);
  if (!key_text) return std::unexpected(pem_error(key_text.error()));
  auto cert_text = read_pem_file(cert_);
  if (!cert_text) return std::unexpected(pem_error(cert_text.error()));
  auto key = certified_key(*key_text, *cert_text);
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(mutex_);
  current_ = std::move(*key);
  return {};
}

std::expected<std::shared_ptr<CertResolver>, TlsConfigError> CertResolver::watching(asio::any_io_executor ex,
                                                                                   std::string key_file,
                                                                                   std::string cert_file) {
  std::shared_ptr<CertResolver> r(new CertResolver());
  r->key_ = std::move(key_file);
  r->cert_ = std::move(cert_file);
  if (auto loaded = r->reload(); !loaded) return std::unexpected(loaded.error());
  std::weak_ptr<CertResolver> weak = r;
  auto watcher = base::FileWatcher::create(ex, [weak](const std::string& path) {
    auto self = weak.lock();
    if (!self) return;
    if (auto ok = self->reload(); !ok)
      log::warn(kCommonTarget, "certificate reload failed; keeping the current certificate",
                log::kv("file", path), log::kv("error", base::chain(ok.error())));
    else
      log::info(kCommonTarget, "certificate reloaded", log::kv("file", path));
  });
  if (!watcher) return std::unexpected(TlsConfigError::of(TlsConfigError::Kind::FileIo, {}, base::make_cause(watcher.error())));
  for (const std::string* path : {&r->cert_, &r->key_})
    if (auto added = (*watcher)->add_file(*path); !added)
      return std::unexpected(TlsConfigError::of(TlsConfigError::Kind::FileIo, {}, base::make_cause(added.error())));
  r->watcher_ = std::move(*watcher);
  return r;
}

std::shared_ptr<const CertifiedKey> CertResolver::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::string CertResolver::debug() const {
  if (watcher_)
    return "WatcherCertResolver { _key_file: " + quoted(key_) + ", _cert_file: " + quoted(cert_) +
           ", _provider: CryptoProvider, _watchers: [FileWatcher], cert: CertifiedKey }";
  return "StaticCertResolver { _key_pem: (redacted), _cert_pem: " + quoted(cert_) + ", cert: CertifiedKey }";
}

std::expected<std::shared_ptr<const TlsClientContext>, TlsConfigError> TlsClientContext::create(TlsClientOptions o) {
  initialize_crypto_provider();
  auto out = std::shared_ptr<TlsClientContext>(new TlsClientContext());
  out->ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = out->ctx_->native_handle();
  if (auto ok = common_setup(ctx, o.version, o.enforce_pqc, false); !ok) return std::unexpected(ok.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : o.roots.certs)
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return std::unexpected(library_error("trust anchor"));
      ERR_clear_error();
    }
  if (o.roots.include_system && SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();  // unreadable roots are dropped
  if (o.skip_verify) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, skip_verification);
  else SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (o.identity) SSL_CTX_set_cert_cb(ctx, present_certificate, o.identity.get());
  out->identity_ = std::move(o.identity);
  out->skip_verify_ = o.skip_verify;
  return std::shared_ptr<const TlsClientContext>(std::move(out));
}

std::expected<std::shared_ptr<const TlsServerContext>, TlsConfigError> TlsServerContext::create(TlsServerOptions o) {
  if (!o.identity) return std::unexpected(TlsConfigError::of(TlsConfigError::Kind::MissingServerCertAndKey));
  initialize_crypto_provider();
  auto out = std::shared_ptr<TlsServerContext>(new TlsServerContext());
  out->ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = out->ctx_->native_handle();
  if (auto ok = common_setup(ctx, o.version, o.enforce_pqc, true); !ok) return std::unexpected(ok.error());
  SSL_CTX_set_cert_cb(ctx, present_certificate, o.identity.get());
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  if (o.client_ca) {
    if (o.client_ca->empty())
      return std::unexpected(TlsConfigError::of(TlsConfigError::Kind::VerifierBuilder, {}, base::make_cause("no trust anchors")));
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& c : *o.client_ca) {
      if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    }
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  out->identity_ = std::move(o.identity);
  return std::shared_ptr<const TlsServerContext>(std::move(out));
}

bool is_valid_server_name(std::string_view name) {
  std::string n = unbracket(name);
  if (is_ip_literal(n)) return true;
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > 253) return false;
  std::size_t start = 0;
  while (start <= n.size()) {
    std::size_t dot = n.find('.', start);
    std::string_view label = std::string_view(n).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

namespace {

// `bracketed_ok`: the name is a host taken from an address, where an IPv6
// literal comes in brackets; a configured server name is taken as written, and
// "[::1]" is then neither a DNS name nor an IP address.
Connector make_tls_connector(Connector inner, std::shared_ptr<const TlsClientContext> context,
                             std::string server_name, std::vector<std::string> alpn, bool bracketed_ok) {
  auto t = std::make_shared<ClientTarget>();
  t->inner = std::move(inner);
  t->context = std::move(context);
  t->valid = (bracketed_ok || !server_name.starts_with('[')) && is_valid_server_name(server_name);
  t->name = unbracket(server_name);
  t->ip = is_ip_literal(t->name);
  t->alpn = alpn_wire(alpn);
  std::shared_ptr<const ClientTarget> target = std::move(t);
  return [target](asio::any_io_executor ex) { return connect_tls(target, std::move(ex)); };
}

}  // namespace

Connector tls_connector(Connector inner, std::shared_ptr<const TlsClientContext> context, std::string server_name,
                        std::vector<std::string> alpn) {
  return make_tls_connector(std::move(inner), std::move(context), std::move(server_name), std::move(alpn), true);
}

Connector https_connector(Connector inner, std::shared_ptr<const TlsClientContext> context,
                          std::optional<std::string> server_name, bool http2, std::string_view scheme,
                          std::string_view host) {
  if (scheme != "https" && scheme != "wss") return inner;
  std::vector<std::string> alpn;
  if (http2) alpn.push_back("h2");
  if (server_name) return make_tls_connector(std::move(inner), std::move(context), *server_name, std::move(alpn), false);
  return make_tls_connector(std::move(inner), std::move(context), std::string(host), std::move(alpn), true);
}

asio::awaitable<ConnectResult> tls_accept(Stream stream, std::shared_ptr<const TlsServerContext> context,
                                          std::vector<std::string> alpn, std::optional<Clock::duration> limit) {
  const std::string wire = alpn_wire(alpn);
  // The socket's layer stays where it is under the layers put on it, and lives
  // as long as `tls` below, which outlives the deadline.
  StreamLayer* socket = stream.layer();
  const asio::any_io_executor ex = stream.get_executor();
  auto [below, batcher] = batched(std::move(stream));
  ssl::stream<Stream> tls(std::move(below), context->native());
  std::optional<ClosingDeadline> deadline;
  if (limit) deadline.emplace(ex, *limit, [socket] { socket->close(); });
  SSL_set_ex_data(tls.native_handle(), alpn_index(), const_cast<std::string*>(&wire));
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  // The wire list lives in this frame; nothing reads it after the handshake.
  SSL_set_ex_data(tls.native_handle(), alpn_index(), nullptr);
  const bool timed_out = deadline && deadline->expired();
  deadline.reset();
  if (ec || timed_out) {
    tls.next_layer().close();
    if (timed_out) co_return std::unexpected(Error(Error::Kind::HandshakeTimedOut));
    co_return std::unexpected(Error::with_text(Error::Kind::TlsHandshake, ec.message()));
  }
  log_handshake(kServerTarget, tls.native_handle());
  co_return Stream(std::make_unique<TlsLayer>(std::move(tls), batcher));
}

}  // namespace vorn::net
