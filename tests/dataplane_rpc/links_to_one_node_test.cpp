// One process with two links to one node, over every kind of link a node
// serves (gRPC over http:// and https://, ws:// and wss://): a publication the
// node hands to one of those links leaves the process by its own way out, a
// link to a third node, whether it goes to one match or to every match. None
// goes back to the node on the other link.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "processor_test_support.h"
#include "proto/builder.h"
#include "serving_node.h"
#include "support/test_certs.h"

namespace vorn::dataplane_rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test;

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
  constexpr std::uint32_t kMessages = 12;
  for (const LinkKind& kind : kLinkKinds) {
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
