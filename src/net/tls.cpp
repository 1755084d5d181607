#include "net/tls.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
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

// Read-ahead buffers and batch-sized write buffers held by the TLS connections of
// this process.
std::atomic<std::size_t> read_ahead_held{0};
std::atomic<std::size_t> write_batches_held{0};

class TlsLayer;
int layer_bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written);
int layer_bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read);
long layer_bio_ctrl(BIO* bio, int cmd, long num, void* ptr);

// The BIO a TLS connection's records pass through: writes land in the layer's
// outgoing buffer, reads are served from the bytes the layer has read. Nothing
// of it blocks: with nothing read yet it asks the TLS library to retry.
BIO_METHOD* layer_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn stream");
    BIO_meth_set_write_ex(m, layer_bio_write);
    BIO_meth_set_read_ex(m, layer_bio_read);
    BIO_meth_set_ctrl(m, layer_bio_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Empties this thread's error queue of the TLS library before a call whose
// failure is read from it. The queue is almost always empty already, and
// looking costs a fraction of clearing every slot of it, as each read and write
// would otherwise do.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The error a failed TLS call reports, as Asio's TLS stream names it: the
// library's reason ("certificate verify failed", an alert from the peer, ...),
// and a stream that ended without the peer's close_notify as truncated.
error_code tls_failure(SSL* ssl, int ret) {
  const int kind = SSL_get_error(ssl, ret);
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (kind == SSL_ERROR_SSL && e != 0 && ERR_GET_REASON(e) != SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  return asio::ssl::error::stream_truncated;
}

// A TLS stream over another stream, on OpenSSL with a BIO of its own (above), so
// that plaintext is copied once on its way in or out: a write seals the caller's
// bytes into records in the outgoing buffer, which reaches the stream beneath in
// one write; a read takes the bytes read beneath and opens them straight into the
// caller's buffer, as many records as it holds.
//
// Writes: a buffer of kDirect bytes or more is sealed where it lies, in full
// records of 16 KiB; smaller ones (a frame header between two payloads) are
// gathered into one record with their neighbours. A write takes at most kBatch
// bytes and completes once their records have been written beneath. Every byte
// the TLS library writes goes through one flush loop, whether it came from a
// write or from the read side (an alert, a key update), so records reach the
// stream beneath in the order they were sealed.
//
// Reads: the read-ahead buffer exists only while traffic needs it. A connection
// reads into a buffer of one record's size, so a handshake, or a link that sends
// little, waits on its socket holding only that. A read that fills it shows that
// more is waiting: the next one reads ahead, kReadAhead bytes at once. A
// read-ahead that comes back short of full has emptied the socket: once its bytes
// are taken the buffer goes back, and the next read waits without it again.
//
// One read and one write may be in flight at once, on the stream's executor.
class TlsLayer final : public StreamLayer {
 public:
  static constexpr std::size_t kReadAhead = 256u << 10;
  static constexpr std::size_t kRecordRead = 17u << 10;  // one record and its overhead
  static constexpr std::size_t kRecord = 16u << 10;
  static constexpr std::size_t kBatch = 256u << 10;
  static constexpr std::size_t kDirect = 2u << 10;
  static constexpr std::size_t kKeptWrite = 32u << 10;  // what a write buffer keeps at rest

  TlsLayer(Stream inner, SSL_CTX* ctx) : inner_(std::move(inner)), ex_(inner_.get_executor()), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;
    BIO* bio = BIO_new(layer_bio_method());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);  // the SSL object owns it now
    // The library's own record buffers (one to read a record into, one to seal
    // into) are kept while data flows and let go here once both directions
    // rest (release_record_buffers), rather than freed and allocated again
    // after every record read and every write.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }
  // A completion can come after this layer is gone: a write's handler may end
  // the stream above (a failed handshake's alert is its last write), and an
  // operation still beneath completes as aborted once the stream is closed. The
  // stream beneath is closed first, so no operation uses our buffers once they
  // go, and `alive_` tells the completions that come later to touch nothing of ours.
  ~TlsLayer() override {
    *alive_ = false;
    inner_.close();
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ahead_buf_) read_ahead_held.fetch_sub(1, std::memory_order_relaxed);
    if (batch_held_) write_batches_held.fetch_sub(1, std::memory_order_relaxed);
  }

  SSL* native_handle() const { return ssl_; }
  Stream& next_layer() { return inner_; }

  // The handshake, as client or server; whatever it writes last (the final
  // flight, or the alert of a failure) is written beneath before it returns.
  asio::awaitable<error_code> handshake(bool client) {
    if (ssl_ == nullptr) co_return error_code(asio::error::no_memory);
    client ? SSL_set_connect_state(ssl_) : SSL_set_accept_state(ssl_);
    for (;;) {
      clear_errors();
      const int r = SSL_do_handshake(ssl_);
      const bool wants_more = r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
      const error_code failed = r == 1 || wants_more ? error_code() : tls_failure(ssl_, r);
      const error_code written = co_await written_out();
      if (failed) co_return failed;
      if (written) co_return written;
      if (!wants_more) co_return error_code();
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
          [this](auto h) { fill(IoHandler(std::move(h))); }, token);
      (void)n;
      if (ec) co_return ended(ec);
    }
  }

  asio::any_io_executor executor() override { return ex_; }

  void read_some(asio::mutable_buffer buf, IoHandler handler) override {
    if (buf.size() == 0) return post(std::move(handler), error_code(), 0);
    open_records(buf, std::move(handler), true);
  }

  bool gathers() const override { return true; }
  void write_some(asio::const_buffer buf, IoHandler handler) override {
    write_buffers(&buf, &buf + 1, std::move(handler));
  }
  void write_gather(const GatherBuffers& bufs, IoHandler handler) override {
    write_buffers(bufs.begin(), bufs.end(), std::move(handler));
  }

  void close() override { inner_.close(); }
  StreamInfo info() const override {
    StreamInfo i = inner_.info();
    i.tls = true;
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    i.alpn.assign(reinterpret_cast<const char*>(p), n);
    i.tls_version = SSL_get_version(ssl_);
    i.tls_group = negotiated_group(ssl_);
    return i;
  }

  // The BIO's two ends.
  void put(const char* data, std::size_t size) {
    // As bytes, so that the insert is one memcpy rather than a converting loop.
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  std::size_t take(char* data, std::size_t size) {
    const std::size_t n = std::min(size, in_end_ - in_at_);
    if (n == 0) return 0;
    std::memcpy(data, in_ + in_at_, n);
    in_at_ += n;
    if (in_at_ == in_end_ && in_ == ahead_buf_.get() && !ahead_) give_back();
    return n;
  }

 private:
  struct Waiter {
    IoHandler handler;
    std::size_t bytes;
  };

  void post(IoHandler handler, error_code ec, std::size_t n) {
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  // An error of the stream beneath, as the caller of a TLS read sees it: its end
  // before the peer's close_notify is a truncation.
  error_code ended(error_code ec) const {
    if (ec != asio::error::eof) return ec;
    return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0 ? ec : error_code(asio::ssl::error::stream_truncated);
  }

  // Opens as many records as the bytes read hold into `buf`, reading beneath
  // when they hold none. The handler runs posted when called from the read's
  // start (`initiating`), at once from a completion beneath.
  void open_records(asio::mutable_buffer buf, IoHandler handler, bool initiating) {
    auto* p = static_cast<std::uint8_t*>(buf.data());
    std::size_t total = 0;
    int ret = 1;
    clear_errors();
    while (total < buf.size()) {
      std::size_t n = 0;
      ret = SSL_read_ex(ssl_, p + total, buf.size() - total, &n);
      if (ret != 1) break;
      total += n;
    }
    const bool wants_more = ret != 1 && SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ;
    const error_code failed = ret == 1 || wants_more ? error_code() : tls_failure(ssl_, ret);
    // What opening wrote (an alert, the answer to a key update) goes out now.
    if (!out_.empty() && !flushing_) flush();
    if (total > 0 || failed) {
      const error_code ec = total > 0 ? error_code() : failed;
      if (initiating) return post(std::move(handler), ec, total);
      return std::move(handler)(ec, total);
    }
    // About to wait for the peer with every byte read so far taken.
    if (!flushing_ && waiters_.empty()) release_record_buffers();
    // The slot is taken before the handler moves into the completion.
    auto slot = asio::get_associated_cancellation_slot(handler);
    fill(asio::bind_cancellation_slot(
        slot,
        [this, alive = alive_, buf, h = std::move(handler)](error_code ec, std::size_t) mutable {
          if (!*alive) return std::move(h)(ec ? ec : error_code(asio::error::operation_aborted), std::size_t(0));
          if (ec) return std::move(h)(ended(ec), std::size_t(0));
          open_records(buf, std::move(h), false);
        }));
  }

  // Reads beneath into the record buffer, or ahead while the peer sends more.
  // Called only once every byte read before has been taken. A read's
  // cancellation reaches the read beneath, as it would a socket's.
  void fill(IoHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint8_t* into;
    std::size_t want;
    if (ahead_) {
      if (!ahead_buf_) {
        // Not zero-filled: the kernel writes what is read, and untouched pages cost nothing.
        ahead_buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
        read_ahead_held.fetch_add(1, std::memory_order_relaxed);
      }
      into = ahead_buf_.get();
      want = kReadAhead;
    } else {
      if (!record_buf_) record_buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRecordRead);
      into = record_buf_.get();
      want = kRecordRead;
    }
    inner_.async_read_some(
        asio::buffer(into, want),
        asio::bind_cancellation_slot(slot, [this, alive = alive_, into, want, h = std::move(handler)](
                                               error_code ec, std::size_t n) mutable {
          if (!*alive) return std::move(h)(ec ? ec : error_code(asio::error::operation_aborted), std::size_t(0));
          if (ec) {
            ahead_ = false;
            give_back();
            return std::move(h)(ec, std::size_t(0));
          }
          in_ = into;
          in_at_ = 0;
          in_end_ = n;
          ahead_ = n == want;
          if (n == 0 && into == ahead_buf_.get()) give_back();
          std::move(h)(error_code(), n);
        }));
  }

  // Both directions at rest: the library's record buffers go back, so that an
  // idle connection holds none. The read side is at rest when every byte read
  // beneath has been taken and the last read beneath emptied the socket; the
  // library keeps its buffers itself while they hold part of a record or
  // plaintext not yet read.
  void release_record_buffers() {
    if (ssl_ == nullptr || in_at_ != in_end_ || ahead_) return;
    SSL_free_buffers(ssl_);
  }

  void give_back() {
    if (in_ == ahead_buf_.get()) in_ = nullptr, in_at_ = in_end_ = 0;
    if (!ahead_buf_) return;
    ahead_buf_.reset();
    read_ahead_held.fetch_sub(1, std::memory_order_relaxed);
  }

  // Seals up to kBatch bytes of [first, last) and writes their records beneath.
  void write_buffers(const asio::const_buffer* first, const asio::const_buffer* last, IoHandler handler) {
    if (failed_) return post(std::move(handler), failed_, 0);
    std::size_t taken = 0;
    error_code ec;
    clear_errors();
    for (; first != last; ++first) {
      const asio::const_buffer& b = *first;
      const std::size_t n = std::min(b.size(), kBatch - taken);
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      if (n >= kDirect) {
        ec = seal_staged();
        if (!ec) ec = seal(p, n);
      } else {
        // Staged up to one record at a time, so that small pieces too leave in
        // full records.
        for (std::size_t at = 0; at < n && !ec;) {
          const std::size_t part = std::min(n - at, kRecord - staged_.size());
          staged_.insert(staged_.end(), p + at, p + at + part);
          at += part;
          if (staged_.size() == kRecord) ec = seal_staged();
        }
      }
      if (ec) break;
      taken += n;
      if (taken == kBatch) break;
    }
    if (!ec) ec = seal_staged();
    if (ec) {
      staged_.clear();
      failed_ = ec;
      return post(std::move(handler), ec, 0);
    }
    waiters_.push_back({std::move(handler), taken});
    if (!flushing_) flush();
  }

  // The library's error queue is emptied once per read or write, before its first call.
  error_code seal(const std::uint8_t* p, std::size_t n) {
    std::size_t written = 0;
    const int r = SSL_write_ex(ssl_, p, n, &written);
    if (r != 1) return tls_failure(ssl_, r);
    return {};
  }
  error_code seal_staged() {
    if (staged_.empty()) return {};
    const error_code ec = seal(staged_.data(), staged_.size());
    staged_.clear();
    return ec;
  }

  // Completes once what the TLS library has written so far is written beneath.
  asio::awaitable<error_code> written_out() {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        [this](auto h) {
          waiters_.push_back({IoHandler(std::move(h)), 0});
          if (!flushing_) flush();
        },
        token);
    (void)n;
    co_return ec;
  }

  // The writer has nothing more queued: buffers grown to a batch go back, as the
  // read-ahead does once the peer has been read, so a link at rest holds no batch.
  // A busy link writes its next batch from its write's completion, before this.
  void rest() {
    sending_.clear();
    if (sending_.capacity() > kKeptWrite) std::vector<std::uint8_t>().swap(sending_);
    if (out_.empty() && out_.capacity() > kKeptWrite) std::vector<std::uint8_t>().swap(out_);
    if (batch_held_ && sending_.capacity() <= kKeptWrite && out_.capacity() <= kKeptWrite) {
      batch_held_ = false;
      write_batches_held.fetch_sub(1, std::memory_order_relaxed);
    }
    release_record_buffers();
  }

  void flush() {
    flushing_ = true;
    sending_.swap(out_);
    out_.clear();
    if (!batch_held_ && sending_.capacity() > kKeptWrite) {
      batch_held_ = true;
      write_batches_held.fetch_add(1, std::memory_order_relaxed);
    }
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
      if (result) {
        // Nothing more reaches the stream beneath: the writes queued while this
        // flush was in flight (behind one the read side started, say) end with
        // its error rather than waiting for a flush that never comes.
        while (!waiters_.empty() && !flushing_) {
          auto queued = std::move(waiters_);
          waiters_.clear();
          for (auto& w : queued) {
            std::move(w.handler)(result, std::size_t(0));
            if (!*alive) return;
          }
        }
        if (!flushing_) rest();
        return;
      }
      // Records sealed meanwhile (by the read side, say) go next.
      if (!flushing_ && (!waiters_.empty() || !out_.empty())) flush();
      else if (!flushing_) rest();
    };
    if (sending_.empty()) {
      asio::post(ex_, [finish]() mutable { finish(error_code()); });
      return;
    }
    asio::async_write(inner_, asio::buffer(sending_), TransferAll{},
                      [finish](error_code ec, std::size_t) mutable { finish(ec); });
  }

  Stream inner_;
  asio::any_io_executor ex_;
  SSL* ssl_;
  // Bytes read beneath and not yet taken by the TLS library: in_[in_at_, in_end_).
  std::unique_ptr<std::uint8_t[]> record_buf_, ahead_buf_;
  const std::uint8_t* in_ = nullptr;
  std::size_t in_at_ = 0, in_end_ = 0;
  bool ahead_ = false;  // the next read beneath reads ahead
  std::vector<std::uint8_t> staged_;     // small pieces of a write, sealed together
  std::vector<std::uint8_t> out_, sending_;  // records sealed, and those being written
  std::vector<Waiter> waiters_;
  bool flushing_ = false;
  bool batch_held_ = false;  // out_ or sending_ has grown past kKeptWrite
  error_code failed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

TlsLayer* layer_of(BIO* bio) { return static_cast<TlsLayer*>(BIO_get_data(bio)); }

int layer_bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  layer_of(bio)->put(data, size);
  *written = size;
  return 1;
}

int layer_bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  *read = layer_of(bio)->take(data, size);
  if (*read > 0) return 1;
  BIO_set_retry_read(bio);
  return 0;
}

long layer_bio_ctrl(BIO*, int cmd, long, void*) {
  // Flushing happens in the layer once a call into the library returns.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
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
  std::optional<Clock::duration> handshake_limit;
};

asio::awaitable<ConnectResult> connect_tls(std::shared_ptr<const ClientTarget> t, asio::any_io_executor ex) {
  if (!t->valid)
    co_return std::unexpected(Error::with_text(Error::Kind::InvalidServerName, "\"" + t->name + "\" is neither a DNS name nor an IP address"));
  auto inner = co_await t->inner(ex);
  if (!inner) co_return std::unexpected(inner.error());
  // The socket's layer stays where it is under the TLS layer, which outlives the deadline.
  StreamLayer* socket = inner->layer();
  const asio::any_io_executor home = inner->get_executor();
  auto tls = std::make_unique<TlsLayer>(std::move(*inner), t->context->native().native_handle());
  SSL* s = tls->native_handle();
  if (s == nullptr) co_return std::unexpected(Error::with_text(Error::Kind::TlsHandshake, openssl_errors()));
  if (!t->ip) SSL_set_tlsext_host_name(s, t->name.c_str());
  if (!t->context->skip_verify()) {
    if (t->ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t->name.c_str());
    else SSL_set1_host(s, t->name.c_str());
  }
  if (!t->alpn.empty())
    SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(t->alpn.data()), static_cast<unsigned>(t->alpn.size()));
  // A server that accepts and never answers would otherwise hold the handshake
  // for as long as it stays silent: the limit closes the socket under it.
  std::optional<ClosingDeadline> deadline;
  if (t->handshake_limit) deadline.emplace(home, *t->handshake_limit, [socket] { socket->close(); });
  const error_code ec = co_await tls->handshake(true);
  const bool timed_out = deadline && deadline->expired();
  deadline.reset();
  if (timed_out) {
    tls->close();
    co_return std::unexpected(Error(Error::Kind::ConnectTimedOut));
  }
  if (ec) {
    std::string why = ec.message();
    long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK) why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    tls->close();
    co_return std::unexpected(Error::with_text(Error::Kind::TlsHandshake, why));
  }
  log_handshake(kClientTarget, s);
  co_return Stream(std::move(tls));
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

SSL* tls_connection(const Stream& stream) {
  auto* layer = dynamic_cast<TlsLayer*>(stream.layer());
  return layer != nullptr ? layer->native_handle() : nullptr;
}

std::size_t tls_read_ahead_buffers() { return read_ahead_held.load(std::memory_order_relaxed); }
std::size_t tls_write_batches() { return write_batches_held.load(std::memory_order_relaxed); }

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
                             std::string server_name, std::vector<std::string> alpn, bool bracketed_ok,
                             std::optional<Clock::duration> handshake_limit = std::nullopt) {
  auto t = std::make_shared<ClientTarget>();
  t->handshake_limit = handshake_limit;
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
                          std::string_view host, std::optional<Clock::duration> handshake_limit) {
  if (scheme != "https" && scheme != "wss") return inner;
  std::vector<std::string> alpn;
  if (http2) alpn.push_back("h2");
  if (server_name)
    return make_tls_connector(std::move(inner), std::move(context), *server_name, std::move(alpn), false,
                              handshake_limit);
  return make_tls_connector(std::move(inner), std::move(context), std::string(host), std::move(alpn), true,
                            handshake_limit);
}

asio::awaitable<ConnectResult> tls_accept(Stream stream, std::shared_ptr<const TlsServerContext> context,
                                          std::vector<std::string> alpn, std::optional<Clock::duration> limit) {
  const std::string wire = alpn_wire(alpn);
  // The socket's layer stays where it is under the layers put on it, and lives
  // as long as `tls` below, which outlives the deadline.
  StreamLayer* socket = stream.layer();
  const asio::any_io_executor ex = stream.get_executor();
  auto tls = std::make_unique<TlsLayer>(std::move(stream), context->native().native_handle());
  SSL* s = tls->native_handle();
  if (s == nullptr) co_return std::unexpected(Error::with_text(Error::Kind::TlsHandshake, openssl_errors()));
  std::optional<ClosingDeadline> deadline;
  if (limit) deadline.emplace(ex, *limit, [socket] { socket->close(); });
  SSL_set_ex_data(s, alpn_index(), const_cast<std::string*>(&wire));
  const error_code ec = co_await tls->handshake(false);
  // The wire list lives in this frame; nothing reads it after the handshake.
  SSL_set_ex_data(s, alpn_index(), nullptr);
  const bool timed_out = deadline && deadline->expired();
  deadline.reset();
  if (ec || timed_out) {
    tls->close();
    if (timed_out) co_return std::unexpected(Error(Error::Kind::HandshakeTimedOut));
    co_return std::unexpected(Error::with_text(Error::Kind::TlsHandshake, ec.message()));
  }
  log_handshake(kServerTarget, s);
  co_return Stream(std::move(tls));
}

}  // namespace vorn::net
