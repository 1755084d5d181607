// The TLS contexts a link's or a listener's TLS settings describe. Each call reads
// the files (CA bundle, certificate, key) and the system store afresh and builds a
// new context; a `File` source also gets a watcher that follows the files for as
// long as the context lives, so the call must run on the runtime. Client settings
// without files or a client certificate are the exception: links with equal such
// settings share one context for as long as any of them holds it.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "config/tls/client.h"
#include "config/tls/server.h"
#include "net/tls.h"

namespace vorn::net {

// No context (plain text) when `insecure` is set and no CA source is named; else the
// one version, the trust anchors (own CAs, then the system's when asked), the client
// certificate, and the skip-verify verifier when asked.
std::expected<std::optional<std::shared_ptr<const TlsClientContext>>, TlsConfigError> load_client_tls(
    const config::tls::TlsClientConfig& settings, asio::any_io_executor ex);

// No context when `insecure` is set; else the one version, the certificate resolver
// (static for PEM text, watching for files) and, with `client_ca`, mutual TLS.
std::expected<std::optional<std::shared_ptr<const TlsServerContext>>, TlsConfigError> load_server_tls(
    const config::tls::TlsServerConfig& settings, asio::any_io_executor ex);

// Every certificate of a CA source, in order; none for a `None` source.
std::expected<std::vector<X509Ref>, TlsConfigError> load_ca_source(const config::tls::CaSource& source);

}  // namespace vorn::net
