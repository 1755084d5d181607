/*
 * Runs one node of a messaging data plane around a single message processor, which its servers,
 * client links, peer sync, controller and applications all share. Starting goes in a fixed order:
 * servers, clients, peer sync, then the controller. Running servers, client connections, the
 * peer-sync token and the controller are each recorded under a mutex of their own. Shutdown and
 * destruction both stop the first three through one helper and drain the processor, but shutdown
 * alone also waits for tasks and ends the controller. The longer coroutines are split into a
 * wrapper that opens a logging span and a body that does the steps.
 */
#include "vorn/service.h"

#include <chrono>
#include <stop_token>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth/builder.h"
#include "auth/did_key.h"
#include "auth/shared_secret.h"
#include "base/async_stop.h"
#include "base/executor_pool.h"
#include "base/log.h"
#include "base/log_async.h"
#include "config/tls/common.h"
#include "dataplane_rpc/open_channel.h"
#include "peer_sync/peer_sync.h"
#include "transport/grpc_server.h"
#include "websocket/client.h"
#include "websocket/server.h"

namespace vorn::vorn {

namespace asio = boost::asio;
using config::ConfigError;
using config::component::ComponentId;
using datapath::DataPathError;

namespace {

// Log target for the configuration line of start_server, which is filtered apart from the
// kServiceTarget lines of the rest of the code.
constexpr std::string_view kProcessorTarget = "vorn_datapath::message_processing";

// Takes the effective flag as a separate argument and looks only at the endpoint's tls_version.
// The TLS error is wrapped as ConfigError so that apply_enforce_pqc has one error type to return.
std::expected<void, ConfigError> check_pqc(bool enforce, const config::tls::common::Config& tls) {
  if (auto r = config::tls::check_enforce_pqc(enforce, tls.tls_version); !r)
    return std::unexpected(ConfigError::wrap(ConfigError::Kind::TlsConfig, r.error()));
  return {};
}

// Both server kinds fail to start with a ConfigError, while start_server returns DataPathError;
// the original error is carried inside as a foreign error.
DataPathError configuration_error(const ConfigError& e) {
  return DataPathError(DataPathError::ConfigurationError{datapath::ForeignError::of(e)});
}

// The node's identity provider towards the control plane, from its `auth`
// section and the identity "domain/node".
std::expected<auth::AuthProvider, ServiceError> build_node_provider(const config::auth::AuthConfig& auth_cfg,
                                                                    const std::string& identity) {
  // The pointers and references taken below (ss, jwt) point into this local, so it has to stay
  // alive and unmoved until the provider is built.
  const config::auth::AuthConfig cfg = auth_cfg.with_identity(identity);
  if (const auto* ss = std::get_if<config::auth::SharedSecretConfig>(&cfg.kind)) {
    // An id given in the section wins over the derived identity. With no id, domain "acme" and
    // node "n1", the secret is used under "acme/n1".
    auto provider = auth::SharedSecret::make(ss->id.value_or(identity), ss->secret);
    if (!provider)
      return std::unexpected(ServiceError::with_text(ServiceError::Kind::InvalidConfig,
                                                     "failed to build auth provider: " + provider.error().display()));
    return auth::AuthProvider(std::move(*provider));
  }
  // std::get throws std::bad_variant_access on any other alternative, so a further auth kind needs
  // its own branch before this point.
  const auto& jwt = std::get<config::auth::NodeJwtConfig>(cfg.kind);
  std::string pem = jwt.private_key.value;
  // For a File key the value is a path, otherwise it is the key text itself. After this block pem
  // holds the text in both cases.
  if (jwt.private_key.kind == config::auth::KeyData::Kind::File) {
    auto text = config::auth::read_text_file(jwt.private_key.value);
    if (!text) {
      const auto e = config::auth::AuthConfigError::private_key_read(jwt.private_key.value, text.error());
      return std::unexpected(
          ServiceError::with_text(ServiceError::Kind::InvalidConfig, "invalid auth configuration: " + e.display()));
    }
    pem = std::move(*text);
  }
  // The parsed key serves to refuse bad PEM and to derive the token subject; the signer is given
  // the PEM text, not this object. Parsing has to come before pem is moved into the signing key
  // below.
  auto key = auth::SigningKey::from_pem(pem);
  if (!key)
    return std::unexpected(ServiceError::with_text(ServiceError::Kind::InvalidConfig,
                                                   "invalid auth configuration: " + key.error().display()));
  // The keys the node trusts are read after its own: a set that is no EdDSA key
  // set fails the start here, not at the first token it would check.
  if (auto verifier = auth::build_node_verifier(jwt); !verifier)
    return std::unexpected(ServiceError::with_text(ServiceError::Kind::InvalidConfig,
                                                   "invalid auth configuration: " + verifier.error().display()));
  config::auth::Key signing{config::auth::Algorithm::EdDSA, config::auth::KeyFormat::Pem,
                            config::auth::KeyData::data(std::move(pem))};
  // The subject is the DID of the same key that signs, so the two cannot drift apart when the key
  // is changed. Tokens last 3600 seconds, one hour.
  auto signer = auth::JwtBuilder()
                    .subject(key->did())
                    .private_key(std::move(signing))
                    .token_duration(std::chrono::seconds(3600))
                    .build_signer();
  if (!signer)
    return std::unexpected(ServiceError::with_text(ServiceError::Kind::InvalidConfig,
                                                   "failed to build auth provider: " + signer.error().display()));
  return auth::AuthProvider(std::move(*signer));
}

// A gRPC channel and its calls run on one executor that one thread runs at a
// time: every dial picks the runtime's next context (a strand of its own when
// the executor has no pool), so links spread over the runtime and do not
// serialise each other. The dial races the processor's drain.
datapath::Dialer grpc_dialer_on_own_executor(asio::any_io_executor executor,
                                             std::weak_ptr<const datapath::MessageProcessor> processor) {
  // The processor is given this dialer to use, so the dialer holds it weakly; a shared_ptr here
  // could form a cycle that keeps the processor alive. Calling the lambda starts a coroutine that
  // reads executor and processor through the lambda object, so the Dialer must outlive that first
  // step.
  return [executor, processor](std::shared_ptr<const config::ClientConfig> config)
             -> asio::awaitable<std::expected<datapath::DialedLink, DataPathError>> {
    using Dialed = std::expected<datapath::DialedLink, DataPathError>;
    using namespace asio::experimental::awaitable_operators;
    const asio::any_io_executor home = base::connection_executor(executor);
    datapath::Dialer dial = dataplane_rpc::grpc_dialer(home, processor);
    // A caller that stops waiting (the drain, a disconnect during a
    // reconnection) stops the dial through this source, which the dial races on
    // its own executor. co_spawn is not left to forward the cancellation
    // itself: Boost 1.81 posts that forward with a pointer into the waiting
    // operation, which is gone when the dial has finished in the meantime.
    auto stop = std::make_shared<std::stop_source>();
    // The captures live in this lambda object and not in the coroutine it returns. It is therefore
    // a named local: the waiting frame keeps it alive while the spawned dial runs, whereas a
    // temporary would be gone before the dial first reads config or stop.
    auto body = [dial = std::move(dial), config = std::move(config), stop]() -> asio::awaitable<Dialed> {
      const std::stop_token token = stop->get_token();
      // Index 0 means the dial finished first, index 1 that the stop was requested first. A dial
      // that returns an error also counts as finished, so its own error is passed on rather than
      // ShuttingDownError. The operator cancels the loser and waits for it to end, so neither side
      // is still running after this line.
      auto raced = co_await (dial(config) || base::async_wait_stop(token));
      if (raced.index() == 1) co_return std::unexpected(DataPathError(DataPathError::ShuttingDownError{}));
      co_return std::move(std::get<0>(raced));
    };
    // A caller awaiting the dial directly (connect) has no slot to offer.
    auto cs = co_await asio::this_coro::cancellation_state;
    const bool cancellable = cs.slot().is_connected();
    // The handler runs on the caller's side while the dial runs on home, so it does no more than
    // request the stop, which std::stop_source allows from another thread. It shares ownership of
    // the source and so does not depend on this frame.
    if (cancellable) cs.slot().assign([stop](asio::cancellation_type) { stop->request_stop(); });
    // The empty slot takes the place of the caller's for this operation. A slot holds a single
    // handler, and without the binding co_spawn could install its own over the one assigned above.
    auto spawned = asio::co_spawn(home, body(), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    Dialed dialed = co_await std::move(spawned);
    // The caller's slot is used again for its next operation, so the handler is removed once the
    // dial is over; this also lets go of the stop source.
    if (cancellable) cs.slot().clear();
    co_return dialed;
  };
}

// Runs `body` as a task of its own whose current span starts at `span`, so the
// span follows the body across its waits on whichever thread it resumes, and
// never becomes current for the other tasks of those threads.
template <class T>
asio::awaitable<T> in_own_span(const log::Span& span, asio::awaitable<T> body) {
  // span is taken by reference and has to live until this coroutine ends; run, run_server and
  // connect keep it in their own frames while they await. The same holds for what body refers to,
  // such as the config passed to connect_steps.
  auto executor = co_await asio::this_coro::executor;
  T result = co_await asio::co_spawn(log::in_span(executor, span), std::move(body), asio::use_awaitable);
  // The body's completion resumes us inline, still inside the body's span
  // context; a hop through our own executor leaves it before we go on.
  co_await asio::post(executor, asio::use_awaitable);
  co_return result;
}

}  // namespace

// Changes the endpoints in place. The section flag can switch enforcement on but not off: section
// true with endpoint false gives true, and section false with endpoint true stays true. The first
// endpoint whose TLS version does not pass ends the walk, with the flags set up to there left as
// they are, which is why from_configuration works on a copy.
std::expected<void, ConfigError> apply_enforce_pqc(ServiceEndpointsConfig& section) {
  auto apply = [&](config::tls::common::Config& tls) {
    tls.enforce_pqc = tls.enforce_pqc || section.enforce_pqc;
    return check_pqc(tls.enforce_pqc, tls);
  };
  for (auto& s : section.servers)
    if (auto r = apply(s.tls_setting.config); !r) return r;
  for (auto& c : section.clients)
    if (auto r = apply(c.tls_setting.config); !r) return r;
  for (auto& c : section.outbound_clients)
    if (auto r = apply(c.tls_setting.config); !r) return r;
  return {};
}

// Stops at the first bad entry, in the order data-plane servers, data-plane clients, controller.
// from_configuration does not call it, so whoever wants these checks before run() makes them. That
// auth needs a domain name and a node id is checked later, in start_controller.
std::expected<void, ServiceError> validate_service_configuration(const ServiceConfiguration& cfg) {
  for (const auto& s : cfg.dataplane.servers)
    if (auto r = s.validate(); !r) return std::unexpected(ServiceError::wrap(ServiceError::Kind::ConfigError, r.error()));
  for (const auto& c : cfg.dataplane.clients)
    if (auto r = c.validate(); !r) return std::unexpected(ServiceError::wrap(ServiceError::Kind::ConfigError, r.error()));
  if (auto r = cfg.controller.validate(); !r) return std::unexpected(ServiceError::controller_config(r.error()));
  return {};
}

std::string server_address(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// An id without a name is written as its kind alone; this text is the service_id of the log spans
// and is also passed to each App.
std::string service_id_text(const ComponentId& id) {
  return id.name().empty() ? id.kind().str() : id.to_string();
}

// ---- construction and drop ----------------------------------------------------------

Service::Service(asio::any_io_executor executor, ComponentId id, ServiceConfiguration cfg)
    : executor_(std::move(executor)), config_(std::move(cfg)), id_(std::move(id)), id_text_(service_id_text(id_)) {
  // id_text_ is built from the member id_ because the parameter has been moved from by then, so
  // the class has to declare id_ ahead of id_text_.
  const std::string deployment = config_.domain_name.value_or("");
  // One processor serves all servers, so the first one's configuration decides its settings;
  // start_server compares each later server with them. The last argument is true only when no
  // peers are configured.
  datapath::ProcessorSettings settings =
      config_.dataplane.servers.empty()
          ? datapath::ProcessorSettings::basic(config_.node_id, config_.dataplane.enforce_pqc)
          : datapath::ProcessorSettings::with_server_config(config_.node_id, deployment, config_.dataplane.servers.front(),
                                                            config_.dataplane.enforce_pqc, !config_.peers.has_value());
  // Created before the dialer is set, since both the gRPC dialer and the drain watch below are
  // taken from this processor.
  processor_ = datapath::MessageProcessor::create(executor_, settings);
  // ws:// and wss:// endpoints dial a WebSocket, every other endpoint gRPC. The
  // OIDC renewal of WebSocket links follows the processor's drain, as the gRPC
  // dial does.
  auth::ClientAuthOptions ws_auth;
  if (auto watch = processor_->get_drain_watch()) ws_auth.stops.drain = *watch;
  processor_->set_dialer(
      websocket::websocket_dialer(executor_, grpc_dialer_on_own_executor(executor_, processor_), std::move(ws_auth)));
  processor_->set_forwarder_flag(config_.default_gateway == DefaultGatewayMode::Auto);
}

// Refuses a name that makes no valid component id before any processor is created. Failures of the
// fixed kind and of the name are both reported as IdError.
std::expected<std::unique_ptr<Service>, ServiceError> Service::create(asio::any_io_executor executor,
                                                                      std::string_view name) {
  auto kind = config::component::ComponentKind::make(kServiceKind);
  if (!kind) return std::unexpected(ServiceError::wrap(ServiceError::Kind::IdError, kind.error()));
  auto id = ComponentId::make(*kind, name);
  if (!id) return std::unexpected(ServiceError::wrap(ServiceError::Kind::IdError, id.error()));
  return with_default_configuration(std::move(executor), std::move(*id));
}

std::unique_ptr<Service> Service::with_default_configuration(asio::any_io_executor executor, ComponentId id) {
  return build(std::move(executor), std::move(id), ServiceConfiguration::make_default());
}

// The caller's configuration stays untouched; the copy gets the effective post-quantum flags
// before the constructor reads it. A failure in either section comes back as a controller
// configuration error, so the kind alone does not tell which section was at fault.
std::expected<std::unique_ptr<Service>, ServiceError> Service::from_configuration(asio::any_io_executor executor,
                                                                                  const ServiceConfiguration& cfg,
                                                                                  ComponentId id) {
  ServiceConfiguration copy = cfg;
  if (auto r = apply_enforce_pqc(copy.dataplane); !r) return std::unexpected(ServiceError::controller_config(r.error()));
  if (auto r = apply_enforce_pqc(copy.controller); !r) return std::unexpected(ServiceError::controller_config(r.error()));
  return build(std::move(executor), std::move(id), std::move(copy));
}

std::unique_ptr<Service> Service::build(asio::any_io_executor executor, ComponentId id, ServiceConfiguration cfg) {
  return std::unique_ptr<Service>(new Service(std::move(executor), std::move(id), std::move(cfg)));
}

// A destructor cannot await, so it neither waits for the connection tasks nor calls the
// controller's shutdown; an orderly end needs shutdown() first. After that, stop_recorded finds
// empty maps and no token unless something was started in between.
Service::~Service() {
  stop_recorded(true);
  // The drain watchers are told to stop: a std::stop_source that is merely
  // dropped would leave every connection task of this processor running.
  processor_->drain();
}

// ---- run ------------------------------------------------------------------------------

asio::awaitable<std::expected<void, ServiceError>> Service::run() {
  log::debug(kServiceTarget, "starting service");
  const log::Span span = log::span(log::Level::Info, kServiceTarget, "run", log::kv("service_id", id_text_));
  co_return co_await in_own_span(span, run_steps());
}

// Nothing is rolled back on failure. If the second of two servers fails, the first stays recorded
// and running until shutdown() or the destructor stops it.
asio::awaitable<std::expected<void, ServiceError>> Service::run_steps() {
  // Controller endpoints do not count here: a node with only a controller section is refused
  // before anything is started.
  if (config_.dataplane.servers.empty() && config_.dataplane.clients.empty())
    co_return std::unexpected(ServiceError(ServiceError::Kind::NoServerOrClientConfigured));

  for (const auto& server : config_.dataplane.servers) {
    auto r = co_await run_server(server);
    if (!r) co_return r;
  }
  for (const auto& client : config_.dataplane.clients) {
    auto r = co_await connect(client);
    if (!r) co_return std::unexpected(r.error());
  }
  // Launches the peer-sync task without waiting for it, so the result of run() says nothing about
  // how peer sync fares.
  if (config_.peers) start_peer_sync(*config_.peers);
  if (config_.controller.is_default()) {
    log::info(kServiceTarget, "no controller configuration provided, skipping controller startup");
    co_return std::expected<void, ServiceError>{};
  }
  co_return co_await start_controller();
}

// Sets up what the peer-sync task needs and leaves it running on executor_. Its only handle
// afterwards is the token recorded here, through which stop_recorded ends it.
void Service::start_peer_sync(const PeerConfig& peers) {
  const std::string deployment = config_.domain_name.value_or("");
  log::info(kServiceTarget, "starting peer sync", log::kv("self_id", config_.node_id),
            log::kv("topology", debug(peers.topology)), log::kv("deployment_name", deployment));
  base::CancellationToken token;
  {
    std::lock_guard lock(peer_sync_mu_);
    peer_sync_token_ = token;  // an earlier token is let go, not cancelled
  }
  // The same forwarder goes to the processor here and to the peer-sync task below, so both work
  // with the peer table made on this line. The processor has it before the task is spawned.
  auto forwarder = datapath::SubscriptionForwarder::with_peer_table(std::make_shared<datapath::PeerStateTable>());
  processor_->set_subscription_forwarder(forwarder);
  peer_sync::PeerDiscovery discovery = std::visit(
      [&](const auto& kind) -> peer_sync::PeerDiscovery {
        using K = std::decay_t<decltype(kind)>;
        // The other branch takes every kind that is not StaticDiscovery and reads the Kubernetes
        // fields from it, so a further discovery kind needs its own test here.
        if constexpr (std::is_same_v<K, StaticDiscovery>) {
          std::vector<peer_sync::StaticPeerDiscovery::Entry> entries;
          for (const auto& e : kind.peers) entries.push_back({e.node_id, e.client});
          return peer_sync::StaticPeerDiscovery(entries, config_.node_id);
        } else {
          log::info(kServiceTarget, "starting peer sync (kubernetes EndpointSlice discovery)",
                    log::kv("namespace", kind.namespace_name), log::kv("service_name", kind.service_name),
                    log::kv("port", kind.port));
          return peer_sync::KubernetesPeerDiscovery(
              peer_sync::KubernetesSettings{kind.namespace_name, kind.service_name, config_.node_id, kind.port,
                                            kind.max_peers});
        }
      },
      peers.discovery.kind);
  // With detached, neither a result nor an exception of the task comes back to this service. The
  // task gets its own processor reference and a copy of the token.
  asio::co_spawn(executor_,
                 peer_sync::run_peer_sync(std::move(discovery), std::move(forwarder), processor_, config_.node_id,
                                          deployment, token),
                 asio::detached);
}

// Builds the controller from copies of the configuration, records it and waits for it to start.
// Errors up to the recording leave controller_ as it was.
asio::awaitable<std::expected<void, ServiceError>> Service::start_controller() {
  log::debug(kServiceTarget, "starting controller service");
  std::optional<auth::AuthProvider> node_provider;
  // Without an auth section the provider stays empty and the controller is created with none. With
  // one, both names are required because the identity is joined from them: domain "acme" and node
  // "n1" give "acme/n1".
  if (config_.auth) {
    if (!config_.domain_name)
      co_return std::unexpected(
          ServiceError::with_text(ServiceError::Kind::InvalidConfig, "domain_name must be set when auth is configured"));
    if (config_.node_id.empty())
      co_return std::unexpected(
          ServiceError::with_text(ServiceError::Kind::InvalidConfig, "node_id must be set when auth is configured"));
    const std::string identity = *config_.domain_name + "/" + config_.node_id;
    auto provider = build_node_provider(*config_.auth, identity);
    if (!provider) co_return std::unexpected(provider.error());
    node_provider = std::move(*provider);
  }
  controller::ControllerSettings settings;
  settings.servers = config_.controller.servers;
  settings.clients = config_.controller.clients;
  settings.outbound_clients = config_.controller.outbound_clients;
  settings.max_routes = static_cast<std::size_t>(config_.controller.max_routes);
  settings.node_id = config_.node_id;
  settings.domain_name = config_.domain_name;
  settings.auth_provider = std::move(node_provider);
  settings.dataplane_servers = config_.dataplane.servers;
  settings.dataplane_clients = config_.dataplane.clients;
  auto built = controller::ControllerService::create(executor_, processor_, std::move(settings));
  if (!built) co_return std::unexpected(ServiceError::wrap(ServiceError::Kind::Controller, built.error()));
  // This local reference keeps the controller alive across start(), even when controller_ is
  // replaced or reset in the meantime.
  std::shared_ptr<controller::ControllerService> controller = std::move(*built);
  // Recorded before it starts: a shutdown while the controller still starts
  // (its first dial of a control plane pending) finds it and stops it, which
  // ends that dial. A service already shut down starts no controller.
  std::shared_ptr<controller::ControllerService> replaced;
  {
    // The check and the recording share one lock with the step in shutdown() that sets the flag.
    // Either shutdown comes first and the start is refused here, or the start comes first and
    // shutdown finds the controller in controller_.
    std::lock_guard lock(controller_mu_);
    if (controller_stopped_)
      co_return std::unexpected(ServiceError::wrap(
          ServiceError::Kind::Controller, controller::ControllerError(controller::ControllerError::Kind::AlreadyStopped)));
    // The earlier controller moves to a variable declared outside the lock's scope, so if this was
    // its last reference, it is destroyed after controller_mu_ is released.
    replaced = std::exchange(controller_, controller);
  }
  auto started = co_await controller->start();
  if (!started) {
    // A controller that failed to start is dropped (a shutdown that is
    // stopping it keeps its own reference until it is done).
    {
      std::lock_guard lock(controller_mu_);
      // The comparison keeps a newer controller in place, should another call have recorded one
      // while this start was pending.
      if (controller_ == controller) controller_.reset();
    }
    co_return std::unexpected(ServiceError::wrap(ServiceError::Kind::Controller, started.error()));
  }
  co_return std::expected<void, ServiceError>{};
}

// ---- servers ----------------------------------------------------------------------------

asio::awaitable<std::expected<Service::RunningServer, DataPathError>> Service::start_server(
    const config::ServerConfig& config) {
  // The test comes first so that the configuration is not turned into text when debug logging is
  // off.
  if (log::enabled(log::Level::Debug, kProcessorTarget))
    log::debug(kProcessorTarget, "starting dataplane server", log::kv("config", config::display(config)));
  // Warns when the server asks for another header-MAC or post-quantum rule than
  // the processor's: accepted links follow the processor.
  processor_->check_server_config(config);
  // A server can be ended in two ways: by its own token, recorded in servers_, or by the
  // processor's drain, which reaches it through this watch.
  auto drain = processor_->get_drain_watch();
  if (!drain) co_return std::unexpected(drain.error());

  if (config.is_websocket_endpoint()) {
    base::CancellationToken token;
    auto bound = websocket::start_server(executor_, config, websocket::processor_handler(processor_), token, *drain);
    if (!bound) co_return std::unexpected(configuration_error(bound.error()));
    co_return RunningServer{token, *bound};
  }
  // The routes capture a shared_ptr copy and not this, so the gRPC server's handlers do not depend
  // on the Service object's lifetime.
  auto processor = processor_;
  transport::Routes routes = [processor](rpc::Server& s) { dataplane_rpc::serve_data_plane(s, processor); };
  // The server's own bookkeeping runs on one strand; each accepted connection
  // lives on the runtime's next context (a strand of its own without a pool).
  auto started = co_await transport::start_grpc_server(config, std::move(routes), *drain, asio::make_strand(executor_));
  if (!started) co_return std::unexpected(configuration_error(started.error()));
  co_return RunningServer{started->token, started->local};
}

asio::awaitable<std::expected<void, ServiceError>> Service::run_server(const config::ServerConfig& config) {
  const log::Span span = log::span(log::Level::Info, kServiceTarget, "run_server", log::kv("service_id", id_text_));
  co_return co_await in_own_span(span, run_server_steps(config));
}

// The new server is started before an earlier one under the same endpoint is looked for, so a
// failed start leaves the earlier one running. Both can be up for a moment, for instance when port
// 0 lets the system give each a port of its own.
asio::awaitable<std::expected<void, ServiceError>> Service::run_server_steps(const config::ServerConfig& config) {
  auto started = co_await start_server(config);
  if (!started) co_return std::unexpected(ServiceError::data_path(std::move(started.error())));
  std::optional<RunningServer> replaced;
  {
    std::unique_lock lock(servers_mu_);
    // try_emplace leaves an existing entry alone, so the old token can still be moved out before
    // it is overwritten. Plain assignment would lose it.
    auto [it, inserted] = servers_.try_emplace(config.endpoint, *started);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = *started;
    }
  }
  // A server whose token is no longer recorded could never be stopped but by
  // the drain: it is stopped now.
  if (replaced) {
    log::warn(kServiceTarget, "stopping the server replaced by a new one for the same endpoint",
              log::kv("endpoint", config.endpoint));
    replaced->token.cancel();
  }
  log::info(kServiceTarget, "dataplane server started", log::kv("endpoint", config.endpoint));
  co_return std::expected<void, ServiceError>{};
}

// ---- clients ----------------------------------------------------------------------------

asio::awaitable<std::expected<std::uint64_t, ServiceError>> Service::connect(const config::ClientConfig& config) {
  const log::Span span = log::span(log::Level::Info, kServiceTarget, "connect", log::kv("service_id", id_text_));
  co_return co_await in_own_span(span, connect_steps(config));
}

// Dials one endpoint and records the connection id under it. dialling_ covers the time the dial is
// pending: of two overlapping calls for one endpoint, the second fails at once with
// ClientAlreadyConnected. The mutex is released before the wait, since a coroutine may resume on
// another thread and a mutex has to be unlocked by the thread that locked it.
asio::awaitable<std::expected<std::uint64_t, ServiceError>> Service::connect_steps(const config::ClientConfig& config) {
  {
    std::unique_lock lock(clients_mu_);
    if (clients_.contains(config.endpoint) || dialling_.contains(config.endpoint))
      co_return std::unexpected(ServiceError::with_text(ServiceError::Kind::ClientAlreadyConnected, config.endpoint));
    dialling_.insert(config.endpoint);
  }
  // The reservation ends with this call however it ends, an abandoned wait
  // included, so a failed or dropped dial never blocks the endpoint.
  struct Reservation {
    Service& self;
    // Refers into the caller's config, which therefore has to stay alive until connect has
    // finished.
    const std::string& endpoint;
    ~Reservation() {
      std::unique_lock lock(self.clients_mu_);
      self.dialling_.erase(endpoint);
    }
  };
  // Declared outside the block so that the id outlives the reservation, and the success line is
  // logged with the mutex released.
  std::optional<std::uint64_t> recorded;
  {
    const Reservation reserved{*this, config.endpoint};
    config::ClientConfig copy = config;
    auto conn = co_await processor_->connect(std::move(copy));
    if (!conn) co_return std::unexpected(ServiceError::data_path(std::move(conn.error())));
    // Declared after reserved and so destroyed before it: the mutex is free again when
    // ~Reservation locks it. In the other order the thread would wait for itself. The endpoint is
    // also in clients_ before it leaves dialling_, so no second connect can slip in between.
    std::unique_lock lock(clients_mu_);
    clients_.insert_or_assign(config.endpoint, *conn);
    recorded = *conn;
  }
  const std::uint64_t conn = *recorded;
  log::info(kServiceTarget, "client connected", log::kv("endpoint", config.endpoint), log::kv("conn_id", conn));
  co_return conn;
}

// Swapping empties the map in one step under the lock, so each recorded connection is handed to
// one caller only, and the disconnects that follow run without clients_mu_. The order of the pairs
// is unspecified, as the map is unordered.
std::vector<std::pair<std::string, std::uint64_t>> Service::take_clients() {
  std::unordered_map<std::string, std::uint64_t> taken;
  {
    std::unique_lock lock(clients_mu_);
    taken.swap(clients_);
  }
  return {taken.begin(), taken.end()};
}

// ---- shutdown ---------------------------------------------------------------------------

// Shutdown and drop stop the same things and differ only in how loudly: a drop
// that finds something still running reports it at DEBUG.
void Service::stop_recorded(bool on_drop) {
  {
    std::lock_guard lock(peer_sync_mu_);
    if (peer_sync_token_) peer_sync_token_->cancel();
    // Resetting makes has_peer_sync_token() false and keeps a second call from cancelling the same
    // token again.
    peer_sync_token_.reset();
  }
  {
    std::unique_lock lock(servers_mu_);
    for (auto& [endpoint, server] : servers_) {
      if (on_drop)
        log::debug(kServiceTarget, "cancelling server on drop", log::kv("endpoint", endpoint));
      else
        log::info(kServiceTarget, "stopping server", log::kv("endpoint", endpoint));
      server.token.cancel();
    }
    servers_.clear();
  }
  // A failed disconnect is logged and the loop goes on, so one bad link does not keep the others
  // connected. The entries have already left clients_, so a later call does not try them again.
  for (auto& [endpoint, conn] : take_clients()) {
    if (on_drop)
      log::debug(kServiceTarget, fmt::format("disconnecting client on drop: {} (conn_id={})", endpoint, conn));
    else
      log::info(kServiceTarget, fmt::format("disconnecting client: {} (conn_id={})", endpoint, conn));
    if (auto r = processor_->disconnect(conn); !r)
      log::error(kServiceTarget, fmt::format("disconnect error for {}: {}", endpoint,
                                             on_drop ? base::chain(r.error()) : r.error().display()));
  }
}

// Stops in the order servers and clients, drain, connection tasks, controller. The controller
// comes last, after the tasks of the processor it was created on have ended.
asio::awaitable<std::expected<void, ServiceError>> Service::shutdown() {
  log::debug(kServiceTarget, "shutting down service");
  stop_recorded(false);
  // The watch itself is not used: asking for it shows whether the processor can still be drained,
  // and if not, its error is the result of the shutdown.
  if (auto watch = processor_->get_drain_watch(); !watch)
    co_return std::unexpected(ServiceError::data_path(std::move(watch.error())));
  processor_->drain();
  // Every connection task (inbound, outbound, local) ends through its drain
  // handling; the runner bounds this wait with the drain timeout.
  co_await processor_->wait_tasks_ended();
  std::shared_ptr<controller::ControllerService> controller;
  {
    std::lock_guard lock(controller_mu_);
    // Set even when no controller is recorded, so a start_controller() that comes later is
    // refused. The reference is copied under the lock, and the shutdown is awaited after the lock
    // is released.
    controller_stopped_ = true;
    controller = controller_;
  }
  if (controller) {
    auto stopped = co_await controller->shutdown();
    if (!stopped) co_return std::unexpected(ServiceError::wrap(ServiceError::Kind::Controller, stopped.error()));
  }
  co_return std::expected<void, ServiceError>{};
}

// ---- applications and views ---------------------------------------------------------------

std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> Service::create_app(
    proto::Name app_name, auth::AuthProvider identity, auth::AuthVerifier verifier,
    std::chrono::steady_clock::duration ack_timeout) {
  // Creation runs without suspending, so a guard that makes the span current on this thread is
  // enough; the coroutines above need in_own_span because they may resume elsewhere. The direction
  // and persistence keep the defaults of AppOptions.
  const log::Span span =
      log::span(log::Level::Info, kServiceTarget, "create_app_with_direction", log::kv("service_id", id_text_));
  const log::SpanGuard entered(span);
  AppOptions options;
  options.ack_timeout = ack_timeout;
  return create_app_with_options(std::move(app_name), std::move(identity), std::move(verifier), std::move(options));
}

std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError>
Service::create_app_with_direction_and_persistence(proto::Name app_name, auth::AuthProvider identity,
                                                    auth::AuthVerifier verifier,
                                                    std::optional<session::SessionDirection> direction,
                                                    std::optional<PersistenceSetting> persistence) {
  AppOptions options;
  // No direction given means the default of AppOptions stays; the acknowledgement timeout keeps
  // its default in either case.
  if (direction) options.direction = *direction;
  options.persistence = std::move(persistence);
  return create_app_with_options(std::move(app_name), std::move(identity), std::move(verifier), std::move(options));
}

std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> Service::create_app_with_options(
    proto::Name app_name, auth::AuthProvider identity, auth::AuthVerifier verifier, AppOptions options) {
  // Called through create_app, this span opens inside that method's span; the other creation
  // method has none of its own.
  const log::Span span = log::span(log::Level::Info, kServiceTarget, "create_app_with_direction_and_persistence",
                                   log::kv("service_id", id_text_));
  const log::SpanGuard entered(span);
  log::debug(kServiceTarget, "creating app", log::kv("app_name", app_name.display()),
             log::kv("persistence", options.persistence.has_value()));
  // Every app shares this service's processor and takes the data plane's post-quantum setting; an
  // error from App::create is returned unchanged.
  return App::create(processor_, id_text_, std::move(app_name), std::move(identity), std::move(verifier),
                     config_.dataplane.enforce_pqc, std::move(options));
}

// Looks up the exact endpoint text from the configuration and returns a copy of the address the
// server is bound to, which tells the real port when port 0 was asked for. Empty before the server
// is recorded and after it is stopped.
std::optional<asio::ip::tcp::endpoint> Service::server_local_address(const std::string& endpoint) const {
  std::shared_lock lock(servers_mu_);
  auto it = servers_.find(endpoint);
  if (it == servers_.end()) return std::nullopt;
  return it->second.local;
}

// Counts endpoints, so a server that replaced another under the same endpoint counts once.
std::size_t Service::server_count() const {
  std::shared_lock lock(servers_mu_);
  return servers_.size();
}

// Empty while the dial is still pending. An entry shows that the connection was made, not that it
// is still up: it stays until take_clients() empties the map.
std::optional<std::uint64_t> Service::client_connection(const std::string& endpoint) const {
  std::shared_lock lock(clients_mu_);
  auto it = clients_.find(endpoint);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

// Endpoints that are still being dialled are held in dialling_ and not counted.
std::size_t Service::client_count() const {
  std::shared_lock lock(clients_mu_);
  return clients_.size();
}

// Null until start_controller() records one and after a failed start. It remains set after
// shutdown(), so a non-null result does not mean the controller is running.
std::shared_ptr<controller::ControllerService> Service::controller() const {
  std::lock_guard lock(controller_mu_);
  return controller_;
}

// True from start_peer_sync() until stop_recorded(); it does not tell whether the detached task is
// still running.
bool Service::has_peer_sync_token() const {
  std::lock_guard lock(peer_sync_mu_);
  return peer_sync_token_.has_value();
}

}  // namespace vorn::vorn
