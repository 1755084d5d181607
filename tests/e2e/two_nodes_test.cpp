// Nodes that serve: each `vornctl vorn start` process listens on loopback, and
// applications in this test process attach to them over the data plane the way
// applications attach (support/app_client.h). Two nodes started from files, B
// linked to A as a peer, carry publications between their applications both
// ways and still shut down cleanly on SIGINT; the built-in template serves on
// its default endpoint; an application loses nothing while its node pauses,
// over each kind of link it dials (http://, ws://, wss://).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/peer_required.h"
#include "support/reserved_port.h"
#include "support/run_test.h"
#include "support/test_certs.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::AppClient;

// Publishes from `from` to `name` until `to` receives one (the subscription may
// still be on its way to the publisher's node), then checks what arrived. Each
// publication carries its own counter, so a stale one cannot pass for the last.
asio::awaitable<void> expect_delivery(AppClient& from, AppClient& to, const proto::Name& name, const std::string& tag) {
  const auto deadline = AppClient::Clock::now() + 10s;
  for (std::uint32_t attempt = 1; AppClient::Clock::now() < deadline; ++attempt) {
    const std::string text = fmt::format("{} #{}", tag, attempt);
    proto::Message m = from.publication(name, proto::Bytes(text.begin(), text.end()), attempt);
    EXPECT_TRUE(co_await from.send(std::move(m))) << tag;
    auto got = co_await to.receive(AppClient::Clock::now() + 200ms);
    if (!got) continue;
    CO_REQUIRE(got->message.has_value(), tag << ": " << (got->status ? got->status->message : ""));
    const auto* publish = std::get_if<proto::Publish>(&*got->message->message_type);
    CO_REQUIRE(publish && publish->header && publish->header->source && publish->header->destination, tag);
    EXPECT_EQ(*publish->header->source, from.name()) << tag;
    EXPECT_EQ(*publish->header->destination, name) << tag;
    const proto::SharedBytes* payload = AppClient::payload_of(*got->message);
    CO_REQUIRE(payload != nullptr, tag);
    const std::string body(payload->begin(), payload->end());
    // Earlier attempts may arrive late; each must be one this test sent.
    EXPECT_TRUE(body.starts_with(tag + " #")) << body;
    co_return;
  }
  ADD_FAILURE() << tag << ": nothing delivered within 10 s";
}

class ServingNodes : public NodeDir {
 protected:
  // The application processors in this process log only what goes wrong.
  void SetUp() override {
    NodeDir::SetUp();
    log::set_max_level(log::Level::Warn);
  }
  void TearDown() override {
    log::set_max_level(log::Level::Info);
    NodeDir::TearDown();
  }

  // One node's file: a plain-text gRPC server on `port`, and a peer link to
  // `peer_port` when given.
  std::string node_file(const std::string& name, std::uint16_t port, std::optional<std::uint16_t> peer_port) {
    return write(name + ".yaml", linked_node_yaml(name, port, "5s", peer_port));
  }

  // SIGINT ends the node with 0, without running into the drain timeout.
  static void expect_clean_stop(Child& node, const std::string& which) {
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(), 0) << which << "\n" << node.out() << node.err();
    const std::string out = node.out();
    EXPECT_NE(out.find("received signal Ctrl-C, starting shutdown"), std::string::npos) << which << "\n" << out;
    EXPECT_EQ(out.find("Service shutdown timed out"), std::string::npos) << which << "\n" << out;
  }

  // Publishes a burst of 1 KiB messages through `node` (dialled at `endpoint`)
  // and stops the node for 300 ms 50 ms into it: every message arrives, in
  // order, and none is reported failed.
  void loses_nothing_while_paused(Child& node, const std::string& endpoint,
                                  const std::optional<config::tls::TlsClientConfig>& trust) {
    constexpr std::uint32_t kMessages = 60000;
    test::run_test(io_, [&]() -> asio::awaitable<void> {
      datapath::SlowConsumerRule lossless;
      lossless.wait_for_full_links = true;  // the subscriber's own processor loses nothing either
      auto sub = co_await AppClient::attach(io_.get_executor(), endpoint, "paused-sub", 5s, {}, lossless, trust);
      auto pub = co_await AppClient::attach(io_.get_executor(), endpoint, "paused-pub", 5s, {}, {}, trust);  // the default rule
      CO_REQUIRE(sub.has_value(), sub.error());
      CO_REQUIRE(pub.has_value(), pub.error());
      const auto name = proto::Name::from_strings("org", "e2e", "paused");
      auto subscribed = co_await (*sub)->subscribe(name);
      CO_REQUIRE(subscribed.has_value(), subscribed.error());
      bool through = false;
      for (int i = 0; i < 100 && !through; ++i) {
        CO_REQUIRE(co_await (*pub)->send((*pub)->publication(name, proto::Bytes(1, 0x01), 0)), "publisher closed");
        through = (co_await (*sub)->receive(AppClient::Clock::now() + 100ms)).has_value();
      }
      CO_REQUIRE(through, "the subscription never reached the node");
      const auto ignore = [](const auto&) {};
      while ((*sub)->try_receive_batch(ignore, 1024) > 0) {
      }

      // The subscriber reads all along, on its own.
      std::vector<std::uint32_t> got;
      bool reading = true;
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            const auto note = [&](const auto& item) {
              if constexpr (std::is_same_v<std::decay_t<decltype(item)>, proto::Message>)
                if (auto id = item.get_id()) got.push_back(*id);
            };
            while (reading && got.size() < kMessages)
              (void)co_await (*sub)->receive_batch(note, 4096, AppClient::Clock::now() + 100ms);
          },
          asio::detached);
      // What the publisher's processor reports failed, read all along too.
      std::size_t failures = 0;
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            while (reading)
              if (auto d = co_await (*pub)->receive(AppClient::Clock::now() + 100ms); d && d->status) ++failures;
          },
          asio::detached);
      // The node stops 50 ms into the burst for 300 ms.
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io_, 50ms);
            co_await t.async_wait(asio::use_awaitable);
            node.signal(SIGSTOP);
            t.expires_after(300ms);
            co_await t.async_wait(asio::use_awaitable);
            node.signal(SIGCONT);
          },
          asio::detached);
      const proto::Bytes payload(1024, 0x5a);
      for (std::uint32_t id = 1; id <= kMessages; ++id)
        CO_REQUIRE(co_await (*pub)->send((*pub)->publication(name, payload, id)), "publisher closed");
      const auto deadline = AppClient::Clock::now() + 5s;
      while (got.size() < kMessages && AppClient::Clock::now() < deadline) {
        asio::steady_timer t(io_, 20ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      reading = false;
      EXPECT_EQ(failures, 0u) << "publications the publisher's processor reported failed";
      std::vector<std::uint32_t> sent(kMessages);
      for (std::uint32_t i = 0; i < kMessages; ++i) sent[i] = i + 1;
      EXPECT_EQ(got.size(), sent.size()) << "delivered";
      EXPECT_TRUE(got == sent) << "deliveries lost, repeated or out of order";
      // The readers see `reading` and end before the applications go.
      asio::steady_timer t(io_, 200ms);
      co_await t.async_wait(asio::use_awaitable);
    }, 60s);
  }

  asio::io_context io_;
};

TEST_F(ServingNodes, TwoNodesFromFilesCarryPublicationsBetweenTheirAppsBothWays) {
  const std::uint16_t port_a = free_loopback_port();
  const std::uint16_t port_b = free_loopback_port();
  Child a({kVornctlPath, "vorn", "start", "--config", node_file("a", port_a, std::nullopt)}, env_with_tmp());
  ASSERT_TRUE(a.wait_for_output("dataplane server started")) << a.out() << a.err();
  ASSERT_TRUE(a.wait_for_output("service started service=vorn/a")) << a.out() << a.err();
  Child b({kVornctlPath, "vorn", "start", "--config", node_file("b", port_b, port_a)}, env_with_tmp());
  ASSERT_TRUE(b.wait_for_output("client connected")) << b.out() << b.err();
  ASSERT_TRUE(b.wait_for_output("service started service=vorn/b")) << b.out() << b.err();

  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto on_a = co_await AppClient::attach(io_.get_executor(), loopback_endpoint(port_a), "app-on-a");
    auto on_b = co_await AppClient::attach(io_.get_executor(), loopback_endpoint(port_b), "app-on-b");
    CO_REQUIRE(on_a.has_value(), on_a.error());
    CO_REQUIRE(on_b.has_value(), on_b.error());
    struct Case {
      std::string tag;
      AppClient* subscriber;
      AppClient* publisher;
      proto::Name name;
    };
    const std::vector<Case> cases = {
        {"A to B", on_b->get(), on_a->get(), proto::Name::from_strings("org", "e2e", "on-b")},
        {"B to A", on_a->get(), on_b->get(), proto::Name::from_strings("org", "e2e", "on-a")},
    };
    for (const Case& c : cases) {
      auto subscribed = co_await c.subscriber->subscribe(c.name);
      CO_REQUIRE(subscribed.has_value(), c.tag << ": " << subscribed.error());
      co_await expect_delivery(*c.publisher, *c.subscriber, c.name, c.tag);
    }
    // A name nobody subscribed is delivered to nobody (late copies of the
    // attempts above may still come in, and are no fault).
    const auto nobody = proto::Name::from_strings("org", "e2e", "nobody");
    proto::Message stray = (*on_a)->publication(nobody, {1, 2, 3});
    EXPECT_TRUE(co_await (*on_a)->send(std::move(stray)));
    const auto quiet_until = AppClient::Clock::now() + 300ms;
    for (AppClient* app : {on_a->get(), on_b->get()}) {
      while (auto got = co_await app->receive(quiet_until)) {
        if (!got->message) continue;
        const auto& publish = std::get<proto::Publish>(*got->message->message_type);
        EXPECT_NE(*publish.header->destination, nobody) << "a publication to an unsubscribed name was delivered";
      }
    }
  }, 30s);

  // Links to both nodes are still open: the drain closes them within the limit.
  expect_clean_stop(b, "node B");
  expect_clean_stop(a, "node A");
}

// `vorn start` alone serves the built-in template on 127.0.0.1:46357.
TEST_F(ServingNodes, TemplateNodeServesOnTheDefaultEndpointAndRemovesItsFile) {
  constexpr std::uint16_t kDefaultPort = 46357;
  if (!test::loopback_port_bindable(kDefaultPort))
    VORN_PEER_MISSING("127.0.0.1:46357 is in use by another process; cannot test the default endpoint");
  Child node({kVornctlPath, "vorn", "start"}, env_with_tmp());
  if (!node.wait_for_output("service started service=vorn/0")) {
    if (node.out().find("bind error") != std::string::npos || node.err().find("bind error") != std::string::npos)
      VORN_PEER_MISSING("127.0.0.1:46357 was taken by another process before the node bound it");
    FAIL() << node.out() << node.err();
  }
  EXPECT_FALSE(temp_files().empty());
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto sub = co_await AppClient::attach(io_.get_executor(), loopback_endpoint(kDefaultPort), "template-sub");
    auto pub = co_await AppClient::attach(io_.get_executor(), loopback_endpoint(kDefaultPort), "template-pub");
    CO_REQUIRE(sub.has_value(), sub.error());
    CO_REQUIRE(pub.has_value(), pub.error());
    const auto name = proto::Name::from_strings("org", "e2e", "template");
    auto subscribed = co_await (*sub)->subscribe(name);
    CO_REQUIRE(subscribed.has_value(), subscribed.error());
    co_await expect_delivery(**pub, **sub, name, "one node");
  }, 30s);
  expect_clean_stop(node, "template node");
  EXPECT_TRUE(temp_files().empty());
}

// An application that dials a port where no node listens gets an error, not a hang.
TEST_F(ServingNodes, AttachingWhereNoNodeListensFails) {
  const std::uint16_t port = free_loopback_port();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto app = co_await AppClient::attach(io_.get_executor(), loopback_endpoint(port), "nobody-home", 2s);
    CO_REQUIRE(!app.has_value(), "attached to a port where nothing listens");
    EXPECT_NE(app.error().find("connect to " + loopback_endpoint(port) + " failed"), std::string::npos) << app.error();
  });
}

// An application's process keeps every publication it makes while its node
// pauses: the node (lossless itself) is stopped for a moment mid-burst, as a
// node is held up by its own wait for a full link or by a busy host, and the
// application's link to it fills. The application's processor waits for the
// link then, as flow control would: a copy parked or dropped there spares no
// other reader, since the node is the application's only way out. Every
// message reaches the subscriber, in order, and the publisher hears of no
// failed message; over each kind of link an application dials.
TEST_F(ServingNodes, AnApplicationLosesNoPublicationWhileItsNodePauses) {
  const test::TestCa ca;
  const test::PemPair leaf = ca.issue("node", {"IP:127.0.0.1"});
  const std::string cert = write("cert.pem", leaf.cert);
  const std::string key = write("key.pem", leaf.key);
  const std::string ca_file = write("ca.pem", ca.cert_pem());
  struct Case {
    std::string link;
    std::string server;  // the listener's endpoint, {} for the port
    std::string dial;    // what the applications dial, {} for the port
    bool tls = false;
  };
  const std::vector<Case> cases = {
      {"http://", "127.0.0.1:{}", "http://127.0.0.1:{}"},
      {"ws://", "ws://127.0.0.1:{}/link", "ws://127.0.0.1:{}/link"},
      {"wss://", "wss://127.0.0.1:{}/link", "wss://127.0.0.1:{}/link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::uint16_t port = free_loopback_port();
    const std::string server_tls =
        c.tls ? fmt::format("            source: {{type: file, cert: \"{}\", key: \"{}\"}}\n", cert, key)
              : std::string("            insecure: true\n");
    // The node waits for its full links: nothing is lost there, so what this
    // shows is the application's own processor.
    const std::string file = write("node.yaml", fmt::format("runtime:\n"
                                                            "  n_cores: 2\n"
                                                            "  drain_timeout: 2s\n"
                                                            "services:\n"
                                                            "  vorn/paused:\n"
                                                            "    node_id: node-paused\n"
                                                            "    dataplane:\n"
                                                            "      servers:\n"
                                                            "        - endpoint: \"{}\"\n"
                                                            "          wait_for_full_links: true\n"
                                                            "          tls:\n{}",
                                                            fmt::format(fmt::runtime(c.server), port), server_tls));
    Child node({kVornctlPath, "vorn", "start", "--config", file}, env_with_tmp());
    ASSERT_TRUE(node.wait_for_output("service started")) << node.out() << node.err();
    std::optional<config::tls::TlsClientConfig> trust;
    if (c.tls) trust = config::tls::TlsClientConfig{}.with_ca_file(ca_file);
    const std::string endpoint = fmt::format(fmt::runtime(c.dial), port);
    loses_nothing_while_paused(node, endpoint, trust);
    node.signal(SIGCONT);
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(), 0) << node.err();
  }
}

}  // namespace
}  // namespace vorn::e2e
