#include "net/tls_config.h"

namespace vorn::net {

namespace {

using config::tls::CaSource;
using config::tls::TlsSource;

TlsConfigError invalid_pem(const PemError& e) { return TlsConfigError::of(TlsConfigError::Kind::InvalidPem, {}, base::to_cause(e)); }

std::expected<std::shared_ptr<CertResolver>, TlsConfigError> resolver_for(const TlsSource& source, asio::any_io_executor ex) {
  if (source.kind == TlsSource::Kind::Pem) return CertResolver::from_pem(source.key, source.cert);
  return CertResolver::watching(std::move(ex), source.key, source.cert);
}

}  // namespace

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
  if (s.insecure && (s.config.ca_source.kind == CaSource::Kind::None || s.config.ca_source.value.empty())) return Result();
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
  return Result(std::move(*ctx));
}

std::expected<std::optional<std::shared_ptr<const TlsServerContext>>, TlsConfigError> load_server_tls(
    const config::tls::TlsServerConfig& s, asio::any_io_executor ex) {
  using Result = std::optional<std::shared_ptr<const TlsServerContext>>;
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
