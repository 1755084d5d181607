// Completions handed to a context's own wait loop without its scheduler.
//
// Posting to an io_context from another thread takes that context's scheduler
// lock, which its own thread takes for every handler it runs (and, while it
// polls, many times more), allocates the operation, and interrupts the reactor
// when the thread waits in it. A link's queue wakes its parked consumer that
// way once per burst, the node's busiest crossing between threads, and lets in
// a sender that waited for room. A context
// run by the runtime's wait loop (vorn/runtime.h) takes such completions here
// instead: a sender pushes the parked operation's node onto the list with one
// atomic exchange, and the loop, which looks at the list between its polls,
// runs it. Only while the loop may block does a sender post as well, and then
// one drain for the whole burst, not one per node.
//
// Who may block decides who wakes, so no node is left behind: the loop marks
// itself blocking and then looks at the list again; a sender pushes and then
// looks at the mark. Both are sequentially consistent, so at least one of the
// two sees the other: the loop finds the node, or the sender posts the drain.
//
// Header-only, like executor_pool.h; its users link Boost::headers.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vorn::base {

// One completion waiting on a ready list. It lives in the waiting operation's
// own state (no allocation per hand-off) and is the list's from the push until
// its `run` or `abandon` is called.
struct ReadyNode {
  ReadyNode* next = nullptr;
  // Runs ahead of the unmarked nodes listed with it (in the order the marked
  // ones came): a writer about to put a message on its socket goes before the
  // bookkeeping that was listed earlier and can as well run after the write,
  // and a task that carries its span goes where it went when it was posted.
  bool ahead = false;
  // Runs the completion on the list's context. The node may be gone once it returns.
  void (*run)(ReadyNode&) = nullptr;
  // Destroys the completion without running it: its context is shutting down.
  void (*abandon)(ReadyNode&) = nullptr;
};

class ReadyList final : public boost::asio::execution_context::service {
 public:
  using key_type = ReadyList;
  static inline boost::asio::execution_context::id id;
  explicit ReadyList(boost::asio::execution_context& context) : service(context) {}
  ~ReadyList() override = default;

  // Senders, from any thread ------------------------------------------------------

  // Hands `node` to the context's wait loop; false when no wait loop runs the
  // context (the caller posts the completion as usual) and the node is untouched.
  // On true the node may already have run when this returns.
  bool offer(ReadyNode& node) {
    if (state_.load(std::memory_order_acquire) == State::Off) return false;
    ReadyNode* first = head_.load(std::memory_order_relaxed);
    do {
      node.next = first;
    } while (!head_.compare_exchange_weak(first, &node, std::memory_order_seq_cst, std::memory_order_relaxed));
    // The loop looks at the list before it blocks; one that has marked itself
    // blocking (or has gone) may not, so it gets a drain posted.
    if (state_.load(std::memory_order_seq_cst) != State::Polling) post_drain();
    return true;
  }

  // The wait loop, on the context's one thread ------------------------------------

  // The loop runs the context from now on; until then (and after leave) offers
  // are refused. `context` is the one this service belongs to.
  void enter(boost::asio::io_context& context) {
    context_.store(&context, std::memory_order_relaxed);
    state_.store(State::Blocking, std::memory_order_seq_cst);
    loop_list_ = this;
  }
  // The loop is gone: what is still listed is drained by the next run of the
  // context, or abandoned when it shuts down.
  void leave() {
    if (loop_list_ == this) loop_list_ = nullptr;
    state_.store(State::Off, std::memory_order_seq_cst);
    if (head_.load(std::memory_order_seq_cst) != nullptr) post_drain();
  }

  // The list of `context` when the calling thread is the wait loop that runs
  // it (between enter and leave), else null. An operation parked from a task's
  // own thread on something that lives on another context (a link's queue)
  // finds its way back here, so whoever completes it hands it to this list
  // instead of posting: a post takes the context's scheduler lock, which the
  // loop takes for every poll, and a sender that finds it taken sleeps on it
  // and is woken by the loop's thread.
  static ReadyList* of_this_loop(const boost::asio::execution_context& context) {
    ReadyList* const list = loop_list_;
    return list != nullptr && list->context_.load(std::memory_order_relaxed) == &context ? list : nullptr;
  }
  // The loop polls: it looks at the list before it blocks again.
  void polling() { state_.store(State::Polling, std::memory_order_seq_cst); }
  // The loop is about to block; true when a node was pushed before the mark
  // (the loop drains and polls on instead of blocking).
  bool blocking() {
    state_.store(State::Blocking, std::memory_order_seq_cst);
    return head_.load(std::memory_order_seq_cst) != nullptr;
  }

  // Runs every node listed, oldest first but for those marked `ahead`, which
  // run first; how many. Runs on the thread that runs the context (the loop,
  // or the drain posted to it).
  std::size_t drain() {
    ReadyNode* n = take_in_order();
    std::size_t ran = 0;
    while (n != nullptr) {
      ReadyNode* next = n->next;  // read first: `n` may be gone once it has run
      n->run(*n);
      n = next;
      ++ran;
    }
    return ran;
  }

 private:
  enum class State : std::uint8_t { Off, Blocking, Polling };

  void shutdown() override {
    state_.store(State::Off, std::memory_order_seq_cst);
    // Abandoning a node destroys the frame it lives in, which can list another.
    while (ReadyNode* n = take_in_order()) {
      while (n != nullptr) {
        ReadyNode* next = n->next;
        n->abandon(*n);
        n = next;
      }
    }
  }

  // The listed nodes, oldest first, those marked `ahead` before the others
  // (the list itself is newest first).
  ReadyNode* take_in_order() {
    ReadyNode* n = head_.exchange(nullptr, std::memory_order_acquire);
    ReadyNode* in_order = nullptr;
    ReadyNode* ahead = nullptr;
    ReadyNode** ahead_end = &ahead;
    while (n != nullptr) {
      ReadyNode* next = n->next;
      if (n->ahead) {
        // Walking newest first: each marked node goes before those found so far.
        n->next = ahead;
        if (ahead == nullptr) ahead_end = &n->next;
        ahead = n;
      } else {
        n->next = in_order;
        in_order = n;
      }
      n = next;
    }
    *ahead_end = in_order;
    return ahead;
  }

  // One drain in flight at a time: a burst of offers to a blocking loop costs
  // one post. The mark is cleared before the drain takes the list, so a node
  // pushed after the take finds it clear and posts again.
  void post_drain() {
    if (drain_posted_.exchange(true, std::memory_order_seq_cst)) return;
    boost::asio::post(*context_.load(std::memory_order_relaxed), [this] {
      drain_posted_.store(false, std::memory_order_seq_cst);
      drain();
    });
  }

  alignas(64) std::atomic<ReadyNode*> head_{nullptr};  // pushed by senders, taken by the loop
  alignas(64) std::atomic<State> state_{State::Off};   // written by the loop, read per offer
  std::atomic<bool> drain_posted_{false};
  // Set by enter before the state lets any offer in (a loop that runs the
  // context again stores the same one).
  std::atomic<boost::asio::io_context*> context_{nullptr};
  // The list whose loop the calling thread runs (enter to leave).
  static inline thread_local ReadyList* loop_list_ = nullptr;
};

}  // namespace vorn::base
