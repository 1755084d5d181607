/*
 * Matches each subscription acknowledgement to the coroutine waiting for it. Registering makes a
 * one-slot queue, keeps its sender in the map under the subscription id and gives the receiver to
 * the caller. on_subscription_ack takes that sender out and pushes the outcome, while await_ack
 * races the receiver against a timer. An id has to be registered before its message is sent, or
 * the answer finds no waiter.
 */
#include "controller/ack_waits.h"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "controller/dispatcher.h"
#include "proto/debug.h"

namespace vorn::controller {

namespace asio = boost::asio;

namespace {

std::uint64_t random_start() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ std::uint64_t{rd()};
}

// The error code absorbs the cancellation that arrives when the other side of a race finishes
// first, so the timer's wait ends without throwing.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

AckWaits::AckWaits(asio::any_io_executor executor) : executor_(std::move(executor)), counter_(random_start()) {}

void AckWaits::store(std::uint64_t id, datapath::QueueSender<Outcome> tx) {
  // Declared before the lock, so it is destroyed after the mutex is released and the old sender's
  // destructor runs outside it.
  std::optional<datapath::QueueSender<Outcome>> dropped;
  std::lock_guard lock(mu_);
  // tx is passed as an lvalue, so it is still intact for the replacement below when the id is
  // already taken.
  auto [it, inserted] = waiters_.try_emplace(id, tx);
  if (!inserted) {
    dropped = std::move(it->second);  // its receiver sees the channel closed once this goes
    it->second = std::move(tx);
  }
}

std::pair<std::uint64_t, AckWaits::Waiter> AckWaits::register_with_new_id() {
  auto [tx, rx] = datapath::make_queue<Outcome>(executor_, 1);
  // fetch_add returns the old value: a counter at 41 gives id 42. Relaxed order is enough because
  // only uniqueness matters here; the map has its own mutex.
  const std::uint64_t id = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  store(id, std::move(tx));
  return {id, std::move(rx)};
}

AckWaits::Waiter AckWaits::register_id(std::uint64_t id) {
  auto [tx, rx] = datapath::make_queue<Outcome>(executor_, 1);
  store(id, std::move(tx));
  // rx is a structured binding, which a return does not move implicitly.
  return std::move(rx);
}

void AckWaits::remove(std::uint64_t id) {
  std::optional<datapath::QueueSender<Outcome>> dropped;
  std::lock_guard lock(mu_);
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    dropped = std::move(it->second);
    waiters_.erase(it);
  }
}

void AckWaits::on_subscription_ack(const proto::SubscriptionAck& ack) {
  log::debug(kServiceTarget, "subscription ack received", log::kv("ack", proto::debug_string(ack)));
  // Taking the sender out under the lock makes a second ack for the same id find nothing, and lets
  // the send run unlocked.
  std::optional<datapath::QueueSender<Outcome>> waiter;
  {
    std::lock_guard lock(mu_);
    if (auto it = waiters_.find(ack.subscription_id); it != waiters_.end()) {
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
  }
  // An ack that comes after its wait timed out ends here, since the time-out removed the waiter.
  if (!waiter) {
    log::info(kServiceTarget, "received subscription ack with no pending waiter", log::kv("ack_id", ack.subscription_id));
    return;
  }
  Outcome outcome;
  if (!ack.success) outcome = ack.error.empty() ? std::string(kAckFailed) : ack.error;
  (void)waiter->try_send(outcome);  // one slot, one answer: never full
}

std::size_t AckWaits::pending() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::string rejected_text(std::string_view message) { return "ack rejected by datapath: " + std::string(message); }

asio::awaitable<std::expected<void, std::string>> await_ack(AckWaits& waits, std::uint64_t id,
                                                            AckWaits::Waiter& waiter,
                                                            std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::expected<void, std::string>;
  // Two levels of optional: the outer one is empty when the channel closed, the inner one when the
  // change was applied. An ack error "no room" fills both and becomes "ack rejected by datapath:
  // no room".
  std::optional<AckWaits::Outcome> got;
  auto raced = co_await (waiter.receive() || sleep_for(limit));
  if (raced.index() == 0) {
    got = std::move(std::get<0>(raced));
    if (!got) co_return std::unexpected(std::string(kAckChannelClosed));
  } else {
    // The answer wins over the deadline when both are there.
    AckWaits::Outcome late;
    if (!waiter.try_receive(late)) {
      waits.remove(id);
      co_return std::unexpected(std::string(kAckTimedOut));
    }
    got = std::move(late);
  }
  if (*got) co_return std::unexpected(rejected_text(**got));
  co_return Result{};
}

}  // namespace vorn::controller
