// The TLS settings of a listener.
#pragma once

#include "config/tls/common.h"

namespace vorn::config::tls {

// Common settings plus `insecure`, `client_ca` (mutual TLS when set) and
// `reload_client_ca_file`.
struct TlsServerConfig {
  common::Config config;
  bool insecure = false;
  CaSource client_ca;
  bool reload_client_ca_file = false;
  friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

ReadResult<TlsServerConfig> read_tls_server_config(const Value& v, Ctx ctx);
void write_tls_server_config(Writer& w, const TlsServerConfig& c);
std::string debug(const TlsServerConfig& c);

}  // namespace vorn::config::tls
