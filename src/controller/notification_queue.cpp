#include "controller/notification_queue.h"

#include <utility>

#include "base/log.h"

namespace vorn::controller {

void PendingNotifications::push(ctl::ControlMessage notice) {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kPendingCapacity) {
      queue_.pop_front();
      dropped = true;
    }
    queue_.push_back(std::move(notice));
  }
  if (dropped) log::debug(kServiceTarget, "queue full, removed oldest notification");
}

std::vector<ctl::ControlMessage> PendingNotifications::take_all() {
  std::deque<ctl::ControlMessage> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(queue_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void PendingNotifications::put_back(std::vector<ctl::ControlMessage> notices) {
  std::lock_guard lock(mu_);
  for (auto& n : notices) queue_.push_back(std::move(n));
}

std::size_t PendingNotifications::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<ControlSender> ControlSenders::find(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = senders_.find(key);
  if (it == senders_.end()) return std::nullopt;
  return it->second;
}

void ControlSenders::insert(const std::string& key, ControlSender sender) {
  ControlSender replaced;  // dropped outside the lock
  std::unique_lock lock(mu_);
  auto [it, inserted] = senders_.try_emplace(key, sender);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(sender);
  }
}

void ControlSenders::remove_if_same(const std::string& key, const ControlSender& sender) {
  ControlSender removed;
  std::unique_lock lock(mu_);
  auto it = senders_.find(key);
  if (it == senders_.end() || !it->second.same_queue(sender)) return;
  removed = std::move(it->second);
  senders_.erase(it);
}

std::size_t ControlSenders::size() const {
  std::shared_lock lock(mu_);
  return senders_.size();
}

void queue_notification(const ControlSenders& senders, PendingNotifications& pending,
                        std::span<const std::string> endpoints, ctl::ControlMessage notice) {
  bool taken = false;
  for (const std::string& endpoint : endpoints) {
    std::optional<ControlSender> sender = senders.find(endpoint);
    if (!sender) continue;
    OutboundItem copy(notice);
    switch (sender->try_send(copy)) {
      case datapath::TrySend::Sent: taken = true; break;
      case datapath::TrySend::Full:
        log::debug(kServiceTarget, "channel full, queuing notification instead of blocking",
                   log::kv("endpoint", endpoint));
        break;
      case datapath::TrySend::Closed:
        log::debug(kServiceTarget, "channel closed, queuing notification", log::kv("endpoint", endpoint));
        break;
    }
  }
  if (!taken) pending.push(std::move(notice));
}

}  // namespace vorn::controller
