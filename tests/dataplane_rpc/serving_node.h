// A message processor serving its data plane on 127.0.0.1 over one kind of
// link (gRPC over http:// or https://, ws:// or wss://) and dialling any kind,
// for the suites that run a behaviour over every kind of link a node serves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "datapath/message_processor.h"
#include "dataplane_rpc/open_channel.h"
#include "support/test_certs.h"
#include "transport/grpc_server.h"
#include "websocket/client.h"
#include "websocket/server.h"

namespace vorn::dataplane_rpc::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using datapath::ConnType;
using datapath::MessageProcessor;

struct LinkKind {
  std::string scheme;  // what a client dials
  bool websocket = false;
  bool tls = false;
};

// A node serving its data plane on 127.0.0.1 over one kind of link, and
// dialling any kind.
struct ServingNode {
  std::shared_ptr<MessageProcessor> processor;
  LinkKind kind;
  base::CancellationToken token;
  base::DrainSignal drain;
  std::uint16_t port = 0;

  ServingNode(asio::io_context& io, std::string id, LinkKind k)
      : ServingNode(io, datapath::ProcessorSettings::basic(std::move(id), false), std::move(k)) {}
  ServingNode(asio::io_context& io, datapath::ProcessorSettings settings, LinkKind k) : kind(std::move(k)) {
    processor = MessageProcessor::create(io.get_executor(), std::move(settings));
    processor->set_dialer(websocket::websocket_dialer(io.get_executor(), grpc_dialer(io.get_executor(), processor, 5s)));
  }
  ~ServingNode() {
    processor->drain();
    token.cancel();
  }

  asio::awaitable<bool> start(const vorn::test::PemPair& leaf) {
    config::ServerConfig cfg;
    cfg.endpoint = kind.websocket ? fmt::format("{}://127.0.0.1:0/link", kind.scheme) : "127.0.0.1:0";
    if (kind.tls)
      cfg.tls_setting.config.source = config::tls::TlsSource::pem(leaf.cert, leaf.key);
    else
      cfg.tls_setting.insecure = true;
    const auto ex = processor->executor();
    if (kind.websocket) {
      auto bound = websocket::start_server(ex, cfg, websocket::processor_handler(processor), token);
      EXPECT_TRUE(bound) << (bound ? "" : base::chain(bound.error()));
      if (!bound) co_return false;
      port = bound->port();
      co_return true;
    }
    auto p = processor;
    transport::Routes routes = [p](rpc::Server& s) { serve_data_plane(s, p); };
    auto started = co_await transport::start_grpc_server(cfg, routes, drain.watch(), ex);
    EXPECT_TRUE(started) << (started ? "" : base::chain(started.error()));
    if (!started) co_return false;
    token = started->token;
    port = started->local.port();
    co_return true;
  }

  config::ClientConfig client_config(const vorn::test::TestCa& ca) const {
    auto c = config::ClientConfig::with_endpoint(
        fmt::format("{}://127.0.0.1:{}{}", kind.scheme, port, kind.websocket ? "/link" : ""));
    c.connection_type = ConnType::Edge;
    c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 0);
    if (kind.tls) {
      c.tls_setting.config.ca_source = config::tls::CaSource::pem(ca.cert_pem());
      c.tls_setting.config.include_system_ca_certs_pool = false;
    } else {
      c.tls_setting.insecure = true;
    }
    return c;
  }
};

inline const LinkKind kLinkKinds[] = {{"http"}, {"https", false, true}, {"ws", true}, {"wss", true, true}};

}  // namespace vorn::dataplane_rpc::test
