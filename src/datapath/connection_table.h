// ConnectionTable: the data plane's registry of live connections.
//
// Every stream the node holds is one entry and its slot index is the connection id
// that the other tables, the routing header and the controller use. The table is
// read for every message sent or received and written only when a connection is
// registered, dropped or re-classified, so each change publishes a whole new
// snapshot of the pool (entries shared, not copied) and readers never lock: the
// published pointer is protected by epochs, and a reader pays one reference count
// only when it keeps the snapshot or an entry beyond the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datapath/connection.h"
#include "datapath/tables/epoch.h"
#include "datapath/tables/pool.h"

namespace vorn::datapath {

// One record of the controller's connection listings.
struct ConnectionDescription {
  std::uint64_t id = 0;
  std::string config_data;  // the client configuration as JSON, "{}" when there is none
  std::optional<std::string> link_id;
  std::optional<std::string> peer_node_id;
  std::uint32_t connection_type = 0;
  bool incoming = false;
  friend bool operator==(const ConnectionDescription&, const ConnectionDescription&) = default;
};

class ConnectionTable {
 public:
  using ConnectionPool = tables::Pool<const Connection>;
  using Snapshot = std::shared_ptr<const ConnectionPool>;

  explicit ConnectionTable(std::size_t capacity = 100);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The current snapshot, to keep for as long as consistent data is needed. Lock-free.
  Snapshot snapshot() const;
  // The entry under `id`, or null. Lock-free.
  std::shared_ptr<const Connection> get(std::uint64_t id) const;
  // Whether `id` is live, without taking a reference. Lock-free.
  bool contains(std::uint64_t id) const;
  // The entry under `id`, or null, without taking a reference: the caller holds
  // a tables::EpochGuard, and the pointer is valid only while that guard lives
  // (never across a suspension); copy the shared_ptr to keep the entry longer.
  // The per-message path uses this so that a message touches no reference count
  // that every task sending to the connection shares.
  const std::shared_ptr<const Connection>* find_pinned(std::uint64_t id) const { return pinned_pool().get(id); }
  // find_pinned, also telling which published version it read. Under one pin,
  // two reads that tell the same version saw the same entries: every write
  // that changes an entry publishes a new version, and only once the pin is
  // gone may a newer version take an older one's address. A reader that looks
  // up one connection for many messages looks again only when
  // pinned_version() has moved on.
  const std::shared_ptr<const Connection>* find_pinned(std::uint64_t id, const void*& version) const {
    const Published* now = current_.load(std::memory_order_seq_cst);
    version = now;
    return now->pool->get(id);
  }
  const void* pinned_version() const { return current_.load(std::memory_order_seq_cst); }
  std::size_t len() const;

  // Writers: each publishes one new snapshot (mark_* publish nothing for an unknown id).
  // An entry that remove() takes out, or that insert_at() replaces with another
  // link's, has its outbound stream ended at once: the far side sees the end
  // after what was already queued, and sends through copies still held fail.
  std::uint64_t insert(Connection connection);
  void insert_at(Connection connection, std::uint64_t id);
  // insert_at, only while `expected` is the entry under `id` (the test and the
  // write are one step); false, nothing written and the refused entry's
  // outbound stream ended, otherwise.
  bool replace(Connection connection, std::uint64_t id, const Connection& expected);
  bool remove(std::uint64_t id);
  bool mark_edge(std::uint64_t id);
  bool mark_peer(std::uint64_t id);

  // Readers that append to the caller's list, in iteration order.
  void gateway_candidates(std::vector<std::uint64_t>& out) const;
  // `config_data` is the client configuration's JSON form, "{}" without one or
  // when it cannot be written.
  void describe_connections(std::vector<ConnectionDescription>& out) const;
  // As describe_connections, with every connection reported as Remote (1).
  void describe_connections_for_registration(std::vector<ConnectionDescription>& out) const;
  // Links this node dialled as Remote: their link ids (empty or missing ones left
  // out), or their ids.
  void outgoing_remote_link_ids(std::vector<std::string>& out) const;
  void outgoing_remote_ids(std::vector<std::uint64_t>& out) const;
  // The first live entry in iteration order whose link id equals `link_id` and
  // that has not been told to close.
  std::optional<std::uint64_t> find_link(std::string_view link_id) const;

 private:
  // What the atomic pointer names; retired whole when replaced.
  struct Published {
    Snapshot pool;
  };

  // Copies the current pool, applies `change` (which returns its result and
  // whether to publish), publishes. Takes writer_ itself.
  template <class Change>
  auto write(Change&& change);
  bool mark(std::uint64_t id, ConnType kind);
  // Ends the outbound stream of an entry that left the table (removed, or
  // replaced by another link's); null does nothing. Called after the write.
  static void end_outbound(const std::shared_ptr<const Connection>& displaced);
  // The published pool; the caller holds a tables::EpochGuard.
  const ConnectionPool& pinned_pool() const { return *current_.load(std::memory_order_seq_cst)->pool; }
  template <class Fn>
  void read(Fn&& fn) const {
    tables::EpochGuard guard;
    fn(pinned_pool());
  }

  std::atomic<const Published*> current_;
  std::mutex writer_;
  tables::RetireList retired_;  // guarded by writer_
};

// The controller's memo from link id to connection id, checked against the
// current snapshot on every hit.
class LinkIdMemo {
 public:
  std::optional<std::uint64_t> connection_id_for_link(const ConnectionTable& table, std::string_view link_id);
  // Records, replacing an earlier entry, and forgets entries.
  void record(std::string_view link_id, std::uint64_t conn_id);
  void forget(std::string_view link_id);
  void clear();
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::uint64_t> memo_;
};

}  // namespace vorn::datapath
