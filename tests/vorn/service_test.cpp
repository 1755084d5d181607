// The node service in one process: the run sequence and its edge cases, the
// bookkeeping of servers and clients (one link per endpoint, a replaced server
// stopped), the enforce_pqc rule, two services linked over gRPC and over a
// WebSocket with applications exchanging a publication, and shutdown.
#include "vorn/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "auth/shared_secret.h"
#include "base/log.h"
#include "proto/builder.h"
#include "support/run_test.h"
#include "support/reserved_port.h"
#include "vorn/runtime.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using config::component::ComponentId;
using K = ServiceError::Kind;

const std::string kSecret = "0123456789abcdef0123456789abcdef-secret";

ComponentId id_of(std::string_view text) { return *ComponentId::parse(text); }

config::ServerConfig grpc_server() {
  config::ServerConfig s;
  s.endpoint = "127.0.0.1:0";
  s.tls_setting.insecure = true;
  return s;
}

config::ServerConfig ws_server() {
  config::ServerConfig s;
  s.endpoint = "ws://127.0.0.1:0/link";
  s.tls_setting.insecure = true;
  return s;
}

// A client of `server` (recorded under `endpoint` in `host`), failing fast.
config::ClientConfig client_of(const Service& host, const config::ServerConfig& server) {
  auto local = host.server_local_address(server.endpoint);
  EXPECT_TRUE(local.has_value());
  const std::uint16_t port = local ? local->port() : 1;
  auto c = config::ClientConfig::with_endpoint(server.is_websocket_endpoint()
                                                   ? fmt::format("ws://127.0.0.1:{}/link", port)
                                                   : fmt::format("http://127.0.0.1:{}", port));
  c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 0);
  return c;
}

std::unique_ptr<Service> service_with(asio::io_context& io, std::string_view id, ServiceConfiguration cfg) {
  auto s = Service::from_configuration(io.get_executor(), cfg, id_of(id));
  EXPECT_TRUE(s.has_value()) << (s ? "" : base::chain(s.error()));
  return s ? std::move(*s) : nullptr;
}

ServiceConfiguration serving(std::vector<config::ServerConfig> servers) {
  auto cfg = ServiceConfiguration::make_default();
  cfg.dataplane.servers = std::move(servers);
  return cfg;
}

// The names of the spans an event was emitted in, outermost first.
std::string span_path(const log::Event& e) {
  std::string out;
  for (const log::SpanNode* n = e.spans.get(); n != nullptr; n = n->parent.get())
    out = n->name + (out.empty() ? "" : ":" + out);
  return out;
}

using test::sleep_for;

// Whether something accepts TCP connections on the port.
asio::awaitable<bool> accepts(std::uint16_t port) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Polls until the port refuses connections, at most two seconds.
asio::awaitable<bool> stops_accepting(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (!co_await accepts(port)) co_return true;
    co_await sleep_for(10ms);
  }
  co_return false;
}

auth::AuthProvider provider(const std::string& id) { return auth::AuthProvider(*auth::SharedSecret::make(id, kSecret)); }
auth::AuthVerifier verifier(const std::string& id) { return auth::AuthVerifier(*auth::SharedSecret::make(id, kSecret)); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_max_level(log::Level::Debug); }
  void TearDown() override { log::set_max_level(log::Level::Info); }
  log::CaptureSink capture;
  asio::io_context io;
};

// ---- error texts -------------------------------------------------------------------

TEST(ServiceErrorText, DisplayAndDebugForms) {
  struct Case {
    ServiceError error;
    std::string display;
    std::string debug;
  };
  const config::ConfigError cfg_error = config::ConfigError::of(config::ConfigError::Kind::MissingEndpoint);
  const Case cases[] = {
      {K::NoServerOrClientConfigured, "no server or client configured", "NoServerOrClientConfigured"},
      {ServiceError::with_text(K::InvalidConfig, ""), "invalid configuration: ", "InvalidConfig(\"\")"},
      {ServiceError::with_text(K::InvalidConfig, "domain_name must be set when auth is configured"),
       "invalid configuration: domain_name must be set when auth is configured",
       "InvalidConfig(\"domain_name must be set when auth is configured\")"},
      {ServiceError::with_text(K::ClientAlreadyConnected, "http://a:1"), "client already connected: http://a:1",
       "ClientAlreadyConnected(\"http://a:1\")"},
      {ServiceError::different_id("e", 1, 2), "different id found for connection e: expected 1, found 2",
       "DifferentIdForConnection { endpoint: \"e\", expected: 1, found: 2 }"},
      {ServiceError::data_path(datapath::DataPathError(datapath::DataPathError::AlreadyClosedError{})),
       "datapath error", "DataPath(AlreadyClosedError)"},
      {ServiceError::wrap(K::ConfigError, cfg_error), "grpc configuration error", "ConfigError(MissingEndpoint)"},
      {ServiceError::controller_config(cfg_error), "controller error", "Controller(ConfigError(MissingEndpoint))"},
      {ServiceError::with_text(K::MessageSendingError, "channel closed"), "error sending message: channel closed",
       "MessageSendingError(\"channel closed\")"},
      {K::DrainTimeoutError, "timed out while waiting for sessions to close", "DrainTimeoutError"},
      {K::Unknown, "unknown error", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Wrapping kinds keep the inner error as their cause, not in their text.
  const auto controller = ServiceError::controller_config(cfg_error);
  EXPECT_EQ(base::cause_texts(controller.cause()),
            (std::vector<std::string>{"configuration error", cfg_error.display()}));
  const auto dp = ServiceError::data_path(datapath::DataPathError(datapath::DataPathError::AlreadyClosedError{}));
  ASSERT_NE(dp.data_path_error(), nullptr);
  EXPECT_TRUE(dp.data_path_error()->is<datapath::DataPathError::AlreadyClosedError>());
  EXPECT_TRUE(base::chain_contains(dp, "data path is already closed"));
}

TEST(ServerAddress, BareIpv6HostsGetBrackets) {
  EXPECT_EQ(server_address("::1", 80), "[::1]:80");
  EXPECT_EQ(server_address("[::1]", 80), "[::1]:80");
  EXPECT_EQ(server_address("localhost", 80), "localhost:80");
  EXPECT_EQ(server_address("", 80), ":80");
}

// ---- construction and configuration ---------------------------------------------------

TEST(ServiceConstruction, NamesAndProcessorSettings) {
  asio::io_context io;
  auto bare = Service::create(io.get_executor(), "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(service_id_text((*bare)->id()), "vorn");
  auto named = Service::create(io.get_executor(), "edge-1");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(service_id_text((*named)->id()), "vorn/edge-1");
  EXPECT_NE((*bare)->config().node_id, (*named)->config().node_id);
  // No server: the processor's defaults; with servers, the first server's.
  EXPECT_FALSE((*bare)->message_processor()->settings().require_header_mac);
  EXPECT_EQ((*bare)->message_processor()->settings().negotiation_timeout, datapath::kDefaultNegotiationTimeout);
  auto first = grpc_server();
  first.require_header_mac = true;
  auto second = grpc_server();
  second.require_header_mac = false;
  auto svc = Service::from_configuration(io.get_executor(), serving({first, second}), id_of("vorn/x"));
  ASSERT_TRUE(svc.has_value());
  EXPECT_TRUE((*svc)->message_processor()->settings().require_header_mac);
  const auto bad = Service::create(io.get_executor(), std::string(config::component::kMaxNameLength + 1, 'n'));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), K::IdError);
}

TEST(EnforcePqc, SectionFlagIsOredIntoEveryEntryAndDemandsTls13) {
  struct Case {
    bool section;
    bool entry;
    std::string tls_version;
    bool ok;
    bool entry_after;
  };
  const Case cases[] = {
      {false, false, "tls1.3", true, false},
      {false, true, "tls1.3", true, true},  // the entry's own demand survives a section without it
      {true, false, "tls1.3", true, true},
      {true, true, "tls1.3", true, true},
      {true, false, "tls1.2", false, true},
      {false, true, "tls1.2", false, true},
  };
  for (const Case& c : cases) {
    ServiceEndpointsConfig section;
    section.enforce_pqc = c.section;
    auto client = config::ClientConfig::with_endpoint("http://127.0.0.1:1");
    client.tls_setting.config.enforce_pqc = c.entry;
    client.tls_setting.config.tls_version = c.tls_version;
    section.clients.push_back(client);
    auto r = apply_enforce_pqc(section);
    EXPECT_EQ(r.has_value(), c.ok) << c.section << c.entry << c.tls_version;
    EXPECT_EQ(section.clients[0].tls_setting.config.enforce_pqc, c.entry_after) << c.section << c.entry;
  }
}

TEST(EnforcePqc, FromConfigurationRefusesAnOldTlsVersionAsAControllerError) {
  asio::io_context io;
  auto cfg = ServiceConfiguration::make_default();
  cfg.dataplane.enforce_pqc = true;
  auto client = config::ClientConfig::with_endpoint("http://127.0.0.1:1");
  client.tls_setting.config.tls_version = "tls1.2";
  cfg.dataplane.clients.push_back(client);
  auto svc = Service::from_configuration(io.get_executor(), cfg, id_of("vorn/x"));
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().display(), "controller error");
  EXPECT_TRUE(base::chain_contains(svc.error(), "configuration error"));

  // Kept on: a link that demands post-quantum negotiation keeps demanding it.
  cfg.dataplane.enforce_pqc = false;
  cfg.dataplane.clients[0].tls_setting.config.tls_version = "tls1.3";
  cfg.dataplane.clients[0].tls_setting.config.enforce_pqc = true;
  auto kept = Service::from_configuration(io.get_executor(), cfg, id_of("vorn/x"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE((*kept)->config().dataplane.clients[0].tls_setting.config.enforce_pqc);
}

TEST(ValidateServiceConfiguration, DataPlaneEntriesThenTheControllerSection) {
  auto cfg = ServiceConfiguration::make_default();
  EXPECT_TRUE(validate_service_configuration(cfg).has_value());
  cfg.dataplane.clients.push_back(config::ClientConfig::with_endpoint(""));
  auto r = validate_service_configuration(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::ConfigError);
  cfg.dataplane.clients.clear();
  cfg.controller.clients.push_back(config::ClientConfig::with_endpoint(""));
  r = validate_service_configuration(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::Controller);
  // Data-plane outbound clients are not checked.
  cfg.controller.clients.clear();
  cfg.dataplane.outbound_clients.push_back(config::ClientConfig::with_endpoint(""));
  EXPECT_TRUE(validate_service_configuration(cfg).has_value());
}

// ---- the run sequence --------------------------------------------------------------------

TEST_F(ServiceTest, NeitherServerNorClientFailsEvenWithControllerOrPeers) {
  auto cfg = ServiceConfiguration::make_default();
  cfg.controller.enforce_pqc = true;
  auto svc = service_with(io, "vorn/x", cfg);
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto r = co_await svc->run();
    VORN_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "no server or client configured");
    EXPECT_EQ(svc->server_count(), 0u);
  });
}

TEST_F(ServiceTest, SecondServerFailingLeavesTheFirstRecordedAndRunning) {
  auto bad = grpc_server();
  bad.endpoint = "ws://256.1.1.1:0/link";  // does not resolve to an address
  auto cfg = serving({grpc_server(), bad});
  cfg.dataplane.clients.push_back(config::ClientConfig::with_endpoint("http://127.0.0.1:1"));
  auto svc = service_with(io, "vorn/x", cfg);
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto r = co_await svc->run();
    VORN_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().kind(), K::DataPath);
    EXPECT_EQ(svc->server_count(), 1u);
    EXPECT_EQ(svc->client_count(), 0u);  // the clients after the failure are not dialled
    auto first = svc->server_local_address("127.0.0.1:0");
    VORN_CO_ASSERT(first.has_value());
    EXPECT_TRUE(co_await accepts(first->port()));
    EXPECT_FALSE(capture.contains("no controller configuration provided, skipping controller startup"));
    // The drop stops what the failed run left running.
    svc.reset();
    EXPECT_TRUE(capture.contains("cancelling server on drop"));
    EXPECT_TRUE(co_await stops_accepting(first->port()));
  });
}

// A fresh Ed25519 key as a PKCS#8 PEM block.
std::string ed25519_pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// The auth checks and the provider build belong to the controller branch: with
// the default controller section nothing of `auth` is looked at.
TEST_F(ServiceTest, ControllerBranchChecksAuthOnlyWhenAControllerIsConfigured) {
  using config::auth::KeyData;
  using config::auth::NodeJwtConfig;
  using config::auth::SharedSecretConfig;
  const config::auth::AuthConfig secret{SharedSecretConfig{std::string("other"), kSecret}};
  struct Case {
    std::string name;
    bool controller;
    std::optional<std::string> domain;
    std::string node_id;
    config::auth::AuthConfig auth;
    std::string error_start;  // empty: the run succeeds
  };
  const std::string kNoKeys = R"({"keys":[]})";  // trusted keys: an empty set
  const std::vector<Case> cases = {
      {"default controller: no auth checks", false, std::nullopt, "", secret, ""},
      {"no domain", true, std::nullopt, "node-1", secret,
       "invalid configuration: domain_name must be set when auth is configured"},
      {"no domain and no node id", true, std::nullopt, "", secret,
       "invalid configuration: domain_name must be set when auth is configured"},
      {"no node id", true, "acme", "", secret, "invalid configuration: node_id must be set when auth is configured"},
      {"shared secret", true, "acme", "node-1", secret, ""},
      {"short secret", true, "acme", "node-1", {SharedSecretConfig{std::nullopt, "short"}},
       "invalid configuration: failed to build auth provider: "},
      // The identity "my domain/node-1" holds a blank, which a shared secret refuses.
      {"blank in identity", true, "my domain", "node-1", secret,
       "invalid configuration: failed to build auth provider: "},
      {"signing key", true, "acme", "node-1", {NodeJwtConfig{KeyData::data(ed25519_pem()), KeyData::data(kNoKeys)}}, ""},
      {"not a key", true, "acme", "node-1", {NodeJwtConfig{KeyData::data("not a pem"), KeyData::data(kNoKeys)}},
       "invalid configuration: invalid auth configuration: "},
      {"missing key file", true, "acme", "node-1",
       {NodeJwtConfig{KeyData::file("/nonexistent/vorn-node-key.pem"), KeyData::data(kNoKeys)}},
       "invalid configuration: invalid auth configuration: "},
      // The keys it trusts are read with its own, after them.
      {"trusted keys that are no key set", true, "acme", "node-1",
       {NodeJwtConfig{KeyData::data(ed25519_pem()), KeyData::data("{}")}},
       "invalid configuration: invalid auth configuration: "},
      {"a missing trusted keys file", true, "acme", "node-1",
       {NodeJwtConfig{KeyData::data(ed25519_pem()), KeyData::file("/nonexistent/vorn-trusted-keys.json")}},
       "invalid configuration: invalid auth configuration: "},
  };
  for (const Case& c : cases) {
    capture.clear();
    auto cfg = serving({grpc_server()});
    cfg.node_id = c.node_id;
    cfg.domain_name = c.domain;
    cfg.auth = c.auth;
    cfg.controller.enforce_pqc = c.controller;
    auto svc = service_with(io, "vorn/x", cfg);
    ASSERT_TRUE(svc) << c.name;
    ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
      auto r = co_await svc->run();
      if (c.error_start.empty()) {
        EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : base::chain(r.error()));
      } else {
        VORN_CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().kind(), K::InvalidConfig) << c.name;
        EXPECT_TRUE(r.error().display().starts_with(c.error_start)) << c.name << ": " << r.error().display();
      }
      co_await svc->shutdown();
    });
    EXPECT_EQ(capture.contains("no controller configuration provided, skipping controller startup"), !c.controller)
        << c.name;
    // A controller runs (and was stopped by the shutdown) only when its section
    // is present and the checks passed.
    EXPECT_EQ(svc->controller() != nullptr, c.controller && c.error_start.empty()) << c.name;
  }
}

// A controller that cannot start (its control plane cannot be reached) fails
// the run as "controller error", with the controller's own error behind it;
// one that starts is stopped by the service's shutdown.
TEST_F(ServiceTest, TheControllerStartsLastAndItsFailureIsTheRunsControllerError) {
  const std::uint16_t closed = ::vorn::test::reserved_loopback_port();
  auto unreachable = config::ClientConfig::with_endpoint(fmt::format("http://127.0.0.1:{}", closed));
  unreachable.tls_setting.insecure = true;
  unreachable.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 1);
  auto cfg = serving({grpc_server()});
  cfg.controller.clients = {unreachable};
  auto svc = service_with(io, "vorn/x", cfg);
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto r = co_await svc->run();
    VORN_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().kind(), K::Controller);
    EXPECT_TRUE(base::chain(r.error()).starts_with("controller error\nCaused by:\n  -> configuration error"))
        << base::chain(r.error());
    // The data-plane server started before the controller and runs on.
    EXPECT_EQ(svc->server_count(), 1u);
    EXPECT_EQ(svc->controller(), nullptr);
    co_await svc->shutdown();
  });
}

// ---- servers and clients ---------------------------------------------------------------

TEST_F(ServiceTest, AServerStartedAgainForTheSameEndpointStopsTheOneItReplaces) {
  for (const auto& server : {grpc_server(), ws_server()}) {
    auto svc = service_with(io, "vorn/x", serving({server}));
    ASSERT_TRUE(svc);
    ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
      auto first = co_await svc->run_server(server);
      VORN_CO_ASSERT(first.has_value());
      const auto first_port = svc->server_local_address(server.endpoint)->port();
      auto second = co_await svc->run_server(server);
      VORN_CO_ASSERT(second.has_value());
      const auto second_port = svc->server_local_address(server.endpoint)->port();
      EXPECT_NE(first_port, second_port);
      EXPECT_EQ(svc->server_count(), 1u);
      EXPECT_TRUE(co_await stops_accepting(first_port)) << server.endpoint;
      EXPECT_TRUE(co_await accepts(second_port)) << server.endpoint;
      co_await svc->shutdown();
      EXPECT_TRUE(co_await stops_accepting(second_port)) << server.endpoint;
    });
  }
}

TEST_F(ServiceTest, OneLinkPerEndpointEvenForConcurrentConnects) {
  auto host = service_with(io, "vorn/host", serving({grpc_server()}));
  auto dialer = service_with(io, "vorn/dialer", ServiceConfiguration::make_default());
  ASSERT_TRUE(host && dialer);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    VORN_CO_ASSERT((co_await host->run()).has_value());
    const auto client = client_of(*host, grpc_server());
    // Two connects racing for one endpoint: one dials, the other is refused at once.
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (dialer->connect(client) && dialer->connect(client));
    EXPECT_NE(a.has_value(), b.has_value());
    const auto& refused = a ? b : a;
    VORN_CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().display(), "client already connected: " + client.endpoint);
    EXPECT_EQ(dialer->client_count(), 1u);
    EXPECT_EQ(dialer->message_processor()->running_tasks(), 1u);
    // A later connect for the recorded endpoint is refused too; another spelling is another link.
    auto again = co_await dialer->connect(client);
    VORN_CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error().kind(), K::ClientAlreadyConnected);
    auto other = client;
    other.endpoint += "/";
    auto second = co_await dialer->connect(other);
    EXPECT_TRUE(second.has_value()) << (second ? "" : base::chain(second.error()));
    EXPECT_EQ(dialer->client_count(), 2u);
    EXPECT_EQ(capture.find("client connected").size(), 2u);
    co_await dialer->shutdown();
    co_await host->shutdown();
  });
}

TEST_F(ServiceTest, DuplicateClientEntriesEndTheRunWithTheFirstLinkKept) {
  auto host = service_with(io, "vorn/host", serving({ws_server()}));
  ASSERT_TRUE(host);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    VORN_CO_ASSERT((co_await host->run()).has_value());
    auto cfg = ServiceConfiguration::make_default();
    const auto client = client_of(*host, ws_server());
    cfg.dataplane.clients = {client, client};
    auto dialer = service_with(io, "vorn/dialer", cfg);
    VORN_CO_ASSERT(dialer);
    auto r = co_await dialer->run();
    VORN_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "client already connected: " + client.endpoint);
    auto conn = dialer->client_connection(client.endpoint);
    VORN_CO_ASSERT(conn.has_value());
    EXPECT_TRUE(dialer->message_processor()->forwarder().connection_table().contains(*conn));
    co_await dialer->shutdown();
    co_await host->shutdown();
  });
}

TEST_F(ServiceTest, FailedConnectRecordsNothing) {
  auto svc = service_with(io, "vorn/x", ServiceConfiguration::make_default());
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ftp = config::ClientConfig::with_endpoint("ftp://127.0.0.1:1");
    auto r = co_await svc->connect(ftp);
    VORN_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().kind(), K::DataPath);
    EXPECT_EQ(svc->client_count(), 0u);
    EXPECT_FALSE(capture.contains("client connected"));
    VORN_CO_ASSERT((co_await svc->shutdown()).has_value());
    // Once drained, the data path is closed for new links and servers.
    auto late = co_await svc->connect(config::ClientConfig::with_endpoint("http://127.0.0.1:1"));
    VORN_CO_ASSERT(!late.has_value());
    EXPECT_TRUE(base::chain_contains(late.error(), "data path is already closed"));
    auto server = co_await svc->run_server(grpc_server());
    VORN_CO_ASSERT(!server.has_value());
    EXPECT_TRUE(base::chain_contains(server.error(), "data path is already closed"));
  });
}

// ---- two linked services with applications --------------------------------------------

proto::Message publication(const proto::Name& from, const proto::Name& to, std::string text) {
  return *proto::Message::builder()
              .source(from)
              .destination(to)
              .identity("set by the caller")
              .ttl(8)
              .fanout(1)
              .session_id(7)
              .message_id(3)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("text", proto::Bytes(text.begin(), text.end()))
              .build_publish();
}

asio::awaitable<std::optional<AppItem>> next_item(AppReceiver& rx) {
  using namespace asio::experimental::awaitable_operators;
  auto next = rx.receive();
  auto limit = sleep_for(5s);
  auto r = co_await (std::move(next) || std::move(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// The first error item, which ends the notifications, past at most three
// others; nothing when none comes.
asio::awaitable<std::optional<AppItem>> closing_item(AppReceiver& rx) {
  std::optional<AppItem> last;
  for (int i = 0; i < 4; ++i) {
    last = co_await next_item(rx);
    if (!last || !last->has_value()) break;
  }
  co_return last;
}

// The next delivery of a session, or nothing within 5 s.
asio::awaitable<std::optional<session::AppDelivery>> next_delivery(session::AppDeliveryReceiver& rx) {
  using namespace asio::experimental::awaitable_operators;
  auto next = rx.receive();
  auto limit = sleep_for(5s);
  auto r = co_await (std::move(next) || std::move(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

class LinkedServices : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkedServices, AppsExchangeAPublicationThenShutdownClosesEverything) {
  const auto server = GetParam() ? ws_server() : grpc_server();
  auto x = service_with(io, "vorn/x", serving({server}));
  ASSERT_TRUE(x);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    VORN_CO_ASSERT((co_await x->run()).has_value());
    auto cfg = ServiceConfiguration::make_default();
    const auto client = client_of(*x, server);
    cfg.dataplane.clients = {client};
    auto y = service_with(io, "vorn/y", cfg);
    VORN_CO_ASSERT(y);
    VORN_CO_ASSERT((co_await y->run()).has_value());
    const auto conn = y->client_connection(client.endpoint);
    VORN_CO_ASSERT(conn.has_value());
    // Each step logs inside its own span, under the run's.
    const auto connected = capture.find("client connected");
    VORN_CO_ASSERT(connected.size() == 1u);
    EXPECT_EQ(span_path(connected[0]), "run:connect");
    EXPECT_EQ(connected[0].field("conn_id"), std::optional<std::string_view>(std::to_string(*conn)));
    const auto started = capture.find("dataplane server started");
    VORN_CO_ASSERT(started.size() == 1u);
    EXPECT_EQ(span_path(started[0]), "run:run_server");

    auto app_x = x->create_app(proto::Name::from_strings("org", "ns", "receiver"), provider("receiver"),
                               verifier("receiver"));
    auto app_y = y->create_app(proto::Name::from_strings("org", "ns", "sender"), provider("sender"), verifier("sender"));
    VORN_CO_ASSERT(app_x && app_y);
    auto& [rx_app, rx_items] = *app_x;
    auto& [tx_app, tx_items] = *app_y;
    // The application's id comes from its identity.
    EXPECT_NE(*rx_app->name().id(), proto::kNoId);

    // A point-to-point session from the sender to the receiver over the link:
    // a route for the receiver's name on y, the sender's own name subscribed
    // over the link so that x routes the receiver's answers back.
    const auto topic = proto::Name::from_strings("org", "ns", "topic");
    const proto::Name receiver = rx_app->name();
    const proto::Name sender = tx_app->name();
    // The receiver answers sessions under the names it subscribed.
    auto reachable = co_await rx_app->subscribe(receiver);
    VORN_CO_ASSERT(reachable.has_value());
    auto route = co_await tx_app->set_route(receiver, *conn);
    VORN_CO_ASSERT(route.has_value());
    auto back = co_await tx_app->subscribe(sender, *conn);
    VORN_CO_ASSERT(back.has_value());
    session::SessionConfig config;
    config.session_type = proto::SessionType::PointToPoint;
    config.initiator = true;
    auto created = co_await tx_app->create_session(config, receiver);
    VORN_CO_ASSERT(created.has_value());
    auto established = co_await created->second.receive();
    VORN_CO_ASSERT(established.has_value() && established->has_value());
    auto opened = co_await next_item(rx_items);
    VORN_CO_ASSERT(opened.has_value() && opened->has_value());
    auto controller = created->first.controller.lock();
    VORN_CO_ASSERT(controller != nullptr);
    EXPECT_EQ((**opened).session_id(), controller->id());
    const std::string text = "over the link";
    proto::SharedBytes body(proto::Bytes(text.begin(), text.end()));
    auto published = co_await controller->publish(receiver, std::move(body));
    VORN_CO_ASSERT(published.has_value());
    auto got = co_await next_delivery((**opened).deliveries);
    VORN_CO_ASSERT(got.has_value() && got->has_value());
    const auto* pub = std::get_if<proto::Publish>(&*(**got).message_type);
    VORN_CO_ASSERT(pub && pub->msg);
    VORN_CO_ASSERT(pub->msg->content_type.has_value());
    const auto* payload = std::get_if<proto::ApplicationPayload>(&*pub->msg->content_type);
    VORN_CO_ASSERT(payload);
    EXPECT_EQ(std::string(payload->blob.begin(), payload->blob.end()), "over the link");
    // The session stamped the sender's token.
    EXPECT_FALSE((**got).get_identity().value_or("").empty());
    EXPECT_EQ(pub->session->session_id, controller->id());
    controller.reset();

    VORN_CO_ASSERT((co_await y->shutdown()).has_value());
    EXPECT_EQ(y->client_count(), 0u);
    EXPECT_TRUE(capture.contains(fmt::format("disconnecting client: {} (conn_id={})", client.endpoint, *conn)));
    const auto port = x->server_local_address(server.endpoint)->port();
    VORN_CO_ASSERT((co_await x->shutdown()).has_value());
    EXPECT_EQ(x->server_count(), 0u);
    EXPECT_TRUE(co_await stops_accepting(port));
    // The receiver's local connection closed with the drain.
    const std::optional<AppItem> last = co_await closing_item(rx_items);
    VORN_CO_ASSERT(last.has_value() && !last->has_value());
    EXPECT_EQ(last->error().kind(), session::SessionError::Kind::VornChannelClosed);
    // After the drain the application can send nothing.
    auto after = co_await tx_app->send_message(publication(tx_app->name(), topic, "too late"));
    VORN_CO_ASSERT(!after.has_value());
    EXPECT_EQ(after.error().display(), "error sending message: channel closed");
    // A second shutdown finds the data path closed.
    auto twice = co_await x->shutdown();
    VORN_CO_ASSERT(!twice.has_value());
    EXPECT_TRUE(base::chain_contains(twice.error(), "data path is already closed"));
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkedServices, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WebSocket" : "Grpc"; });

// ---- the acknowledgement registry and the application on one node ------------------------

TEST(SubscriptionManagerTest, EachWaiterEndsConfirmedRejectedClosedOrTimedOut) {
  asio::io_context io;
  auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), 8, false);
  SubscriptionManager registry(tx, io.get_executor());
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ok_reg = registry.register_with_new_id();
    auto no_reg = registry.register_with_new_id();
    auto gone_reg = registry.register_with_new_id();
    auto late_reg = registry.register_with_new_id();
    EXPECT_EQ(late_reg.first, ok_reg.first + 3);
    registry.on_subscription_ack({ok_reg.first, true, ""});
    registry.on_subscription_ack({no_reg.first, false, "subscription refused"});
    registry.remove(gone_reg.first);
    EXPECT_EQ(registry.pending(), 1u);

    auto confirmed = co_await wait_for_ack(ok_reg.second, 1s);
    EXPECT_TRUE(confirmed.has_value());
    auto rejected = co_await wait_for_ack(no_reg.second, 1s);
    VORN_CO_ASSERT(!rejected.has_value());
    EXPECT_EQ(rejected.error().display(), "ack rejected by datapath: subscription refused");
    auto closed = co_await wait_for_ack(gone_reg.second, 1s);
    VORN_CO_ASSERT(!closed.has_value());
    EXPECT_EQ(closed.error().kind(), AckError::Kind::ChannelClosed);
    auto timed_out = co_await wait_for_ack(late_reg.second, 50ms);
    VORN_CO_ASSERT(!timed_out.has_value());
    EXPECT_EQ(timed_out.error().display(), "ack timed out");

    // A second answer for an id finds no waiter and changes nothing.
    registry.on_subscription_ack({ok_reg.first, false, "again"});
    EXPECT_EQ(registry.pending(), 1u);

    // The registry's own subscribe sends without identity token.
    const auto name = proto::Name::from_strings("a", "b", "c");
    auto sent = co_await registry.subscribe(name, name, std::uint64_t{5});
    VORN_CO_ASSERT(sent.has_value());
    EXPECT_EQ(sent->first, late_reg.first + 1);
    auto item = co_await rx.receive();
    VORN_CO_ASSERT(item && item->has_value());
    const auto& sub = std::get<proto::Subscribe>(*(**item).message_type);
    EXPECT_EQ(sub.subscription_id, sent->first);
    EXPECT_TRUE(sub.header->identity.empty());
    EXPECT_EQ(sub.header->forward_to, std::optional<std::uint64_t>(5));
  });
}

// Waits until the capture holds `text` at least `times` times, at most 5 s.
asio::awaitable<bool> logged(log::CaptureSink& capture, std::string_view text, std::size_t times = 1) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (capture.find(text).size() < times) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
}

TEST_F(ServiceTest, UnroutablePublicationComesBackAsAReportAndTheOwnNameIsSubscribed) {
  auto svc = service_with(io, "vorn/x", serving({grpc_server()}));
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto created = svc->create_app(proto::Name::from_strings("org", "ns", "lonely"), provider("lonely"),
                                   verifier("lonely"));
    VORN_CO_ASSERT(created.has_value());
    auto& [app, items] = *created;
    const auto nowhere = proto::Name::from_strings("org", "ns", "nowhere");
    auto sent = co_await app->send_message(publication(app->name(), nowhere, "unroutable"));
    VORN_CO_ASSERT(sent.has_value());
    // The data plane's report names session 7, which the application's
    // session layer does not hold: it is logged and dropped there.
    const bool reported = co_await logged(capture, "received error from VORN for unknown session id");
    EXPECT_TRUE(reported);
    EXPECT_TRUE(capture.contains("received error from VORN"));

    // Its own name reaches it from another application: the initial
    // self-subscription was confirmed, and the publication reached its
    // session layer (which holds no session 7 either).
    auto other = svc->create_app(proto::Name::from_strings("org", "ns", "other"), provider("other"), verifier("other"));
    VORN_CO_ASSERT(other.has_value());
    auto self = co_await other->first->send_message(publication(other->first->name(), app->name(), "to lonely"));
    VORN_CO_ASSERT(self.has_value());
    const bool arrived = co_await logged(capture, "received channel message with unknown session id");
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(capture.contains("initial self-subscription confirmed"));
    co_await svc->shutdown();
  });
}

// An application placed on an executor of its own is served there whole: its
// receive task and the data plane's side of its connection run on it, so
// its subscription is acknowledged while the service's own context never
// runs. (Left on the service's context, the acknowledgement never comes.)
TEST_F(ServiceTest, AnApplicationPlacedOnAnExecutorIsServedThereWhole) {
  asio::io_context home;
  auto svc = service_with(io, "vorn/x", ServiceConfiguration::make_default());
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(home, [&]() -> asio::awaitable<void> {
    AppOptions options;
    options.executor = home.get_executor();
    options.ack_timeout = 2s;
    auto created = svc->create_app_with_options(proto::Name::from_strings("org", "ns", "placed"), provider("placed"),
                                                verifier("placed"), std::move(options));
    VORN_CO_ASSERT(created.has_value());
    auto& app = created->first;
    auto subscribed = co_await app->subscribe(proto::Name::from_strings("org", "ns", "placed-too"));
    EXPECT_TRUE(subscribed.has_value()) << (subscribed ? "" : subscribed.error().display());
    app->stop();
  });
}

// The text of a delivered message (its payload up to the padding).
std::string text_of(const proto::Message& m) {
  const auto* pub = std::get_if<proto::Publish>(&*m.message_type);
  if (pub == nullptr || !pub->msg || !pub->msg->content_type) return {};
  const auto* payload = std::get_if<proto::ApplicationPayload>(&*pub->msg->content_type);
  if (payload == nullptr) return {};
  std::string text(payload->blob.begin(), payload->blob.end());
  return text.substr(0, text.find(' '));
}

// An application that stops reading one of its sessions: that session's
// deliveries hold no more than their bound in bytes, what does not fit is
// dropped and reported in the same deliveries right behind what was given
// (no later event needed), the application's other session flows on
// meanwhile, and once the application reads again it is given what comes
// next, behind the report of the rest of what was dropped.
TEST_F(ServiceTest, AStalledSessionDropsAndReportsPastItsByteBoundAndHoldsUpNoOtherSession) {
  constexpr std::size_t kBound = 64 * 1024;
  constexpr int kStalled = 200;  // 1 KiB each: about a fifth of them fit
  constexpr int kOther = 200;
  constexpr int kAfter = 20;
  auto svc = service_with(io, "vorn/x", ServiceConfiguration::make_default());
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    AppOptions options;
    options.sessions.app_delivery_bytes = kBound;
    auto reader = svc->create_app_with_options(proto::Name::from_strings("org", "ns", "reader"), provider("reader"),
                                               verifier("reader"), std::move(options));
    auto writer = svc->create_app(proto::Name::from_strings("org", "ns", "writer"), provider("writer"),
                                  verifier("writer"));
    VORN_CO_ASSERT(reader && writer);
    auto& [reader_app, reader_items] = *reader;
    const proto::Name reader_name = reader_app->name();
    VORN_CO_ASSERT((co_await reader_app->subscribe(reader_name)).has_value());
    session::SessionConfig config;
    config.session_type = proto::SessionType::PointToPoint;
    config.initiator = true;
    // Two sessions from the writer to the reader: [0] is left unread, [1] is read.
    std::vector<std::shared_ptr<session::SessionController>> out;
    std::vector<session::SessionContext> in;
    for (int i = 0; i < 2; ++i) {
      auto created = co_await writer->first->create_session(config, reader_name);
      VORN_CO_ASSERT(created.has_value());
      auto established = co_await created->second.receive();
      VORN_CO_ASSERT(established.has_value() && established->has_value());
      auto opened = co_await next_item(reader_items);
      VORN_CO_ASSERT(opened.has_value() && opened->has_value());
      out.push_back(created->first.controller.lock());
      VORN_CO_ASSERT(out.back() != nullptr && (**opened).session_id() == out.back()->id());
      in.push_back(std::move(**opened));
    }
    const auto publish = [&](session::SessionController& s, const std::string& text) -> asio::awaitable<bool> {
      std::string padded = text + ' ' + std::string(1024 - text.size() - 1, 'x');
      proto::SharedBytes body(proto::Bytes(padded.begin(), padded.end()));
      auto done = co_await s.publish(reader_name, std::move(body));
      co_return done.has_value() && (co_await done->receive()).has_value();
    };
    for (int i = 0; i < kStalled; ++i) VORN_CO_ASSERT(co_await publish(*out[0], "stalled-" + std::to_string(i)));
    // The other session's messages come behind the stalled one's on the
    // application's link, and all of them arrive, in order, each read as it
    // comes.
    for (int i = 0; i < kOther; ++i) {
      VORN_CO_ASSERT(co_await publish(*out[1], "other-" + std::to_string(i)));
      auto got = co_await next_delivery(in[1].deliveries);
      VORN_CO_ASSERT(got.has_value() && got->has_value());
      VORN_CO_ASSERT(text_of(**got) == "other-" + std::to_string(i));
    }
    // The stalled session's task has handled everything before this query.
    auto stalled = in[0].controller.lock();
    VORN_CO_ASSERT(stalled != nullptr);
    VORN_CO_ASSERT((co_await stalled->participants()).has_value());
    // Held: no more than the bound, and the one report that goes past it.
    EXPECT_LE(in[0].deliveries.queued_weight(), kBound + sizeof(session::AppDelivery));

    // What is there to read now, without waiting: the messages that fit, in
    // order, then the report of the loss.
    int given = 0;
    std::uint64_t dropped = 0;
    session::AppDelivery d;
    while (in[0].deliveries.try_receive(d)) {
      if (!d) {
        VORN_CO_ASSERT(d.error().kind() == session::SessionError::Kind::DeliveriesDropped);
        EXPECT_EQ(d.error().number(), stalled->id());
        EXPECT_GT(d.error().dropped_bytes(), d.error().dropped_messages() * 1024);
        dropped += d.error().dropped_messages();
        break;
      }
      VORN_CO_ASSERT(text_of(*d) == "stalled-" + std::to_string(given));
      ++given;
    }
    EXPECT_GT(given, 0);
    EXPECT_LT(given, kStalled);
    VORN_CO_ASSERT(dropped > 0);  // reported while the application still had not read
    EXPECT_FALSE(in[0].deliveries.try_receive(d)) << "anything behind the report";

    // Read again: the rest of the loss is reported first, then what comes next.
    for (int i = 0; i < kAfter; ++i) VORN_CO_ASSERT(co_await publish(*out[0], "after-" + std::to_string(i)));
    auto rest = co_await next_delivery(in[0].deliveries);
    VORN_CO_ASSERT(rest.has_value() && !rest->has_value());
    VORN_CO_ASSERT(rest->error().kind() == session::SessionError::Kind::DeliveriesDropped);
    dropped += rest->error().dropped_messages();
    EXPECT_EQ(static_cast<std::uint64_t>(given) + dropped, static_cast<std::uint64_t>(kStalled))
        << "every message of the stall is either given or counted as dropped";
    for (int i = 0; i < kAfter; ++i) {
      auto got = co_await next_delivery(in[0].deliveries);
      VORN_CO_ASSERT(got.has_value() && got->has_value());
      EXPECT_EQ(text_of(**got), "after-" + std::to_string(i));
    }
    stalled.reset();
    out.clear();
    co_await svc->shutdown();
  }, 10s);
}

// The initial self-subscription's outcome is logged once it is known, each
// outcome in its own words; a waiter still waiting logs nothing.
TEST(InitialSubscription, EachOutcomeIsLoggedOnceItIsKnown) {
  asio::io_context io;
  auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), 8, false);
  SubscriptionManager registry(tx, io.get_executor());
  log::CaptureSink capture;
  struct Case {
    const char* label;
    std::function<void(std::uint64_t)> answer;
    const char* message;  // nullptr: still awaited
    log::Level level;
    const char* error;  // the `error` field, when there is one
  };
  const std::vector<Case> cases = {
      {"confirmed", [&](std::uint64_t id) { registry.on_subscription_ack({id, true, ""}); },
       "initial self-subscription confirmed", log::Level::Debug, nullptr},
      {"refused", [&](std::uint64_t id) { registry.on_subscription_ack({id, false, "no such name"}); },
       "initial self-subscription failed", log::Level::Error, "no such name"},
      {"closed unanswered", [&](std::uint64_t id) { registry.remove(id); },
       "initial self-subscription ack channel closed", log::Level::Error, nullptr},
      {"not answered yet", [](std::uint64_t) {}, nullptr, log::Level::Error, nullptr},
  };
  log::set_max_level(log::Level::Debug);
  for (const auto& c : cases) {
    auto [id, waiter] = registry.register_with_new_id();
    c.answer(id);
    capture.clear();
    EXPECT_EQ(settle_initial_subscription(waiter, "org/ns/app"), c.message != nullptr) << c.label;
    const auto events = capture.events();
    EXPECT_EQ(events.size(), c.message ? 1u : 0u) << c.label;
    if (!c.message || events.size() != 1u) continue;
    EXPECT_EQ(events[0].message, c.message) << c.label;
    EXPECT_EQ(events[0].target, kAppTarget) << c.label;
    EXPECT_EQ(events[0].level, c.level) << c.label;
    EXPECT_EQ(events[0].field("app_name"), std::optional<std::string_view>("org/ns/app")) << c.label;
    EXPECT_EQ(events[0].field("error"), c.error ? std::optional<std::string_view>(c.error) : std::nullopt)
        << c.label;
  }
  log::set_max_level(log::Level::Info);
}

// Both creation forms log inside the span of the full form; the short form's
// own span holds it.
TEST_F(ServiceTest, AppCreationRunsInTheSpansOfItsForm) {
  auto svc = service_with(io, "vorn/x", serving({grpc_server()}));
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto short_form = svc->create_app(proto::Name::from_strings("org", "ns", "short"), provider("short"),
                                      verifier("short"));
    auto full_form = svc->create_app_with_direction_and_persistence(
        proto::Name::from_strings("org", "ns", "full"), provider("full"), verifier("full"), std::nullopt, std::nullopt);
    VORN_CO_ASSERT(short_form && full_form);
    const auto creating = capture.find("creating app", kServiceTarget);
    VORN_CO_ASSERT(creating.size() == 2u);
    EXPECT_EQ(span_path(creating[0]), "create_app_with_direction:create_app_with_direction_and_persistence");
    EXPECT_EQ(span_path(creating[1]), "create_app_with_direction_and_persistence");
    for (const auto& e : creating) {
      EXPECT_EQ(e.field("persistence"), std::optional<std::string_view>("false"));
      for (const log::SpanNode* n = e.spans.get(); n != nullptr; n = n->parent.get()) {
        EXPECT_EQ(n->target, kServiceTarget) << n->name;
        VORN_CO_ASSERT(n->fields.size() == 1u);
        EXPECT_EQ(n->fields[0].key, "service_id") << n->name;
        EXPECT_EQ(n->fields[0].value, "vorn/x") << n->name;
      }
    }
    co_await svc->shutdown();
  });
}

// When the data plane closes an application's local connection, the
// application hears of it; one that no longer listens is logged as not told.
TEST_F(ServiceTest, AClosedLocalConnectionIsReportedToTheApplicationOrLoggedAsUndelivered) {
  for (const bool listening : {true, false}) {
    capture.clear();
    auto svc = service_with(io, "vorn/x", serving({grpc_server()}));
    ASSERT_TRUE(svc);
    ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
      auto created = svc->create_app(proto::Name::from_strings("org", "ns", "app"), provider("app"), verifier("app"));
      VORN_CO_ASSERT(created.has_value());
      auto& [app, items] = *created;
      if (!listening) items = AppReceiver{};
      VORN_CO_ASSERT((co_await svc->shutdown()).has_value());
      EXPECT_TRUE(co_await logged(capture, "vorn channel closed, stopping message processing loop")) << listening;
      const std::string undelivered = "failed to send vorn channel closed error to application: channel closed";
      if (listening) {
        const std::optional<AppItem> last = co_await closing_item(items);
        VORN_CO_ASSERT(last.has_value() && !last->has_value());
        EXPECT_EQ(last->error().kind(), session::SessionError::Kind::VornChannelClosed);
        EXPECT_FALSE(capture.contains(undelivered));
      } else {
        EXPECT_TRUE(co_await logged(capture, undelivered));
        const auto events = capture.find(undelivered, kAppTarget);
        VORN_CO_ASSERT(events.size() == 1u);
        EXPECT_EQ(events[0].level, log::Level::Debug);
      }
    });
  }
}

TEST_F(ServiceTest, SubscribeNamesTheApplicationInstanceAndSetRouteKeepsTheGivenId) {
  auto svc = service_with(io, "vorn/x", serving({grpc_server()}));
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto a = svc->create_app(proto::Name::from_strings("org", "ns", "a"), provider("a"), verifier("a"));
    auto b = svc->create_app(proto::Name::from_strings("org", "ns", "b"), provider("b"), verifier("b"));
    VORN_CO_ASSERT(a && b);
    auto& [app_a, items_a] = *a;
    auto& [app_b, items_b] = *b;
    const auto topic = proto::Name::from_strings("org", "ns", "topic");
    // Subscribed with an id of its own choosing, the application is still
    // subscribed under its own id: a publication to that other id misses it.
    auto chosen = *topic.with_id(42);
    auto subscribed = co_await app_a->subscribe(chosen);
    VORN_CO_ASSERT(subscribed.has_value());
    // The session layer answers requests to the name under the application's id.
    auto local = app_a->sessions().local_name_for(chosen);
    VORN_CO_ASSERT(local.has_value());
    EXPECT_EQ(local->id().value(), app_a->name().id().value());
    EXPECT_FALSE(app_b->sessions().local_name_for(chosen).has_value());
    auto to_own = *topic.with_id(*app_a->name().id());
    auto own = co_await app_b->send_message(publication(app_b->name(), to_own, "own id"));
    VORN_CO_ASSERT(own.has_value());
    const bool reached = co_await logged(capture, "received channel message with unknown session id");
    EXPECT_TRUE(reached) << "a publication to the application's own id did not reach it";
    auto missed = co_await app_b->send_message(publication(app_b->name(), chosen, "chosen id"));
    VORN_CO_ASSERT(missed.has_value());
    const bool bounced = co_await logged(capture, "received error from VORN for unknown session id");
    EXPECT_TRUE(bounced) << "a publication to another id was not refused";
    // A route is not a subscription: nothing is recorded for the application.
    const auto routed = proto::Name::from_strings("org", "ns", "routed");
    auto route = co_await app_b->set_route(routed, app_a->conn_index());
    VORN_CO_ASSERT(route.has_value());
    EXPECT_FALSE(app_b->sessions().local_name_for(routed).has_value());
    EXPECT_TRUE(capture.contains("set route"));
    co_await svc->shutdown();
  });
}

TEST_F(ServiceTest, HeaderMacRuleComesFromTheFirstServerAndALaterOneWarns) {
  auto first = grpc_server();
  first.require_header_mac = true;
  auto second = ws_server();
  second.require_header_mac = false;
  auto svc = service_with(io, "vorn/x", serving({first, second}));
  ASSERT_TRUE(svc);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    VORN_CO_ASSERT((co_await svc->run()).has_value());
    const auto warned = capture.find(
        "server require_header_mac differs from MessageProcessor; inbound connections use the processor value set at "
        "construction (prefer MessageProcessor::new_with_server_config)");
    VORN_CO_ASSERT(warned.size() == 1u);
    EXPECT_TRUE(svc->message_processor()->settings().require_header_mac);
    EXPECT_EQ(capture.find("dataplane server started").size(), 2u);
    co_await svc->shutdown();
  });
}

TEST_F(ServiceTest, AServerPostQuantumDemandOtherThanTheProcessorsWarns) {
  // Built without from_configuration, so the section's flag was not applied to the server.
  auto server = grpc_server();
  server.tls_setting.config.enforce_pqc = true;
  auto svc = Service::build(io.get_executor(), id_of("vorn/x"), serving({server}));
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    (void)co_await svc->run_server(server);
    const auto warned = capture.find(
        "server enforce_pqc differs from MessageProcessor; inbound connections use the processor value set at "
        "construction");
    VORN_CO_ASSERT(warned.size() == 1u);
    EXPECT_FALSE(svc->message_processor()->settings().enforce_pqc);
    co_await svc->shutdown();
  });
  // Through from_configuration the section's flag reaches the server, and no warning is given.
  capture.clear();
  auto cfg = serving({grpc_server()});
  cfg.dataplane.enforce_pqc = true;
  auto applied = service_with(io, "vorn/y", cfg);
  ASSERT_TRUE(applied);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    (void)co_await applied->run();
    EXPECT_FALSE(capture.contains(
        "server enforce_pqc differs from MessageProcessor; inbound connections use the processor value set at "
        "construction"));
    co_await applied->shutdown();
  });
}

// A service with peers runs peer sync under a token of its own, with the
// peer-aware forwarder in place of the processor's default one; shutdown
// cancels it. Peer links are not clients of the service.
TEST_F(ServiceTest, PeersStartPeerSyncUnderATokenThatShutdownCancels) {
  auto cfg = serving({grpc_server()});
  cfg.node_id = "node-1";
  StaticPeerEntry peer{"node-2", config::ClientConfig::with_endpoint("http://127.0.0.1:1")};
  cfg.peers = PeerConfig{PeerTopology::FullMesh, PeerDiscoveryConfig{StaticDiscovery{{peer}}}};
  auto svc = service_with(io, "vorn/x", cfg);
  ASSERT_TRUE(svc);
  const auto default_forwarder = svc->message_processor()->subscription_forwarder();
  EXPECT_FALSE(default_forwarder->peer_table());
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    VORN_CO_ASSERT((co_await svc->run()).has_value());
    EXPECT_TRUE(capture.contains("starting peer sync"));
    EXPECT_TRUE(svc->has_peer_sync_token());
    const auto forwarder = svc->message_processor()->subscription_forwarder();
    EXPECT_NE(forwarder, default_forwarder);
    EXPECT_TRUE(forwarder->peer_table());
    EXPECT_EQ(forwarder->sync_ttl(), datapath::kPeerSyncTtl);
    EXPECT_EQ(svc->client_count(), 0u);
    co_await svc->shutdown();
    EXPECT_FALSE(svc->has_peer_sync_token());
    // The task sees its token at its next turn.
    asio::steady_timer turn(co_await asio::this_coro::executor);
    for (int i = 0; i < 100 && !capture.contains("peer sync shutting down"); ++i) {
      turn.expires_after(std::chrono::milliseconds(10));
      co_await turn.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(capture.contains("peer sync shutting down"));
  });
}

TEST_F(ServiceTest, DroppingAServiceThatNeverRanLogsNothing) {
  auto svc = service_with(io, "vorn/x", serving({grpc_server()}));
  ASSERT_TRUE(svc);
  const auto processor = svc->message_processor();
  capture.clear();
  svc.reset();
  EXPECT_FALSE(capture.contains("cancelling server on drop"));
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(processor->get_drain_watch().has_value());
}

TEST_F(ServiceTest, DropDisconnectsTheRecordedClients) {
  auto host = service_with(io, "vorn/host", serving({grpc_server()}));
  ASSERT_TRUE(host);
  ::vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    VORN_CO_ASSERT((co_await host->run()).has_value());
    auto cfg = ServiceConfiguration::make_default();
    const auto client = client_of(*host, grpc_server());
    cfg.dataplane.clients = {client};
    auto dialer = service_with(io, "vorn/dialer", cfg);
    VORN_CO_ASSERT(dialer);
    VORN_CO_ASSERT((co_await dialer->run()).has_value());
    const auto processor = dialer->message_processor();
    const auto conn = *dialer->client_connection(client.endpoint);
    dialer.reset();
    EXPECT_TRUE(capture.contains(fmt::format("disconnecting client on drop: {} (conn_id={})", client.endpoint, conn)));
    for (int i = 0; i < 200 && processor->forwarder().connection_table().contains(conn); ++i) co_await sleep_for(10ms);
    EXPECT_FALSE(processor->forwarder().connection_table().contains(conn));
    EXPECT_FALSE(processor->get_drain_watch().has_value());
    co_await host->shutdown();
  });
}

}  // namespace
}  // namespace vorn::vorn

namespace vorn::vorn {
namespace {

// The runner's default service is this one: a file's entry serves, a refused
// entry stops the node at loading, an entry with nothing to serve at starting.
TEST(RunnerWithTheDataPlaneService, EntriesServeOrStopTheNodeWithTheirError) {
  struct Case {
    std::string name;
    std::string services;
    std::optional<NodeError::Kind> failure;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"serves", "  vorn/a:\n    dataplane:\n      servers:\n        - endpoint: \"127.0.0.1:0\"\n"
                 "          tls:\n            insecure: true\n",
       std::nullopt, ""},
      {"post-quantum demand on an old TLS version",
       "  vorn/a:\n    dataplane:\n      enforce_pqc: true\n      clients:\n"
       "        - endpoint: \"http://127.0.0.1:1\"\n          tls:\n            tls_version: tls1.2\n",
       NodeError::Kind::LoadServices, "validation error"},
      {"nothing to serve", "  vorn/a: {}\n", NodeError::Kind::StartService, "no server or client configured"},
  };
  for (const Case& c : cases) {
    log::CaptureSink capture;
    auto loader = load_configuration_text("runtime:\n  drain_timeout: 2s\nservices:\n" + c.services);
    ASSERT_TRUE(loader.has_value()) << c.name;
    RunOptions options;
    options.wait_for_shutdown = []() -> asio::awaitable<void> { co_return; };
    auto rt = Runtime::build("vorn", 2);
    ASSERT_TRUE(rt.has_value());
    auto outcome = (*rt)->block_on(std::move(*loader), std::move(options));
    if (!c.failure) {
      EXPECT_TRUE(outcome.has_value()) << c.name << ": " << (outcome ? "" : base::chain(outcome.error()));
      EXPECT_TRUE(capture.contains("dataplane server started")) << c.name;
      EXPECT_TRUE(capture.contains("stopping server")) << c.name;
      continue;
    }
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().kind, *c.failure) << c.name;
    EXPECT_TRUE(base::chain_contains(outcome.error(), c.cause)) << c.name << ": " << base::chain(outcome.error());
  }
}

}  // namespace
}  // namespace vorn::vorn
