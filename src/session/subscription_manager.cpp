/*
 * Pairs each subscription message with a one-shot channel: the receiving end goes to the caller,
 * the sending end waits in a shared map under the subscription id. An acknowledgement takes the
 * sending end out of the map and passes the outcome through it. Destroying a sending end without
 * an outcome is how replacement, remove and close end a wait, which wait_for_ack reports as
 * ChannelClosed. The register step comes before the send in all four message calls, and a failed
 * send takes its registration back.
 */
#include "session/subscription_manager.h"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "proto/builder.h"

namespace vorn::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view T = kSubscriptionManagerTarget;
// The routing values of every subscription message a session sends.
constexpr std::uint32_t kSubscriptionFanout = 1;
constexpr std::uint32_t kSubscriptionTtl = 8;

// Two 32-bit draws, the first the low half: ids differ between runs and managers.
std::uint64_t random_seed() {
  thread_local std::mt19937 rng{std::random_device{}()};
  // Two statements fix the order of the draws. With low 1 and high 2 the seed is 2 * 2^32 + 1 =
  // 8589934593.
  const std::uint64_t low = rng();
  const std::uint64_t high = rng();
  return (high << 32) | low;
}

proto::Message subscription_message(bool subscribe, const proto::Name& source, const proto::Name& name,
                                    std::uint64_t id, std::optional<std::uint64_t> recv_from,
                                    std::optional<std::uint64_t> forward_to) {
  auto b = proto::Message::builder()
               .source(source)
               .destination(name)
               .subscription_id(id)
               .fanout(kSubscriptionFanout)
               .ttl(kSubscriptionTtl);
  // The route calls pass only recv_from; the plain calls pass no recv_from and may pass
  // forward_to.
  if (recv_from) b.recv_from(*recv_from);
  if (forward_to) b.forward_to(*forward_to);
  // Both names are given, so neither build can fail.
  return subscribe ? *std::move(b).build_subscribe() : *std::move(b).build_unsubscribe();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // wait_for_ack cancels this sleep when the outcome arrives first; the redirected error lets the
  // cancelled wait end quietly instead of throwing.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

SubscriptionManager::SubscriptionManager(datapath::InboundSender to_data_plane, asio::any_io_executor executor,
                                         std::optional<std::uint64_t> seed)
    : shared_(std::make_shared<Shared>()), to_data_plane_(std::move(to_data_plane)), executor_(std::move(executor)) {
  // The counter holds the last id used, not the next one: a seed of 41 makes 42 the first id, and
  // the largest 64-bit seed wraps to 0.
  shared_->counter.store(seed ? *seed : random_seed());
}

std::pair<std::uint64_t, SubscriptionManager::Waiter> SubscriptionManager::register_with_new_id() {
  const std::uint64_t id = next_id();
  return {id, register_id(id)};
}

SubscriptionManager::Waiter SubscriptionManager::register_id(std::uint64_t id) {
  auto [tx, rx] = make_one_shot<Outcome>(executor_);
  std::optional<OneShotSender<Outcome>> replaced;
  {
    std::lock_guard lock(shared_->mu);
    // Nothing reads acknowledgements any more: the sender goes at once (outside
    // the lock), so the wait ends with ChannelClosed.
    if (shared_->closed) {
      replaced = std::move(tx);
      return std::move(rx);
    }
    auto it = shared_->waiters.find(id);
    if (it != shared_->waiters.end()) {
      // The old sender is moved out rather than overwritten in place, since overwriting would
      // destroy it while the mutex is held.
      replaced = std::move(it->second);
      it->second = std::move(tx);
    } else {
      shared_->waiters.emplace(id, std::move(tx));
    }
  }
  return std::move(rx);  // `replaced` goes here, closing the earlier waiter outside the lock
}

void SubscriptionManager::remove(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after the lock is released: closing the
  // channel then happens outside the mutex. An unknown id changes nothing.
  std::optional<OneShotSender<Outcome>> gone;
  std::lock_guard lock(shared_->mu);
  if (auto it = shared_->waiters.find(id); it != shared_->waiters.end()) {
    gone = std::move(it->second);
    shared_->waiters.erase(it);
  }
}

void SubscriptionManager::close() {
  std::unordered_map<std::uint64_t, OneShotSender<Outcome>> gone;
  {
    std::lock_guard lock(shared_->mu);
    // The flag and the swap share one hold. A registration that got the mutex earlier is in the
    // swapped map; a later one sees closed. No waiter can slip between the two and be left to time
    // out.
    shared_->closed = true;
    gone.swap(shared_->waiters);
  }
  if (!gone.empty()) log::debug(T, "subscription waiters closed", log::kv("count", gone.size()));
}

std::size_t SubscriptionManager::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiters.size();
}

void SubscriptionManager::on_subscription_ack(const proto::SubscriptionAck& ack) {
  log::debug(T, "subscription ack received", log::kv("ack", ack.subscription_id));
  std::optional<OneShotSender<Outcome>> waiter;
  {
    std::lock_guard lock(shared_->mu);
    if (auto it = shared_->waiters.find(ack.subscription_id); it != shared_->waiters.end()) {
      // The entry leaves the map before the outcome is sent, so a second acknowledgement of the
      // same id finds no waiter and is only logged. The send itself runs after the lock is
      // released.
      waiter = std::move(it->second);
      shared_->waiters.erase(it);
    }
  }
  // An acknowledgement that comes after its waiter was removed, for example following a timeout,
  // also ends here.
  if (!waiter) {
    log::info(T, "received subscription ack with no pending waiter", log::kv("ack_id", ack.subscription_id));
    return;
  }
  // An empty refusal text is replaced, so the Rejected error made from it still says something.
  if (ack.success)
    std::move(*waiter).send(Outcome{});
  else
    std::move(*waiter).send(std::unexpected(ack.error.empty() ? std::string("subscription ack failed") : ack.error));
}

// Both references must stay valid until this finishes, which holds because the callers keep
// message and waiter in their own coroutine frames while they await it. The message is moved from;
// the waiter is moved only on success.
asio::awaitable<std::expected<SubscriptionManager::Waiter, AckError>> SubscriptionManager::send_registered(
    proto::Message& message, std::uint64_t id, Waiter& waiter) {
  datapath::InboundItem item(std::move(message));
  auto sent = co_await to_data_plane_.send(std::move(item));
  if (!sent) {
    // No acknowledgement can be expected for a message that was not sent, so its entry would
    // otherwise stay in the map.
    remove(id);
    co_return std::unexpected(AckError(AckError::Kind::ChannelClosed));
  }
  co_return std::move(waiter);
}

asio::awaitable<std::expected<std::pair<std::uint64_t, SubscriptionManager::Waiter>, AckError>>
SubscriptionManager::subscribe(const proto::Name& source, const proto::Name& name,
                               std::optional<std::uint64_t> forward_to) {
  // The id is returned with the waiter because unsubscribe needs the same id later.
  auto [id, waiter] = register_with_new_id();
  auto message = subscription_message(true, source, name, id, std::nullopt, forward_to);
  auto sent = co_await send_registered(message, id, waiter);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::pair{id, std::move(*sent)};
}

asio::awaitable<std::expected<SubscriptionManager::Waiter, AckError>> SubscriptionManager::unsubscribe(
    const proto::Name& source, const proto::Name& name, std::uint64_t id, std::optional<std::uint64_t> forward_to) {
  // This reuses the id of the subscription. If the waiter of its subscribe is still pending, it is
  // closed here and that wait ends with ChannelClosed, so wait for the first acknowledgement
  // before unsubscribing.
  auto waiter = register_id(id);
  auto message = subscription_message(false, source, name, id, std::nullopt, forward_to);
  co_return co_await send_registered(message, id, waiter);
}

asio::awaitable<std::expected<std::pair<std::uint64_t, SubscriptionManager::Waiter>, AckError>>
SubscriptionManager::subscribe_route(const proto::Name& source, const proto::Name& name, std::uint64_t conn) {
  auto [id, waiter] = register_with_new_id();
  // The connection goes into recv_from, and forward_to is left unset.
  auto message = subscription_message(true, source, name, id, conn, std::nullopt);
  auto sent = co_await send_registered(message, id, waiter);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::pair{id, std::move(*sent)};
}

asio::awaitable<std::expected<SubscriptionManager::Waiter, AckError>> SubscriptionManager::unsubscribe_route(
    const proto::Name& source, const proto::Name& name, std::uint64_t id, std::uint64_t conn) {
  // As in unsubscribe, a waiter still pending under this id is closed.
  auto waiter = register_id(id);
  auto message = subscription_message(false, source, name, id, conn, std::nullopt);
  co_return co_await send_registered(message, id, waiter);
}

asio::awaitable<std::expected<void, AckError>> wait_for_ack(SubscriptionManager::Waiter& waiter,
                                                           std::chrono::steady_clock::duration limit) {
  // Whichever side ends first cancels the other; index 0 is the receive, index 1 the sleep.
  auto raced = co_await (waiter.receive() || sleep_for(limit));
  std::optional<SubscriptionManager::Outcome> outcome;
  if (raced.index() == 0) {
    outcome = std::move(std::get<0>(raced));
    // There are two levels to tell apart: an empty optional means the sender went away without an
    // outcome, while an outcome holding an error is the data plane's refusal, handled at the end.
    if (!outcome) co_return std::unexpected(AckError(AckError::Kind::ChannelClosed));
  } else {
    // The sleep ended first, or together with the outcome: a ready outcome wins.
    outcome = waiter.try_receive();
    if (!outcome) co_return std::unexpected(AckError(AckError::Kind::Timeout));
  }
  if (!*outcome) co_return std::unexpected(AckError(AckError::Kind::Rejected, outcome->error()));
  co_return std::expected<void, AckError>{};
}

asio::awaitable<std::expected<void, SessionError>> wait_for_session_ack(SubscriptionManager::Waiter& waiter,
                                                                        std::chrono::steady_clock::duration limit) {
  auto r = co_await wait_for_ack(waiter, limit);
  // Timeout, ChannelClosed and Rejected are all wrapped alike, with the AckError kept inside.
  if (!r) co_return std::unexpected(SessionError::subscription_ack_failed(r.error()));
  co_return std::expected<void, SessionError>{};
}

}  // namespace vorn::session
