/*
 * Turns client and server TLS settings into finished contexts. Both loaders parse the version,
 * check the post-quantum setting, gather certificates, build a resolver for the endpoint's own key
 * and hand the collected options to the context's create function; the first failing step ends the
 * load with its error. A successful but empty result means the settings ask for no TLS context.
 * Client contexts may come from a process-wide cache of weak references, while a server context is
 * built anew on each call.
 */
#include "net/tls_config.h"

#include <mutex>
#include <utility>
#include <vector>

namespace vorn::net {

namespace {

using config::tls::CaSource;
using config::tls::TlsSource;

TlsConfigError invalid_pem(const PemError& e) { return TlsConfigError::of(TlsConfigError::Kind::InvalidPem, {}, base::to_cause(e)); }

// Expects a source that is not None: every kind other than Pem is treated as a pair of file paths
// to watch. Both callers test for None first.
std::expected<std::shared_ptr<CertResolver>, TlsConfigError> resolver_for(const TlsSource& source, asio::any_io_executor ex) {
  if (source.kind == TlsSource::Kind::Pem) return CertResolver::from_pem(source.key, source.cert);
  return CertResolver::watching(std::move(ex), source.key, source.cert);
}

// The client contexts in use, by the settings they were built from, so that
// links with the same settings share one: a context holding the system's
// roots costs most of a megabyte, and a node may dial thousands of peers with
// the same defaults. Only settings read from nothing but themselves are
// shared (no file, whose content may change, and no client identity, whose
// key would be kept here), and only while a link holds the context.
class SharedClientContexts {
 public:
  // A CA given as PEM text still qualifies, because the text is part of the settings themselves;
  // the same CA named by a file path does not.
  static bool shareable(const config::tls::TlsClientConfig& s) {
    return s.config.ca_source.kind != CaSource::Kind::File && s.config.source.kind == TlsSource::Kind::None;
  }
  std::shared_ptr<const TlsClientContext> find(const config::tls::TlsClientConfig& s) {
    std::lock_guard lock(mu_);
    // Dropping dead entries on each lookup keeps the list from growing with settings no link uses
    // any more.
    std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
    // The last holder may let go on another thread after the sweep above, so lock() can still
    // yield null; the caller then builds a new context as for a miss.
    for (const auto& [settings, context] : entries_)
      if (settings == s) return context.lock();
    return nullptr;
  }
  // The mutex is not held while a context is built, so two threads that miss together may each add
  // an entry for equal settings. Later lookups take the first one until it expires.
  void keep(const config::tls::TlsClientConfig& s, const std::shared_ptr<const TlsClientContext>& context) {
    std::lock_guard lock(mu_);
    entries_.emplace_back(s, context);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<config::tls::TlsClientConfig, std::weak_ptr<const TlsClientContext>>> entries_;  // guarded by mu_
};

// Built on first use, which the language makes safe when several threads arrive at once.
SharedClientContexts& shared_client_contexts() {
  static SharedClientContexts contexts;
  return contexts;
}

}  // namespace

// Kind None gives an empty list, not an error.
std::expected<std::vector<X509Ref>, TlsConfigError> load_ca_source(const CaSource& source) {
  std::string text;
  switch (source.kind) {
    case CaSource::Kind::None: return std::vector<X509Ref>{};
    case CaSource::Kind::Pem: text = source.value; break;
    case CaSource::Kind::File: {
      auto read = read_pem_file(source.value);
      if (!read) return std::unexpected(invalid_pem(read.error()));
      text = std::move(*read);
      break;
    }
  }
  auto certs = pem_certificates(text);
  if (!certs) {
    // A section that is PEM but no certificate is the TLS library's refusal.
    if (certs.error().detail.starts_with("certificate:"))
      return std::unexpected(TlsConfigError::of(TlsConfigError::Kind::TlsLibrary, "OpenSSL", base::to_cause(certs.error())));
    return std::unexpected(invalid_pem(certs.error()));
  }
  return std::move(*certs);
}

std::expected<std::optional<std::shared_ptr<const TlsClientContext>>, TlsConfigError> load_client_tls(
    const config::tls::TlsClientConfig& s, asio::any_io_executor ex) {
  using Result = std::optional<std::shared_ptr<const TlsClientContext>>;
  // For a client, insecure alone does not rule out TLS: with a CA source of kind File and value
  // "ca.pem" the load goes on, with an empty value it stops here.
  if (s.insecure && (s.config.ca_source.kind == CaSource::Kind::None || s.config.ca_source.value.empty())) return Result();
  const bool shareable = SharedClientContexts::shareable(s);
  // A hit skips the checks below, since equal settings passed them when the context was built.
  if (shareable)
    if (auto shared = shared_client_contexts().find(s)) return Result(std::move(shared));
  auto version = parse_tls_version(s.config.tls_version);
  if (!version) return std::unexpected(version.error());
  auto roots = load_ca_source(s.config.ca_source);
  if (!roots) return std::unexpected(roots.error());
  if (auto pqc = s.config.check_enforce_pqc(); !pqc) return std::unexpected(pqc.error());
  TlsClientOptions o;
  o.version = *version;
  o.roots = RootStore{std::move(*roots), s.config.include_system_ca_certs_pool};
  o.skip_verify = s.insecure_skip_verify;
  o.enforce_pqc = s.config.enforce_pqc;
  if (s.config.source.kind != TlsSource::Kind::None) {
    auto id = resolver_for(s.config.source, ex);
    if (!id) return std::unexpected(id.error());
    o.identity = std::move(*id);
  }
  auto ctx = TlsClientContext::create(std::move(o));
  if (!ctx) return std::unexpected(ctx.error());
  // Reached only on success, so a failed load leaves nothing behind and the next call tries again.
  if (shareable) shared_client_contexts().keep(s, *ctx);
  return Result(std::move(*ctx));
}

std::expected<std::optional<std::shared_ptr<const TlsServerContext>>, TlsConfigError> load_server_tls(
    const config::tls::TlsServerConfig& s, asio::any_io_executor ex) {
  using Result = std::optional<std::shared_ptr<const TlsServerContext>>;
  // Unlike the client, the server needs no more than this flag to go without TLS, and its other
  // settings are then not checked.
  if (s.insecure) return Result();
  auto version = parse_tls_version(s.config.tls_version);
  if (!version) return std::unexpected(version.error());
  if (auto pqc = s.config.check_enforce_pqc(); !pqc) return std::unexpected(pqc.error());
  if (s.config.source.kind == TlsSource::Kind::None)
    return std::unexpected(TlsConfigError::of(TlsConfigError::Kind::MissingServerCertAndKey));
  TlsServerOptions o;
  o.version = *version;
  o.enforce_pqc = s.config.enforce_pqc;
  auto id = resolver_for(s.config.source, ex);
  if (!id) return std::unexpected(id.error());
  o.identity = std::move(*id);
  // Without a client CA the option stays unset rather than holding an empty list, because a set
  // value is what asks for mutual TLS.
  if (s.client_ca.kind != CaSource::Kind::None) {
    auto cas = load_ca_source(s.client_ca);
    if (!cas) return std::unexpected(cas.error());
    o.client_ca = std::move(*cas);
  }
  auto ctx = TlsServerContext::create(std::move(o));
  if (!ctx) return std::unexpected(ctx.error());
  return Result(std::move(*ctx));
}

}  // namespace vorn::net
