// An application's process keeps every publication it makes while its node
// pauses: the node (a `vornctl vorn start` process, lossless itself) is
// stopped for a moment mid-burst, as a node is held up by its own wait for a
// full link or by a busy host, and the application's link to it fills. The
// application's processor waits for the link then, as flow control would: a
// copy parked or dropped there spares no other reader, since the node is the
// application's only way out. Every message reaches the subscriber, in order,
// and the publisher hears of no failed message.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/reserved_port.h"
#include "support/run_test.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AppClient;

#define CO_REQUIRE(cond, message)              \
  if (!(cond)) {                               \
    ADD_FAILURE() << #cond << ": " << message; \
    co_return;                                 \
  }

class PausedNode : public NodeDir {
 protected:
  void SetUp() override {
    NodeDir::SetUp();
    log::set_max_level(log::Level::Warn);
  }
  void TearDown() override {
    log::set_max_level(log::Level::Info);
    NodeDir::TearDown();
  }
  asio::io_context io_;
};

TEST_F(PausedNode, AnApplicationLosesNoPublicationWhileItsNodePauses) {
  const std::uint16_t port = ::vorn::test::reserved_loopback_port();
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
                                                          "        - endpoint: \"127.0.0.1:{}\"\n"
                                                          "          wait_for_full_links: true\n"
                                                          "          tls:\n"
                                                          "            insecure: true\n",
                                                          port));
  Child node({kVornctlPath, "vorn", "start", "--config", file}, env_with_tmp());
  ASSERT_TRUE(node.wait_for_output("service started")) << node.out() << node.err();
  constexpr std::uint32_t kMessages = 60000;
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
    datapath::SlowConsumerRule lossless;
    lossless.wait_for_full_links = true;  // the subscriber's own processor loses nothing either
    auto sub = co_await AppClient::attach(io_.get_executor(), endpoint, "paused-sub", 5s, {}, lossless);
    auto pub = co_await AppClient::attach(io_.get_executor(), endpoint, "paused-pub");  // the default rule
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
  node.signal(SIGCONT);
  node.signal(SIGINT);
  EXPECT_EQ(node.wait(), 0) << node.err();
}

}  // namespace
}  // namespace vorn::e2e
