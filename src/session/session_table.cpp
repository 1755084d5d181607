/*
 * Looks up and changes the session and name tables, each access under that table's own lock, and
 * hands out copied references or values that stay usable after the lock is released. choose_id
 * reserves nothing: an id is taken only when insert succeeds, so two callers can be offered the
 * same free id and the later insert is refused. version_ moves inside the same exclusive hold as
 * the map.
 */
#include "session/session_table.h"

#include <random>
#include <utility>

namespace vorn::session {

namespace {

std::uint32_t random_session_id() {
  // choose_id draws under a shared lock, so several threads can be here at once; one engine per
  // thread keeps them apart.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> pick(0, kMaxSessionId);
  return pick(rng);
}

}  // namespace

ControllerPtr SessionTable::get(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool SessionTable::contains(std::uint32_t id) const {
  std::shared_lock lock(mu_);
  return sessions_.contains(id);
}

std::size_t SessionTable::size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

std::expected<std::uint32_t, SessionTable::Refusal> SessionTable::choose_id(std::optional<std::uint32_t> given) const {
  // The limit itself is accepted: 4294966294 passes, 4294966295 is Invalid.
  if (given && *given > kMaxSessionId) return std::unexpected(Refusal::Invalid);
  std::shared_lock lock(mu_);
  if (given) {
    if (sessions_.contains(*given)) return std::unexpected(Refusal::InUse);
    return *given;
  }
  // Fewer than 2^32 - 1001 sessions can be live, so a free id always exists;
  // with any realistic table the first draw is free.
  for (;;) {
    const std::uint32_t id = random_session_id();
    if (!sessions_.contains(id)) return id;
  }
}

bool SessionTable::insert(std::uint32_t id, ControllerPtr controller) {
  std::unique_lock lock(mu_);
  // False means closed or taken, without telling which; version_ then stays as it was.
  if (closed_ || !sessions_.try_emplace(id, std::move(controller)).second) return false;
  version_.fetch_add(1, std::memory_order_release);
  return true;
}

ControllerPtr SessionTable::remove_if_is(std::uint32_t id, const SessionController* which) {
  ControllerPtr out;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.get() != which) return nullptr;
  out = std::move(it->second);
  sessions_.erase(it);
  version_.fetch_add(1, std::memory_order_release);
  std::function<void()> emptied;
  if (sessions_.empty()) emptied = std::exchange(on_empty_, nullptr);
  // The mutex is not recursive, so the callback must run unlocked to be able to call the table.
  // Another thread may insert in between, so the callback cannot count on the table still being
  // empty.
  lock.unlock();
  if (emptied) emptied();
  return out;
}

std::vector<ControllerPtr> SessionTable::close() {
  {
    // all() locks the same mutex, so this hold has to end with the block first.
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  // Nothing enters from here on: what is there now is all there will be.
  return all();
}

bool SessionTable::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

void SessionTable::when_empty(std::function<void()> on_empty) {
  std::unique_lock lock(mu_);
  if (!sessions_.empty()) {
    // Stored only while an entry exists, and taken out by the removal of the last one, so an empty
    // table has no callback waiting.
    on_empty_ = std::move(on_empty);
    return;
  }
  lock.unlock();
  on_empty();
}

std::vector<ControllerPtr> SessionTable::all() const {
  std::shared_lock lock(mu_);
  std::vector<ControllerPtr> out;
  out.reserve(sessions_.size());
  for (const auto& [id, c] : sessions_) out.push_back(c);
  return out;
}

std::optional<BaseNameKey> base_name_key(const proto::Name& name) {
  if (!name.name) return std::nullopt;
  return BaseNameKey{name.name->component_0, name.name->component_1, name.name->component_2};
}

void SubscribedNames::add(const proto::Name& name, std::uint64_t subscription_id) {
  auto key = base_name_key(name);
  if (!key) return;
  std::unique_lock lock(mu_);
  names_.insert_or_assign(*key, subscription_id);
}

std::optional<std::uint64_t> SubscribedNames::find(const proto::Name& name) const {
  auto key = base_name_key(name);
  if (!key) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = names_.find(*key);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::optional<proto::Name> SubscribedNames::local_name_for(const proto::Name& name, proto::u128 own_id) const {
  // nullopt covers both a base name that was not subscribed and a name that with_id cannot build.
  if (!find(name)) return std::nullopt;
  auto local = name.with_id(own_id);
  if (!local) return std::nullopt;
  return std::move(*local);
}

}  // namespace vorn::session
