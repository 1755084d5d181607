// Where a new connection lives.
//
// The node's runtime with several cores is several io_contexts, each run by
// one thread of its own. A connection (its socket, its HTTP/2 or WebSocket
// session, its reader and writer, its connection task) is placed on ONE of
// them and stays there: its handlers never hop threads and never need a
// strand, and the only traffic between threads is one link's task handing a
// message to another link's send queue.
//
// The runtime installs its pool on each of its contexts, so code that only
// holds an executor of the runtime (a server's accept loop, a dialler) finds
// the pool through it. An executor whose context has no pool installed (tests,
// embedders with their own io_context) may be run by several threads: each new
// connection then gets a strand of its own on it, as before pools existed.
//
// Header-only, so src/base itself keeps no Boost dependency; components that
// use it link Boost::headers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "base/ready_list.h"

namespace vorn::base {

// Where the handling of what a link reads runs, on a pool of 3 or more contexts.
// - Off: beside the link's transport, on the thread that reads it.
// - WhenBusy: beside the transport while the link trickles; on the context
//   half the pool away (ExecutorPool::opposite) while it stays busy, so that
//   reading one burst overlaps with checking and routing the one before. A
//   quiet link's message then never waits for a second thread that has gone
//   to sleep: a round trip crosses no more threads than with Off.
// - Always: on the opposite context all the time.
enum class LinkTaskSplit : std::uint8_t { Off, WhenBusy, Always };

// Executors that are each run by exactly one thread, handed out round robin.
//
// Spreading links this way costs a cross-thread hand-off for each message
// between two links on different contexts. Putting both links of a
// publisher-subscriber pair on one context instead measured less than half the
// node's CPU per message at 64 B and 1 KiB, more messages per second there and
// shorter round trips, but 20-60% fewer messages per second at 16 KiB: one
// thread then reads, routes and writes every message alone, which caps the
// whole node at one core however many links it serves. Round robin keeps a
// node's capacity growing with its cores; the polling of the runtime's threads
// (vorn/runtime.h) takes much of the hand-off's wake-up cost away instead.
//
// Which context a link gets depends only on the order in which connections
// arrive (a probe that connects and closes takes its turn too), not on which
// links talk to each other; with the split Off both links of a pair are on two
// contexts whichever order they come in. What the hand-off between them costs
// is decided below this: on the VM measured, a cache line took about 0.3 us
// one way between most pairs of CPUs and 0.05 us between a few, and which
// pairs those were changed within minutes, so the same placement measured
// 1.7 M or 3 M msgs/s at 64 B from one run to the next.
//
// That holds while the runtime's threads each find a CPU. On a host whose CPUs
// are taken by other programs, every hand-off between two contexts wakes a
// thread that then waits for a CPU behind them, so a pool may be given the
// number of contexts worth spreading over (the CPUs actually free, see
// vorn/runtime.h): while that is fewer than its contexts, a new connection goes
// where the live connections already are (place_by_load), and a link and the
// applications that arrive after it share one thread instead of waking each
// other. A node's runtime asks for that unless told round robin
// (VORN_RUNTIME_PLACEMENT, vorn/runtime.h). The reading must be the one at the
// connection's arrival: a server that chose the context when it began to wait
// for the next connection packed connections at rest by a census taken while
// the workload before still ran (docs/hot-path.md), so the servers accept first
// and place after (net::accept_placed). The pool counts a context's live
// connections through the ConnectionSeat each connection's stream holds.
class ExecutorPool {
 public:
  // How many contexts new connections are spread over, asked once per
  // connection placed; null, or an answer of size() or more, is round robin.
  using Spread = std::function<std::size_t()>;

  // With `split` other than Off, a link's reading and the handling of what it
  // reads may go to two contexts (see opposite() and link_task_executor), on a
  // pool of `split_from` contexts or more.
  explicit ExecutorPool(std::vector<boost::asio::any_io_executor> executors, LinkTaskSplit split = LinkTaskSplit::Off,
                        std::size_t split_from = kMinContextsToSplit, Spread spread = nullptr)
      : executors_(std::move(executors)),
        split_(split),
        split_from_(split_from < 2 ? 2 : split_from),
        spread_(std::move(spread)),
        live_(std::make_unique<std::atomic<std::size_t>[]>(executors_.size())) {}
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  std::size_t size() const { return executors_.size(); }
  const boost::asio::any_io_executor& at(std::size_t i) const { return executors_.at(i); }
  // The executor for a new connection; safe from any thread. Round robin
  // while the spread covers every context, else place_by_load.
  const boost::asio::any_io_executor& next() const {
    const std::size_t n = executors_.size();
    const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t spread = spread_ ? spread_() : n;
    if (spread >= n) return executors_[turn % n];
    std::vector<std::size_t> live(n);
    for (std::size_t i = 0; i < n; ++i) live[i] = live_[i].load(std::memory_order_relaxed);
    return executors_[place_by_load(live, spread)];
  }
  // The index of the context `context` is, or size() when it is none of them.
  std::size_t index_of(const boost::asio::execution_context& context) const {
    for (std::size_t i = 0; i < executors_.size(); ++i)
      if (&boost::asio::query(executors_[i], boost::asio::execution::context) == &context) return i;
    return executors_.size();
  }
  // Live connections on context `i` (ConnectionSeat).
  std::size_t live(std::size_t i) const { return live_[i].load(std::memory_order_relaxed); }
  void seated(std::size_t i) const { live_[i].fetch_add(1, std::memory_order_relaxed); }
  void unseated(std::size_t i) const { live_[i].fetch_sub(1, std::memory_order_relaxed); }

  // Where a new connection goes when `spread` (at least 1) contexts are worth
  // using and `live` holds each context's live connections: the `spread`
  // contexts that serve the most (the first of equals), and of those the one
  // that serves the fewest (the first of equals). With one worth using, every
  // connection joins the context that serves the most, so two links that pass
  // messages to each other are read and written by one thread.
  static std::size_t place_by_load(std::span<const std::size_t> live, std::size_t spread) {
    std::vector<std::size_t> order(live.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const std::size_t used = std::clamp<std::size_t>(spread, 1, order.size());
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return live[a] > live[b]; });
    std::size_t best = order[0];
    for (std::size_t k = 1; k < used; ++k)
      if (live[order[k]] < live[best] || (live[order[k]] == live[best] && order[k] < best)) best = order[k];
    return best;
  }
  // The executor half the pool away from the one running on `context`: where
  // the handling of what a link on `context` reads goes (see
  // link_task_executor). Null when `context` is not one of the pool's or the
  // pool has fewer contexts than it splits from or was made with the split Off.
  const boost::asio::any_io_executor* opposite(const boost::asio::execution_context& context) const {
    const std::size_t n = executors_.size();
    if (split_ == LinkTaskSplit::Off || n < split_from_) return nullptr;
    const std::size_t i = index_of(context);
    return i < n ? &executors_[(i + n / 2) % n] : nullptr;
  }

  LinkTaskSplit split() const { return split_; }

  // A node's pools split from three contexts. An application whose one link
  // to its node does all of its reading may split from two (its second
  // thread has nothing else to do); one context never splits.
  static constexpr std::size_t kMinContextsToSplit = 3;

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  const LinkTaskSplit split_;
  const std::size_t split_from_;
  const Spread spread_;
  const std::unique_ptr<std::atomic<std::size_t>[]> live_;
  mutable std::atomic<std::size_t> next_{0};
};

namespace executor_pool_detail {

// The pool a context belongs to, kept as a service of the context. Installed
// before the context runs; read-only afterwards.
class Registration final : public boost::asio::execution_context::service {
 public:
  using key_type = Registration;
  static inline boost::asio::execution_context::id id;
  explicit Registration(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  std::shared_ptr<const ExecutorPool> pool;
};

}  // namespace executor_pool_detail

// Makes `pool` the one found through any executor of `context`. Call it
// before the context runs anything.
inline void install_executor_pool(boost::asio::execution_context& context, std::shared_ptr<const ExecutorPool> pool) {
  boost::asio::use_service<executor_pool_detail::Registration>(context).pool = std::move(pool);
}

// The pool installed on the context of `ex`, or null.
inline std::shared_ptr<const ExecutorPool> installed_executor_pool(const boost::asio::any_io_executor& ex) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  if (!boost::asio::has_service<executor_pool_detail::Registration>(context)) return nullptr;
  return boost::asio::use_service<executor_pool_detail::Registration>(context).pool;
}

// The executor a new connection started from `ex` lives on: the next context
// of the installed pool, else a strand of its own on `ex`.
inline boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& ex) {
  if (auto pool = installed_executor_pool(ex); pool && pool->size() > 0) return pool->next();
  return boost::asio::make_strand(ex);
}

// One live connection on its context, for the pool's count (placement above):
// a connection's stream holds one from its socket's executor for as long as it
// lives. Empty for an executor that is not a context of an installed pool.
class ConnectionSeat {
 public:
  ConnectionSeat() = default;
  explicit ConnectionSeat(const boost::asio::any_io_executor& ex) {
    auto pool = installed_executor_pool(ex);
    if (!pool) return;
    const std::size_t i = pool->index_of(boost::asio::query(ex, boost::asio::execution::context));
    if (i == pool->size()) return;
    pool->seated(i);
    pool_ = std::move(pool);
    index_ = i;
  }
  ConnectionSeat(ConnectionSeat&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), index_(other.index_) {}
  ConnectionSeat& operator=(ConnectionSeat&& other) noexcept {
    if (this != &other) {
      leave();
      pool_ = std::exchange(other.pool_, nullptr);
      index_ = other.index_;
    }
    return *this;
  }
  ~ConnectionSeat() { leave(); }

 private:
  void leave() {
    if (pool_) pool_->unseated(index_);
    pool_.reset();
  }
  std::shared_ptr<const ExecutorPool> pool_;
  std::size_t index_ = 0;
};

// Where one link's task runs when it may move (LinkTaskSplit::WhenBusy):
// beside the link's transport (home) or on the context opposite it (away). Only
// the task itself moves it, while it runs; whoever completes one of the task's
// waits reads it, from any thread, to resume the task where it now lives.
class TaskSeat {
 public:
  using Executor = boost::asio::io_context::executor_type;
  TaskSeat(const Executor& home, const Executor& away)
      : home_(home),
        away_(away),
        home_ready_(&boost::asio::use_service<ReadyList>(home.context())),
        away_ready_(&boost::asio::use_service<ReadyList>(away.context())) {}
  TaskSeat(const TaskSeat&) = delete;
  TaskSeat& operator=(const TaskSeat&) = delete;

  bool is_away() const { return is_away_.load(std::memory_order_acquire); }
  // The task's, before it yields to resume on the other side.
  void move(bool away) { is_away_.store(away, std::memory_order_release); }
  const Executor& current() const { return is_away() ? away_ : home_; }
  // The ready list of the context the task lives on now.
  ReadyList& current_ready() const { return is_away() ? *away_ready_ : *home_ready_; }
  boost::asio::io_context& home_context() const { return home_.context(); }
  boost::asio::io_context& away_context() const { return away_.context(); }

 private:
  const Executor home_;
  const Executor away_;
  ReadyList* const home_ready_;
  ReadyList* const away_ready_;
  std::atomic<bool> is_away_{false};
};

// The executor of a task that may move: it runs what it is given on the
// seat's current context, so a completion from any thread resumes the task
// where it lives at that moment. As a context it names the home one, where
// timers and other services of the task's stay.
class LinkTaskExecutor {
 public:
  explicit LinkTaskExecutor(std::shared_ptr<TaskSeat> seat) : seat_(std::move(seat)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return seat_->home_context();
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  LinkTaskExecutor require(boost::asio::execution::blocking_t::never_t) const {
    LinkTaskExecutor e(*this);
    e.never_ = true;
    return e;
  }
  LinkTaskExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
    LinkTaskExecutor e(*this);
    e.never_ = false;
    return e;
  }

  // Inline when allowed and already on the current context's thread, else posted there.
  template <class F>
  void execute(F&& f) const {
    const TaskSeat::Executor& on = seat_->current();
    if (never_)
      boost::asio::require(on, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
    else
      on.execute(std::forward<F>(f));
  }

  TaskSeat& seat() const { return *seat_; }
  friend bool operator==(const LinkTaskExecutor& a, const LinkTaskExecutor& b) noexcept {
    return a.seat_ == b.seat_ && a.never_ == b.never_;
  }
  friend bool operator!=(const LinkTaskExecutor& a, const LinkTaskExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<TaskSeat> seat_;
  bool never_ = false;
};

// The seat of a task whose executor is `ex`, or null for one that stays put.
inline TaskSeat* task_seat_of(const boost::asio::any_io_executor& ex) {
  const auto* moving = ex.target<LinkTaskExecutor>();
  return moving != nullptr ? &moving->seat() : nullptr;
}

// The executor that handles (checks, routes) what a link living on `transport`
// reads. With a pool of at least as many contexts as it splits from:
// the context opposite the transport's when the split is Always, a
// LinkTaskExecutor between the two when it is WhenBusy. Else, and for a
// transport that is not a pool context's own executor, `transport` itself.
inline boost::asio::any_io_executor link_task_executor(const boost::asio::any_io_executor& transport) {
  auto pool = installed_executor_pool(transport);
  if (!pool) return transport;
  const auto* other = pool->opposite(boost::asio::query(transport, boost::asio::execution::context));
  if (other == nullptr) return transport;
  if (pool->split() == LinkTaskSplit::Always) return *other;
  using Plain = TaskSeat::Executor;
  const auto* home = transport.target<Plain>();
  const auto* away = other->target<Plain>();
  if (home == nullptr || away == nullptr) return transport;
  return LinkTaskExecutor(std::make_shared<TaskSeat>(*home, *away));
}

}  // namespace vorn::base
