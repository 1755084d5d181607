#include "datapath/connection_table.h"

#include "config/client.h"

namespace vorn::datapath {

namespace {

std::string config_json(const Connection& c) {
  if (!c.client_config) return "{}";
  std::string text;
  text.reserve(128);
  if (!c.client_config->serialize(text)) return "{}";
  return text;
}

bool incoming(const Connection& c) { return c.carries_status() || !c.client_config; }

// A connection told to close stays in the table until its task has wound
// down, but it serves its link no more: a new link under the same id is dialled
// instead of the old one being found on its way out.
bool serves_link(const Connection& c, std::string_view link_id) {
  return c.link_id && *c.link_id == link_id && !(c.cancellation_token && c.cancellation_token->is_cancelled());
}

bool outgoing_remote(const Connection& c) {
  return !c.carries_status() && c.client_config && c.connection_type == ConnType::Remote;
}

}  // namespace

ConnectionTable::ConnectionTable(std::size_t capacity)
    : current_(new Published{std::make_shared<const ConnectionPool>(ConnectionPool::with_capacity(capacity))}) {}

ConnectionTable::~ConnectionTable() {
  retired_.free_all();
  delete current_.load(std::memory_order_relaxed);
}

template <class Change>
auto ConnectionTable::write(Change&& change) {
  std::lock_guard lock(writer_);
  const Published* old = current_.load(std::memory_order_relaxed);
  auto copy = std::make_shared<ConnectionPool>(*old->pool);
  auto result = change(*copy);
  if (!result.second) return result.first;  // nothing to publish
  current_.store(new Published{std::move(copy)}, std::memory_order_seq_cst);
  retired_.retire(old);
  retired_.seal_and_reclaim(tables::close_epoch());
  return result.first;
}

ConnectionTable::Snapshot ConnectionTable::snapshot() const {
  tables::EpochGuard guard;
  return current_.load(std::memory_order_seq_cst)->pool;
}

std::shared_ptr<const Connection> ConnectionTable::get(std::uint64_t id) const {
  std::shared_ptr<const Connection> out;
  read([&](const ConnectionPool& pool) {
    if (const auto* item = pool.get(id)) out = *item;
  });
  return out;
}

bool ConnectionTable::contains(std::uint64_t id) const {
  bool live = false;
  read([&](const ConnectionPool& pool) { live = pool.contains(id); });
  return live;
}

std::size_t ConnectionTable::len() const {
  std::size_t n = 0;
  read([&](const ConnectionPool& pool) { n = pool.len(); });
  return n;
}

std::uint64_t ConnectionTable::insert(Connection connection) {
  auto entry = std::make_shared<const Connection>(std::move(connection));
  return write([&](ConnectionPool& pool) { return std::pair{pool.insert(std::move(entry)), true}; });
}

void ConnectionTable::insert_at(Connection connection, std::uint64_t id) {
  auto entry = std::make_shared<const Connection>(std::move(connection));
  std::shared_ptr<const Connection> displaced;
  write([&](ConnectionPool& pool) {
    if (const auto* old = pool.get(id); old && !(*old)->sender.same_queue(entry->sender)) displaced = *old;
    pool.insert_at(std::move(entry), id);
    return std::pair{0, true};
  });
  end_outbound(displaced);
}

bool ConnectionTable::replace(Connection connection, std::uint64_t id, const Connection& expected) {
  auto entry = std::make_shared<const Connection>(std::move(connection));
  std::shared_ptr<const Connection> displaced;
  const bool replaced = write([&](ConnectionPool& pool) {
    const auto* old = pool.get(id);
    if (old == nullptr || old->get() != &expected) return std::pair{false, false};
    if (!(*old)->sender.same_queue(entry->sender)) displaced = *old;
    pool.insert_at(entry, id);
    return std::pair{true, true};
  });
  end_outbound(displaced);
  // A refused link is nobody's: its far side sees it end.
  if (!replaced) entry->sender.end();
  return replaced;
}

bool ConnectionTable::remove(std::uint64_t id) {
  std::shared_ptr<const Connection> displaced;
  const bool removed = write([&](ConnectionPool& pool) {
    if (const auto* old = pool.get(id)) displaced = *old;
    const bool removed = pool.remove(id);
    return std::pair{removed, removed};
  });
  end_outbound(displaced);
  return removed;
}

void ConnectionTable::end_outbound(const std::shared_ptr<const Connection>& displaced) {
  // Copies of the entry live on in retired snapshots until the readers of their
  // epoch have left and a later write reclaims them, and in whatever a task still
  // holds: the far side must not wait for that to see its link end. Senders that
  // still hold the entry are refused from now on, as when the link is gone.
  if (displaced) displaced->sender.end();
}

bool ConnectionTable::mark(std::uint64_t id, ConnType kind) {
  return write([&](ConnectionPool& pool) {
    auto* item = pool.get_mut(id);
    if (item == nullptr) return std::pair{false, false};
    // Older snapshots and tasks still hold the entry: change a copy.
    auto changed = std::make_shared<Connection>(**item);
    changed->connection_type = kind;
    *item = std::move(changed);
    return std::pair{true, true};
  });
}

bool ConnectionTable::mark_edge(std::uint64_t id) { return mark(id, ConnType::Edge); }
bool ConnectionTable::mark_peer(std::uint64_t id) { return mark(id, ConnType::Peer); }

void ConnectionTable::gateway_candidates(std::vector<std::uint64_t>& out) const {
  read([&](const ConnectionPool& pool) {
    pool.for_each([&](std::uint64_t id, const auto& c) {
      if (c->connection_type == ConnType::Edge) out.push_back(id);
    });
  });
}

void ConnectionTable::describe_connections(std::vector<ConnectionDescription>& out) const {
  // Writing JSON allocates and takes time: do it on a snapshot we hold, not inside a read.
  const Snapshot snap = snapshot();
  snap->for_each([&](std::uint64_t id, const auto& c) {
    out.push_back(ConnectionDescription{id, config_json(*c), c->link_id, c->peer_node_id,
                                        static_cast<std::uint32_t>(c->connection_type), incoming(*c)});
  });
}

void ConnectionTable::describe_connections_for_registration(std::vector<ConnectionDescription>& out) const {
  const std::size_t first = out.size();
  describe_connections(out);
  for (std::size_t i = first; i < out.size(); ++i) out[i].connection_type = static_cast<std::uint32_t>(ConnType::Remote);
}

void ConnectionTable::outgoing_remote_link_ids(std::vector<std::string>& out) const {
  read([&](const ConnectionPool& pool) {
    pool.for_each([&](std::uint64_t, const auto& c) {
      if (outgoing_remote(*c) && c->link_id && !c->link_id->empty()) out.push_back(*c->link_id);
    });
  });
}

void ConnectionTable::outgoing_remote_ids(std::vector<std::uint64_t>& out) const {
  read([&](const ConnectionPool& pool) {
    pool.for_each([&](std::uint64_t id, const auto& c) {
      if (outgoing_remote(*c)) out.push_back(id);
    });
  });
}

std::optional<std::uint64_t> ConnectionTable::find_link(std::string_view link_id) const {
  std::optional<std::uint64_t> found;
  read([&](const ConnectionPool& pool) {
    for (std::uint64_t id : pool.active_ids()) {
      const auto& c = *pool.get(id);
      if (serves_link(*c, link_id)) {
        found = id;
        return;
      }
    }
  });
  return found;
}

std::optional<std::uint64_t> LinkIdMemo::connection_id_for_link(const ConnectionTable& table,
                                                                 std::string_view link_id) {
  const std::string key(link_id);
  {
    std::shared_lock lock(mu_);
    if (auto it = memo_.find(key); it != memo_.end()) {
      const auto entry = table.get(it->second);
      if (entry && serves_link(*entry, link_id)) return it->second;
    }
  }
  {
    // Stale or missing: drop it and look again.
    std::unique_lock lock(mu_);
    memo_.erase(key);
  }
  const auto found = table.find_link(link_id);
  if (found) {
    std::unique_lock lock(mu_);
    memo_[key] = *found;
  }
  return found;
}

void LinkIdMemo::record(std::string_view link_id, std::uint64_t conn_id) {
  std::unique_lock lock(mu_);
  memo_.insert_or_assign(std::string(link_id), conn_id);
}

void LinkIdMemo::forget(std::string_view link_id) {
  std::unique_lock lock(mu_);
  memo_.erase(std::string(link_id));
}

void LinkIdMemo::clear() {
  std::unique_lock lock(mu_);
  memo_.clear();
}

std::size_t LinkIdMemo::size() const {
  std::shared_lock lock(mu_);
  return memo_.size();
}

}  // namespace vorn::datapath
