// Spans that follow a coroutine: an executor adapter that carries one task's
// current span, so a span entered in a coroutine stays its parent across
// co_await, on whichever thread the coroutine resumes, and never leaks onto the
// other tasks that share those threads.
//
//   co_spawn(log::in_span(ex, log::span(Level::Info, target, "process_stream")),
//            process_stream(...), detached);
//
// Every handler of the task runs through the adapter, which points the thread's
// span slot at the task's while it runs, so a SpanGuard entered or ended there
// changes the task's current span, not the thread's. A child task spawned on
// `co_await this_coro::executor` would share the slot, so spawn children with
// in_span too: each gets a slot of its own, started at the span it is given.
//
// Header-only, so src/base itself keeps no Boost dependency; components that use
// it link Boost::headers.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "base/log.h"

namespace vorn::log {

namespace detail {

// One task's current span. Guards in the task's code read and write it in
// place, through the thread's slot pointer, so nothing is copied back when a
// handler ends: a coroutine may already have resumed on another thread while
// the handler that suspended it is still returning. The task's steps never run
// at once (a coroutine is one chain of steps), so one writer at a time.
struct TaskSpans {
  SpanRef current;
};

// Runs `f` with the task's span slot as the thread's.
template <class F>
void run_in_task(TaskSpans& task, F& f) {
  struct Restore {
    SpanRef* previous;
    ~Restore() { use_span_slot(previous); }
  } restore{use_span_slot(&task.current)};
  std::move(f)();
}

}  // namespace detail

// Makes a task's span slot (one the task read with
// detail::current_span_slot() while it ran) the thread's while it lives: a
// step of the task taken outside it, by a caller on the task's thread, logs
// under the task's span, as in the task.
class InTaskSpan {
 public:
  explicit InTaskSpan(SpanRef* slot) : previous_(detail::use_span_slot(slot)) {}
  ~InTaskSpan() { detail::use_span_slot(previous_); }
  InTaskSpan(const InTaskSpan&) = delete;
  InTaskSpan& operator=(const InTaskSpan&) = delete;

 private:
  SpanRef* previous_;
};

template <class Executor>
class SpanExecutor {
 public:
  SpanExecutor(Executor inner, std::shared_ptr<detail::TaskSpans> task)
      : inner_(std::move(inner)), task_(std::move(task)) {}

  const Executor& inner() const noexcept { return inner_; }
  // The task's spans, shared by every copy of this executor.
  const std::shared_ptr<detail::TaskSpans>& task() const noexcept { return task_; }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Executor&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Executor&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Executor&>(), p))>> {
    return {boost::asio::require(inner_, p), task_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Executor&>(), p))>> {
    return {boost::asio::prefer(inner_, p), task_};
  }

  template <class Function>
  void execute(Function&& f) const {
    boost::asio::execution::execute(
        inner_, [task = task_, f = std::forward<Function>(f)]() mutable { detail::run_in_task(*task, f); });
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.task_ == b.task_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  Executor inner_;
  std::shared_ptr<detail::TaskSpans> task_;
};

// An executor for one new task whose current span starts as `span` (entered in
// whatever was current where `span` was made), or as the current span here when
// `span` is empty (filtered out).
template <class Executor>
SpanExecutor<Executor> in_span(Executor inner, const Span& span) {
  auto task = std::make_shared<detail::TaskSpans>();
  task->current = span.is_enabled() ? span.node() : current_span();
  return SpanExecutor<Executor>(std::move(inner), std::move(task));
}

}  // namespace vorn::log
