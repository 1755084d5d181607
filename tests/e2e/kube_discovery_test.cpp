// Two `vornctl vorn start` processes that find each other through the
// EndpointSlices of a fake Kubernetes API server in this test (loopback,
// reached through a kubeconfig file). The node with the smaller pod name dials
// the other as its slices list it, carries publications over that link, dials
// again when the peer's pod comes back at another address, and hangs up when
// the slices no longer list it. The API fails its first requests: the nodes
// wait and ask again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "peer_sync/fake_kube_api.h"
#include "support/app_client.h"
#include "support/run_test.h"
#include "support/silent_listener.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AppClient;

const std::string& kVornctl = kVornctlPath;

class KubeDiscovery : public NodeDir {
 protected:
  void SetUp() override {
    NodeDir::SetUp();
    log::set_max_level(log::Level::Warn);
    port_ = free_loopback_port();
    kubeconfig_ = api_.write_kubeconfig((dir_ / "kubeconfig").string());
  }
  void TearDown() override {
    log::set_max_level(log::Level::Info);
    NodeDir::TearDown();
  }

  // Pod `pod` serving on `ip` at the service's port.
  std::unique_ptr<Child> start(const std::string& pod, const std::string& ip) {
    const std::string file = write(pod + "-" + ip + ".yaml",
                                   fmt::format("runtime:\n"
                                               "  n_cores: 2\n"
                                               "  drain_timeout: 5s\n"
                                               "services:\n"
                                               "  vorn/0:\n"
                                               "    node_id: {0}\n"
                                               "    dataplane:\n"
                                               "      servers:\n"
                                               "        - endpoint: \"{1}:{2}\"\n"
                                               "          tls:\n"
                                               "            insecure: true\n"
                                               "    peers:\n"
                                               "      discovery:\n"
                                               "        type: kubernetes\n"
                                               "        namespace: ns\n"
                                               "        service_name: vorn\n"
                                               "        port: {2}\n",
                                               pod, ip, port_));
    auto env = env_with_tmp();
    env["KUBECONFIG"] = kubeconfig_;
    auto child = std::make_unique<Child>(std::vector<std::string>{kVornctl, "vorn", "start", "--config", file}, env);
    EXPECT_TRUE(child->wait_for_output("dataplane server started")) << child->out() << child->err();
    return child;
  }

  void list(const std::vector<test::SliceEndpoint>& pods) { api_.put_slice(test::endpoint_slice("vorn-abc", port_, pods)); }

  // A publication from pod-a's application reaches an application on pod-b at `ip`.
  void expect_link_carries(const std::string& ip, const std::string& tag) {
    test::run_test(io_, [&]() -> asio::awaitable<void> {
      auto sub = co_await AppClient::attach(io_.get_executor(), fmt::format("http://{}:{}", ip, port_), "sub-" + tag);
      auto pub = co_await AppClient::attach(io_.get_executor(), fmt::format("http://127.0.0.1:{}", port_), "pub-" + tag);
      CO_REQUIRE(sub && pub, "attach");
      const auto name = proto::Name::from_strings("org", "kube", tag);
      auto subscribed = co_await (*sub)->subscribe(name);
      CO_REQUIRE(subscribed.has_value(), subscribed.error());
      const auto deadline = AppClient::Clock::now() + 10s;
      for (std::uint32_t i = 1; AppClient::Clock::now() < deadline; ++i) {
        const std::string text = tag + " #" + std::to_string(i);
        proto::Message m = (*pub)->publication(name, proto::Bytes(text.begin(), text.end()), i);
        CO_REQUIRE(co_await (*pub)->send(std::move(m)), "send");
        if (auto got = co_await (*sub)->receive(AppClient::Clock::now() + 200ms); got && got->message) co_return;
      }
      ADD_FAILURE() << tag << ": nothing crossed the peer link within 10 s";
    }, 30s);
  }

  test::FakeKubeApi api_;
  std::string kubeconfig_;
  std::uint16_t port_ = 0;
  asio::io_context io_;
};

TEST_F(KubeDiscovery, TheNodeDialsRedialsAndDropsItsPeerAsTheSlicesChange) {
  api_.fail_next(2, 503);
  list({{"pod-a", "127.0.0.1"}, {"pod-b", "127.0.0.2"}});
  auto a = start("pod-a", "127.0.0.1");
  auto b = start("pod-b", "127.0.0.2");
  ASSERT_TRUE(a->wait_for_output("connected to peer")) << a->out();
  ASSERT_TRUE(b->wait_for_output("registering incoming peer in state table")) << b->out();
  EXPECT_EQ(b->out().find("connecting to peer"), std::string::npos) << "the greater pod name waits to be dialled";
  expect_link_carries("127.0.0.2", "first");

  // pod-b comes back at another address: dialled there, the old link dropped.
  b->signal(SIGKILL);
  b->wait();
  b = start("pod-b", "127.0.0.3");
  list({{"pod-a", "127.0.0.1"}, {"pod-b", "127.0.0.3"}});
  ASSERT_TRUE(a->wait_for_count("connected to peer", 2)) << a->out();
  EXPECT_NE(a->out().find(fmt::format("endpoint=http://127.0.0.3:{}", port_)), std::string::npos) << a->out();
  expect_link_carries("127.0.0.3", "moved");

  // No longer listed: hung up.
  list({{"pod-a", "127.0.0.1"}});
  ASSERT_TRUE(a->wait_for_count("peer left, disconnecting", 2)) << a->out();
  EXPECT_GE(api_.lists(), 1u);
  EXPECT_GE(api_.requests(), 4u) << "the failed requests were asked again";

  for (auto* node : {a.get(), b.get()}) {
    node->signal(SIGINT);
    EXPECT_EQ(node->wait(), 0) << node->out() << node->err();
  }
}

// A node whose API server accepts and never answers stops at once on a
// signal: its watcher's request ends with the stop rather than at its own
// bounds (10 s to connect, 30 s for the answer).
TEST_F(KubeDiscovery, ANodeWhoseApiNeverAnswersStopsAtOnceOnASignal) {
  // The kernel accepts for it: nothing reads what the node sends.
  test::SilentListener silent(io_);
  kubeconfig_ = write("silent-kubeconfig",
                      fmt::format("apiVersion: v1\nkind: Config\ncurrent-context: test\n"
                                  "clusters:\n- name: silent\n  cluster:\n    server: http://127.0.0.1:{}\n"
                                  "users:\n- name: node\n  user:\n    token: t\n"
                                  "contexts:\n- name: test\n  context:\n    cluster: silent\n    user: node\n",
                                  silent.port()));
  auto a = start("pod-a", "127.0.0.1");
  ASSERT_TRUE(a->wait_for_output("starting k8s EndpointSlice watcher")) << a->out() << a->err();
  // The watcher's first list is on its way.
  std::this_thread::sleep_for(300ms);
  a->signal(SIGINT);
  const auto status = a->wait_for(8s);
  ASSERT_TRUE(status) << "still running after the signal\n" << a->out() << a->err();
  EXPECT_EQ(*status, 0) << a->out() << a->err();
}

}  // namespace
}  // namespace vorn::e2e
