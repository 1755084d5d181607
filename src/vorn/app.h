// App: one local application of a node service, attached to the service's
// message processor through a local connection, with its session layer.
//
// The App owns the application's side of that connection. Its operations
// (send_message, subscribe, set_route, create_session) run on the caller's
// task; the first three put the application's identity token into every
// message they send. One receive task per application (process_messages,
// started with the App) reads what the data plane delivers: subscription
// acknowledgements complete the waiters of the acknowledgement registry,
// publications and the data plane's error reports go to the session layer,
// which hands each to its session (or opens one for a join request, or
// answers a discovery request), and everything else is dropped.
//
// The application reads the sessions the network opened (and the report that
// its connection closed) from the App's notification channel, and each
// session's deliveries from that session's SessionContext.
//
// The receive task and the operations share the state below by reference
// counting; stop() cancels the receive task. Dropping the App ends what it
// started: its sessions end (closed, or kept for a restart from its store),
// then the receive task, and the local connection is let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "base/cancellation.h"
#include "datapath/message_processor.h"
#include "persistence/value_cipher.h"
#include "proto/messages.h"
#include "session/session_layer.h"
#include "session/subscription_manager.h"
#include "vorn/service_error.h"

namespace vorn::vorn {

inline constexpr std::string_view kAppTarget = "vorn_service::app";
// How long subscribe and set_route wait for the data plane's acknowledgement.
inline constexpr std::chrono::seconds kAckTimeout{10};

using AckError = session::AckError;
using SubscriptionManager = session::SubscriptionManager;
using session::wait_for_ack;
// The notification channel: sessions the network opened, and VornChannelClosed.
using AppItem = session::AppItem;
using AppReceiver = session::AppReceiver;

// Where an application keeps its encrypted store.
struct PersistenceSetting {
  std::filesystem::path directory;
  persistence::StoreKeySource key;
};

// How an application is built beyond its name and identity.
struct AppOptions {
  session::SessionDirection direction = session::kDefaultDirection;
  std::optional<PersistenceSetting> persistence;
  session::SessionLayerOptions sessions;
  std::chrono::steady_clock::duration ack_timeout = kAckTimeout;
  // Where the application lives: its receive task, its session layer and the
  // data plane's side of its connection. The caller's operations and waits
  // belong on the same executor. Unset, the processor's; an executor one thread
  // runs alone (a runtime's context) lets applications on different contexts
  // work side by side.
  boost::asio::any_io_executor executor;
};

// Logs the outcome of an application's initial self-subscription once its
// waiter has one (confirmed, refused, or closed unanswered); false, with
// nothing logged, while it is still awaited.
bool settle_initial_subscription(SubscriptionManager::Waiter& waiter, const std::string& app_name);

class App {
 public:
  // Registers the local connection on `processor`, opens the store when the
  // options name one (restoring the application's identity from it), builds
  // the session layer and starts the receive task. `identity` gives the
  // name's id and every message's token. DataPath when the processor is closed.
  static std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> create(
      std::shared_ptr<datapath::MessageProcessor> processor, std::string service_id, proto::Name name,
      auth::AuthProvider identity, auth::AuthVerifier verifier, bool enforce_pqc, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The application's own name, its id derived from the identity.
  const proto::Name& name() const;
  // The local connection's index in the processor's table.
  std::uint64_t conn_index() const;

  // Puts the identity token into the message's routing header (nothing else is
  // touched) and queues it towards the data plane.
  boost::asio::awaitable<std::expected<void, ServiceError>> send_message(proto::Message message);
  // Subscribes this application instance (the name with the application's id),
  // optionally forwarded to `conn`, and waits for the acknowledgement; the
  // session layer then answers join and discovery requests to that name.
  boost::asio::awaitable<std::expected<void, ServiceError>> subscribe(proto::Name name,
                                                                      std::optional<std::uint64_t> conn = std::nullopt);
  // A route for `name` (id kept as given) towards connection `conn`.
  boost::asio::awaitable<std::expected<void, ServiceError>> set_route(proto::Name name, std::uint64_t conn);
  // A session from this application to `destination` (for a group, the
  // channel name); the completion resolves when the session is established.
  boost::asio::awaitable<std::expected<std::pair<session::SessionContext, session::Completion>, session::SessionError>>
  create_session(const session::SessionConfig& config, const proto::Name& destination,
                 std::optional<std::uint32_t> id = std::nullopt);
  // The application's session layer.
  session::SessionLayer& sessions();
  // Ends the receive task (the local connection stays until the App is dropped).
  void stop();

  struct State;

 private:
  explicit App(std::shared_ptr<State> state) : state_(std::move(state)) {}
  boost::asio::awaitable<std::expected<void, ServiceError>> subscribe_and_wait(proto::Message message,
                                                                               std::uint64_t id,
                                                                               SubscriptionManager::Waiter waiter,
                                                                               std::optional<proto::Name> record);
  std::shared_ptr<State> state_;
};

}  // namespace vorn::vorn
