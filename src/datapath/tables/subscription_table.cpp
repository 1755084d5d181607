#include "datapath/tables/subscription_table.h"

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "proto/debug.h"

namespace vorn::datapath {

using tables::ConnectionList;
using tables::NameEntry;
using tables::NameKey;
using tables::NodeRef;

namespace {

constexpr std::string_view kTarget = "vorn_datapath::tables::subscription_table";

std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

std::uint64_t combine(std::uint64_t h, std::uint64_t v) { return fmix64(h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))); }

std::uint64_t random_seed() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

NameKey key_of(const proto::EncodedName& n) { return NameKey{n.component_0, n.component_1, n.component_2}; }

// Decimal text of a 128-bit id, as the log fields show it.
std::string u128_text(proto::u128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

template <class V, class T>
bool contains(const V& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Swap-remove of the first occurrence; true when it was there.
bool swap_remove(tables::Conns& v, std::uint64_t x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it == v.end()) return false;
  *it = v.back();
  v.pop_back();
  return true;
}

void append_unique(tables::Conns& v, std::uint64_t x) {
  if (!contains(v, x)) v.push_back(x);
}

// Drops the ids that no connection of any kind subscribes any more and rebuilds
// the per-kind lists after each such drop, keeping ids and by_id parallel.
void clean_up(NameEntry& e) {
  std::size_t i = 0;
  while (i < e.ids.size()) {
    bool used = false;
    for (std::size_t k = 0; k < kConnTypeCount; ++k) used = used || !e.by_id[k][i].conns.empty();
    if (used) {
      ++i;
      continue;
    }
    const std::size_t last = e.ids.size() - 1;
    if (i != last) {
      e.ids[i] = e.ids[last];
      for (std::size_t k = 0; k < kConnTypeCount; ++k) e.by_id[k][i] = e.by_id[k][last];
    }
    e.ids.pop_back();
    for (std::size_t k = 0; k < kConnTypeCount; ++k) e.by_id[k].pop_back();
    for (std::size_t k = 0; k < kConnTypeCount; ++k) {
      e.by_kind[k].clear();
      for (const ConnectionList& list : e.by_id[k])
        for (std::uint64_t c : list.conns) append_unique(e.by_kind[k], c);
    }
  }
}

// Takes `conn` out of the (id, kind) list and, when it is in no other list of that
// kind, out of the kind's list. True when the (id, kind) list is empty afterwards.
bool remove_from_entry(NameEntry& e, proto::u128 id, ConnType kind, std::uint64_t conn) {
  const std::ptrdiff_t pos = e.position(id);
  if (pos < 0) return false;
  const std::size_t k = index_of(kind);
  auto& lists = e.by_id[k];
  swap_remove(lists[static_cast<std::size_t>(pos)].conns, conn);
  bool elsewhere = false;
  for (const ConnectionList& list : lists) elsewhere = elsewhere || contains(list.conns, conn);
  if (!elsewhere) swap_remove(e.by_kind[k], conn);
  return lists[static_cast<std::size_t>(pos)].conns.empty();
}

proto::Name name_from_entry(const NameEntry& e, proto::u128 id) {
  proto::Name n = proto::Name::from_strings(e.texts[0], e.texts[1], e.texts[2]);
  if (id != proto::kNoId) (void)n.set_id(id);  // cannot fail: from_strings fills the encoded part
  return n;
}

// The same name for an index key whose components are the entry's: the texts
// are copied, not hashed again.
proto::Name name_from_entry(const NameEntry& e, const proto::EncodedName& encoded) {
  return proto::Name{encoded, proto::StringName{e.texts[0], e.texts[1], e.texts[2]}};
}

}  // namespace

// One write of the published half: copies the path to each entry it touches, keeps
// the entries it has already made private, and publishes once. Made and used only
// with the table's mutex held.
class SubscriptionTable::Write {
 public:
  explicit Write(SubscriptionTable& t) : t_(t), root_(t.load_root()), original_(root_), owner_(tables::trie_write_id()) {}
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
  // Everything a write has changed must be published: the nodes it replaced are
  // already on the retire list.
  ~Write() { publish(); }

  const NameEntry* find(const NameKey& key, std::uint64_t hash) const { return tables::trie_find(root_, key, hash); }
  NodeRef root() const { return root_; }

  NameEntry* make_private(const NameEntry* e) {
    if (fresh_.contains(e)) return const_cast<NameEntry*>(e);
    auto* copy = new NameEntry(*e);
    copies_.emplace_back(e, copy);
    fresh_.insert(copy);
    root_ = tables::trie_assoc(root_, copy, t_.retired_, owner_);
    return copy;
  }

  NameEntry* create(const NameKey& key, std::uint64_t hash, const proto::StringName& texts) {
    auto* e = new NameEntry;
    e->key = key;
    e->hash = hash;
    e->texts = {texts.str_component_0, texts.str_component_1, texts.str_component_2};
    fresh_.insert(e);
    root_ = tables::trie_assoc(root_, e, t_.retired_, owner_);
    return e;
  }

  void erase(const NameEntry* e) {
    fresh_.erase(e);
    root_ = tables::trie_erase(root_, e->key, e->hash, t_.retired_, owner_);
  }

  // With `freed`, what the publication lets go of is handed over to be freed
  // once the caller has released the mutex, instead of being freed here.
  void publish(tables::RetireList::Batch* freed = nullptr) {
    if (published_ || (root_ == original_ && fresh_.empty())) return;
    published_ = true;
    // Readers still on the published version go on counting in the entries
    // copied; what they count from the copy's making on is passed on to it.
    for (const auto& [from, to] : copies_)
      if (fresh_.contains(to)) hand_on_counts(*from, *to);
    t_.root_.store(root_, std::memory_order_seq_cst);
    if (freed != nullptr)
      t_.retired_.seal_and_take(tables::close_epoch(), *freed);
    else
      t_.retired_.seal_and_reclaim(tables::close_epoch());
  }

 private:
  SubscriptionTable& t_;
  NodeRef root_;
  NodeRef original_;
  const std::uint64_t owner_;  // branches made by this write, changed in place until it publishes
  // Entries no published version has seen; a set, since dropping a connection
  // with many subscriptions touches many entries in one write.
  std::unordered_set<const NameEntry*> fresh_;
  // The entries made private, each with what it is a copy of.
  std::vector<std::pair<const NameEntry*, NameEntry*>> copies_;
  bool published_ = false;

  // `to`'s counters take over `from`'s, list by list for the ids both have
  // (the copy's lists may have moved, or gone with their id).
  static void hand_on_counts(const NameEntry& from, NameEntry& to) {
    from.next.hand_on(to.next);
    for (std::size_t i = 0; i < to.ids.size(); ++i) {
      const std::ptrdiff_t j = from.position(to.ids[i]);
      if (j < 0) continue;
      for (std::size_t k = 0; k < kConnTypeCount; ++k)
        from.by_id[k][static_cast<std::size_t>(j)].next.hand_on(to.by_id[k][i].next);
    }
  }
};

SubscriptionTable::SubscriptionTable()
    : seed_(random_seed()), by_connection_(16, ConnHash{seed_ ^ 0x27d4eb2fULL}) {}

SubscriptionTable::~SubscriptionTable() {
  // Nobody reads a table that is being destroyed; free the last version and
  // everything still waiting.
  retired_.free_all();
  tables::trie_destroy(root_.load(std::memory_order_relaxed));
}

std::size_t SubscriptionTable::NameHash::operator()(const proto::EncodedName& n) const noexcept {
  // The index rehashes every key as it grows (hash codes are not cached), so one
  // multiply per field and a single finaliser.
  auto step = [](std::uint64_t h, std::uint64_t v) { return std::rotl((h ^ v) * 0x9e3779b97f4a7c15ULL, 31); };
  std::uint64_t h = step(seed, n.component_0);
  h = step(h, n.component_1);
  h = step(h, n.component_2);
  h = step(h, n.name_id ? n.name_id->id_0 : 0x1234);
  return fmix64(step(h, n.name_id ? n.name_id->id_1 : 0x4321));
}

std::size_t SubscriptionTable::ConnHash::operator()(std::uint64_t conn) const noexcept { return combine(seed, conn); }

std::uint64_t SubscriptionTable::hash_of(const NameKey& key) const {
  std::uint64_t h = fmix64(key.c0 ^ seed_);
  h = fmix64(h ^ (key.c1 + 0x9e3779b97f4a7c15ULL));
  return fmix64(h ^ (key.c2 + 0xc2b2ae3d27d4eb4fULL));
}

proto::Name SubscriptionTable::reported_name(NodeRef root, const proto::EncodedName& encoded) const {
  const NameKey key = key_of(encoded);
  if (const NameEntry* e = tables::trie_find(root, key, hash_of(key))) return name_from_entry(*e, encoded);
  return proto::Name{encoded, std::nullopt};
}

std::expected<bool, DataPathError> SubscriptionTable::add(const proto::Name& name, std::uint64_t conn, ConnType kind,
                                                          std::uint64_t subscription_id) {
  if (!name.name)
    return std::unexpected(DataPathError(DataPathError::InvalidNameFormat{"subscription name has no encoded part"}));
  const proto::EncodedName& encoded = *name.name;
  const NameKey key = key_of(encoded);
  const std::uint64_t hash = hash_of(key);
  const proto::u128 id = encoded.id();

  std::lock_guard lock(mu_);
  Write w(*this);
  const NameEntry* current = w.find(key, hash);
  // An entry needs the texts of its name, and a subscription from the network may
  // come without them: refuse it before anything changes.
  if (current == nullptr && !name.str_name)
    return std::unexpected(
        DataPathError(DataPathError::InvalidNameFormat{"subscription name has no component texts"}));

  ConnIndex& index = by_connection_.try_emplace(conn, 0, NameHash{seed_ ^ 0x85ebca6bULL}).first->second;
  HeldName& named = index[encoded];
  if (named.ids.empty()) named.seq = ++next_seq_;
  auto& held = named.ids;
  const auto existing = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.subscription_id == subscription_id; });
  const bool kind_changed = existing != held.end() && existing->kind != kind;
  const std::size_t k = index_of(kind);
  const std::ptrdiff_t pos = current != nullptr ? current->position(id) : -1;
  const bool listed = pos >= 0 && contains(current->by_id[k][static_cast<std::size_t>(pos)].conns, conn);
  bool first = false;

  if (!listed || kind_changed) {
    NameEntry* e = current != nullptr ? w.make_private(current) : w.create(key, hash, *name.str_name);
    std::ptrdiff_t i = e->position(id);
    if (i < 0) {
      e->ids.push_back(id);
      for (auto& lists : e->by_id) lists.emplace_back();
      i = static_cast<std::ptrdiff_t>(e->ids.size() - 1);
    }
    auto& list = e->by_id[k][static_cast<std::size_t>(i)].conns;
    first = list.empty();
    append_unique(list, conn);
    append_unique(e->by_kind[k], conn);
    if (kind_changed) {
      // The same subscription arrives again after its connection changed kind: it
      // leaves the lists of the old kind unless another one keeps it there.
      const ConnType old_kind = existing->kind;
      const bool kept = std::any_of(held.begin(), held.end(), [&](const Held& h) {
        return h.kind == old_kind && h.subscription_id != subscription_id;
      });
      if (!kept) {
        remove_from_entry(*e, id, old_kind, conn);
        clean_up(*e);
      }
    }
  }
  w.publish();

  if (existing == held.end())
    held.push_back(Held{subscription_id, kind});
  else
    existing->kind = kind;

  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "subscription table: add subscription", log::kv("name", name.display()), log::kv("conn", conn));
  return first;
}

std::expected<bool, DataPathError> SubscriptionTable::remove(const proto::Name& name, std::uint64_t conn,
                                                             ConnType /*kind*/, std::uint64_t subscription_id) {
  if (!name.name)
    return std::unexpected(DataPathError(DataPathError::InvalidNameFormat{"subscription name has no encoded part"}));
  const proto::EncodedName& encoded = *name.name;
  const NameKey key = key_of(encoded);
  const std::uint64_t hash = hash_of(key);
  const proto::u128 id = encoded.id();

  std::lock_guard lock(mu_);
  const NameEntry* current = tables::trie_find(load_root(), key, hash);
  if (current == nullptr) {
    if (log::enabled(log::Level::Debug)) log::debug(kTarget, fmt::format("subscription not found {}", name.display()));
    return std::unexpected(DataPathError::subscription_not_found(name));
  }
  if (current->position(id) < 0) {
    log::warn(kTarget, "not found", log::kv("id", u128_text(id)));
    const std::string id_text = proto::name_id_string(static_cast<std::uint64_t>(id >> 64), static_cast<std::uint64_t>(id));
    return std::unexpected(DataPathError(DataPathError::IdNotFound{id_text}));
  }
  const auto not_held = [&] {
    return std::unexpected(DataPathError(DataPathError::SubscriptionIdNotFound{subscription_id}));
  };
  const auto index = by_connection_.find(conn);
  if (index == by_connection_.end()) return not_held();
  const auto named = index->second.find(encoded);
  if (named == index->second.end()) return not_held();
  auto& held = named->second.ids;
  const auto found = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.subscription_id == subscription_id; });
  if (found == held.end()) return not_held();
  // The lists are those of the kind the subscription was added with: a connection
  // that changed kind since would otherwise stay published under its old kind.
  const ConnType kind = found->kind;
  held.erase(found);
  // Another subscription id of the same connection, name and kind keeps it listed.
  const bool still_subscribed = std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.kind == kind; });
  if (held.empty()) {
    index->second.erase(named);
    if (index->second.empty()) by_connection_.erase(index);
  }
  if (still_subscribed) return false;

  Write w(*this);
  NameEntry* e = w.make_private(current);
  const bool last = remove_from_entry(*e, id, kind, conn);
  clean_up(*e);
  if (e->ids.empty()) w.erase(e);
  w.publish();
  return last;
}

namespace {

// A connection drop works through the connection's names in slices of this many,
// each under one hold of the writer lock and published on its own: other writers
// wait for one slice, not for the whole drop.
constexpr std::size_t kDropSlice = 1024;

// A drop is bound by memory latency: for each name, its index record, a deep
// branch of the trie and its entry are all likely cache misses, each needing the
// one before. So the drop fetches ahead in stages, kDropAhead names apart: the
// record of a name three stages ahead, the deep branch of the one two stages
// ahead (reached through branches already cached), the entry of the next one;
// the misses of many names then overlap instead of queueing.
constexpr std::size_t kDropAhead = 8;
constexpr unsigned kCachedLevels = 2;  // the root and its children stay cached

void prefetch_lines(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off);
}

}  // namespace

void SubscriptionTable::drop_name(Write& w, std::uint64_t conn, const ConnIndex::value_type& named,
                                  const ConnIndex* revived, ConnectionSubscriptions* report, bool debug) {
  const proto::EncodedName& encoded = named.first;
  const auto& held = named.second.ids;
  const NameKey key = key_of(encoded);
  const NameEntry* current = w.find(key, hash_of(key));
  if (report != nullptr) {
    LostSubscription& lost = report->emplace_back(current != nullptr ? name_from_entry(*current, encoded)
                                                                     : proto::Name{encoded, std::nullopt});
    lost.ids.reserve(held.size());
    for (const Held& h : held) lost.ids.push_back(h.subscription_id);
  }
  // Each recorded kind once, whatever number of subscription ids it had: a
  // connection that changed kind between its subscriptions is taken out of
  // the lists of every kind it used.
  std::array<bool, kConnTypeCount> kinds{};
  for (const Held& h : held) {
    if (debug && !kinds[index_of(h.kind)])
      log::debug(kTarget, "remove subscription", log::kv("conn", conn), log::kv("encoded", proto::debug_string(encoded)));
    kinds[index_of(h.kind)] = true;
  }
  if (current == nullptr) return;
  // A subscription made for this connection id since its drop began (a local
  // application may subscribe on its behalf) has an index of its own; the kinds
  // it holds on this name stay listed.
  if (revived != nullptr) {
    if (const auto again = revived->find(encoded); again != revived->end())
      for (const Held& h : again->second.ids) kinds[index_of(h.kind)] = false;
    if (std::none_of(kinds.begin(), kinds.end(), [](bool k) { return k; })) return;
  }
  const proto::u128 id = encoded.id();
  // The usual drop: nothing but this name's subscriptions of this connection
  // keeps the entry alive, so it leaves the trie as it is, without a private
  // copy that would only be retired straight away.
  bool emptied = true;
  for (std::size_t k = 0; k < kConnTypeCount && emptied; ++k)
    for (std::size_t i = 0; i < current->ids.size() && emptied; ++i) {
      const auto& conns = current->by_id[k][i].conns;
      if (conns.empty()) continue;
      emptied = conns.size() == 1 && conns[0] == conn && kinds[k] && current->ids[i] == id;
    }
  if (emptied) {
    w.erase(current);
    return;
  }
  NameEntry* e = w.make_private(current);
  for (ConnType kind : kAllConnTypes) {
    if (!kinds[index_of(kind)]) continue;
    remove_from_entry(*e, id, kind, conn);
    clean_up(*e);
  }
  if (e->ids.empty()) w.erase(e);
}

std::expected<ConnectionSubscriptions, DataPathError> SubscriptionTable::remove_connection(std::uint64_t conn,
                                                                                           ConnType kind) {
  ConnectionSubscriptions report;
  if (auto removed = remove_connection(conn, kind, &report); !removed) return std::unexpected(std::move(removed.error()));
  return report;
}

std::expected<std::size_t, DataPathError> SubscriptionTable::remove_connection(std::uint64_t conn, ConnType /*kind*/,
                                                                             ConnectionSubscriptions* report) {
  // The connection's whole index is taken out in one step; from then on it is
  // this call's own, walked without the lock and freed when the call returns.
  decltype(by_connection_)::node_type node;
  {
    std::lock_guard lock(mu_);
    node = by_connection_.extract(conn);
  }
  if (node.empty()) return std::unexpected(DataPathError(DataPathError::ConnectionIdNotFound{conn}));
  const ConnIndex& index = node.mapped();

  // The names in the order they were first subscribed, which is the order their
  // entries were made in: each entry is looked up, reported, changed and later
  // freed while its neighbours in memory are the next ones touched.
  std::vector<std::pair<std::uint64_t, const ConnIndex::value_type*>> order;
  order.reserve(index.size());
  for (const auto& named : index) order.emplace_back(named.second.seq, &named);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  if (report != nullptr) report->reserve(report->size() + order.size());
  const bool debug = log::enabled(log::Level::Debug);
  for (std::size_t begin = 0; begin < order.size(); begin += kDropSlice) {
    const std::size_t end = std::min(order.size(), begin + kDropSlice);
    // Declared before the lock: what the slice unlinks is freed after it is released.
    tables::RetireList::Batch freed;
    std::lock_guard lock(mu_);
    const auto revived_at = by_connection_.find(conn);
    const ConnIndex* revived = revived_at != by_connection_.end() ? &revived_at->second : nullptr;
    // One write per slice: an entry it has made private (another name of it,
    // with another id, came earlier) is found again by w.find and changed in place.
    Write w(*this);
    const auto hash_at = [&](std::size_t i) { return hash_of(key_of(order[i].second->first)); };
    for (std::size_t i = begin; i < end; ++i) {
      if (i + 3 * kDropAhead < end) __builtin_prefetch(order[i + 3 * kDropAhead].second);
      if (i + 2 * kDropAhead < end)
        if (const void* branch = tables::trie_lookahead(w.root(), hash_at(i + 2 * kDropAhead), kCachedLevels))
          prefetch_lines(branch, 256);
      if (i + kDropAhead < end)
        if (const void* entry = tables::trie_lookahead(w.root(), hash_at(i + kDropAhead), 64))
          prefetch_lines(entry, sizeof(NameEntry));
      drop_name(w, conn, *order[i].second, revived, report, debug);
    }
    w.publish(&freed);
  }
  return order.size();
}

void SubscriptionTable::purge_connection(std::uint64_t conn, const std::function<bool()>& still_gone) {
  std::lock_guard lock(mu_);
  if (still_gone && !still_gone()) return;
  std::vector<const NameEntry*> holders;
  tables::trie_for_each(load_root(), [&](const NameEntry& e) {
    for (const auto& list : e.by_kind)
      if (contains(list, conn)) {
        holders.push_back(&e);
        return;
      }
  });
  if (holders.empty()) return;

  Write w(*this);
  for (const NameEntry* current : holders) {
    NameEntry* e = w.make_private(current);
    for (std::size_t k = 0; k < kConnTypeCount; ++k) {
      for (ConnectionList& list : e->by_id[k]) swap_remove(list.conns, conn);
      e->by_kind[k].erase(std::remove(e->by_kind[k].begin(), e->by_kind[k].end(), conn), e->by_kind[k].end());
    }
    clean_up(*e);
    if (e->ids.empty()) w.erase(e);
  }
  w.publish();
}

std::expected<std::uint64_t, DataPathError> SubscriptionTable::match_one(const proto::Name& name,
                                                                         std::uint64_t incoming,
                                                                         ConnTypeFilter filter,
                                                                         RotationSteps* steps,
                                                                         MatchMemo* memo,
                                                                         std::uint64_t mark,
                                                                         const PassOver* pass_over) const {
  if (!name.name) return std::unexpected(DataPathError(DataPathError::InvalidNameFormat{"encoded name missing"}));
  const proto::EncodedName& encoded = *name.name;
  const NameKey key = key_of(encoded);
  const proto::u128 id = encoded.id();
  {
    tables::EpochGuard guard;
    const tables::NodeRef root = load_root();
    if (memo != nullptr && memo->valid_ && memo->root_ == root && memo->key_ == key && memo->id_ == id &&
        memo->incoming_ == incoming && memo->filter_ == filter) {
      // The same name: this header's mark stands for it from now on.
      memo->mark_ = mark;
      if (memo->counter_ != nullptr) {
        memo->counter_->add(1);
        if (steps != nullptr) steps->record(*memo->counter_);
      }
      return memo->conn_;
    }
    // Steps the memo owes go in before the counters are read again: the
    // rotation then starts where this thread's earlier matches put it.
    if (memo != nullptr) memo->pay();
    const auto eligible = [&](std::uint64_t c) { return c != incoming && (pass_over == nullptr || !(*pass_over)(c)); };
    // Kept when the first admitted kind with subscribers has just one, who is eligible.
    const auto keep = [&](tables::RotationCounter* counter, std::uint64_t conn) {
      if (memo == nullptr) return;
      memo->pay();  // to the counter it held, before it holds another
      memo->valid_ = true;
      memo->root_ = root;
      memo->key_ = key;
      memo->id_ = id;
      memo->incoming_ = incoming;
      memo->filter_ = filter;
      memo->counter_ = counter;
      memo->conn_ = conn;
      memo->mark_ = mark;
      memo->live_ = nullptr;  // looked up anew for this connection
    };
    const NameEntry* e = tables::trie_find(root, key, hash_of(key));
    if (e != nullptr) {
      bool first = true;  // no admitted kind with subscribers tried yet
      if (id == proto::kNoId) {
        for (ConnType kind : kAllConnTypes) {
          const auto& conns = e->by_kind[index_of(kind)];
          if (!filter.admits(kind) || conns.empty()) continue;
          const std::size_t n = conns.size();
          // One division per kind tried; the scan wraps by comparison.
          std::size_t pos = static_cast<std::size_t>(e->next.add(1) % n);
          if (steps != nullptr) steps->record(e->next);
          for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t c = conns[pos];
            if (eligible(c)) {
              if (first && n == 1) keep(&e->next, c);
              return c;
            }
            if (++pos == n) pos = 0;
          }
          first = false;
        }
        log::debug(kTarget, "no output connection available");
        return std::unexpected(DataPathError::no_match(encoded));
      }
      const std::ptrdiff_t pos = e->position(id);
      if (pos >= 0) {
        for (ConnType kind : kAllConnTypes) {
          if (!filter.admits(kind)) continue;
          const ConnectionList& list = e->by_id[index_of(kind)][static_cast<std::size_t>(pos)];
          const std::size_t n = list.conns.size();
          if (n == 0) continue;
          if (n == 1) {
            if (eligible(list.conns[0])) {
              if (first) keep(nullptr, list.conns[0]);
              return list.conns[0];
            }
            first = false;
            continue;
          }
          first = false;
          for (std::size_t t = 0; t < n; ++t) {
            const std::uint64_t c = list.conns[list.next.add(1) % n];
            if (steps != nullptr) steps->record(list.next);
            if (eligible(c)) return c;
          }
        }
      }
      if (log::enabled(log::Level::Debug)) log::debug(kTarget, "match not found for name", log::kv("component_3", u128_text(id)));
      return std::unexpected(DataPathError::no_match(encoded));
    }
  }
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "match not found for name", log::kv("component_0", encoded.component_0),
               log::kv("component_1", encoded.component_1), log::kv("component_2", encoded.component_2),
               log::kv("component_3", u128_text(id)));
  return std::unexpected(DataPathError::no_match(encoded));
}

std::expected<std::vector<std::uint64_t>, DataPathError> SubscriptionTable::match_all(const proto::Name& name,
                                                                                      std::uint64_t incoming,
                                                                                      ConnTypeFilter filter) const {
  if (!name.name) return std::unexpected(DataPathError(DataPathError::InvalidNameFormat{"encoded name missing"}));
  const proto::EncodedName& encoded = *name.name;
  const NameKey key = key_of(encoded);
  const proto::u128 id = encoded.id();
  std::vector<std::uint64_t> out;
  {
    tables::EpochGuard guard;
    const NameEntry* e = tables::trie_find(load_root(), key, hash_of(key));
    if (e == nullptr) {
      if (log::enabled(log::Level::Debug))
        log::debug(kTarget, "match not found for name", log::kv("component_0", encoded.component_0),
                   log::kv("component_1", encoded.component_1), log::kv("component_2", encoded.component_2),
                   log::kv("component_3", u128_text(id)));
      return std::unexpected(DataPathError::no_match(encoded));
    }
    if (id != proto::kNoId) {
      const std::ptrdiff_t pos = e->position(id);
      if (pos < 0) {
        if (log::enabled(log::Level::Debug))
          log::debug(kTarget, "match not found for name", log::kv("component_3", u128_text(id)));
        return std::unexpected(DataPathError::no_match(encoded));
      }
      for (ConnType kind : kAllConnTypes) {
        if (!filter.admits(kind)) continue;
        for (std::uint64_t c : e->by_id[index_of(kind)][static_cast<std::size_t>(pos)].conns)
          if (c != incoming) out.push_back(c);
      }
      if (out.empty()) {
        log::debug(kTarget, "no connection available (local/remote/peer)");
        return std::unexpected(DataPathError::no_match(encoded));
      }
    } else {
      for (ConnType kind : kAllConnTypes) {
        if (!filter.admits(kind)) continue;
        for (std::uint64_t c : e->by_kind[index_of(kind)])
          if (c != incoming) out.push_back(c);
      }
      if (out.empty()) {
        log::debug(kTarget, "no connection available");
        return std::unexpected(DataPathError::no_match(encoded));
      }
    }
  }
  log::debug(kTarget, "found connections", log::kv("out", out));
  return out;
}

void SubscriptionTable::for_each_subscription(const Visitor& visitor) const {
  tables::EpochGuard guard;
  tables::trie_for_each(load_root(), [&](const NameEntry& e) {
    for (std::size_t i = 0; i < e.ids.size(); ++i) {
      const proto::Name name = name_from_entry(e, e.ids[i]);
      ConnectionLists lists;
      for (std::size_t k = 0; k < kConnTypeCount; ++k) lists[k] = e.by_id[k][i].conns;
      visitor(name, lists);
    }
  });
}

std::vector<std::pair<proto::Name, std::uint64_t>> SubscriptionTable::subscriptions_for_sync(
    ConnTypeFilter filter, std::uint64_t excluded) const {
  std::lock_guard lock(mu_);
  const NodeRef root = load_root();  // no writer can replace it while we hold the mutex
  std::unordered_map<proto::Name, std::uint64_t> result;
  for (const auto& [conn, index] : by_connection_) {
    if (conn == excluded) continue;
    for (const auto& [encoded, held] : index)
      for (const Held& h : held.ids)
        if (filter.admits(h.kind)) result.try_emplace(reported_name(root, encoded), h.subscription_id);
  }
  return {result.begin(), result.end()};
}

std::uint64_t SubscriptionTable::rotation_steps(const proto::Name& name, ConnType kind) const {
  if (!name.name) return 0;
  const NameKey key = key_of(*name.name);
  tables::EpochGuard guard;
  const NameEntry* e = tables::trie_find(load_root(), key, hash_of(key));
  if (e == nullptr) return 0;
  const proto::u128 id = name.name->id();
  if (id == proto::kNoId) return e->next.load();
  const std::ptrdiff_t pos = e->position(id);
  return pos >= 0 ? e->by_id[index_of(kind)][static_cast<std::size_t>(pos)].next.load() : 0;
}

std::size_t SubscriptionTable::retired_pending() const {
  std::lock_guard lock(mu_);
  return retired_.pending();
}

}  // namespace vorn::datapath
