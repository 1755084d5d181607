// A wake-up signal for coroutines that wait for a condition to change.
//
// A waiter parks on the event and, once woken, looks at its condition again;
// `notify` wakes every waiter parked at that moment and remembers nothing, so a
// waiter checks its condition before it parks. An asio timer parked at
// time_point::max did this job before, but every wait put it into the reactor's
// timer queue and every wake took it out, and whenever it was or stopped being
// the earliest timer the reactor re-armed its timerfd: a system call per
// wake-up of a writer or reader. Here a wait is a node on a short list and a
// wake is one post of the completion to the waiter's own executor.
//
// What the waiters rely on:
// - completions never run inside `notify` (it is called from deep inside
//   protocol callbacks); each is posted to the waiter's associated executor
//   (the event's own executor for a handler without one) and keeps work on it
//   counted while parked, as a pending timer wait does;
// - a wait cancelled through its cancellation slot completes at once with
//   operation_aborted; a woken one completes with success;
// - destroying the event with waiters parked destroys their handlers without
//   running them: a coroutine parked on it is unwound (on its executor) and
//   never resumed into the state that owned the event.
//
// Waits and notifies may come from any thread (a mutex guards the list). A
// cancellation signal is emitted on the executor the notifies come from, as
// with any asio object, since completing a wait clears its slot.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

namespace vorn::base {

class WakeEvent {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit WakeEvent(executor_type ex) : ex_(std::move(ex)) {}
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  ~WakeEvent() {
    Waiter* w = take_all();
    while (w != nullptr) {
      Waiter* next = w->next;
      w->discard(w);
      w = next;
    }
  }

  const executor_type& get_executor() const { return ex_; }

  // Completes (error_code) when notified, or with operation_aborted when the
  // wait is cancelled through its cancellation slot.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { park(std::move(handler)); }, token);
  }

  // Wakes every waiter parked now, oldest first; a later wait is not woken.
  void notify() {
    Waiter* w = take_all();
    while (w != nullptr) {
      Waiter* next = w->next;
      w->complete(w, {});
      w = next;
    }
  }

  // Waiters parked now.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    // Posts the completion and frees the waiter; it must be off the list.
    void (*complete)(Waiter*, boost::system::error_code) = nullptr;
    // Frees the waiter and its handler without running it; off the list.
    void (*discard)(Waiter*) = nullptr;
  };

  template <typename Handler>
  struct Op final : Waiter {
    using HandlerExecutor = boost::asio::associated_executor_t<Handler, executor_type>;
    using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
        std::declval<const HandlerExecutor&>(), boost::asio::execution::outstanding_work.tracked))>;
    using Alloc = boost::asio::recycling_allocator<Op>;

    Op(Handler&& h, const executor_type& fallback)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                   boost::asio::execution::outstanding_work.tracked)) {
      this->complete = &Op::do_complete;
      this->discard = &Op::do_discard;
    }

    // The handler and its work leave the node before it is freed, so a
    // handler that starts another wait may reuse the memory.
    static void do_complete(Waiter* base, boost::system::error_code ec) {
      Op* op = static_cast<Op*>(base);
      clear_slot(op->handler);
      Handler h(std::move(op->handler));
      WorkExecutor work(std::move(op->work));
      destroy(op);
      boost::asio::post(work, boost::asio::append(std::move(h), ec));
    }
    static void do_discard(Waiter* base) {
      Op* op = static_cast<Op*>(base);
      clear_slot(op->handler);
      Handler h(std::move(op->handler));
      WorkExecutor work(std::move(op->work));
      destroy(op);
      // `h` and `work` go here: a coroutine's frames unwind on its executor.
    }
    static void clear_slot(Handler& h) {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
    }
    static void destroy(Op* op) {
      Alloc alloc;
      op->~Op();
      alloc.deallocate(op, 1);
    }

    Handler handler;
    WorkExecutor work;
  };

  struct CancelWait {
    WakeEvent* event;
    Waiter* waiter;
    void operator()(boost::asio::cancellation_type type) const {
      if (type == boost::asio::cancellation_type::none) return;
      // Copied out first: completing the waiter clears the slot this runs in.
      WakeEvent* ev = event;
      Waiter* w = waiter;
      if (ev->unlink(w)) w->complete(w, boost::asio::error::operation_aborted);
    }
  };

  template <typename Handler>
  void park(Handler handler) {
    using O = Op<Handler>;
    typename O::Alloc alloc;
    O* op = alloc.allocate(1);
    try {
      new (op) O(std::move(handler), ex_);
    } catch (...) {
      alloc.deallocate(op, 1);
      throw;
    }
    {
      std::lock_guard lock(mu_);
      op->prev = tail_;
      op->next = nullptr;
      if (tail_ != nullptr) tail_->next = op; else head_ = op;
      tail_ = op;
      ++count_;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{this, op});
  }

  // Takes the whole list, oldest first, each node marked as off it (no prev,
  // not the head) so a late cancellation leaves it alone; `next` still chains.
  Waiter* take_all() {
    std::lock_guard lock(mu_);
    Waiter* first = std::exchange(head_, nullptr);
    tail_ = nullptr;
    count_ = 0;
    for (Waiter* w = first; w != nullptr; w = w->next) w->prev = nullptr;
    return first;
  }

  // Takes `w` off the list; false when a notify took it first.
  bool unlink(Waiter* w) {
    std::lock_guard lock(mu_);
    bool listed = w->prev != nullptr || head_ == w;
    if (!listed) return false;
    (w->prev != nullptr ? w->prev->next : head_) = w->next;
    (w->next != nullptr ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    --count_;
    return true;
  }

  executor_type ex_;
  mutable std::mutex mu_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace vorn::base
