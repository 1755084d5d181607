// ControllerService: the node's control-plane controller.
//
// It owns the controller's shared state and its lifecycle. Start brings it from
// built to running in three phases, in this order: one control server per entry
// of the controller section's `servers` (each serves OpenControlChannel for the
// command-line tool and other peers, behind the server's own TLS and auth
// settings: an unauthenticated stream is refused before it reaches the
// controller); the data-plane listener, which turns what the data plane reports
// into notices for the control planes (it runs before any dial, so an absent
// control plane never holds up the data plane); last one control-plane
// connection per entry of `clients` (the first channel is opened before start
// goes on, then the endpoint's connection task keeps it registered, redialling
// for as long as the controller runs). Shutdown cancels every recorded
// activity, sends the drain and waits until every controller task has ended; a
// shutdown while start still waits for a first channel ends that wait.
//
// Who calls it: the node service builds it (create) and starts it last in its
// run, and stops it at the end of its shutdown; tests drive it the same way.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "auth/auth_provider.h"
#include "config/client.h"
#include "config/server.h"
#include "controller/controller_state.h"
#include "controller/drain.h"
#include "controller/errors.h"
#include "datapath/message_processor.h"

namespace vorn::controller {

// What the node service hands its controller.
struct ControllerSettings {
  // The controller section.
  std::vector<config::ServerConfig> servers;
  std::vector<config::ClientConfig> clients;
  std::vector<config::ClientConfig> outbound_clients;
  // The node's identity towards the control planes.
  std::string node_id;
  std::optional<std::string> domain_name;
  std::optional<auth::AuthProvider> auth_provider;
  // The data-plane section: its listeners are described in every
  // registration, its clients are bases of the links the control plane asks for.
  std::vector<config::ServerConfig> dataplane_servers;
  std::vector<config::ClientConfig> dataplane_clients;
  ControllerTimings timings;
  std::chrono::steady_clock::duration route_ack_timeout = kRouteAckTimeout;
  std::size_t max_routes = kDefaultMaxRoutes;
};

class ControllerService {
 public:
  // Registers the controller's local connection with the data plane (Datapath
  // when the data plane has closed).
  static std::expected<std::unique_ptr<ControllerService>, ControllerError> create(
      boost::asio::any_io_executor executor, std::shared_ptr<datapath::MessageProcessor> processor,
      ControllerSettings settings);
  // A controller dropped while running is stopped without waiting.
  ~ControllerService();
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;

  // Once per controller: AlreadyStarted on a second call, also after a start
  // that failed. The first failing step ends it; what started before runs on.
  boost::asio::awaitable<std::expected<void, ControllerError>> start();
  // Cancels every recorded activity, drains, and waits until every controller
  // task has ended (the caller bounds the wait). AlreadyStopped the second time.
  boost::asio::awaitable<std::expected<void, ControllerError>> shutdown();

  // The address a control server is bound to (the port the system chose for
  // port 0), or nullopt when none runs under `endpoint`.
  std::optional<boost::asio::ip::tcp::endpoint> server_local_address(const std::string& endpoint) const;
  const std::shared_ptr<ControllerState>& state() const { return state_; }

 private:
  ControllerService() = default;
  boost::asio::awaitable<std::expected<void, ControllerError>> start_server(const config::ServerConfig& config);
  boost::asio::awaitable<std::expected<void, ControllerError>> start_client(const config::ClientConfig& config);
  std::expected<void, ControllerError> start_datapath_listener();
  // Takes and cancels every recorded token.
  void cancel_all(bool log_each);

  std::vector<config::ServerConfig> servers_;
  std::vector<config::ClientConfig> clients_;
  std::shared_ptr<ControllerState> state_;
  bool started_ = false;
  mutable std::mutex mu_;
  std::optional<ControllerDrain> drain_signal_;                  // guarded by mu_
  std::map<std::string, boost::asio::ip::tcp::endpoint> bound_;  // guarded by mu_
};

}  // namespace vorn::controller
