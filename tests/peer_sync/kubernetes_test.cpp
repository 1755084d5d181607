// Kubernetes discovery against a fake API server on loopback: the watcher lists,
// watches from the list's version with bookmarks, lists again after 410 and
// finds what changed meanwhile, and backs off while the API fails. And where
// the client finds the API: a kubeconfig file or the service account.
#include "peer_sync/kubernetes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/base64.h"
#include "base/bounded_json.h"
#include "base/log.h"
#include "peer_sync/fake_kube_api.h"
#include "support/reserved_port.h"
#include "support/run_test.h"
#include "support/silent_listener.h"

namespace vorn::peer_sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::uint16_t kPort = 4600;

// The expected reports, built outside the coroutines (g++ 12 cannot keep an
// initializer list's array in a coroutine frame).
template <class... T>
std::vector<std::string> want(T... s) {
  std::vector<std::string> out;
  (out.emplace_back(s), ...);
  return out;
}

nlohmann::json slice_of(const std::string& name, const std::string& pod, const std::string& ip) {
  return test::endpoint_slice(name, kPort, {{pod, ip}});
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-kube-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

struct Watcher : ::testing::Test {
  asio::io_context io;
  test::FakeKubeApi api;
  TempDir dir;
  std::shared_ptr<KubernetesPeerDiscovery::Channel> events =
      std::make_shared<KubernetesPeerDiscovery::Channel>(io.get_executor(), kWatcherChannelCapacity);
  base::CancellationToken stop;

  void SetUp() override { log::set_max_level(log::Level::Warn); }
  void TearDown() override { log::set_max_level(log::Level::Info); }

  void start_watcher() {
    auto config = read_kubeconfig(api.write_kubeconfig((dir.path / "kubeconfig").string()));
    ASSERT_TRUE(config) << config.error();
    auto client = KubeClient::create(std::move(*config));
    ASSERT_TRUE(client) << client.error();
    asio::co_spawn(io, watch_endpoint_slices(std::move(*client), {"ns", "vorn", "self", kPort}, events, stop),
                   asio::detached);
  }
  // The next `n` reports as "+pod@endpoint" / "-pod@endpoint", in order.
  asio::awaitable<std::vector<std::string>> next(std::size_t n, std::chrono::seconds limit = 10s) {
    std::vector<std::string> out;
    asio::steady_timer timer(io);
    timer.expires_after(limit);
    using namespace asio::experimental::awaitable_operators;
    while (out.size() < n) {
      auto got = co_await (events->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) break;
      auto& [ec, e] = std::get<0>(got);
      if (ec) break;
      out.push_back((e.kind == PeerEvent::Kind::Added ? "+" : "-") + e.peer.node_id + "@" + e.peer.client_config.endpoint);
    }
    co_return out;
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io, d);
    co_await t.async_wait(asio::use_awaitable);
  }
  void finish() {
    stop.cancel();
    events->close();
  }
};

TEST_F(Watcher, ListsThenWatchesFromTheListsVersionAndResumesFromABookmark) {
  api.put_slice(test::endpoint_slice("s1", kPort, {{"a", "10.0.0.1"}, {"self", "10.0.0.9"}}));
  start_watcher();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await next(1), want("+a@http://10.0.0.1:4600"));
    api.put_slice(slice_of("s2", "b", "10.0.0.2"));
    EXPECT_EQ(co_await next(1), want("+b@http://10.0.0.2:4600"));
    api.put_slice(slice_of("s1", "a", "10.0.0.5"));
    EXPECT_EQ(co_await next(2), want("-a@http://10.0.0.1:4600", "+a@http://10.0.0.5:4600"));
    api.delete_slice("s2");
    EXPECT_EQ(co_await next(1), want("-b@http://10.0.0.2:4600"));
    // A bookmark moves the watch's version on: after the server ends the watch
    // and forgets older versions, the watcher resumes without listing again.
    api.bookmark();
    co_await sleep(100ms);
    api.expire_history();
    api.end_watches();
    api.put_slice(slice_of("s3", "c", "10.0.0.3"));
    EXPECT_EQ(co_await next(1), want("+c@http://10.0.0.3:4600"));
    EXPECT_EQ(api.lists(), 1u);
    EXPECT_GE(api.watches(), 2u);
    finish();
  }, 30s);
  EXPECT_EQ(api.last_authorization(), std::string("Bearer ") + test::FakeKubeApi::kToken);
  const auto targets = api.targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), endpoint_slices_path("ns", "vorn"));
  EXPECT_EQ(targets.front(),
            "/apis/discovery.k8s.io/v1/namespaces/ns/endpointslices?labelSelector=kubernetes.io%2Fservice-name%3Dvorn");
  ASSERT_GE(targets.size(), 2u);
  EXPECT_NE(targets[1].find("watch=1"), std::string::npos) << targets[1];
  EXPECT_NE(targets[1].find("allowWatchBookmarks=true"), std::string::npos) << targets[1];
  EXPECT_NE(targets[1].find("resourceVersion=2"), std::string::npos) << targets[1];
}

TEST_F(Watcher, AGoneVersionIsListedAgainAndWhatChangedMeanwhileIsReported) {
  api.put_slice(slice_of("s1", "a", "10.0.0.1"));
  api.put_slice(slice_of("s2", "b", "10.0.0.2"));
  start_watcher();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await next(2)).size(), 2u);
    // Changes the watch never carries: s2 deleted, s4 added.
    api.delete_slice_quietly("s2");
    api.put_slice_quietly(slice_of("s4", "d", "10.0.0.4"));
    api.expire_history();
    api.end_watches();
    EXPECT_EQ(co_await next(2), want("+d@http://10.0.0.4:4600", "-b@http://10.0.0.2:4600"));
    EXPECT_EQ(api.lists(), 2u);
    finish();
  }, 30s);
}

TEST_F(Watcher, AFailingApiIsAskedAgainOnlyAfterAWaitThatGrows) {
  api.fail_next(1000, 500);
  api.put_slice(slice_of("s1", "a", "10.0.0.1"));
  start_watcher();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await sleep(1600ms);
    // Asked at once, after 0.5 s and after 1.5 s: a loop without waits would
    // have asked thousands of times.
    EXPECT_LE(api.requests(), 4u);
    EXPECT_GE(api.requests(), 2u);
    api.fail_next(0, 500);
    EXPECT_EQ(co_await next(1), want("+a@http://10.0.0.1:4600"));
    finish();
  }, 30s);
}

// The API as a client config: `scheme` on loopback at `port`, the server's
// certificate taken on trust.
KubeApiConfig loopback_api(const std::string& scheme, std::uint16_t port) {
  KubeApiConfig c;
  c.scheme = scheme;
  c.host = "127.0.0.1";
  c.port = port;
  c.insecure_skip_verify = true;
  return c;
}

// A server that accepts and stays silent, a port that refuses, and a watch the
// server keeps past its bound: every request of the client ends, over http and
// https, and its error names it. A stop ends a request at once wherever it
// waits (connecting, or for an answer), however long its bounds.
TEST(KubeClientBounds, EveryRequestEndsNamingItselfAndAStopEndsItAtOnce) {
  asio::io_context io;
  test::SilentListener silent(io);
  test::FakeKubeApi api;
  const std::uint16_t refusing = test::reserved_loopback_port();
  const std::string path = "/apis/discovery.k8s.io/v1/namespaces/ns/endpointslices";
  const std::string query = "?labelSelector=kubernetes.io%2Fservice-name%3Dvorn";
  enum class Call { Get, Watch };
  struct Case {
    std::string label;
    std::string scheme;
    std::uint16_t port;
    Call call;
    bool stopped;      // stopped 100 ms in, with bounds of a minute
    std::string text;  // the error after the request's name
  };
  const std::vector<Case> cases = {
      {"plain, silent", "http", silent.port(), Call::Get, false, "no answer within 300ms"},
      {"plain, silent watch", "http", silent.port(), Call::Watch, false, "no answer within 300ms"},
      {"TLS, silent", "https", silent.port(), Call::Get, false, "connect timed out"},
      {"TLS, silent watch", "https", silent.port(), Call::Watch, false, "connect timed out"},
      {"plain, refusing", "http", refusing, Call::Get, false, "connect failed: Connection refused"},
      {"TLS, refusing", "https", refusing, Call::Watch, false, "connect failed: Connection refused"},
      {"a watch kept past its bound", "http", api.port(), Call::Watch, false, "not done within 600ms"},
      {"plain, silent, stopped", "http", silent.port(), Call::Get, true, "stopped"},
      {"plain, silent watch, stopped", "http", silent.port(), Call::Watch, true, "stopped"},
      {"TLS, silent, stopped", "https", silent.port(), Call::Get, true, "stopped"},
  };
  std::map<std::string, std::string> ended;
  std::vector<std::stop_source> stops(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    KubeTimeouts bounds;
    bounds.connect = c.stopped ? 60s : 300ms;
    bounds.request = c.stopped ? 60s : 300ms;
    auto config = loopback_api(c.scheme, c.port);
    if (c.port == api.port()) config.token = test::FakeKubeApi::kToken;
    auto client = KubeClient::create(config, bounds);
    ASSERT_TRUE(client) << client.error();
    const std::stop_token stop = stops[i].get_token();
    asio::co_spawn(
        io,
        [&, c, stop, client = std::move(*client)]() -> asio::awaitable<void> {
          std::expected<KubeResponse, std::string> r;
          if (c.call == Call::Get) {
            r = co_await client.get(path + query, stop);
          } else {
            const KubeClient::LineHandler go_on = [](std::string_view) -> asio::awaitable<bool> { co_return true; };
            r = co_await client.watch(path + query + "&watch=1&resourceVersion=1", go_on, stop,
                                      c.stopped ? std::chrono::steady_clock::duration(60s) : 600ms);
          }
          ended[c.label] = r ? fmt::format("status {}", r->status) : r.error();
        },
        asio::detached);
  }
  asio::steady_timer stop_timer(io, 100ms);
  stop_timer.async_wait([&](boost::system::error_code) {
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (cases[i].stopped) stops[i].request_stop();
  });
  // Far past every bound the cases have: a request still waiting then has none.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (ended.size() < cases.size() && std::chrono::steady_clock::now() < give_up) io.run_for(20ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto it = ended.find(c.label);
    if (it == ended.end()) {
      ADD_FAILURE() << "still waiting";
      continue;
    }
    EXPECT_EQ(it->second, fmt::format("GET {}://127.0.0.1:{}{}: {}", c.scheme, c.port, path, c.text));
  }
}

TEST(KubeConfig, TheKubeconfigFileComesFirstThenTheServiceAccount) {
  TempDir dir;
  const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  dir.write("token", "sa-token\n");
  dir.write("ca.crt", ca);
  dir.write("user.token", "file-token\n");
  const std::string inline_cfg = dir.write("inline.yaml",
      "current-context: c\n"
      "contexts:\n- name: c\n  context: {cluster: k, user: u}\n"
      "clusters:\n- name: k\n  cluster:\n    server: https://[fd00::1]:6443\n    certificate-authority-data: " +
          base::base64_encode(ca) + "\n"
      "users:\n- name: u\n  user:\n    tokenFile: user.token\n");
  const std::string broken_cfg = dir.write("broken.yaml", "current-context: missing\ncontexts: []\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want_host;  // empty: an error containing want_error
    std::uint16_t want_port = 0;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"KUBECONFIG", {{"KUBECONFIG", inline_cfg + ":/elsewhere"}, {"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}}, "fd00::1", 6443, ""},
      {"in the cluster", {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "8443"}}, "10.96.0.1", 8443, ""},
      {"a context that is not there", {{"KUBECONFIG", broken_cfg}}, "", 0, "no context missing"},
      {"neither", {}, "", 0, "not in a cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    auto got = load_kube_config(env, dir.path.string());
    if (c.want_host.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.want_error), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->host, c.want_host);
    EXPECT_EQ(got->port, c.want_port);
    EXPECT_EQ(got->scheme, "https");
    EXPECT_EQ(got->ca_pem, ca);
    ASSERT_TRUE(got->token_file);
    std::ifstream token(*got->token_file);
    std::string text((std::istreambuf_iterator<char>(token)), {});
    EXPECT_EQ(text, std::string(c.env.contains("KUBECONFIG") ? "file-token\n" : "sa-token\n"));
  }
}

// The API's answers read without the network: a list, and watch lines. A value
// nested past the depth bound, even beside a slice's fields, refuses the whole
// answer while it is read (a list is an error, a watch line ends the watch, and
// the watcher lists again after its wait); the same answer without it reads.
TEST(KubeDocuments, DeeplyNestedValuesInListsAndWatchEventsAreRefused) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string too_deep = base::json::too_deep_message(base::json::kMaxDepth);
  nlohmann::json slice = test::endpoint_slice("s", kPort, {{"vorn-1", "10.0.0.7"}});
  std::string flat = slice.dump();
  std::string item = flat;
  item.insert(item.size() - 1, ",\"x\":" + deep);
  SliceWatch state("vorn-0", kPort);
  auto refused = read_slice_list(R"({"metadata":{"resourceVersion":"5"},"items":[)" + item + "]}", state);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(too_deep), std::string::npos) << refused.error();
  auto listed = read_slice_list(R"({"metadata":{"resourceVersion":"5"},"items":[)" + flat + "]}", state);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->resource_version, "5");
  ASSERT_EQ(listed->events.size(), 1u);
  EXPECT_EQ(listed->events[0].peer.client_config.endpoint, "http://10.0.0.7:4600");

  std::optional<std::string> version = "5";
  std::string moved = item;
  moved.replace(moved.find("10.0.0.7"), 8, "10.0.0.8");
  auto line = read_watch_line(R"({"type":"MODIFIED","object":)" + moved + "}", state, version);
  EXPECT_EQ(line.kind, WatchLine::Kind::Failed);
  EXPECT_NE(line.error.find(too_deep), std::string::npos) << line.error;
  EXPECT_TRUE(line.events.empty());
  EXPECT_EQ(version, "5");
  EXPECT_FALSE(parse_endpoint_slice(item));
  EXPECT_TRUE(parse_endpoint_slice(flat));
}

// An ERROR event is a Status object whatever its members hold: a 410 asks for a
// new list, anything else ends the watch with the message when it is text that
// says something (an empty one reads as "watch error"). A
// code or message of another type is read as absent, never thrown out of the
// watcher (which would end the node).
TEST(KubeDocuments, ErrorEventsOfAnyShapeEndTheWatch) {
  struct Case {
    const char* line;
    WatchLine::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"ERROR","object":{"kind":"Status","code":410,"message":"too old resource version"}})",
       WatchLine::Kind::Relist, ""},
      {R"({"type":"ERROR","object":{"code":500,"message":"etcd unavailable"}})", WatchLine::Kind::Failed, "etcd unavailable"},
      {R"({"type":"ERROR","object":{"code":"410","message":"gone"}})", WatchLine::Kind::Failed, "gone"},
      {R"({"type":"ERROR","object":{"code":null,"message":{"text":"x"}}})", WatchLine::Kind::Failed, "watch error"},
      {R"({"type":"ERROR","object":{"code":[410],"message":7}})", WatchLine::Kind::Failed, "watch error"},
      {R"({"type":"ERROR","object":"gone"})", WatchLine::Kind::Failed, "watch error"},
      {R"({"type":"ERROR"})", WatchLine::Kind::Failed, "watch error"},
      {R"({"type":"ERROR","object":{"code":"410","message":""}})", WatchLine::Kind::Failed, "watch error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SliceWatch state("vorn-0", kPort);
    std::optional<std::string> version = "5";
    WatchLine read;
    ASSERT_NO_THROW(read = read_watch_line(c.line, state, version));
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.error, c.error);
    EXPECT_TRUE(read.events.empty());
    EXPECT_EQ(version, "5");
  }
}

}  // namespace
}  // namespace vorn::peer_sync
