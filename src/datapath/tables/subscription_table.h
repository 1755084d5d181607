// SubscriptionTable: which connections subscribed to which names, and where a
// publication for a name goes.
//
// Owned by the Forwarder. Every publication reads it; only subscription messages
// and lost connections write it. It has two halves:
//  - the published half, an immutable version of the name map that readers use
//    without any lock (a persistent trie, see name_map.h, reclaimed by epochs);
//  - the writer-side index under the table's one mutex, which remembers every
//    subscription with its connection, subscription id and kind, so that one
//    subscription or a whole connection can be taken out again.
//
// Matching compares the three 64-bit components and the 128-bit id of a name, never
// its texts. A destination without id reaches the subscriptions of every id of the
// name; a destination with an id reaches only the subscriptions of that id.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "datapath/errors.h"
#include "datapath/tables/conn_type.h"
#include "datapath/tables/epoch.h"
#include "datapath/tables/name_map.h"
#include "proto/name.h"

namespace vorn::datapath {

// One distinct name a dropped connection had subscribed, with its subscription ids.
struct LostSubscription {
  proto::Name name;
  boost::container::small_vector<std::uint64_t, 1> ids;  // nearly always one
};
// The subscriptions one connection had: each distinct name once, in no particular
// order. A flat list, since a link drop may report 100,000 of them and its
// consumers only walk it.
using ConnectionSubscriptions = std::vector<LostSubscription>;

// The connections of each kind subscribed to one (name, id), in ConnType order.
using ConnectionLists = std::array<std::span<const std::uint64_t>, kConnTypeCount>;

// The round-robin steps one fanout-1 match took, kept so that a publication
// refused after its match (its tag is checked once its out link is known) can
// give them back: the rotation then stands as if the publication never came,
// and a forged message cannot steer the genuine ones that follow. The counters
// belong to the published version the match read; the caller's epoch pin keeps
// them alive until give_back.
class MatchMemo;
class RotationSteps {
 public:
  // One step just taken on `counter`.
  void record(tables::RotationCounter& counter) noexcept {
    if (size_ > 0 && steps_[size_ - 1].counter == &counter) {
      ++steps_[size_ - 1].count;
      return;
    }
    // A match advances at most one counter per connection kind, so the slots
    // suffice; a step beyond them would only stay taken.
    if (size_ < steps_.size()) steps_[size_++] = {&counter, 1};
  }
  // One step just taken on `counter` and owed to it by `memo` (match_marked).
  void record_owed(tables::RotationCounter& counter, MatchMemo& memo) noexcept {
    owed_by_ = &memo;
    record(counter);
  }
  // Undoes every recorded step and forgets them.
  inline void give_back() noexcept;

 private:
  struct Step {
    tables::RotationCounter* counter;
    std::uint64_t count;
  };
  // Only the first size_ are ever read: left unwritten until recorded, since
  // every routed publication builds one of these and most record nothing.
  std::array<Step, kConnTypeCount> steps_;
  std::size_t size_ = 0;
  // The memo whose owed steps some of them are. Those are not on the counter
  // yet: taken off it, they could take it below zero, into the bit that seals
  // a counter, and the count would go wrong for good.
  MatchMemo* owed_by_ = nullptr;
};

// Connections a fanout-1 match passes over besides `incoming` (the forwarder's
// rule for the links to the node a publication came from). Asked only of a
// connection the match is about to choose, under the match's epoch pin; its
// answer for a given `incoming` must stand while the table's version does, as
// a memo keeps what the match chose past it. Does not own the callable.
class PassOver {
 public:
  template <class F>
  explicit PassOver(F& f)
      : target_(&f), call_([](void* t, std::uint64_t conn) { return static_cast<bool>((*static_cast<F*>(t))(conn)); }) {}
  bool operator()(std::uint64_t conn) const { return call_(target_, conn); }

 private:
  void* target_;
  bool (*call_)(void*, std::uint64_t);
};

// What a fanout-1 match found, kept for the publications after it to the same
// name (a burst's, mostly): taken again while the table still publishes the
// version it was read from. Only a match that did not turn on the rotation is
// kept (the first admitted kind with subscribers had one); a kept one still
// takes its rotation step each time, so the turn stands as without it. The
// holder clears it whenever it lets go of the epoch pin it matched under:
// only while that version is pinned can no newer one take its address.
//
// A publication's header mark names its destination as well (two headers with
// one mark hold the same names): the memo keeps the mark of the header it was
// last asked for, so that the next publication with that mark is answered
// without the name being looked at (match_marked). The forwarder keeps beside
// it the entry it found live for the memo's connection and the version of the
// connection table it read it from.
//
// The rotation steps of the answers taken again for a mark are owed, not taken
// one by one (one locked add each on a line every reader of the name shares):
// clear() takes them all at once, so the holder calls it before it lets go of
// the pin (the counter lives in the version it pins). A step a refused check
// gives back is given back on the counter itself, once the memo has paid what
// it owes (RotationSteps::give_back), so the count comes out the same and
// never goes below what was added. While the memo holds an answer its kind has one subscriber, for whom
// the counter's value makes no difference; a write meanwhile (a second
// subscriber, say) hands the counter on to the entry's copy, and the steps
// paid after it are passed on there, so the rotation of the new version starts
// where an exact count puts it.
class MatchMemo {
 public:
  void clear() {
    pay();
    valid_ = false;
  }
  bool valid() const { return valid_; }

 private:
  friend class SubscriptionTable;
  friend class Forwarder;
  friend class RotationSteps;
  bool valid_ = false;
  // The mark of a header whose destination's answer this is; 0: none. Only
  // ever set together with the key and id it stands for.
  std::uint64_t mark_ = 0;
  // The entry of conn_ in the connection table version conns_ (both opaque
  // here, the forwarder's); null: none looked up for conn_.
  const void* live_ = nullptr;
  const void* conns_ = nullptr;
  tables::NodeRef root_ = 0;
  tables::NameKey key_;
  proto::u128 id_ = 0;
  std::uint64_t incoming_ = 0;
  ConnTypeFilter filter_;
  tables::RotationCounter* counter_ = nullptr;  // the rotation step it takes, if any
  std::uint64_t conn_ = 0;
  std::uint64_t owed_ = 0;  // steps on counter_ taken by match_marked and not yet added to it
  void pay() {
    if (owed_ == 0) return;
    counter_->add(owed_);
    owed_ = 0;
  }
};

void RotationSteps::give_back() noexcept {
  // What the memo owes goes on the counter first, so that every step given
  // back is one the counter holds (a refusal is rare; one add more is cheap).
  if (owed_by_ != nullptr) {
    owed_by_->pay();
    owed_by_ = nullptr;
  }
  for (std::size_t i = 0; i < size_; ++i) steps_[i].counter->subtract(steps_[i].count);
  size_ = 0;
}

class SubscriptionTable {
 public:
  SubscriptionTable();
  ~SubscriptionTable();
  SubscriptionTable(const SubscriptionTable&) = delete;
  SubscriptionTable& operator=(const SubscriptionTable&) = delete;

  // Records that `conn` (of kind `kind`) subscribed to `name` under `subscription_id`.
  // True when the connection list of (name id, kind) was empty before. A name
  // without encoded part, or one without texts for a name the table does not know
  // yet, is refused with InvalidNameFormat and changes nothing.
  std::expected<bool, DataPathError> add(const proto::Name& name, std::uint64_t conn, ConnType kind,
                                         std::uint64_t subscription_id);

  // Takes one subscription out. True when the connection list of (name id, kind)
  // is empty afterwards. The lists are those of the kind recorded when the
  // subscription was added; `kind` is what the caller believes it to be.
  std::expected<bool, DataPathError> remove(const proto::Name& name, std::uint64_t conn, ConnType kind,
                                            std::uint64_t subscription_id);

  // Takes every subscription of `conn` out, each from the lists of the kind it was
  // added with, and reports them. A large drop is published in slices, so
  // readers may see part of it done; each slice holds the mutex for a bounded
  // time and the entries it unlinks are freed after the mutex is released.
  std::expected<ConnectionSubscriptions, DataPathError> remove_connection(std::uint64_t conn, ConnType kind);
  // The same, adding the report to `report` when one is given and returning the
  // number of names taken out: a caller with nobody to tell about the lost names
  // does not have them built.
  std::expected<std::size_t, DataPathError> remove_connection(std::uint64_t conn, ConnType kind,
                                                              ConnectionSubscriptions* report);

  // Takes `conn` out of every published list, for a connection that has gone
  // while its routes were still published. The index keeps its subscriptions.
  // `still_gone`, when given, is asked again under the table's mutex, and nothing
  // is purged when it says the id has meanwhile come back to life.
  void purge_connection(std::uint64_t conn, const std::function<bool()>& still_gone = {});

  // One connection for a publication with fanout 1: the first admitted kind in
  // ConnType order with a connection other than `incoming` wins, round-robin within
  // its list. Lock-free and allocation-free on success. Every step of the
  // rotation it takes is recorded in `steps` when given.
  // With `memo`, a match it holds for the same question and version is taken
  // from it, and one that may be kept is kept there.
  // `mark` is the header mark of the publication `name` is the destination of
  // (0: unknown); the memo keeps it with the answer it keeps. A connection
  // `pass_over` names is treated as `incoming` is.
  std::expected<std::uint64_t, DataPathError> match_one(const proto::Name& name, std::uint64_t incoming,
                                                        ConnTypeFilter filter, RotationSteps* steps = nullptr,
                                                        MatchMemo* memo = nullptr, std::uint64_t mark = 0,
                                                        const PassOver* pass_over = nullptr) const;

  // match_one's answer from `memo` for a publication whose header has the
  // memo's mark, asked by the same connection under the same filter, while
  // the table still publishes the version the answer was read from: the
  // rotation step it takes is owed (see MatchMemo; recorded in `steps`), and true is
  // returned with the connection in `conn`. False, with nothing done, in
  // every other case. The caller holds the pin the memo's answer was read
  // under (see MatchMemo).
  [[gnu::always_inline]] bool match_marked(std::uint64_t mark, std::uint64_t incoming, ConnTypeFilter filter,
                                           RotationSteps* steps, MatchMemo& memo, std::uint64_t& conn) const {
    if (mark == 0 || !memo.valid_ || memo.mark_ != mark || memo.incoming_ != incoming ||
        memo.filter_ != filter || memo.root_ != load_root())
      return false;
    if (memo.counter_ != nullptr) {
      ++memo.owed_;
      if (steps != nullptr) steps->record_owed(*memo.counter_, memo);
    }
    conn = memo.conn_;
    return true;
  }

  // Every admitted connection but `incoming`, kinds in order, then list order. Lock-free.
  std::expected<std::vector<std::uint64_t>, DataPathError> match_all(const proto::Name& name, std::uint64_t incoming,
                                                                     ConnTypeFilter filter) const;

  // Calls the visitor once per (name, id) of the current version with the
  // connections of each kind. Lock-free; the visitor must not suspend.
  using Visitor = std::function<void(const proto::Name&, const ConnectionLists&)>;
  void for_each_subscription(const Visitor& visitor) const;

  // One (name, subscription id) per distinct subscribed name whose recorded kind
  // the filter admits and whose connection is not `excluded`: what a full sync over
  // `excluded` announces. Reads the index, so it takes the mutex.
  std::vector<std::pair<proto::Name, std::uint64_t>> subscriptions_for_sync(ConnTypeFilter filter,
                                                                            std::uint64_t excluded) const;

  // Diagnostics for tests and benchmarks: objects waiting for readers to let go.
  std::size_t retired_pending() const;
  // The rotation steps taken so far, as the current version counts them: on
  // matches of `name` when it has no id, else on its id's list of `kind` (0
  // for a name or id it does not have).
  std::uint64_t rotation_steps(const proto::Name& name, ConnType kind = ConnType::Remote) const;

 private:
  struct NameHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const proto::EncodedName& n) const noexcept;
  };
  struct ConnHash {
    std::uint64_t seed = 0;
    std::size_t operator()(std::uint64_t conn) const noexcept;
  };
  // One subscription id a connection holds on a name, with the kind it was
  // recorded under.
  struct Held {
    std::uint64_t subscription_id;
    ConnType kind;
  };
  // What a connection holds on one name: nearly always one id, kept inline, and
  // when the name was first subscribed. A drop walks the names in that order,
  // which is the order their entries were made in, and so mostly the order of
  // their memory.
  struct HeldName {
    boost::container::small_vector<Held, 1> ids;
    std::uint64_t seq = 0;
  };
  // Everything one connection subscribed, by name (with id). Kept per connection
  // so that a connection drop takes its whole index out in one step and frees it
  // after the mutex is released.
  // Open addressing: the index of a dropped connection is one block to free, not
  // a node per name.
  using ConnIndex = boost::unordered_flat_map<proto::EncodedName, HeldName, NameHash>;

  class Write;

  // Takes one name of a dropping connection out of the version `w` writes and
  // reports it; `revived` is the index the connection id has gained since.
  void drop_name(Write& w, std::uint64_t conn, const ConnIndex::value_type& named, const ConnIndex* revived,
                 ConnectionSubscriptions* report, bool debug);

  std::uint64_t hash_of(const tables::NameKey& key) const;
  tables::NodeRef load_root() const { return root_.load(std::memory_order_seq_cst); }
  // Builds the name reported for an index key from the version rooted at `root`.
  // Caller holds mu_, so that version cannot be retired under it.
  proto::Name reported_name(tables::NodeRef root, const proto::EncodedName& encoded) const;

  const std::uint64_t seed_;
  std::atomic<tables::NodeRef> root_{0};

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::uint64_t, ConnIndex, ConnHash> by_connection_;
  std::uint64_t next_seq_ = 0;
  tables::RetireList retired_;
};

}  // namespace vorn::datapath
