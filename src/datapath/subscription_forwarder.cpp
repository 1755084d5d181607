/*
 * Keeps what a node has passed on to its peers and lets a coroutine wait until those peers have
 * acknowledged it. Peer states, peer connections, forwarded subscriptions and pending
 * acknowledgements each have a mutex of their own, and no function here takes two of them. For
 * acknowledgements, register_ack_waiter enters a wait under one key per connection, on_remote_ack
 * finds it by that key and strikes the connection off, and the last one struck off completes the
 * wait. The outcome then crosses a one-slot channel to wait_for. The waits must therefore be
 * registered before the answers can arrive, since an answer without an entry is discarded.
 */
#include "datapath/subscription_forwarder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_stop.h"
#include "base/log.h"

namespace vorn::datapath {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "vorn_datapath::sync::forwarder";

}  // namespace

// ---- PeerStateTable -------------------------------------------------------------------

std::optional<PeerState> PeerStateTable::find(const std::string& node_id) const {
  // The state is returned as a copy, so the caller holds nothing that points into the map once the
  // lock is gone.
  std::shared_lock lock(mu_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

void PeerStateTable::insert(const std::string& node_id, PeerState state) {
  std::unique_lock lock(mu_);
  peers_.insert_or_assign(node_id, std::move(state));
}

std::optional<PeerState> PeerStateTable::replace(const std::string& node_id, PeerState state) {
  std::unique_lock lock(mu_);
  // try_emplace leaves `state` unmoved when the key exists already, which is why it can still be
  // moved into the old entry two lines below.
  auto [it, inserted] = peers_.try_emplace(node_id, std::move(state));
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(state));
}

std::optional<PeerState> PeerStateTable::remove(const std::string& node_id) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return std::nullopt;
  PeerState out = std::move(it->second);
  peers_.erase(it);
  return out;
}

std::size_t PeerStateTable::size() const {
  std::shared_lock lock(mu_);
  return peers_.size();
}

// ---- SubscriptionForwarder ----------------------------------------------------------

SubscriptionForwarder::SubscriptionForwarder(std::shared_ptr<PeerStateTable> table, std::uint32_t ttl)
    : peer_table_(std::move(table)), sync_ttl_(ttl) {}

// Both factories hand out a shared_ptr because register_ack_waiter calls shared_from_this, which
// throws on an object no shared_ptr owns. Here there is no peer table; the two also differ in the
// TTL they set.
std::shared_ptr<SubscriptionForwarder> SubscriptionForwarder::new_default() {
  return std::shared_ptr<SubscriptionForwarder>(new SubscriptionForwarder(nullptr, kDefaultSyncTtl));
}

std::shared_ptr<SubscriptionForwarder> SubscriptionForwarder::with_peer_table(std::shared_ptr<PeerStateTable> table) {
  return std::shared_ptr<SubscriptionForwarder>(new SubscriptionForwarder(std::move(table), kPeerSyncTtl));
}

void SubscriptionForwarder::add_peer_connection(std::uint64_t conn) {
  std::unique_lock lock(peers_mu_);
  peer_conns_.insert(conn);
}

void SubscriptionForwarder::remove_peer_connection(std::uint64_t conn) {
  std::unique_lock lock(peers_mu_);
  peer_conns_.erase(conn);
}

// A snapshot: connections may come or go as soon as the lock is released.
std::vector<std::uint64_t> SubscriptionForwarder::peer_connections() const {
  std::shared_lock lock(peers_mu_);
  return {peer_conns_.begin(), peer_conns_.end()};
}

bool SubscriptionForwarder::has_peer_connections() const {
  std::shared_lock lock(peers_mu_);
  return !peer_conns_.empty();
}

bool SubscriptionForwarder::has_peer_connection_besides(std::optional<std::uint64_t> excluded) const {
  std::shared_lock lock(peers_mu_);
  // An excluded connection is discounted only when it is in the set. With {7}, excluding 7
  // compares 1 > 1 and gives false, while excluding 9 compares 1 > 0 and gives true.
  return peer_conns_.size() > (excluded && peer_conns_.contains(*excluded) ? 1u : 0u);
}

bool SubscriptionForwarder::is_forwarded(std::uint64_t subscription_id) const {
  if (subscription_id == 0) return false;
  std::shared_lock lock(forwarded_mu_);
  return forwarded_ids_.contains(subscription_id);
}

// Maintains two maps together: id to name, and name to its latest id plus the list of ids recorded
// for it. Id 0 means no id and is never stored. Recording (A, 5), (A, 6), (A, 5) leaves A with the
// list 5, 6 and the latest id 5.
void SubscriptionForwarder::record_forwarded(const proto::Name& name, std::uint64_t subscription_id) {
  if (subscription_id == 0) return;
  std::unique_lock lock(forwarded_mu_);
  auto [it, inserted] = forwarded_ids_.try_emplace(subscription_id, name);
  if (!inserted && !(it->second == name)) {
    // The id now stands for another name: the old one no longer lists it.
    if (auto old = forwarded_names_.find(it->second); old != forwarded_names_.end()) std::erase(old->second.ids, subscription_id);
    it->second = name;
    // Counts as new from here on, so that the id is also added to the list of its new name.
    inserted = true;
  }
  ForwardedName& record = forwarded_names_[name];
  record.id = subscription_id;
  if (inserted) record.ids.push_back(subscription_id);
}

void SubscriptionForwarder::forget_forwarded(const proto::Name& name, std::uint64_t subscription_id) {
  std::unique_lock lock(forwarded_mu_);
  forwarded_ids_.erase(subscription_id);
  auto it = forwarded_names_.find(name);
  if (it == forwarded_names_.end()) return;
  // A name may have been forwarded under several ids; all those listed go with it, not just the
  // one passed in.
  for (std::uint64_t id : it->second.ids) forwarded_ids_.erase(id);
  forwarded_names_.erase(it);
}

// Drops one id but keeps the name's record, even with an empty list, so forwarded_id goes on
// answering for the name until forget_forwarded.
void SubscriptionForwarder::forget_subscription(std::uint64_t subscription_id) {
  if (subscription_id == 0) return;
  std::unique_lock lock(forwarded_mu_);
  auto it = forwarded_ids_.find(subscription_id);
  if (it == forwarded_ids_.end()) return;
  if (auto named = forwarded_names_.find(it->second); named != forwarded_names_.end())
    std::erase(named->second.ids, subscription_id);
  forwarded_ids_.erase(it);
}

std::optional<std::uint64_t> SubscriptionForwarder::forwarded_id(const proto::Name& name) const {
  std::shared_lock lock(forwarded_mu_);
  auto it = forwarded_names_.find(name);
  if (it == forwarded_names_.end()) return std::nullopt;
  return it->second.id;
}

std::size_t SubscriptionForwarder::forwarded_id_count() const {
  std::shared_lock lock(forwarded_mu_);
  return forwarded_ids_.size();
}

std::size_t SubscriptionForwarder::forwarded_name_count() const {
  std::shared_lock lock(forwarded_mu_);
  return forwarded_names_.size();
}

// ---- acknowledgements -----------------------------------------------------------------

AckWait::AckWait(std::shared_ptr<SubscriptionForwarder> owner, std::uint64_t sub_id, asio::any_io_executor ex)
    : owner_(std::move(owner)), sub_id_(sub_id), done_(std::move(ex), 1) {}

// pending_acks_ holds bare pointers to waits, so a wait must take its entries out before it dies.
// The mutex in unregister also holds destruction back while on_remote_ack is using the wait, and
// owner_ keeps the forwarder alive until then.
AckWait::~AckWait() { owner_->unregister(*this); }

// Called with acks_mu_ held. `lost_` has to be set before settling, because settling the last
// connection reads it to choose how the wait ends.
void SubscriptionForwarder::lose_locked(AckWait& wait, std::uint64_t conn) {
  if (wait.completed_ || !wait.expected_.contains(conn)) return;
  wait.lost_ = true;
  settle_locked(wait, conn, std::nullopt);
}

// Called with acks_mu_ held. Strikes `conn` off and completes the wait when none is left; a
// connection not expected, or one already settled, changes nothing.
void SubscriptionForwarder::settle_locked(AckWait& wait, std::uint64_t conn, std::optional<DataPathError> failure) {
  if (wait.completed_ || wait.expected_.erase(conn) == 0) return;
  if (failure) wait.errors_.push_back(std::move(*failure));
  if (!wait.expected_.empty()) return;
  wait.completed_ = true;
  // One lost connection is enough to leave a wait without an outcome, unless another failed.
  // Expecting {1, 2}, with 1 taken over and 2 acknowledged, the channel is closed; had 2 reported
  // an error, that error would be sent.
  if (wait.lost_ && wait.errors_.empty()) {
    // Nobody answered this wait: the answers it expected count for another.
    wait.done_.close();
    return;
  }
  AckOutcome outcome;
  if (!wait.errors_.empty()) {
    std::string joined;
    for (const auto& e : wait.errors_) {
      if (!joined.empty()) joined += "; ";
      joined += e.display();
    }
    outcome = std::unexpected(DataPathError(DataPathError::RemoteSubscriptionAckError{std::move(joined)}));
  }
  // One slot, one outcome: never blocks.
  wait.done_.try_send(boost::system::error_code{}, std::move(outcome));
}

std::shared_ptr<AckWait> SubscriptionForwarder::register_ack_waiter(std::uint64_t sub_id,
                                                                    const std::vector<std::uint64_t>& conns,
                                                                    asio::any_io_executor ex) {
  // Declared before the lock so that, if something below throws, the lock is released first: the
  // wait's destructor takes the same mutex and would otherwise deadlock.
  std::shared_ptr<AckWait> wait(new AckWait(shared_from_this(), sub_id, std::move(ex)));
  std::lock_guard lock(acks_mu_);
  for (std::uint64_t conn : conns) {
    auto [it, inserted] = pending_acks_.try_emplace(AckKey{sub_id, conn}, wait.get());
    // A key leads to one wait only, so the newest registration gets the answer and the earlier
    // wait is told that this connection is lost to it.
    if (!inserted) {
      AckWait* earlier = it->second;
      it->second = wait.get();
      lose_locked(*earlier, conn);
    }
    wait->expected_.insert(conn);
  }
  // With no connections to wait for, no acknowledgement would ever complete the wait, so success
  // is put in the channel now and stays there until wait_for reads it.
  if (wait->expected_.empty()) {
    wait->completed_ = true;
    wait->done_.try_send(boost::system::error_code{}, AckOutcome{});
  }
  return wait;
}

void SubscriptionForwarder::on_remote_ack(std::uint64_t conn, std::uint64_t ack_id, AckOutcome result) {
  std::lock_guard lock(acks_mu_);
  auto it = pending_acks_.find(AckKey{ack_id, conn});
  // Late, unknown, already complete, or from a connection it was never sent on.
  if (it == pending_acks_.end()) return;
  AckWait& wait = *it->second;
  pending_acks_.erase(it);
  // `conn` is not struck off yet, so the last acknowledgement logs a remaining count of 1.
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "subscription: remote ack received", log::kv("ack_id", ack_id), log::kv("conn", conn),
               log::kv("remaining", wait.expected_.size()));
  std::optional<DataPathError> failure;
  if (!result) failure = std::move(result.error());
  settle_locked(wait, conn, std::move(failure));
}

void SubscriptionForwarder::unregister(AckWait& wait) {
  std::lock_guard lock(acks_mu_);
  for (std::uint64_t conn : wait.expected_) {
    auto it = pending_acks_.find(AckKey{wait.sub_id_, conn});
    // The key may by now belong to a later wait, whose entry must stay.
    if (it != pending_acks_.end() && it->second == &wait) pending_acks_.erase(it);
  }
  wait.expected_.clear();
}

std::size_t SubscriptionForwarder::pending_ack_count() const {
  std::lock_guard lock(acks_mu_);
  return pending_acks_.size();
}

// True in just the case where settle_locked closed the channel. It lets a caller tell that ending
// from a timeout or a stop, as wait_for returns nullopt for all three.
bool AckWait::dropped() const {
  std::lock_guard lock(owner_->acks_mu_);
  return completed_ && lost_ && errors_.empty();
}

// Stops expecting an answer from `conn` without counting it as a failure. If 1 has acknowledged
// and 2 is withdrawn, a wait on {1, 2} completes with success; a late answer from 2 finds no
// entry.
void AckWait::withdraw(std::uint64_t conn) {
  std::lock_guard lock(owner_->acks_mu_);
  auto it = owner_->pending_acks_.find(SubscriptionForwarder::AckKey{sub_id_, conn});
  if (it != owner_->pending_acks_.end() && it->second == this) owner_->pending_acks_.erase(it);
  SubscriptionForwarder::settle_locked(*this, conn, std::nullopt);
}

// A timeout leaves the wait registered, so it can be awaited again; its entries go when they are
// answered, withdrawn or taken over, or when the wait is destroyed.
asio::awaitable<std::optional<AckOutcome>> AckWait::wait_for(std::chrono::steady_clock::duration timeout,
                                                             std::stop_token stop) {
  if (stop.stop_requested()) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // as_tuple delivers errors as values. `||` waits for the first operand that succeeds, so a
  // closed channel reported as an exception would not end the race, and a dropped wait would sit
  // out its timer.
  auto raced = co_await (done_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)) || base::async_wait_stop(stop));
  if (raced.index() != 0) co_return std::nullopt;
  auto& [ec, outcome] = std::get<0>(raced);
  if (ec) co_return std::nullopt;
  co_return std::move(outcome);
}

}  // namespace vorn::datapath
