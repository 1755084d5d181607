// Blocking calls made from coroutines (a wait for a token file's lock, writes
// flushed to disk) run here, on threads that are not the runtime's, and the
// coroutine resumes on its own executor with the call's result. A runtime thread
// never waits in such a call, so a grant that waits for a lock another grant holds
// cannot stall the grant that holds it.
//
// Threads: a call that finds no idle thread starts one. Calls may wait for each
// other (a grant's persister runs while other grants sit in the lock wait behind
// it), so a fixed number of threads could be all taken by waiters and leave the
// holder without one. A thread idle for kIdleLifetime ends.
//
// Runtime shutdown: a call whose caller's execution context shuts down first runs
// to its end all the same and its result is dropped (a lock it took is released
// then); the caller's frame is destroyed with the context, releasing what it holds.
// Nothing touches a context after its shutdown.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::auth::blocking {

inline constexpr std::chrono::seconds kIdleLifetime{10};

// Runs `job` on a thread of the blocking pool; any thread.
void submit(std::move_only_function<void()> job);

namespace detail {

// One pending call seen from its caller's execution context.
struct PendingBase {
  std::mutex mutex;
  bool settled = false;  // guarded by mutex: completed, or abandoned at shutdown
  // Guarded by mutex; drops the caller's handler (and with it the caller's frame).
  virtual void abandon_locked() = 0;
  virtual ~PendingBase() = default;
};

// Registers a call with its context, so that the context's shutdown abandons it.
void track(boost::asio::execution_context& context, std::shared_ptr<PendingBase> call);

template <class R, class Handler>
struct Pending : PendingBase {
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(), boost::asio::execution::outstanding_work.tracked))>;
  Pending(Handler h, WorkExecutor w) : handler(std::move(h)), work(std::move(w)) {}
  std::optional<Handler> handler;
  std::optional<WorkExecutor> work;  // keeps the caller's context running while the call runs

  void abandon_locked() override {
    handler.reset();
    work.reset();
  }
  // On the pool thread: hands the result to the caller's executor, unless the
  // caller's context has already shut down.
  void complete(std::exception_ptr failure, R result) {
    std::lock_guard lock(mutex);
    if (settled) return;
    settled = true;
    boost::asio::post(*work, [h = std::move(*handler), failure, r = std::move(result)]() mutable {
      std::move(h)(failure, std::move(r));
    });
    handler.reset();
    work.reset();
  }
};

}  // namespace detail

// Starts `f` (copied) on the blocking pool when awaited; the awaiting coroutine
// resumes on its own executor with the result, and an exception from `f` is
// rethrown there. `f` returns a value (a void call returns a placeholder).
//
// Not a coroutine itself, and callers pass a named callable: g++ 12 destroys the
// temporaries of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(const F& f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "return a placeholder from a void call");
  auto initiation = [](auto handler, F call) {
    using Handler = decltype(handler);
    auto handler_ex = boost::asio::get_associated_executor(handler);
    auto& context = boost::asio::query(handler_ex, boost::asio::execution::context);
    auto work = boost::asio::prefer(handler_ex, boost::asio::execution::outstanding_work.tracked);
    auto pending = std::make_shared<detail::Pending<R, Handler>>(std::move(handler), std::move(work));
    detail::track(context, pending);
    submit([pending, call = std::move(call)]() mutable {
      std::exception_ptr failure;
      R result{};
      try {
        result = call();
      } catch (...) {
        failure = std::current_exception();
      }
      pending->complete(failure, std::move(result));
    });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, R)>(
      std::move(initiation), boost::asio::use_awaitable, f);
}

}  // namespace vorn::auth::blocking
