// SubscriptionManager: where a subscription message meets its
// acknowledgement. Whoever sends a Subscribe or Unsubscribe first registers a
// one-shot waiter under its 64-bit subscription id; whatever reads the data
// plane's SubscriptionAcks hands each to the manager, which wakes that id's
// waiter with the outcome. It also sends the four subscription messages a
// session needs (subscribe, unsubscribe, and their route forms), each
// registered before it is sent so that an immediate acknowledgement finds its
// waiter.
//
// One manager per application; copies share everything (waiters, id counter,
// data-plane sender), so a waiter registered through one copy is woken by an
// acknowledgement given to another. Thread-safe: the waiter map is behind a
// mutex held only for one insert or removal, never across a send or a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "datapath/link_stream.h"
#include "proto/messages.h"
#include "session/errors.h"
#include "session/session_message.h"

namespace vorn::session {

inline constexpr std::string_view kSubscriptionManagerTarget = "vorn_session::subscription_manager";
// How long a wait for an acknowledgement lasts.
inline constexpr std::chrono::seconds kSubscriptionAckTimeout{10};

class SubscriptionManager {
 public:
  // Success, or the data plane's refusal text.
  using Outcome = std::expected<void, std::string>;
  using Waiter = OneShotReceiver<Outcome>;

  // Over the application's data-plane sender; the id counter starts at a
  // random value (or at `seed`, for tests that need to know it).
  SubscriptionManager(datapath::InboundSender to_data_plane, boost::asio::any_io_executor executor,
                      std::optional<std::uint64_t> seed = std::nullopt);

  // A new manager on a copy of the sender: how a session builder makes one
  // when none was given.
  static SubscriptionManager from_vorn_tx(const datapath::InboundSender& to_data_plane,
                                          boost::asio::any_io_executor executor) {
    return SubscriptionManager(to_data_plane, std::move(executor));
  }

  // The next id (the counter plus one, wrapping) and its waiter.
  std::pair<std::uint64_t, Waiter> register_with_new_id();
  // A waiter for an id the caller holds; an earlier waiter of the id is closed.
  Waiter register_id(std::uint64_t id);
  // Drops the waiter of `id`: its wait ends with ChannelClosed.
  void remove(std::uint64_t id);
  // Wakes the waiter of the acknowledged id.
  void on_subscription_ack(const proto::SubscriptionAck& ack);
  // No acknowledgement will be read any more (the application's receive task
  // has ended): every waiter ends now with ChannelClosed, and so does every
  // one registered later, instead of waiting out its timeout.
  void close();
  std::size_t pending() const;

  // Subscribe `name` for the local application (`forward_to`: passed on over
  // that connection) or, as a route, for connection `conn` (recv_from).
  boost::asio::awaitable<std::expected<std::pair<std::uint64_t, Waiter>, AckError>> subscribe(
      const proto::Name& source, const proto::Name& name, std::optional<std::uint64_t> forward_to);
  boost::asio::awaitable<std::expected<Waiter, AckError>> unsubscribe(const proto::Name& source,
                                                                      const proto::Name& name, std::uint64_t id,
                                                                      std::optional<std::uint64_t> forward_to);
  boost::asio::awaitable<std::expected<std::pair<std::uint64_t, Waiter>, AckError>> subscribe_route(
      const proto::Name& source, const proto::Name& name, std::uint64_t conn);
  boost::asio::awaitable<std::expected<Waiter, AckError>> unsubscribe_route(const proto::Name& source,
                                                                            const proto::Name& name, std::uint64_t id,
                                                                            std::uint64_t conn);

 private:
  struct Shared {
    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, OneShotSender<Outcome>> waiters;  // guarded by mu
    bool closed = false;                                                 // guarded by mu
    std::atomic<std::uint64_t> counter{0};
  };

  std::uint64_t next_id() { return shared_->counter.fetch_add(1, std::memory_order_seq_cst) + 1; }
  boost::asio::awaitable<std::expected<Waiter, AckError>> send_registered(proto::Message& message, std::uint64_t id,
                                                                          Waiter& waiter);

  std::shared_ptr<Shared> shared_;
  datapath::InboundSender to_data_plane_;
  boost::asio::any_io_executor executor_;
};

// The outcome of a waiter, at most `limit` after the wait starts. An outcome
// that is there when the limit passes wins over the timeout. A Timeout leaves
// the waiter registered: the caller removes it. Await in place (the waiter is
// the caller's).
boost::asio::awaitable<std::expected<void, AckError>> wait_for_ack(
    SubscriptionManager::Waiter& waiter, std::chrono::steady_clock::duration limit = kSubscriptionAckTimeout);
// The same, failing with SessionError::SubscriptionAckFailed.
boost::asio::awaitable<std::expected<void, SessionError>> wait_for_session_ack(
    SubscriptionManager::Waiter& waiter, std::chrono::steady_clock::duration limit = kSubscriptionAckTimeout);

}  // namespace vorn::session
