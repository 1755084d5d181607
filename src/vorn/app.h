// App: one local application of a node service, attached to the service's
// message processor through a local connection.
//
// The App owns the application's side of that connection. Its operations
// (send_message, subscribe, set_route) run on the caller's task and put the
// application's identity token into every message they send. One receive task
// per application (process_messages, started with the App) reads what the data
// plane delivers: subscription acknowledgements complete the waiters of the
// acknowledgement registry, publications to a name the application subscribed
// (or to its own name) go to the application's notification channel, error
// reports of the data plane that name a session message are passed on there too,
// and everything else is dropped.
//
// The receive task and the operations share the state below by reference
// counting; dropping the App (or stop()) cancels the receive task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "base/cancellation.h"
#include "datapath/message_processor.h"
#include "proto/error_payload.h"
#include "proto/messages.h"
#include "vorn/service_error.h"

namespace vorn::vorn {

inline constexpr std::string_view kAppTarget = "vorn_service::app";
// How long subscribe and set_route wait for the data plane's acknowledgement.
inline constexpr std::chrono::seconds kAckTimeout{10};
// The application's notification channel: bounded so a stalled application
// holds back its own receive task, not the node's memory.
inline constexpr std::size_t kNotificationCapacity = 128;

// Why an acknowledgement wait ended without a confirmation.
class AckError {
 public:
  enum class Kind : std::uint8_t {
    ChannelClosed,  // "ack channel closed"
    Rejected,       // "ack rejected by datapath: {}"
    Timeout,        // "ack timed out"
  };
  explicit AckError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const;
  base::CausePtr cause() const { return nullptr; }
  std::string debug() const;

 private:
  Kind kind_;
  std::string message_;
};

// What the App reports to the application besides its publications.
class AppSessionError {
 public:
  enum class Kind : std::uint8_t {
    VornChannelClosed,     // "VORN channel closed"
    VornSendFailure,       // the data plane's error report, shown as its payload
    Auth,                  // the identity provider's error, shown as it
    SubscriptionNotFound,  // "subscription not found: {}"
  };
  static AppSessionError channel_closed() { return AppSessionError(Kind::VornChannelClosed); }
  static AppSessionError send_failure(proto::ErrorPayload ctx);
  static AppSessionError auth(const auth::AuthError& error);
  static AppSessionError subscription_not_found(const proto::Name& name);

  Kind kind() const { return kind_; }
  // The error report of VornSendFailure.
  const std::optional<proto::ErrorPayload>& ctx() const { return ctx_; }
  std::string display() const;
  base::CausePtr cause() const { return cause_; }

 private:
  explicit AppSessionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<proto::ErrorPayload> ctx_;
  std::string text_;
  base::CausePtr cause_;
};

// One item of the notification channel: a publication for the application, or
// a report.
using AppItem = std::expected<proto::Message, AppSessionError>;
using AppReceiver = datapath::QueueReceiver<AppItem>;

// Pending acknowledgement waiters by subscription id. Thread-safe; each waiter
// is answered at most once.
class SubscriptionManager {
 public:
  // nullopt: confirmed; a text: rejected with the data plane's message.
  using Outcome = std::optional<std::string>;
  using Waiter = datapath::QueueReceiver<Outcome>;

  SubscriptionManager(boost::asio::any_io_executor executor, datapath::InboundSender to_data_plane)
      : executor_(std::move(executor)), to_data_plane_(std::move(to_data_plane)) {}

  // The next id (the counter plus one) and its waiter.
  std::pair<std::uint64_t, Waiter> register_with_new_id();
  // Drops the waiter of `id`; its wait then ends with ChannelClosed.
  void remove(std::uint64_t id);
  // Completes the waiter of the acknowledged id.
  void on_subscription_ack(const proto::SubscriptionAck& ack);
  // A Subscribe from `source` to `destination`, without identity token, sent on
  // the registry's own sender. The waiter, or the data plane's refusal.
  boost::asio::awaitable<std::expected<Waiter, ServiceError>> subscribe(const proto::Name& source,
                                                                        const proto::Name& destination,
                                                                        std::optional<std::uint64_t> forward_to);
  std::size_t pending() const;

 private:
  boost::asio::any_io_executor executor_;
  datapath::InboundSender to_data_plane_;
  mutable std::mutex mu_;
  std::uint64_t counter_ = 0;                                                     // guarded by mu_
  std::unordered_map<std::uint64_t, datapath::QueueSender<Outcome>> waiters_;  // guarded by mu_
};

// Waits for one acknowledgement, at most `limit`.
boost::asio::awaitable<std::expected<void, AckError>> wait_for_ack(SubscriptionManager::Waiter waiter,
                                                                   std::chrono::steady_clock::duration limit);

class App {
 public:
  // Registers the local connection on `processor` and starts the receive task.
  // `identity` gives the name's id and every message's token; `verifier` is kept
  // for the application's sessions. DataPath when the processor is closed.
  static std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> create(
      std::shared_ptr<datapath::MessageProcessor> processor, std::string service_id, proto::Name name,
      auth::AuthProvider identity, auth::AuthVerifier verifier, bool enforce_pqc,
      std::chrono::steady_clock::duration ack_timeout = kAckTimeout);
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
  // optionally forwarded to `conn`, and waits for the acknowledgement.
  boost::asio::awaitable<std::expected<void, ServiceError>> subscribe(proto::Name name,
                                                                      std::optional<std::uint64_t> conn = std::nullopt);
  // A route for `name` (id kept as given) towards connection `conn`.
  boost::asio::awaitable<std::expected<void, ServiceError>> set_route(proto::Name name, std::uint64_t conn);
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
