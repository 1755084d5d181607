// A node as `vorn start` sets it up by default keeps its log quiet under load:
// the per-message counters still count and reach the collector, but the
// console prints no line per message, so neither the node's time nor its disk
// goes into them. An operator who asks for them with the telemetry directive
// sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "support/app_client.h"
#include "support/reserved_port.h"
#include "support/run_test.h"
#include "vorn/telemetry/fake_collector.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AppClient;
using ::vorn::vorn::telemetry::test::FakeCollector;

#define CO_REQUIRE(cond, message)              \
  if (!(cond)) {                               \
    ADD_FAILURE() << #cond << ": " << message; \
    co_return;                                 \
  }

std::uint16_t free_port() { return ::vorn::test::reserved_loopback_port(); }

// The latest value the collector was sent for the series of `name` whose
// attribute `key` is `value` (any series when `key` is empty); -1 when none.
std::int64_t last_value(const FakeCollector& c, const std::string& name, const std::string& key = {},
                        const std::string& value = {}) {
  std::int64_t v = -1;
  for (const auto& req : c.metrics())
    for (const auto& rm : req.resource_metrics())
      for (const auto& sm : rm.scope_metrics())
        for (const auto& m : sm.metrics()) {
          if (m.name() != name) continue;
          for (const auto& p : m.sum().data_points()) {
            bool match = key.empty();
            for (const auto& kv : p.attributes()) match = match || (kv.key() == key && kv.value().string_value() == value);
            if (match) v = p.as_int();
          }
        }
  return v;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class QuietLog : public NodeDir {
 protected:
  void SetUp() override {
    NodeDir::SetUp();
    log::set_max_level(log::Level::Warn);  // the applications in this process
  }
  void TearDown() override {
    log::set_max_level(log::Level::Info);
    NodeDir::TearDown();
  }

  // The node's file: no `log_level` and no `filters` (the defaults), export
  // on to `collector`.
  std::string node_file(std::uint16_t port, const std::string& collector) {
    return write("node.yaml", fmt::format("runtime:\n"
                                          "  n_cores: 2\n"
                                          "  drain_timeout: 5s\n"
                                          "tracing:\n"
                                          "  opentelemetry:\n"
                                          "    enabled: true\n"
                                          "    grpc:\n"
                                          "      endpoint: \"{}\"\n"
                                          "services:\n"
                                          "  vorn/quiet:\n"
                                          "    node_id: node-quiet\n"
                                          "    dataplane:\n"
                                          "      servers:\n"
                                          "        - endpoint: \"127.0.0.1:{}\"\n"
                                          "          tls:\n"
                                          "            insecure: true\n",
                                          collector, port));
  }

  // Publishes `count` messages from one application to another through the
  // node and waits until all have arrived; the node's log is read before the
  // first and after the last. With `held_up`, the test's thread (publisher
  // and subscriber at once) stops for that long every 32,000 messages, as a
  // busy machine may stop it.
  void publish_through(Child& node, std::uint16_t port, std::size_t count, std::string& log_before,
                       std::string& log_after, std::chrono::milliseconds held_up) {
    test::run_test(io_, [&]() -> asio::awaitable<void> {
      const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
      // The test's one thread reads only between its publishes, so its own
      // application would count as a slow reader under load and drop copies
      // before they were read: what is counted here is the node's, so the
      // subscriber's side waits instead.
      datapath::SlowConsumerRule lossless;
      lossless.wait_for_full_links = true;
      auto sub = co_await AppClient::attach(io_.get_executor(), endpoint, "quiet-sub", std::chrono::seconds(5), {},
                                            lossless);
      auto pub = co_await AppClient::attach(io_.get_executor(), endpoint, "quiet-pub");
      CO_REQUIRE(sub.has_value(), sub.error());
      CO_REQUIRE(pub.has_value(), pub.error());
      const auto name = proto::Name::from_strings("org", "e2e", "quiet");
      auto subscribed = co_await (*sub)->subscribe(name);
      CO_REQUIRE(subscribed.has_value(), subscribed.error());
      // The subscription reaches the node's table before the counted run.
      bool through = false;
      for (int i = 0; i < 100 && !through; ++i) {
        proto::Message probe = (*pub)->publication(name, proto::Bytes(1, 0x01), 0);
        CO_REQUIRE(co_await (*pub)->send(std::move(probe)), "publisher closed");
        through = (co_await (*sub)->receive(AppClient::Clock::now() + 100ms)).has_value();
      }
      CO_REQUIRE(through, "the subscription never reached the node");
      const auto ignore = [](const auto&) {};
      while ((*sub)->try_receive_batch(ignore, 1024) > 0) {
      }
      log_before = node.out();

      auto prepared = (*pub)->prepare(name, proto::Bytes(64, 0x5a));
      CO_REQUIRE(prepared.has_value(), prepared.error());
      std::vector<AppClient::Outgoing> batch(64);
      // The publisher runs at most a batch ahead of what the subscriber has
      // read: the node's queue to the subscriber (128 items) never fills, so a
      // test thread held up on a busy machine is never a slow consumer whose
      // copies the node drops (it would be one at ~100 ms with a full queue).
      constexpr std::size_t kAhead = 64;
      constexpr std::size_t kHeldUpEvery = 32000;
      const auto deadline = AppClient::Clock::now() + 30s;
      std::size_t got = 0;
      const auto read_until = [&](std::size_t at_least) -> asio::awaitable<bool> {
        while (got < at_least) {
          const std::size_t n = co_await (*sub)->receive_batch(ignore, 4096, deadline);
          if (n == 0) co_return false;
          got += n;
        }
        co_return true;
      };
      for (std::size_t i = 1; i <= count; i += batch.size()) {
        const std::size_t n = std::min(batch.size(), count - i + 1);
        CO_REQUIRE(co_await read_until(i - 1 > kAhead ? i - 1 - kAhead : 0),
                   fmt::format("delivered {} of the first {}", got, i - 1));
        for (std::size_t k = 0; k < n; ++k) batch[k].message_id = static_cast<std::uint32_t>(i + k);
        const std::span<const AppClient::Outgoing> calls(batch.data(), n);
        if (held_up.count() > 0 && i > 1 && (i - 1) % kHeldUpEvery == 0) std::this_thread::sleep_for(held_up);
        auto sent = co_await (*pub)->publish(*prepared, calls);
        CO_REQUIRE(sent.has_value(), sent.error());
      }
      CO_REQUIRE(co_await read_until(count), fmt::format("delivered {} of {}", got, count));
      log_after = node.out();
    }, 60s);
  }

  asio::io_context io_;
};

TEST_F(QuietLog, ADefaultNodeCountsEveryMessageWithoutALogLinePerMessage) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // over the usual TMPDIR and NO_COLOR
    std::size_t publications;
    bool lines_per_message;
    std::chrono::milliseconds held_up{0};
  };
  const Case cases[] = {
      {"the defaults", {}, 100000, false},
      {"the defaults, the test's thread held up now and then", {}, 100000, false, 150ms},
      {"telemetry asked for in the log-filter variable", {{"VORN_LOG", "info,telemetry"}}, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCollector collector;
    ASSERT_TRUE(collector.running()) << collector.error();
    const std::uint16_t port = free_port();
    auto env = env_with_tmp();
    for (const auto& [k, v] : c.env) env[k] = v;
    Child node({VORNCTL_PATH, "vorn", "start", "--config", node_file(port, collector.endpoint())}, env);
    ASSERT_TRUE(node.wait_for_output("service started service=vorn/quiet")) << node.out() << node.err();

    std::string before, after;
    publish_through(node, port, c.publications, before, after, c.held_up);
    ASSERT_FALSE(after.empty()) << "the run did not finish";
    const std::string grown = after.substr(before.size());
    if (!c.lines_per_message) {
      // Nothing per message: what the node logs meanwhile fits in a few KiB.
      EXPECT_LT(grown.size(), 4096u) << grown.substr(0, 2000);
      EXPECT_EQ(occurrences(grown, "monotonic_counter.num_processed_messages=1"), 0u) << grown.substr(0, 2000);
    }

    node.signal(SIGINT);
    EXPECT_EQ(node.wait(), 0) << node.err();
    if (c.lines_per_message) {
      // The log is written beside delivery, so its last lines may trail the
      // last message: they are all there once the node has ended.
      const std::string whole = node.out().substr(before.size());
      EXPECT_GE(occurrences(whole, "monotonic_counter.num_processed_messages=1"), c.publications);
    }
    // The last round of metrics at shutdown carries every message counted.
    const auto n = static_cast<std::int64_t>(c.publications);
    const std::int64_t processed = last_value(collector, "num_processed_messages");
    EXPECT_GE(processed, n);
    EXPECT_LE(processed, n + 200);  // the subscription and the probes before the run
    const std::int64_t published = last_value(collector, "num_messages_by_type", "method", "publish");
    EXPECT_GE(published, n);
    EXPECT_LE(published, n + 200);
  }
}

}  // namespace
}  // namespace vorn::e2e
