// Service: one node service, built from one entry of the node file's `services`
// section. It owns the entry's message processor and what runs on it: the
// data-plane servers (gRPC or WebSocket by endpoint scheme), the outgoing
// data-plane links, and the applications attached in this process.
//
// Who calls it: the runner builds one per entry (from_configuration), runs it
// once (run), and at shutdown drains it (shutdown); tests and embedders attach
// applications (create_app). Dropping a service stops whatever is still recorded
// in its tables and closes the processor's drain channel.
//
// Locks: `servers`, `clients`, the peer-sync slot and the controller slot each have their own mutex,
// held only to look up, insert or take entries, never across a suspension and
// never two at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancellation.h"
#include "config/component/id.h"
#include "controller/service.h"
#include "datapath/message_processor.h"
#include "vorn/app.h"
#include "vorn/config/service_config.h"
#include "vorn/service_error.h"

namespace vorn::vorn {

inline constexpr std::string_view kServiceTarget = "vorn_service::service";
inline constexpr std::string_view kServiceKind = "vorn";

// "enforce_pqc on a section": every server, client and outbound client of the
// section demands post-quantum link negotiation and TLS 1.3 when the section
// does; an entry's own demand is never turned off by the section. The first
// entry whose TLS version is not "tls1.3" stops the walk.
std::expected<void, config::ConfigError> apply_enforce_pqc(ServiceEndpointsConfig& section);

// The checks run before a service is built: data-plane servers and clients
// (ConfigError), then the controller section (Controller).
std::expected<void, ServiceError> validate_service_configuration(const ServiceConfiguration& cfg);

// The listen address of a parsed endpoint host and port: a bare IPv6 host gets
// its brackets, anything else is host ":" port.
std::string server_address(std::string_view host, std::uint16_t port);

// The service identifier as spans show it: kind "/" name, or the kind alone.
std::string service_id_text(const config::component::ComponentId& id);

class Service {
 public:
  // A service named `name` (kind "vorn") with every default setting; IdError
  // when the name is not a valid component name.
  static std::expected<std::unique_ptr<Service>, ServiceError> create(boost::asio::any_io_executor executor,
                                                                      std::string_view name);
  static std::unique_ptr<Service> with_default_configuration(boost::asio::any_io_executor executor,
                                                             config::component::ComponentId id);
  // The service of one `services` entry: enforce_pqc applied to both sections of
  // a copy of `cfg` (Controller on failure), then built.
  static std::expected<std::unique_ptr<Service>, ServiceError> from_configuration(
      boost::asio::any_io_executor executor, const ServiceConfiguration& cfg, config::component::ComponentId id);
  // Builds without checks.
  static std::unique_ptr<Service> build(boost::asio::any_io_executor executor, config::component::ComponentId id,
                                        ServiceConfiguration cfg);

  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the servers in list order, then dials the clients in list order; the
  // first failure ends the run and leaves what started recorded and running.
  // Neither a server nor a client: NoServerOrClientConfigured.
  boost::asio::awaitable<std::expected<void, ServiceError>> run();
  // One data-plane server; its token goes into `servers` under its endpoint
  // text (a server already recorded under that text is stopped).
  boost::asio::awaitable<std::expected<void, ServiceError>> run_server(const config::ServerConfig& config);
  // One outgoing link, at most one per endpoint text; its connection id.
  boost::asio::awaitable<std::expected<std::uint64_t, ServiceError>> connect(const config::ClientConfig& config);
  // Stops peer sync, the servers and the links, then drains the processor and
  // waits until its connection tasks have ended. A second call fails with
  // DataPath(AlreadyClosedError).
  boost::asio::awaitable<std::expected<void, ServiceError>> shutdown();

  // Attaches a local application named `app_name` with the given identity.
  std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> create_app(
      proto::Name app_name, auth::AuthProvider identity, auth::AuthVerifier verifier,
      std::chrono::steady_clock::duration ack_timeout = kAckTimeout);
  // The same with the data directions of its sessions and, optionally, an
  // encrypted store that keeps its identity and its sessions' records.
  std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> create_app_with_direction_and_persistence(
      proto::Name app_name, auth::AuthProvider identity, auth::AuthVerifier verifier,
      std::optional<session::SessionDirection> direction, std::optional<PersistenceSetting> persistence);
  // Every form of creation ends here, in the span of the full form: an
  // application built as `options` say (AppOptions::executor places it).
  std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> create_app_with_options(
      proto::Name app_name, auth::AuthProvider identity, auth::AuthVerifier verifier, AppOptions options);

  // Moves every recorded client out, leaving the table empty.
  std::vector<std::pair<std::string, std::uint64_t>> take_clients();

  const ServiceConfiguration& config() const { return config_; }
  const config::component::ComponentId& id() const { return id_; }
  const std::shared_ptr<datapath::MessageProcessor>& message_processor() const { return processor_; }
  // The address a recorded server is bound to (the port the system chose for
  // port 0), or nullopt when nothing is recorded under `endpoint`.
  std::optional<boost::asio::ip::tcp::endpoint> server_local_address(const std::string& endpoint) const;
  std::size_t server_count() const;
  std::optional<std::uint64_t> client_connection(const std::string& endpoint) const;
  std::size_t client_count() const;
  bool has_peer_sync_token() const;
  // The controller, or null (no controller section, or not built yet); it may
  // still be starting.
  std::shared_ptr<controller::ControllerService> controller() const;

 private:
  Service(boost::asio::any_io_executor executor, config::component::ComponentId id, ServiceConfiguration cfg);

  struct RunningServer {
    base::CancellationToken token;
    boost::asio::ip::tcp::endpoint local;
  };

  boost::asio::awaitable<std::expected<RunningServer, datapath::DataPathError>> start_server(
      const config::ServerConfig& config);
  // The bodies of run, run_server and connect, each run as a task of its own
  // under its span.
  boost::asio::awaitable<std::expected<void, ServiceError>> run_steps();
  boost::asio::awaitable<std::expected<void, ServiceError>> run_server_steps(const config::ServerConfig& config);
  boost::asio::awaitable<std::expected<std::uint64_t, ServiceError>> connect_steps(const config::ClientConfig& config);
  boost::asio::awaitable<std::expected<void, ServiceError>> start_controller();
  // Installs the peer-aware forwarder and spawns the peer sync task under a new
  // token, kept in the peer-sync slot; returns without waiting.
  void start_peer_sync(const PeerConfig& peers);
  // Cancels peer sync and the recorded servers, disconnects the recorded
  // clients and empties both tables.
  void stop_recorded(bool on_drop);

  boost::asio::any_io_executor executor_;
  ServiceConfiguration config_;
  config::component::ComponentId id_;
  std::string id_text_;
  std::shared_ptr<datapath::MessageProcessor> processor_;

  mutable std::shared_mutex servers_mu_;
  std::unordered_map<std::string, RunningServer> servers_;  // guarded by servers_mu_
  mutable std::shared_mutex clients_mu_;
  std::unordered_map<std::string, std::uint64_t> clients_;  // guarded by clients_mu_
  // Endpoints being dialled: reserved before the dial so that a second connect
  // for the same endpoint is refused instead of opening a link nobody records.
  std::unordered_set<std::string> dialling_;  // guarded by clients_mu_
  mutable std::mutex peer_sync_mu_;
  std::optional<base::CancellationToken> peer_sync_token_;  // guarded by peer_sync_mu_
  mutable std::mutex controller_mu_;
  std::shared_ptr<controller::ControllerService> controller_;  // guarded by controller_mu_
  // Set by shutdown: a controller that would start after it is not started.
  bool controller_stopped_ = false;  // guarded by controller_mu_
};

}  // namespace vorn::vorn
