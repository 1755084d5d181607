// Two nodes linked over the whole stack: each message processor serves the data
// plane from a ServerConfig with TLS, one dials the other from a ClientConfig over
// TLS, mutual TLS, or TLS through a CONNECT proxy, and a publication from one
// node's application reaches a subscription of the other's across the link with
// header MACs required on both ends; bulk and small publications interleaved
// arrive whole and in order.
#include "../dataplane_rpc/processor_test_support.h"
#include "base/log.h"
#include "dataplane_rpc/open_channel.h"
#include "transport/grpc_server.h"
#include "transport_test_support.h"

namespace vorn::transport {
namespace {

using namespace std::chrono_literals;
using datapath::ConnType;
using datapath::MessageProcessor;
using datapath::ProcessorSettings;
using namespace dataplane_rpc::test;

// A node: a processor with the production gRPC dialler and a data-plane server
// started from `config`.
struct TlsNode {
  config::ServerConfig config;
  std::shared_ptr<MessageProcessor> processor;
  std::optional<RunningServer> server;

  TlsNode(asio::io_context& io, std::string node_id, config::ServerConfig cfg) : config(std::move(cfg)) {
    processor = MessageProcessor::create(
        io.get_executor(), ProcessorSettings::with_server_config(std::move(node_id), "", config, false, false));
    processor->set_dialer(dataplane_rpc::grpc_dialer(io.get_executor(), processor, 5s));
  }
  ~TlsNode() { stop(); }

  asio::awaitable<bool> start(base::DrainWatch drain) {
    auto p = processor;
    Routes routes = [p](rpc::Server& s) { dataplane_rpc::serve_data_plane(s, p); };
    auto started = co_await start_grpc_server(config, routes, drain, processor->executor());
    EXPECT_TRUE(started.has_value()) << (started ? "" : base::chain(started.error()));
    if (!started) co_return false;
    server = *started;
    co_return true;
  }
  std::string port() const { return server ? std::to_string(server->local.port()) : "0"; }
  void stop() {
    processor->drain();
    if (server) server->token.cancel();
  }
};

config::ServerConfig tls_server(const vorn::test::PemPair& leaf, const vorn::test::TestCa* client_ca) {
  config::ServerConfig s;
  s.endpoint = "127.0.0.1:0";
  s.tls_setting.config.source = config::tls::TlsSource::pem(leaf.cert, leaf.key);
  if (client_ca) s.tls_setting.client_ca = config::tls::CaSource::pem(client_ca->cert_pem());
  return s;
}

struct LinkCase {
  std::string name;
  bool mutual = false;     // the servers ask for a client certificate
  bool via_proxy = false;  // the dial goes through the recording CONNECT proxy
};

class LinkedNodesOverTls : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override { log::set_max_level(log::Level::Debug); }
  void TearDown() override { log::set_max_level(log::Level::Info); }
  log::CaptureSink capture;
};

TEST_P(LinkedNodesOverTls, PublicationCrossesTheLinkToASubscription) {
  const LinkCase& c = GetParam();
  asio::io_context io;
  vorn::test::TestCa ca;
  const auto x_leaf = ca.issue("node-x", {"DNS:node-x.test", "IP:127.0.0.1"});
  const auto y_leaf = ca.issue("node-y", {"DNS:node-y.test", "IP:127.0.0.1"});
  const vorn::test::TestCa* client_ca = c.mutual ? &ca : nullptr;
  TlsNode x(io, "node-x", tls_server(x_leaf, client_ca));
  TlsNode y(io, "node-y", tls_server(y_leaf, client_ca));
  test::RelayProxy proxy(io);
  base::DrainSignal drain;

  test::run_test(io, [&]() -> asio::awaitable<void> {
    if (!co_await x.start(drain.watch()) || !co_await y.start(drain.watch())) co_return;
    auto app_x = x.processor->register_local_connection(false);
    auto app_y = y.processor->register_local_connection(false);
    EXPECT_TRUE(app_x && app_y);
    if (!app_x || !app_y) co_return;
    co_await subscribe_acked(*app_x, subscribe(11));

    auto cfg = test::client_for("https://127.0.0.1:" + x.port(), &ca);
    cfg.connection_type = ConnType::Edge;
    if (c.via_proxy) cfg.proxy.url = proxy.url();
    if (c.mutual) {
      // Without a certificate of its own Y is refused: the server really asks for one.
      auto anonymous = co_await y.processor->connect(cfg);
      EXPECT_FALSE(anonymous.has_value());
      cfg.tls_setting.config.source = config::tls::TlsSource::pem(y_leaf.cert, y_leaf.key);
      proxy.requests.clear();
    }
    auto link = co_await y.processor->connect(cfg);
    EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().display());
    if (!link) co_return;

    // Both ends negotiated: a link id, a version and a header-MAC session each.
    auto out = y.processor->forwarder().connection_table().get(*link);
    EXPECT_NE(out, nullptr);
    if (!out) co_return;
    EXPECT_TRUE(out->link_id.has_value());
    EXPECT_TRUE(out->negotiated_version.has_value());
    EXPECT_EQ(out->remote_node_id.value_or(""), "node-x");
    EXPECT_NE(out->link_hmac, nullptr);
    std::optional<std::uint64_t> accepted;
    co_await until([&] {
      accepted = x.processor->forwarder().connection_table().find_link(out->link_id.value_or(""));
      if (!accepted) return false;
      auto in = x.processor->forwarder().connection_table().get(*accepted);
      return in && in->link_hmac && in->negotiated_version;
    });
    EXPECT_TRUE(accepted.has_value());
    if (accepted) {
      auto in = x.processor->forwarder().connection_table().get(*accepted);
      EXPECT_TRUE(in && in->link_hmac && in->require_header_mac);
    }

    // Y has no route of its own: its Edge link is the default gateway to X.
    co_await send_local(*app_y, publish(5, "across"));
    auto got = co_await next_item(app_x->from_data_plane);
    const auto* p = as_publish(got);
    EXPECT_NE(p, nullptr);
    if (p) {
      const auto& blob = std::get<proto::ApplicationPayload>(*p->msg->content_type).blob;
      EXPECT_EQ(std::string(blob.begin(), blob.end()), "across");
      EXPECT_EQ(p->header->ttl, 4u);
      EXPECT_FALSE(p->header->header_mac.has_value());  // verified and removed before the application
    }

    // Bulk and small publications back to back, so that records of one burst
    // carry the tail of one message and the head of the next: each arrives
    // whole and in the order it was sent.
    const std::size_t sizes[] = {200000, 1, 9, 70000, 3000, 5, 65536, 2, 16384, 300000, 17, 100};
    std::vector<std::string> sent;
    for (int round = 0; round < 4; ++round)
      for (std::size_t n : sizes) {
        std::string text(n, '\0');
        for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (sent.size() * 7 + i) % 26);
        sent.push_back(std::move(text));
      }
    for (const auto& text : sent) co_await send_local(*app_y, publish(5, text));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto item = co_await next_item(app_x->from_data_plane);
      const auto* q = as_publish(item);
      EXPECT_NE(q, nullptr) << "publication " << i << " of " << sent.size() << " did not arrive";
      if (!q) break;
      const auto& blob = std::get<proto::ApplicationPayload>(*q->msg->content_type).blob;
      EXPECT_TRUE(std::string(blob.begin(), blob.end()) == sent[i])
          << "publication " << i << " (" << sent[i].size() << " bytes) arrived as " << blob.size() << " other bytes";
    }
    x.stop();
    y.stop();
  });

  EXPECT_FALSE(capture.contains("VORN header integrity verification failed"));
  if (c.via_proxy) {
    ASSERT_EQ(proxy.requests.size(), 1u);
    EXPECT_EQ(proxy.requests[0], "CONNECT 127.0.0.1:" + x.port() + " HTTP/1.1\r\nHost: 127.0.0.1:" + x.port() + "\r\n\r\n");
  } else {
    EXPECT_TRUE(proxy.requests.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkedNodesOverTls,
                         ::testing::Values(LinkCase{"PlainTls", false, false}, LinkCase{"MutualTls", true, false},
                                           LinkCase{"TlsThroughProxy", false, true},
                                           LinkCase{"MutualTlsThroughProxy", true, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::transport
