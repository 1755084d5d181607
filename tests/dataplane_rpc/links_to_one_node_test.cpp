// One process with two links to one node, over every kind of link a node
// serves (gRPC over http:// and https://, ws:// and wss://): a publication the
// node hands to one of those links leaves the process by its own way out, a
// link to a third node, whether it goes to one match or to every match. None
// goes back to the node on the other link.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "datapath/message_processor.h"
#include "dataplane_rpc/open_channel.h"
#include "processor_test_support.h"
#include "proto/builder.h"
#include "support/test_certs.h"
#include "transport/grpc_server.h"
#include "websocket/client.h"
#include "websocket/server.h"

namespace vorn::dataplane_rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using datapath::ConnType;
using datapath::MessageProcessor;
using namespace test;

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

  ServingNode(asio::io_context& io, std::string id, LinkKind k) : kind(std::move(k)) {
    processor = MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic(std::move(id), false));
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

proto::Message numbered(std::uint32_t fanout, std::uint32_t message_id) {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "pub"))
              .destination(kName)
              .ttl(8)
              .fanout(fanout)
              .session_id(7)
              .message_id(message_id)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("text", proto::Bytes(1, 0x2a))
              .build_publish();
}

// Node N has a publisher, itself subscribed to the name. A process P dials N
// twice and a node M once; it routes the name to all three links and has N
// send the name's publications over each of its two links to N. M has the
// subscriber. Whatever N hands to P must go on to M, straight: a copy P sent
// back to N would come in there again, and reach N's publisher or come back
// to P until its TTL ran out.
TEST(LinksToOneNode, APublicationFromTheNodeLeavesByAnotherWayWhateverTheLinkAndFanout) {
  const vorn::test::TestCa ca;
  const vorn::test::PemPair leaf = ca.issue("node", {"IP:127.0.0.1"});
  const LinkKind kinds[] = {{"http"}, {"https", false, true}, {"ws", true}, {"wss", true, true}};
  constexpr std::uint32_t kMessages = 12;
  for (const LinkKind& kind : kinds) {
    SCOPED_TRACE(kind.scheme);
    asio::io_context io;
    ServingNode n(io, "node-n", kind);
    ServingNode m(io, "node-m", kind);
    ServingNode p(io, "node-app", kind);
    rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
      if (!co_await n.start(leaf) || !co_await m.start(leaf)) co_return;
      auto publisher = n.processor->register_local_connection(false);
      auto subscriber = m.processor->register_local_connection(false);
      auto app = p.processor->register_local_connection(false);
      EXPECT_TRUE(publisher && subscriber && app);
      if (!publisher || !subscriber || !app) co_return;
      co_await subscribe_acked(*publisher, subscribe(11));
      co_await subscribe_acked(*subscriber, subscribe(12));

      std::uint64_t id = 20;
      for (ServingNode* to : {&n, &n, &m}) {
        auto link = co_await p.processor->connect(to->client_config(ca));
        EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().display());
        if (!link) co_return;
        // A route to the link; over a link to N, N is asked for the name too.
        auto b = proto::Message::builder().source(kName).destination(kName).recv_from(*link).subscription_id(++id);
        if (to == &n) b.forward_to(*link);
        co_await subscribe_acked(*app, *b.build_subscribe());
      }

      for (const std::uint32_t fanout : {1u, 2u}) {
        SCOPED_TRACE(fanout);
        // A broadcast reaches P once on each of its links to N.
        const std::uint32_t copies = fanout == 1 ? 1 : 2;
        for (std::uint32_t i = 1; i <= kMessages; ++i) co_await send_local(*publisher, numbered(fanout, i));
        std::map<std::uint32_t, std::uint32_t> got;
        for (std::uint32_t k = 0; k < kMessages * copies; ++k) {
          const auto* pub = as_publish(co_await next_item(subscriber->from_data_plane));
          EXPECT_NE(pub, nullptr) << "after " << k << " copies";
          if (pub == nullptr) break;
          ++got[pub->session->message_id];
          // Lowered once by P and once by M: it came by no other way.
          EXPECT_EQ(pub->header->ttl, 6u) << "message " << pub->session->message_id;
        }
        EXPECT_FALSE((co_await next_item(subscriber->from_data_plane, 200ms)).has_value());
        EXPECT_EQ(got.size(), kMessages);
        for (const auto& [message, count] : got) EXPECT_EQ(count, copies) << "message " << message;
        std::size_t returned = 0;
        while (as_publish(co_await next_item(publisher->from_data_plane, 100ms)) != nullptr) ++returned;
        EXPECT_EQ(returned, 0u) << "copies of its own publications the publisher got back";
      }
    });
  }
}

}  // namespace
}  // namespace vorn::dataplane_rpc
