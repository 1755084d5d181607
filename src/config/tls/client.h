// The TLS settings of a client link or a proxy connection.
#pragma once

#include "config/tls/common.h"

namespace vorn::config::tls {

// Common settings plus `insecure` (plain text) and `insecure_skip_verify`.
struct TlsClientConfig {
  common::Config config;
  bool insecure = false;
  bool insecure_skip_verify = false;

  // Every default with `insecure` on: the command-line tool's choice when
  // nothing of TLS is configured.
  static TlsClientConfig insecure_config();
  TlsClientConfig with_cert_and_key(std::string_view cert, std::string_view key) &&;
  TlsClientConfig with_ca_file(std::string_view path) &&;
  friend bool operator==(const TlsClientConfig&, const TlsClientConfig&) = default;
};

// YAML: null reads as an empty section. JSON: an object only.
ReadResult<TlsClientConfig> read_tls_client_config(const Value& v, Ctx ctx);
void write_tls_client_config(Writer& w, const TlsClientConfig& c);
std::string debug(const TlsClientConfig& c);

}  // namespace vorn::config::tls
