// AckWaits: the controller's own registry of subscription acknowledgements, and
// the controller's one way into the data plane.
//
// Every route the control plane sets or deletes becomes a Subscribe or an
// Unsubscribe that the controller puts into its local data-plane connection; the
// data plane answers each with a SubscriptionAck on the same connection, which
// the data-plane listener hands to on_subscription_ack. A route's wait meets its
// answer here, by subscription id: one waiter per id, each answered at most once.
// Ids come from one counter that starts at a random value, so two control
// streams of one controller never share one, and they are never those of an
// application's own registry.
//
// Locks: one mutex over the waiters, held for one map change; the counter is
// atomic. Nothing is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "datapath/link_stream.h"
#include "proto/messages.h"

namespace vorn::controller {

// The texts a failed wait reports.
inline constexpr std::string_view kAckTimedOut = "subscription ack timed out";
inline constexpr std::string_view kAckChannelClosed = "subscription ack channel closed";
// The rejection text of an acknowledgement that failed without saying why.
inline constexpr std::string_view kAckFailed = "subscription ack failed";

class AckWaits {
 public:
  // nullopt: the data plane applied the change; a text: its refusal.
  using Outcome = std::optional<std::string>;
  using Waiter = datapath::QueueReceiver<Outcome>;

  explicit AckWaits(boost::asio::any_io_executor executor);

  // The next id (the counter plus one) and its waiter.
  std::pair<std::uint64_t, Waiter> register_with_new_id();
  // A waiter under a given id. One already registered under it is dropped, and
  // its wait ends as a closed channel.
  Waiter register_id(std::uint64_t id);
  // Drops the waiter of `id`, if any.
  void remove(std::uint64_t id);
  // Answers the waiter of the acknowledged id: success, or the rejection with
  // the ack's error text ("subscription ack failed" when it has none).
  void on_subscription_ack(const proto::SubscriptionAck& ack);
  std::size_t pending() const;

 private:
  void store(std::uint64_t id, datapath::QueueSender<Outcome> tx);

  boost::asio::any_io_executor executor_;
  std::atomic<std::uint64_t> counter_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, datapath::QueueSender<Outcome>> waiters_;  // guarded by mu_
};

// "ack rejected by datapath: <text>", the rejection's display text.
std::string rejected_text(std::string_view message);

// Waits at most `limit` for the waiter's answer: nothing on success, else the
// failure's text. An answer that is there when the time is up still counts.
// On time-out the waiter of `id` is removed from `waits`.
boost::asio::awaitable<std::expected<void, std::string>> await_ack(AckWaits& waits, std::uint64_t id,
                                                                   AckWaits::Waiter& waiter,
                                                                   std::chrono::steady_clock::duration limit);

}  // namespace vorn::controller
