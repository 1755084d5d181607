// Helpers for the transport suites: the coroutine runner, the relaying CONNECT proxy,
// and settings with certificates made in the test.
#pragma once

#include "../net/net_test_support.h"
#include "config/client.h"
#include "config/server.h"
#include "support/relay_proxy.h"
#include "support/rpc_handlers.h"
#include "support/test_certs.h"

namespace vorn::transport::test {

using net::test::run_test;
using net::test::sleep_for;
namespace asio = boost::asio;

using vorn::test::RelayProxy;

// Client settings that dial `endpoint` once (no retry) and trust `ca`.
inline config::ClientConfig client_for(std::string endpoint, const vorn::test::TestCa* ca = nullptr) {
  auto c = config::ClientConfig::with_endpoint(endpoint);
  c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 0);
  if (ca) {
    c.tls_setting.config.ca_source = config::tls::CaSource::pem(ca->cert_pem());
    c.tls_setting.config.include_system_ca_certs_pool = false;
  } else {
    c.tls_setting.insecure = true;
  }
  return c;
}

}  // namespace vorn::transport::test
