// The controller's notices to its control planes, and where they wait while no
// control stream takes them.
//
// A notice is one ControlMessage the node sends unasked: routes set or deleted
// and links received on the data plane, and the replay of the local
// subscriptions after a registration. queue_notification never waits: it
// offers a copy to the outbound queue of every listed control stream that has a
// live sender, and when none takes it, the notice goes into PendingNotifications,
// one bounded first-in first-out queue per controller. A connection task sends
// that queue's contents once it has queued its registration request.
//
// Who calls it: the data-plane listener (every configured endpoint listed) and
// the connection tasks (their own endpoint). ControlSenders is written by the
// start of a dialled endpoint, by a redial and by an accepted stream.
//
// Locks: each structure has its own lock, held for one look-up, insert, removal
// or copy, never across a wait; queue_notification never holds two at once.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "controller/dispatcher.h"

namespace vorn::controller {

// Notices kept for an absent control plane; at capacity the oldest is dropped
// ("queue full, removed oldest notification"), so an absent control plane costs
// bounded memory.
inline constexpr std::size_t kPendingCapacity = 1000;

class PendingNotifications {
 public:
  // At the back; at capacity the front one goes first.
  void push(ctl::ControlMessage notice);
  // Every notice, front first, leaving the queue empty.
  std::vector<ctl::ControlMessage> take_all();
  // Notices a flush could not send, at the back, in their order, behind what
  // came in meanwhile; not held to the capacity (nothing is lost that was taken).
  void put_back(std::vector<ctl::ControlMessage> notices);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<ctl::ControlMessage> queue_;  // guarded by mu_
};

// The outbound sender of each live control stream, by key: a dialled stream's
// endpoint text, an accepted stream's peer address.
class ControlSenders {
 public:
  std::optional<ControlSender> find(const std::string& key) const;
  // Replaces (and drops) a sender already recorded under the key.
  void insert(const std::string& key, ControlSender sender);
  // Removes the entry when it still holds this very sender (a later stream
  // under the same key keeps its own).
  void remove_if_same(const std::string& key, const ControlSender& sender);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ControlSender> senders_;  // guarded by mu_
};

// Offers `notice` without waiting to the sender of each key in `endpoints`, in
// order, each its own copy; when none took it, it goes into `pending`.
void queue_notification(const ControlSenders& senders, PendingNotifications& pending,
                        std::span<const std::string> endpoints, ctl::ControlMessage notice);

}  // namespace vorn::controller
