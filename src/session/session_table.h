// The tables a session layer keeps: its live sessions by id, the sessions the
// network opened that the application has not been told of yet, and the names
// the application subscribed (which tell the layer under which local name to
// answer a join or discovery request).
//
// Each table has its own reader-writer lock, held only for the look-up or the
// change itself: callers take a counted reference, release the lock, and only
// then send or wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/name.h"

namespace vorn::session {

class SessionController;
using ControllerPtr = std::shared_ptr<SessionController>;

// Session ids are u32; the top 1001 values are never used, so a peer can tell
// an id a layer handed out from the reserved ones.
inline constexpr std::uint32_t kMaxSessionId = 4294966294u;

// Live sessions by id. Shared by the layer's operations and its task that
// removes ended sessions.
class SessionTable {
 public:
  // Why an id could not be taken.
  enum class Refusal : std::uint8_t { Invalid, InUse };

  ControllerPtr get(std::uint32_t id) const;
  bool contains(std::uint32_t id) const;
  std::size_t size() const;

  // The given id when it is valid and free; without one, a random free id.
  std::expected<std::uint32_t, Refusal> choose_id(std::optional<std::uint32_t> given) const;
  // Inserts unless the id is taken (then nothing changes).
  bool insert(std::uint32_t id, ControllerPtr controller);
  // Removes the entry of `id` only when it is `which`: a closing signal of a
  // session that has gone never removes a newer session under the same id.
  // The removed entry, or null.
  ControllerPtr remove_if_is(std::uint32_t id, const SessionController* which);
  // Every live controller (a copy of the references).
  std::vector<ControllerPtr> all() const;
  // Refuses every insert from now on (the application is going); the live
  // controllers at that moment, which are all there will be.
  std::vector<ControllerPtr> close();
  bool closed() const;
  // `on_empty` is called once, when the table has no entry: at once if it has
  // none now, else by the removal that takes its last one (outside the lock).
  // A later call replaces an earlier one that has not been called.
  void when_empty(std::function<void()> on_empty);
  // Changes with every insert and removal: what a get returned is still the
  // table's entry while the version read before that get is the current one.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, ControllerPtr> sessions_;  // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_
  std::function<void()> on_empty_;                              // guarded by mu_
  std::atomic<std::uint64_t> version_{0};                       // written under mu_
};

// The three encoded components of a name, its id left out: every instance of
// one name shares the key.
using BaseNameKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
std::optional<BaseNameKey> base_name_key(const proto::Name& name);

// The names the application subscribed, by base name, with the subscription id.
class SubscribedNames {
 public:
  // Inserts or replaces the entry of the name's base name.
  void add(const proto::Name& name, std::uint64_t subscription_id);
  std::optional<std::uint64_t> find(const proto::Name& name) const;
  // `name` with the application's id when its base name was subscribed.
  std::optional<proto::Name> local_name_for(const proto::Name& name, proto::u128 own_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<BaseNameKey, std::uint64_t> names_;  // guarded by mu_
};

// Sessions a join request opened, waiting for their welcome before the
// application hears of them: session id → what the application will be given.
template <class Context>
class PendingAnnouncements {
 public:
  // Stores (or replaces) the context of `id`.
  void put(std::uint32_t id, Context context) {
    std::unique_lock lock(mu_);
    pending_.insert_or_assign(id, std::move(context));
  }
  // Takes the context of `id` out, when there is one.
  std::optional<Context> take(std::uint32_t id) {
    std::unique_lock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    std::optional<Context> out(std::move(it->second));
    pending_.erase(it);
    return out;
  }
  bool contains(std::uint32_t id) const {
    std::shared_lock lock(mu_);
    return pending_.contains(id);
  }
  // Drops the context of `id` when `stale(context)` holds for it.
  template <class Pred>
  bool drop_if(std::uint32_t id, Pred stale) {
    std::unique_lock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || !stale(it->second)) return false;
    pending_.erase(it);
    return true;
  }
  std::size_t size() const {
    std::shared_lock lock(mu_);
    return pending_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, Context> pending_;  // guarded by mu_
};

}  // namespace vorn::session
