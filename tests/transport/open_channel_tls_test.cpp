// Two ends of a data-plane link over the whole client and server stacks: a server
// started from its settings with TLS and mutual TLS serving OpenChannel, and a dial
// from client settings through a CONNECT proxy, with messages both ways on the
// link streams. (The node-to-node test with the connection tasks runs over h2c in
// the data-plane suites; this is the same link over TLS and a proxy.)
#include "dataplane_rpc/open_channel.h"
#include "transport/dial.h"
#include "transport/grpc_server.h"
#include "transport_test_support.h"

namespace vorn::transport {
namespace {
using namespace std::chrono_literals;

proto::Message ack(std::uint64_t id) {
  proto::Message m;
  m.message_type = proto::SubscriptionAck{id, true, ""};
  return m;
}

std::uint64_t ack_id(const proto::Message& m) {
  auto* a = std::get_if<proto::SubscriptionAck>(&*m.message_type);
  return a ? a->subscription_id : 0;
}

// Answers every message with an ack whose id is one more.
asio::awaitable<void> answer(datapath::LinkStream link) {
  while (auto item = co_await link.inbound.receive()) {
    if (!item->has_value()) co_return;
    datapath::LinkItem reply(ack(ack_id(**item) + 1));
    if (!co_await link.outbound.send(std::move(reply))) co_return;
  }
}

TEST(OpenChannelOverTls, LinkThroughAProxyWithMutualTls) {
  asio::io_context io;
  vorn::test::TestCa ca;
  auto leaf = ca.issue("node-b", {"DNS:node-b.test", "IP:127.0.0.1"});
  auto client_cert = ca.issue("node-a", {"DNS:node-a.test"});

  config::ServerConfig server_cfg;
  server_cfg.endpoint = "127.0.0.1:0";
  server_cfg.tls_setting.config.source = config::tls::TlsSource::pem(leaf.cert, leaf.key);
  server_cfg.tls_setting.client_ca = config::tls::CaSource::pem(ca.cert_pem());
  int links = 0;
  std::optional<std::string> peer_seen;
  Routes routes = [&](rpc::Server& s) {
    dataplane_rpc::register_dataplane_service(s, [&](dataplane_rpc::IncomingChannel in) -> std::expected<void, rpc::Status> {
      ++links;
      if (in.remote_addr) peer_seen = "remote";
      asio::co_spawn(io, answer(std::move(in.link)), asio::detached);
      return {};
    });
  };
  base::DrainSignal drain;
  std::optional<RunningServer> server;
  test::RelayProxy proxy(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto started = co_await start_grpc_server(server_cfg, routes, drain.watch(), io.get_executor());
    EXPECT_TRUE(started.has_value()) << (started ? "" : base::chain(started.error()));
    if (!started) co_return;
    server = *started;
    const std::string port = std::to_string(server->local.port());

    auto cfg = test::client_for("https://127.0.0.1:" + port, &ca);
    cfg.server_name = "node-b.test";
    cfg.tls_setting.config.source = config::tls::TlsSource::pem(client_cert.cert, client_cert.key);
    cfg.proxy.url = proxy.url();
    auto channel = co_await dial_data_plane(cfg, drain.watch(), io.get_executor());
    EXPECT_TRUE(channel.has_value()) << (channel ? "" : base::chain(channel.error()));
    if (!channel) co_return;
    auto link = co_await dataplane_rpc::open_channel(*channel, rpc::Clock::now() + 5s);
    EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().display());
    if (!link) co_return;
    for (std::uint64_t id : {10, 20, 30}) {
      datapath::LinkItem out(ack(id));
      EXPECT_TRUE(co_await link->outbound.send(std::move(out)));
      auto back = co_await link->inbound.receive();
      EXPECT_TRUE(back && back->has_value());
      if (back && back->has_value()) {
        EXPECT_EQ(ack_id(**back), id + 1);
      }
    }
    (*channel)->close();
    server->token.cancel();
  });
  EXPECT_EQ(links, 1);
  EXPECT_EQ(peer_seen.value_or(""), "remote");
  ASSERT_EQ(proxy.requests.size(), 1u);
  EXPECT_TRUE(proxy.requests[0].starts_with("CONNECT 127.0.0.1:")) << proxy.requests[0];
}

}  // namespace
}  // namespace vorn::transport
