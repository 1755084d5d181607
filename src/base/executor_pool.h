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

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace vorn::base {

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
class ExecutorPool {
 public:
  // With `split_link_tasks`, a link's reading and the handling of what it
  // reads go to two contexts (see opposite()).
  explicit ExecutorPool(std::vector<boost::asio::any_io_executor> executors, bool split_link_tasks = false)
      : executors_(std::move(executors)), split_link_tasks_(split_link_tasks) {}
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  std::size_t size() const { return executors_.size(); }
  const boost::asio::any_io_executor& at(std::size_t i) const { return executors_.at(i); }
  // The next executor in turn; safe from any thread.
  const boost::asio::any_io_executor& next() const {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    return executors_[i % executors_.size()];
  }
  // The executor half the pool away from the one running on `context`: where
  // the handling of what a link on `context` reads goes (see
  // link_task_executor). Null when `context` is not one of the pool's or the
  // pool has fewer than kMinContextsToSplit contexts or was made without
  // `split_link_tasks`.
  const boost::asio::any_io_executor* opposite(const boost::asio::execution_context& context) const {
    const std::size_t n = executors_.size();
    if (!split_link_tasks_ || n < kMinContextsToSplit) return nullptr;
    for (std::size_t i = 0; i < n; ++i)
      if (&boost::asio::query(executors_[i], boost::asio::execution::context) == &context)
        return &executors_[(i + n / 2) % n];
    return nullptr;
  }

  static constexpr std::size_t kMinContextsToSplit = 3;

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  const bool split_link_tasks_;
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

// The executor that handles (checks, routes) what a link living on `transport`
// reads: the pool's context opposite the transport's when the pool has at
// least ExecutorPool::kMinContextsToSplit contexts, else `transport` itself.
inline boost::asio::any_io_executor link_task_executor(const boost::asio::any_io_executor& transport) {
  if (auto pool = installed_executor_pool(transport)) {
    if (const auto* other = pool->opposite(boost::asio::query(transport, boost::asio::execution::context)))
      return *other;
  }
  return transport;
}

}  // namespace vorn::base
