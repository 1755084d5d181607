// Link streams: the one way messages enter and leave the data path.
//
// Every connection, whatever carries it (a gRPC call, a WebSocket, a local
// application in this process), is a pair of bounded queues: the inbound queue
// the connection task reads, and the outbound queue that the connection record's
// sender feeds and the transport's writer drains. The transports hold the other
// ends (LinkEnd) and adapt them to their wire; the data path sees only these
// types, so it never depends on a transport.
//
// Rules the callers rely on:
// - A send waits while the queue is full; waiting senders are served in the order
//   they started waiting. A bounded send waits too, but only until the queue's
//   full spell has lasted as long as its watcher allows: the queue is then
//   slow, and a bounded send parks its item beside it within the caller's
//   allowance (in order with the waiting senders) or drops it, counted, until
//   the consumer has taken the queue down to half (the data path's rule for
//   copies of publications: one full link must not hold up the others).
//   A send fails only once the receiving end has been closed or dropped, and
//   then hands the item back when it still has it (a send that was already
//   waiting when the receiver went away loses its item).
// - A receiver sees the end of the stream once every sender is gone and the queued
//   items have been taken: items queued before the last sender left are never lost.
// - try_receive takes what is queued without waiting, so a writer can take a whole
//   batch after one wake-up and put it on the wire in one write; peek and
//   release let a consumer handle a run of queued items where they lie, across
//   waits, and give their room back together.
// - g++ 12 copies a temporary that spans a co_await bitwise into the coroutine
//   frame, which breaks a Message (its names keep short texts inside the object): pass
//   items to send() as named locals, `co_await tx.send(std::move(item))`, never as
//   `co_await tx.send(LinkItem(...))`.
// - Senders and receivers may be used from any thread. A waiting receive or send
//   ends through its cancellation slot (Asio per-operation cancellation), and
//   its handler always runs on its own associated executor, posted, never inline.
// - try_consume lets a writer encode a queued item where it lies;
//   try_consume_run hands it a run of them, and it takes as many as it wants.
// - A consumer waiting on its empty queue may leave a door open to the senders
//   of its own thread (ConsumerStep, on a context one thread runs alone): a
//   message sent there is handed to its step at once, in place of being
//   queued, only when nothing came before it; else, and when the step refuses
//   it, it is queued as any other.
//
// How a queue works (the hop of a message onto another link's queue is the
// node's busiest crossing between threads, so it is built for that):
// - Items live in place in chunks of slots: a send constructs the item in the
//   next slot and the consumer destroys it there once it has taken or consumed
//   it (a queue that keeps its slots, SlotKeeping, leaves in it what the next
//   item built there reuses instead). The chunks form a ring that the senders fill and the consumer follows;
//   a sender moves on into the next chunk of the ring once the consumer has
//   left it, and links in a new one only when the consumer has not, so a queue
//   that has run at its depth allocates nothing more, and holds only as many
//   chunks as its deepest moment needed. Nothing is handed back per chunk: the
//   senders tell a chunk is free from the consumer's published position.
// - Senders serialise on a short lock (the queue's `mu_`) that also guards every
//   waiting operation and the closing mark. The consumer takes what is queued
//   without it: it reads how far the senders have published (`tail_`, acquire)
//   once per burst and publishes its own progress (`head_`, release) per item,
//   or once per run for a run it peeked and then released whole. A run queued
//   in one hold of the lock is published every kPublishEvery items and at its
//   end.
// - An item of a cache line or more has whole lines of its own, so a sender
//   and the consumer working on neighbouring items never write the same line.
// - The consumer takes the lock only to park (after looking again under it, so a
//   send that published before cannot be missed and one after it finds the
//   parked receiver) and to let waiting senders in, and it does not sleep on
//   a sender's hold for either: a park that sees items published meanwhile
//   looks again, and letting senders in waits for its next turn. A send takes the lock and
//   posts a wake-up only when the receiver is parked; a queue that stays busy
//   makes no wake-ups at all.
// - A sender that finds the queue full parks in FIFO order. Once one waits, no
//   try_send overtakes it: the consumer moves the waiting senders' items in as it
//   frees room, oldest first, and then completes their sends.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/executor_pool.h"
#include "base/log_async.h"
#include "base/prefetch.h"
#include "base/ready_list.h"
#include "base/short_lock.h"
#include "base/status.h"
#include "datapath/publish_packing.h"
#include "datapath/thread_cpu.h"
#include "proto/codec.h"
#include "proto/messages.h"

namespace vorn::datapath {

// What the data path writes on a link: a message, or a status that ends the
// other end's stream (only links that can carry one accept it, see LinkSender).
using LinkItem = std::variant<proto::Message, base::Status>;
// What a link delivers: a message, or the receive error (a status with its
// causes) after which the transport delivers nothing more.
using InboundItem = std::expected<proto::Message, base::Status>;

// A link's outbound queue keeps a publication that repeats the header of the
// full one before it as a CompactPublish (see publish_packing.h).
template <>
struct SlotPacking<LinkItem> {
  static constexpr bool kEnabled = true;
  using Record = CompactPublish;
  using Memory = std::optional<proto::VornHeader>;

  static bool try_pack(void* raw, LinkItem& item, proto::HeaderMark& last) noexcept {
    auto* m = std::get_if<proto::Message>(&item);
    if (m == nullptr) {
      last.clear();
      return false;
    }
    return packing::try_pack(raw, *m, last);
  }
  static bool try_pack(void* raw, proto::Message& m, proto::HeaderMark& last) noexcept {
    return packing::try_pack(raw, m, last);
  }
  template <class U>
  static bool try_pack(void*, const U&, proto::HeaderMark& last) noexcept {
    last.clear();
    return false;
  }
  // Builds a copy of the publication `source` at `slot`, and has `stamp`
  // change the copy's session header and content (`stamp(session, msg)`):
  // as a compact record at `record` when the queue packs and the source's
  // header has the mark `last` (true), else whole, with `last` then set as
  // try_pack sets it for that copy. A queue that holds a copy's record holds
  // what it would make of the copy itself. When a copy or `stamp` throws,
  // nothing is left built and `last` is unchanged.
  template <class Stamp>
  static bool place_copy(void* slot, void* record, bool packs, const proto::Message& source, proto::HeaderMark& last,
                         Stamp& stamp) {
    const proto::VornHeader* h = packing::marked_publish_header(source);
    if (packs && h != nullptr && h->mark.same_as(last)) {
      CompactPublish& r = packing::pack_copy(record, source);
      try {
        stamp(r.session, r.msg);
      } catch (...) {
        r.~CompactPublish();
        throw;
      }
      return true;
    }
    auto* item = ::new (slot) LinkItem(std::in_place_type<proto::Message>, source);
    try {
      auto& pub = std::get<proto::Publish>(*std::get<proto::Message>(*item).message_type);
      stamp(pub.session, pub.msg);
    } catch (...) {
      item->~LinkItem();
      throw;
    }
    if (packs) {
      if (h != nullptr)
        last = h->mark;
      else
        last.clear();
    }
    return false;
  }
  // An item built in its slot by someone else: the next one is packed against it.
  static void note_full(const LinkItem& item, proto::HeaderMark& last) noexcept {
    const auto* m = std::get_if<proto::Message>(&item);
    const proto::VornHeader* h = m != nullptr ? packing::marked_publish_header(*m) : nullptr;
    if (h != nullptr)
      last = h->mark;
    else
      last.clear();
  }
  // Uses `r` up (see packing::unpack). May throw what a header copy throws
  // (no memory), and then leaves `r` whole.
  static bool unpack(Record& r, LinkItem& staged, const Memory& remembered) {
    auto* m = std::get_if<proto::Message>(&staged);
    if (m == nullptr) m = &staged.emplace<proto::Message>();
    return packing::unpack(r, *m, remembered);
  }
  static void remember(const LinkItem& item, Memory& remembered) {
    if (const auto* m = std::get_if<proto::Message>(&item)) packing::remember(*m, remembered);
  }
  static void recycle(LinkItem& staged) noexcept {
    if (auto* m = std::get_if<proto::Message>(&staged)) packing::recycle(*m);
  }
};

// Whether a queue of T keeps what a released item leaves in its slot for the
// next item built there: by default it destroys the item. kEnabled: every
// queue of T does; kOnRequest: a queue made to (make_queue's keep_headers).
template <class T>
struct SlotKeeping {
  static constexpr bool kEnabled = false;
  static constexpr bool kOnRequest = false;
};

// A link's inbound queue keeps a released publication's marked routing header
// in its slot: the next message decoded there from the same header's bytes
// writes only the fields a hop changes (proto::decode_reusing). Every slot
// then always holds an item: an empty message, or such a kept header.
template <>
struct SlotKeeping<InboundItem> {
  static constexpr bool kEnabled = true;
  static constexpr bool kOnRequest = false;
  static void make_empty(void* raw) noexcept { ::new (raw) InboundItem(std::in_place, std::nullopt, proto::Metadata{}); }
  static void recycle(InboundItem& item) noexcept {
    if (item)
      proto::keep_publish_header(*item);
    else
      item.emplace(std::nullopt, proto::Metadata{});
  }
};

// A local application's queue keeps a released publication's marked routing
// header in its slot too. A publication moved in whose header has the same
// mark takes over only what the header's mark does not stand for (the fields
// a hop rewrites), its session header, content and metadata; its own header
// stays where it was, in the link's inbound slot it was checked in, which
// reuses it for the next message decoded there. Moving the header itself (a
// block copy of it, its texts repointed) and decoding it again into the
// emptied inbound slot cost several times as much, per message. A consumer
// that moves the message (or its whole header) out takes the header's mark
// with it, and the slot keeps nothing. One that reads it where it lies must
// leave the routing header as it is: the mark stays while the header is in
// the slot, so a field moved out of it or changed there would reach every
// later publication of that header. Only on request: a link's outbound
// queue packs instead.
template <>
struct SlotKeeping<LinkItem> {
  static constexpr bool kEnabled = false;
  static constexpr bool kOnRequest = true;
  static void make_empty(void* raw) noexcept { ::new (raw) LinkItem(std::in_place_type<proto::Message>); }
  static void recycle(LinkItem& item) noexcept {
    if (auto* m = std::get_if<proto::Message>(&item))
      proto::keep_publish_header(*m);
    else
      item.emplace<proto::Message>();
  }
  // Turns the item in `slot` (as recycle left it) into `m`, moving from it.
  // `m` is left with its header, its session header and nothing else when
  // `slot` kept a header with the same mark, else as a moved-from message.
  static void move_in(LinkItem& slot, proto::Message& m) noexcept {
    auto* to = std::get_if<proto::Message>(&slot);
    if (to == nullptr || !to->message_type) {
      // Nothing kept: built as a queue that keeps nothing builds it (an
      // assignment costs more than the construction).
      slot.~LinkItem();
      ::new (static_cast<void*>(&slot)) LinkItem(std::in_place_type<proto::Message>, std::move(m));
      return;
    }
    proto::Publish* tp = std::get_if<proto::Publish>(&*to->message_type);
    proto::Publish* fp = m.message_type ? std::get_if<proto::Publish>(&*m.message_type) : nullptr;
    if (tp == nullptr || fp == nullptr || !tp->header || !fp->header || !tp->header->mark.same_as(fp->header->mark)) {
      *to = std::move(m);
      return;
    }
    take_unmarked_fields(*tp->header, *fp->header);
    tp->session = fp->session;
    packing::move_content(tp->msg, fp->msg);
    to->metadata = std::move(m.metadata);
  }
  static void move_in(LinkItem& slot, LinkItem& item) noexcept {
    if (auto* m = std::get_if<proto::Message>(&item))
      move_in(slot, *m);
    else
      slot = std::move(item);
  }
  // The fields `from`'s mark does not stand for, into `to`, which has the same
  // mark (so holds the rest already); the tag is moved, as `from` is left to
  // be decoded into again, which writes all of these.
  static void take_unmarked_fields(proto::VornHeader& to, proto::VornHeader& from) noexcept {
    // Every field is listed here: one added to the header fails this binding
    // until it is sorted into what the mark stands for or what is taken here.
    auto& [source, destination, identity, fanout, version, ttl, recv_from, forward_to, incoming_conn, error,
           signed_for, header_mac, e2e_header_sig, mark] = from;
    to.signed_for = std::move(signed_for);  // it speaks of the tag, which goes along
    (void)source, (void)destination, (void)identity, (void)version, (void)e2e_header_sig, (void)mark;
    to.fanout = fanout;
    to.ttl = ttl;
    to.recv_from = recv_from;
    to.forward_to = forward_to;
    to.incoming_conn = incoming_conn;
    to.error = error;
    if (!header_mac)
      to.header_mac.reset();
    else if (to.header_mac)
      *to.header_mac = std::move(*header_mac);
    else
      to.header_mac.emplace(std::move(*header_mac));
  }
};

// Whether a queue of T keeps the sum of its queued items' weights (their
// bytes, say), for senders that bound it themselves: by default it does not.
// One that does has `static std::size_t weight(const T&) noexcept`: an item
// weighs the same when it is queued and when it is taken.
template <class T>
struct SlotWeight {
  static constexpr bool kEnabled = false;
};

enum class TrySend : std::uint8_t { Sent, Full, Closed };
// How QueueSender::send_bounded ended. Queued: in the queue's keeping (queued,
// or parked beside a slow queue). Dropped: the queue is slow and its parked
// allowance spent; the item is left with the caller and counted. Refused: the
// receiving end was gone before the send waited; the item is left with the
// caller. Lost: it waited and the receiving end went away, or the wait was
// cancelled; the item is gone, as it would be inside the queue.
enum class BoundedSend : std::uint8_t { Queued, Dropped, Refused, Lost };
// What a bounded send calls when it starts a full spell: a plain function and
// its argument, so that a wait costs no allocation for it.
struct FullHook {
  void (*call)(void*) = nullptr;
  void* arg = nullptr;
  void operator()() const {
    if (call != nullptr) call(arg);
  }
};
// The watcher's judgement of one window of a full spell (Queue::judge_spell).
enum class SpellVerdict : std::uint8_t { Over, Busy, Slow };
// What a queue closed for its slowness held: items refused while it was full,
// and items queued or parked (or waiting senders') that were lost with it.
struct SlowClose {
  bool closed = false;  // false: it was closed or ending already, nothing counted
  std::uint64_t refused = 0;
  std::uint64_t lost = 0;
};
// How QueueReceiver::receive_or_wake ended: an item, a QueueWaker's wake-up, or
// the end of the stream.
enum class Woken : std::uint8_t { Item, Wake, End };

// Where a parked receiver resumes among the completions its thread has ready:
// in its turn, or ahead of those its loop listed with it (a writer whose next
// step is a socket write; see base::ReadyNode::ahead).
enum class Resume : std::uint8_t { InTurn, Ahead };

// What a consumer parked on its empty queue leaves open to the senders of its
// own thread (QueueReceiver::open_door): a message sent from there is handed
// to it at once, where the sender holds it, instead of being queued and the
// consumer woken through its executor for it. Only on a queue whose context
// one thread runs alone (a runtime's: see base::ExecutorPool), so the
// consumer cannot be running meanwhile, and only while nothing is queued, no
// sender waits, no wake-up is pending and the queue is open: whatever came
// before is handled before it, as from the queue. The door is shut while a
// step runs: what the step sends to the same queue is queued, behind it.
class ConsumerStep {
 public:
  // Handles `message` as the consumer would have, had it taken it from its
  // queue now: true when it did (the message is used up); false when it is
  // one for the queue, and then it is as it was.
  virtual bool step_here(proto::Message& message) = 0;

 protected:
  ~ConsumerStep() = default;
};

namespace link_detail {

// The message a door may take of what a sender hands a queue: a message
// itself, or the one a link item or a received item holds; null for
// anything else (a status), which is always queued.
inline proto::Message* door_message(proto::Message& m) { return &m; }
inline proto::Message* door_message(LinkItem& item) { return std::get_if<proto::Message>(&item); }
inline proto::Message* door_message(InboundItem& item) { return item ? &*item : nullptr; }
template <class U>
proto::Message* door_message(U&) {
  return nullptr;
}

using base::prefetch_for_write;

// The senders' lock. It is held for one item's construction, or for a few
// (try_build_many builds kBuildsPerHold decodes per hold), so a sender or a
// receiver that finds it taken spins a little before it sleeps.
using base::cpu_relax;
using base::ShortLock;

// The completion handler of a parked operation, kept inline (no allocation per
// wait) with the work it holds on its executor, as every pending Asio operation
// does, so that io_context::run does not return under a parked coroutine.
//
// It completes by handing itself to the ready list of the context it runs on
// when that context's wait loop takes such hand-offs and the handler belongs to
// it, else by a post to its executor: either way on its own executor, never
// inline in the thread that completes it.
class StoredHandler : private base::ReadyNode {
 public:
  StoredHandler() = default;
  StoredHandler(const StoredHandler&) = delete;
  StoredHandler& operator=(const StoredHandler&) = delete;

  // `ready` is the ready list of `queue_context`, the context of the queue that
  // parks the operation; it is used for a handler of that same context. A
  // handler of another context goes to that context's list when the operation
  // is parked from the wait loop that runs it (base::ReadyList::of_this_loop):
  // a link's task waiting for room in another link's queue is resumed so, not
  // through its context's scheduler lock.
  template <class H>
  void store(H&& handler, const boost::asio::any_io_executor& fallback, base::ReadyList* ready,
             const boost::asio::execution_context* queue_context) {
    using D = std::decay_t<H>;
    static_assert(sizeof(D) <= kSize && alignof(D) <= kAlign, "a parked handler must fit StoredHandler");
    // Read (with `ex` below) only before the handler is moved in at the end.
    const boost::asio::any_io_executor& associated = boost::asio::get_associated_executor(handler, fallback);
    // A task that carries its span (log::in_span: the App loop, a session's
    // task, a connection's) completes on the executor inside, its handler run
    // in the task's span slot: the work tracked on the inner executor, not on
    // a copy of the wrapper, costs no allocation of executors per wait.
    const auto* spanned = associated.target<log::SpanExecutor<boost::asio::any_io_executor>>();
    span_ = spanned != nullptr ? spanned->task() : nullptr;
    const boost::asio::any_io_executor& ex = spanned != nullptr ? spanned->inner() : associated;
    // The list runs a handler straight from the loop, so only one whose executor
    // is the context's own may go there: a strand's (or any other wrapper's)
    // must be run through its executor, which keeps its guarantees.
    ready_ = nullptr;
    if (runs_plainly_on(ex)) {
      const boost::asio::execution_context& own = boost::asio::query(ex, boost::asio::execution::context);
      ready_ = &own == queue_context ? ready : base::ReadyList::of_this_loop(own);
    }
    // A task with its span resumes ahead of the plain completions listed in
    // the same turn, as it did when it was posted (the loop polls the
    // scheduler before it drains the list): a local application's message
    // reaches its link's writer before the publish's completion, listed by
    // the same session step, resumes the application. Listed rather than
    // posted, its wake-up takes no scheduler lock and allocates no
    // operation (a connection's task is woken once per burst it reads).
    if (spanned != nullptr && ready_ != nullptr) ahead = true;
    // A task that moves between two contexts (base::LinkTaskExecutor) is
    // resumed from the ready list of whichever it lives on when this completes:
    // it does not move while it waits here. Its executor, kept in `work_`,
    // keeps the seat alive.
    seat_ = spanned == nullptr ? base::task_seat_of(ex) : nullptr;
    work_ = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    ::new (static_cast<void*>(buf_)) D(std::forward<H>(handler));
    ops_ = &kOps<D>;
    run = &run_listed<D>;
    abandon = &abandon_listed<D>;
  }

  // Whether `ex` is an io_context's own executor, with or without outstanding work.
  static bool runs_plainly_on(const boost::asio::any_io_executor& ex) {
    using Plain = boost::asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(boost::asio::prefer(std::declval<const Plain&>(),
                                                              boost::asio::execution::outstanding_work.tracked))>;
    return ex.target<Plain>() != nullptr || ex.target<Tracked>() != nullptr;
  }

  // Completes the handler on its executor. The handler owns the frame this lives
  // in, so nothing here is touched once it is handed over.
  void post() {
    const Ops* ops = std::exchange(ops_, nullptr);
    if (ready_ != nullptr && ready_->offer(*this)) return;
    if (seat_ != nullptr && seat_->current_ready().offer(*this)) return;
    ops->post(*this);
  }
  // Once completed through a ready list, runs ahead of the nodes listed with
  // it (base::ReadyNode::ahead).
  void resume_ahead() { ahead = true; }
  // Destroys the handler without running it (its context is shutting down).
  void abandon_handler() {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->abandon(*this);
  }

 private:
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  struct Ops {
    void (*post)(StoredHandler&);
    void (*abandon)(StoredHandler&);
  };

  template <class D>
  static D take(StoredHandler& s) {
    D& stored = *std::launder(reinterpret_cast<D*>(s.buf_));
    D handler(std::move(stored));
    stored.~D();
    return handler;
  }
  template <class D>
  static void post_impl(StoredHandler& s) {
    const boost::asio::any_io_executor work = std::exchange(s.work_, boost::asio::any_io_executor{});
    D handler = take<D>(s);
    // The slot is cleared on the handler's own executor, the only thread that may
    // touch it; a cancellation arriving before then finds the operation done.
    auto run = [h = std::move(handler), span = std::move(s.span_)]() mutable {
      run_in_span(span, [&] {
        boost::asio::get_associated_cancellation_slot(h).clear();
        std::move(h)();
      });
    };
    boost::asio::post(work, std::move(run));
  }
  // Runs `f` in the span slot of the task `span` (none: as it is). The task's
  // spans are held until `f` has returned: the handler may end the task.
  template <class F>
  static void run_in_span(const std::shared_ptr<log::detail::TaskSpans>& span, F&& f) {
    if (span == nullptr) {
      f();
      return;
    }
    log::detail::run_in_task(*span, f);
  }
  template <class D>
  static void abandon_impl(StoredHandler& s) {
    const boost::asio::any_io_executor work = std::exchange(s.work_, boost::asio::any_io_executor{});
    const std::shared_ptr<log::detail::TaskSpans> span = std::move(s.span_);
    D handler = take<D>(s);
    // The wait's cancellation handler points at the Waiter in the frame being
    // destroyed: it must not outlive it in the parent's slot.
    boost::asio::get_associated_cancellation_slot(handler).clear();
    (void)handler;  // destroyed here, with the frame that held `s`
  }
  // The ready list's calls, on the handler's own thread. The work is let go only
  // after the handler has run, so the context never looks out of work between.
  template <class D>
  static void run_listed(base::ReadyNode& node) {
    StoredHandler& s = static_cast<StoredHandler&>(node);
    const boost::asio::any_io_executor work = std::exchange(s.work_, boost::asio::any_io_executor{});
    const std::shared_ptr<log::detail::TaskSpans> span = std::move(s.span_);
    D handler = take<D>(s);
    run_in_span(span, [&] {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)();
    });
  }
  template <class D>
  static void abandon_listed(base::ReadyNode& node) {
    abandon_impl<D>(static_cast<StoredHandler&>(node));
  }
  template <class D>
  static constexpr Ops kOps{&post_impl<D>, &abandon_impl<D>};

  alignas(kAlign) std::byte buf_[kSize];
  const Ops* ops_ = nullptr;
  base::ReadyList* ready_ = nullptr;
  base::TaskSeat* seat_ = nullptr;
  boost::asio::any_io_executor work_;
  std::shared_ptr<log::detail::TaskSpans> span_;  // the task's spans, for one that carries them
};

// How a parked operation ended; the waiting coroutine reads it once it resumes.
enum class WaitEnd : std::uint8_t {
  Waiting,
  Look,       // something changed (an item, the last sender gone): look again
  Wake,       // a QueueWaker's wake-up
  Moved,      // a send: the item is in the queue
  Refused,    // a send: the queue was closing before it waited; it keeps its item
  End,        // closed, or no senders and nothing queued
  Cancelled,  // per-operation cancellation
  Dropped,    // a bounded send to a slow queue past its allowance; it keeps its item
};

// One parked operation: the receiver waiting for an item or a sender waiting for
// room. It lives in the waiting coroutine's frame; the queue links it (under its
// lock) while it waits.
struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
  bool wake_counts = false;  // receive_or_wake: a QueueWaker ends the wait
  // A receiver's wait that asked when its queue ended it (wait_or_wake):
  // the steady clock's count then, stamped by whoever ended it, under the lock.
  bool stamp_end = false;
  std::int64_t ended_at = 0;
  WaitEnd end = WaitEnd::Waiting;
  void* item = nullptr;  // a waiting sender's item, moved in by the consumer
  // Set for an item parked beside a slow queue: no coroutine waits on it, the
  // node owns the item and is freed once it has been moved in or dropped.
  void (*free_parked)(Waiter*) = nullptr;
  // A bounded send's (see Queue::wait_bounded): what its item costs parked,
  // the bytes of parked items a slow queue may hold, and what to call when
  // this send starts a full spell. A parked node keeps its cost.
  std::size_t cost = 0;
  std::size_t allowance = 0;
  FullHook on_full;
  // A bounded send that waits for room on a slow queue as well: its item is
  // never parked nor dropped, while the spell is judged (and the queue may be
  // closed for slowness) as for any other.
  bool waits_when_slow = false;
  StoredHandler handler;
};

// Handlers taken out of a queue under its lock, run after it is released: a
// handler may destroy the frame of a sender or receiver of this very queue.
class Finished {
 public:
  void add(Waiter& w, WaitEnd end) {
    w.end = end;
    w.next = nullptr;
    (last_ ? last_->next : first_) = &w;
    last_ = &w;
  }
  bool empty() const { return first_ == nullptr; }
  // Posts them in the order they were added, or abandons them when the queue's
  // context is shutting down: nothing may be posted into it then.
  void run(bool stopping) {
    for (Waiter* w = std::exchange(first_, nullptr); w != nullptr;) {
      Waiter* next = w->next;  // read first: `w` may be gone once its handler runs
      if (w->free_parked != nullptr)
        w->free_parked(w);
      else if (stopping)
        w->handler.abandon_handler();
      else
        w->handler.post();
      w = next;
    }
    last_ = nullptr;
  }

 private:
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
};

class Registered;

// The queues made on one execution context, for its shutdown: Asio destroys the
// frames of the coroutines waiting on them then, and a queue's parked handlers
// own some of those frames.
struct Registry : std::enable_shared_from_this<Registry> {
  std::atomic<bool> stopping{false};
  std::mutex mu;
  Registered* first = nullptr;  // guarded by mu
};

// What a registry knows of a queue.
class Registered {
 public:
  explicit Registered(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) { enrol(); }
  // Known to the registry only from its first enrol(): for a state that has
  // nothing parked on it for most of its life (a one-shot answered before
  // anyone waits for it), which then costs the registry nothing, not even a
  // count of its own on the registry. `registry` is its context's: it lives
  // as long as that context, which outlives every wait parked on it.
  struct Later {};
  Registered(Registry* registry, Later) : later_(registry) {}
  virtual ~Registered() {
    if (!enrolled_) return;
    std::lock_guard lock(registry_->mu);
    (prev_ ? prev_->next_ : registry_->first) = next_;
    if (next_) next_->prev_ = prev_;
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

  // Destroys every parked handler without running it; false when none was parked.
  virtual bool abandon_waiters() = 0;
  // An owner that keeps this alive while the shutdown abandons its waiters;
  // empty once its last owner has let go (it is being destroyed then).
  virtual std::shared_ptr<Registered> held() = 0;
  Registered* next_registered() const { return next_; }

 protected:
  // Only once enrolled.
  bool stopping() const { return registry_->stopping.load(std::memory_order_seq_cst); }
  // Makes this known to the registry, once: before anything parks on it. Not
  // thread-safe against itself (the one receiver calls it).
  void enrol() {
    if (enrolled_) return;
    if (!registry_) registry_ = later_->shared_from_this();
    std::lock_guard lock(registry_->mu);
    next_ = registry_->first;
    if (next_) next_->prev_ = this;
    registry_->first = this;
    enrolled_ = true;
  }

 private:
  std::shared_ptr<Registry> registry_;  // from the first enrol() on, for the Later kind
  Registry* later_ = nullptr;
  Registered* prev_ = nullptr;  // guarded by registry_->mu
  Registered* next_ = nullptr;
  bool enrolled_ = false;
};

// Tells the queues of a context that it is shutting down. It is created with the
// context's first queue, after the scheduler, so it shuts down before the
// scheduler destroys what is still posted: it marks the registry (from then on no
// queue posts into the context) and destroys the parked handlers, until none is
// left (destroying a frame can end another wait).
class ShutdownWatch final : public boost::asio::execution_context::service {
 public:
  using key_type = ShutdownWatch;
  static inline boost::asio::execution_context::id id;
  explicit ShutdownWatch(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override {
    registry->stopping.store(true, std::memory_order_seq_cst);
    for (bool abandoned = true; abandoned;) {
      abandoned = false;
      std::vector<std::shared_ptr<Registered>> live;
      {
        std::lock_guard lock(registry->mu);
        for (Registered* q = registry->first; q != nullptr; q = q->next_registered())
          if (auto held = q->held()) live.push_back(std::move(held));  // skips one being destroyed
      }
      for (const auto& q : live) abandoned = q->abandon_waiters() || abandoned;
    }
  }
  const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

// Marks the context's queues as stopping ahead of its shutdown (see
// mark_queues_stopping).
inline void mark_stopping(boost::asio::execution_context& context) {
  boost::asio::use_service<ShutdownWatch>(context).registry->stopping.store(true, std::memory_order_seq_cst);
}

inline std::shared_ptr<Registry> registry_of(const boost::asio::any_io_executor& ex) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<ShutdownWatch>(context).registry;
}

// The shared state of one queue: the chunks of slots, the producers' and the
// consumer's positions, and the parked operations.
//
// Owner: the handles (senders, the receiver) through shared pointers; a
// QueueWaker holds a weak one. Lock duties: members marked "senders" are guarded
// by `mu_`; members marked "consumer" belong to the one receiver and are touched
// only by it, without the lock.
template <class T>
class Queue final : public Registered, public std::enable_shared_from_this<Queue<T>> {
 public:
  Queue(boost::asio::any_io_executor ex, std::size_t capacity, bool carries_status, bool packs = false,
        bool keeps = false)
      : Registered(registry_of(ex)),
        carries_status(carries_status),
        packs_(packs && !(kMayKeep && keeps)),
        keeps_(kKeeps || (kMayKeep && keeps)),
        ex_(std::move(ex)),
        capacity_(capacity == 0 ? 1 : capacity),
        chunk_slots_(std::min<std::size_t>(kChunkSlots, std::bit_ceil(capacity_))),
        context_(&boost::asio::query(ex_, boost::asio::execution::context)),
        ready_(&boost::asio::use_service<base::ReadyList>(*context_)),
        door_alone_(base::installed_executor_pool(ex_) != nullptr && StoredHandler::runs_plainly_on(ex_)) {
    tail_chunk_ = head_chunk_ = new_chunk();
    tail_chunk_->next = tail_chunk_;  // a ring of one
    tail_chunk_->end = chunk_slots_;
  }
  ~Queue() override {
    // The receiving end closed the queue before it went, which freed every
    // parked item; none is left linked here but by a fault.
    while (first_sender_ != nullptr) {
      Waiter& w = pop_sender_locked();
      if (w.free_parked != nullptr) w.free_parked(&w);
    }
    drop_queued();
    free_ring(head_chunk_);
  }

  const bool carries_status;
  const boost::asio::any_io_executor& executor() const { return ex_; }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // ---- senders ----------------------------------------------------------------

  // Constructs the item in the next slot when there is room and no sender
  // waits, or hands it to the consumer's open door.
  template <class U>
  TrySend try_push(U& item) {
    return push_one(item, kUnweighed);
  }
  // A weighing queue's try_push of an item the caller has weighed already
  // (`weight` is SlotWeight's weight of it as it is now): it is not weighed
  // again, as it comes or as it goes.
  template <class U>
  TrySend try_push_weighed(U& item, std::size_t weight) {
    static_assert(kWeighs, "only a weighing queue takes a weight");
    return push_one(item, weight);
  }

  // A bounded send: parks `w` (whose `item` points at the sender's T) until the
  // consumer has moved the item in, as wait_for_room does, while the queue is
  // in a full spell of its own; once the spell has lasted too long for its
  // watcher (judge_spell), the queue is slow, and a bounded send then never
  // waits: its item is parked beside the queue while the parked items'
  // costs (`w.cost` each) stay within `w.allowance`, else it ends Dropped
  // with its item. The first waiting
  // send of a spell marks its start (full_since) and calls `w.on_full`
  // (under the lock: it must only hand work on, as to the spell's watcher).
  // A spell ends, and the queue is no longer slow, when the consumer has
  // taken it down to half its capacity with nothing waiting or parked.
  // Completes by posting.
  template <class Token>
  auto wait_bounded(Waiter& w, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, &w](auto handler) { this->park_bounded(w, std::move(handler)); }, token);
  }

  // The watcher's, once a window of the spell that began (or was judged last)
  // at `since` has lasted its bound. Busy when the consumer has taken at least
  // kBusyReader items (or half the queue, when that is less) or kBusyBytes of
  // waiting senders' items in the window, or when over the last `horizon` it
  // has taken items at that pace on average (see kept_pace_locked): a reader
  // that keeps taking is waited for, as flow control would, and a queue that
  // was slow is no longer (its senders wait again, behind what is parked).
  // Slow when it took less:
  // the queue turns slow, and each waiting sender's item is parked in its
  // place (the sender goes on) while the allowance (in the senders' costs)
  // lasts; the rest end Dropped with their items. Either way the next window
  // starts now. Over when that spell has ended (or the queue is closing).
  SpellVerdict judge_spell(std::chrono::steady_clock::time_point since, std::size_t allowance,
                           std::chrono::nanoseconds horizon = std::chrono::nanoseconds::zero()) {
    Finished done;
    SpellVerdict verdict = SpellVerdict::Slow;
    {
      std::lock_guard lock(mu_);
      const std::int64_t began = since.time_since_epoch().count();
      if (closing_ || full_since_.load(std::memory_order_relaxed) != began) return SpellVerdict::Over;
      const std::size_t head = head_.load(std::memory_order_acquire);
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      const bool busy = busy_locked(head, now, began, horizon.count());
      spell_head_ = head;
      spell_bytes_ = 0;
      full_since_.store(now == 0 ? 1 : now, std::memory_order_release);
      if (busy) {
        slow_.store(false, std::memory_order_release);
        verdict = SpellVerdict::Busy;
      } else if (!slow_.load(std::memory_order_relaxed)) {
        slow_.store(true, std::memory_order_release);
        park_waiting_senders_locked(done, allowance);
      }
    }
    finish(done);
    return verdict;
  }

  // Whether judge_spell would find the consumer busy now (false once that
  // spell has ended), without judging: for a watcher that looks further
  // only at a reader that is not.
  bool looks_busy(std::chrono::steady_clock::time_point since, std::chrono::nanoseconds horizon) {
    std::lock_guard lock(mu_);
    const std::int64_t began = since.time_since_epoch().count();
    if (closing_ || full_since_.load(std::memory_order_relaxed) != began) return false;
    return busy_locked(head_.load(std::memory_order_acquire), std::chrono::steady_clock::now().time_since_epoch().count(),
                       began, horizon.count());
  }

  // When the queue's full spell began (see wait_bounded), nullopt outside one.
  std::optional<std::chrono::steady_clock::time_point> full_since() const {
    const auto ns = full_since_.load(std::memory_order_acquire);
    if (ns == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns));
  }
  bool is_slow() const { return slow_.load(std::memory_order_acquire); }
  // Items the consumer has taken so far (its published position).
  std::size_t taken() const { return head_.load(std::memory_order_acquire); }
  // The kernel id of the thread last seen consuming (0: none yet): noted
  // when it finds the queue empty, parks, or lets waiting senders in, so
  // during a full spell it is the thread that takes.
  int consumer_thread() const { return consumer_thread_.load(std::memory_order_relaxed); }
  // Items bounded sends have had Dropped so far.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // One watcher of a full spell at a time: true for the one that takes it.
  bool claim_slow_watch() { return !slow_watched_.exchange(true, std::memory_order_acq_rel); }
  void release_slow_watch() { slow_watched_.store(false, std::memory_order_release); }

  // Closes the queue as close() does, counting what it loses: the items
  // queued (those the consumer has peeked but not released among them),
  // parked or held by waiting senders, besides those refused before.
  SlowClose close_slow() {
    Finished done;
    SlowClose r;
    {
      std::lock_guard lock(mu_);
      if (closing_) return r;
      r.closed = true;
      r.refused = refused_.load(std::memory_order_relaxed);
      r.lost = tail_count_ - head_.load(std::memory_order_acquire);
      closing_ = true;
      closed_.store(true, std::memory_order_release);
      while (first_sender_ != nullptr) {
        done.add(pop_sender_locked(), WaitEnd::End);
        ++r.lost;
      }
      wake_receiver_locked(done, WaitEnd::End);
    }
    finish(done);
    return r;
  }

  // Up to `n` items in one hold of the lock, as many as fit, each built in its
  // slot from `make(i)`, and published to the consumer kPublishEvery at a time
  // and at the run's end; the receiver is woken once, at the end. Nothing when
  // a sender waits (no overtaking) or the queue is closing (Closed). `make`
  // should not throw; if it does, or a new chunk cannot be had, the items built
  // before are published and the receiver woken as for a run that ended there,
  // and the exception goes on (unpublished, they would be neither taken nor
  // destroyed, and a receiver would find the queue neither empty nor readable
  // and spin).
  template <class Make>
  TrySend try_push_many(std::size_t n, Make& make, std::size_t& pushed) {
    pushed = 0;
    // Through the consumer's door while it lets them in, the rest queued
    // behind. Only items `make` hands by reference: a refused one is then
    // still there for the queue, where one made afresh would be gone.
    if constexpr (std::is_reference_v<decltype(make(std::size_t{0}))>) {
      for (; pushed < n; ++pushed) {
        auto&& made = make(pushed);
        if (!try_door(made)) break;
      }
      if (pushed == n) return TrySend::Sent;
    }
    const auto place_one = [&](void* raw) {
      if constexpr (kPacks) {
        auto&& made = make(pushed);
        return place(raw, made);
      } else {
        if constexpr (kMayKeep) {
          if (keeps()) {
            rebuild_kept(raw, [&] { ::new (raw) T(make(pushed)); });
            return false;
          }
        }
        ::new (raw) T(make(pushed));
        return false;
      }
    };
    return push_run(n, place_one, pushed);
  }

  // Up to `n` copies of `source` as try_push_many queues them, copy i
  // changed by `stamp(i, parts...)` (see Packing::place_copy), but a copy the
  // queue keeps as a compact record is built as one straight from `source`:
  // the part of it the record leaves out is never copied. Items, order,
  // Closed/Full and what a throw leaves are those of
  // try_push_many(n, make) with make(i) = the stamped copy i.
  template <class Source, class Stamp>
  TrySend try_push_copies(const Source& source, std::size_t n, Stamp& stamp, std::size_t& pushed) {
    static_assert(kPacks, "copies are placed by the queue's packing");
    pushed = 0;
    const auto stamp_this = [&](auto&... parts) { stamp(pushed, parts...); };
    const auto place_one = [&](void* raw) {
      // In a queue that keeps its slots (which packs nothing) a copy is built
      // whole, in place of what the slot kept. One call of place_copy only:
      // a second one keeps the compiler from inlining it.
      if constexpr (kMayKeep)
        if (keeps_) std::launder(static_cast<T*>(raw))->~T();
      try {
        return Packing::place_copy(raw, static_cast<std::byte*>(raw) + kRecordOffset, packs_, source, last_mark_,
                                   stamp_this);
      } catch (...) {
        if constexpr (kMayKeep)
          if (keeps_) Keeping::make_empty(raw);
        throw;
      }
    };
    return push_run(n, place_one, pushed);
  }

  // Up to `n` items, each built in its own slot by `build(i, raw)`, which
  // constructs a T at `raw` (it must not throw) and returns false when the
  // item it built ends the run (`built` counts that one too). In a queue that
  // always keeps its slots (SlotKeeping::kEnabled), `raw` holds a T already,
  // as recycle left it, which `build` turns into the new item; one that keeps
  // them on request hands `build` an empty slot. The lock is held
  // for kBuildsPerHold items at a time: items that are costly to build
  // (decodes) keep the consumer from parking for a few of them only, and it
  // may take the ones built before meanwhile. Nothing more once a sender waits
  // (no overtaking) or the queue is full (Full), or closing (Closed); Sent
  // when the run is done. A parked receiver is woken after each hold.
  template <class Build>
  TrySend try_build_many(std::size_t n, Build& build, std::size_t& built) {
    built = 0;
    bool more = true;
    while (more && built < n) {
      Finished done;
      TrySend stopped = TrySend::Sent;
      {
        std::lock_guard lock(mu_);
        const std::size_t hold_end = std::min(n, built + kBuildsPerHold);
        if (closing_) {
          stopped = TrySend::Closed;
        } else if (first_sender_ != nullptr) {
          stopped = TrySend::Full;
        } else {
          const std::size_t first = built;
          while (more && built < hold_end && room_locked()) {
            build_locked([&](void* raw) {
              if constexpr (!kKeeps && kMayKeep) {
                if (keeps_) {
                  rebuild_kept(raw, [&] { more = build(built, raw); });
                  return false;
                }
              }
              more = build(built, raw);
              // Only a queue that makes records packs the next item against it.
              if constexpr (kPacks)
                if (packs_) Packing::note_full(*std::launder(static_cast<T*>(raw)), last_mark_);
              return false;
            });
            ++built;
          }
          if (more && built < hold_end) stopped = TrySend::Full;
          if (built > first) wake_receiver_locked(done, WaitEnd::Look);
        }
      }
      finish(done);
      if (stopped != TrySend::Sent) return stopped;
    }
    return TrySend::Sent;
  }

  // Parks `w` (whose `item` points at the sender's item) until the consumer has
  // moved the item in (Moved), the queue closes (End) or the wait is cancelled;
  // a queue already closing refuses at once (Refused). Completes by posting.
  template <class Token>
  auto wait_for_room(Waiter& w, Token&& token) {
    // The initiation only hands over to park_sender, which says why.
    return boost::asio::async_initiate<Token, void()>(
        [this, &w](auto handler) { this->park_sender(w, std::move(handler)); },
        token);
  }

  // Whoever owns the sending side has let go of it while handles may still be
  // around: every further send is refused and the waiting ones fail, as after
  // close(), but what is queued is still taken, and then the receiver sees the
  // end, as when the last sender is gone. From any thread; harmless after close().
  void end_sending() {
    Finished done;
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
      senders_gone_ = true;
      // Waiting senders lose their items: they were promised to the queue.
      while (first_sender_ != nullptr) done.add(pop_sender_locked(), WaitEnd::End);
      wake_receiver_locked(done, WaitEnd::Look);
    }
    finish(done);
  }

  // The last sender handle is gone.
  void senders_gone() {
    Finished done;
    {
      std::lock_guard lock(mu_);
      senders_gone_ = true;
      wake_receiver_locked(done, WaitEnd::Look);
    }
    finish(done);
  }

  // A QueueWaker: ends a receive_or_wake in progress, or the next one that would
  // park (a wake-up that comes just before the receiver parks is not lost).
  void wake() {
    Finished done;
    {
      std::lock_guard lock(mu_);
      if (receiver_ != nullptr && receiver_->wake_counts)
        wake_receiver_locked(done, WaitEnd::Wake);
      else
        pending_wake_ = true;
    }
    finish(done);
  }

  // ---- the consumer -------------------------------------------------------------

  // Calls `f` with the oldest item where it lies, then destroys it; false when
  // nothing is queued, or once the queue is closed (what was left is destroyed
  // then, by the consumer: close() itself may come from another thread).
  template <class F>
  bool consume_one(F& f) {
    if (closed_.load(std::memory_order_acquire)) {
      drop_queued();
      return false;
    }
    return take_one(f);
  }

  // The consumer's, or the receiving end's as it goes: destroys what is queued.
  // Records are destroyed as they lie, never read into staged items first.
  void drop_queued() {
    const auto drop = [](T&) {};
    while (take_one<false>(drop)) {
    }
  }

  // The consumer's, with nothing held from an earlier peek: pointers to the
  // oldest queued items, up to `out.size()`, in order and left where they lie;
  // 0 when nothing is queued, or once the queue is closed (what was left is
  // destroyed then, as consume_one does). The senders' progress is read once.
  std::size_t peek(std::span<T*> out) {
    if (closed_.load(std::memory_order_acquire)) {
      drop_queued();
      return 0;
    }
    avail_ = tail_.load(std::memory_order_acquire);
    if (head_count_ == avail_) {
      if (!let_missed_senders_in()) return 0;
      avail_ = tail_.load(std::memory_order_acquire);
      if (head_count_ == avail_) return 0;
    }
    // A compact record is read into a staged item of its own, so a run holds
    // at most as many items as there are of those.
    const std::size_t n = std::min({avail_ - head_count_, out.size(), kPacks ? kStaged : out.size()});
    Chunk* c = head_chunk_;
    std::size_t idx = head_idx_;
    for (std::size_t i = 0; i < n; ++i, ++idx) {
      // A published item past a chunk's end is in the next one, linked before it.
      if (idx == chunk_slots_) {
        c = c->next;
        idx = 0;
      }
      if constexpr (kWeighs) weigh_out(raw_slot(c, idx), head_count_ + i);
      out[i] = visit(c, idx, head_count_ + i);
    }
    return n;
  }

  // The consumer's: hands `f(items, n)` the n oldest items where they lie, at
  // most `max` (pointers in `items`, the oldest first), then destroys the first
  // `f`'s result of them; the others stay queued, in order. 0 when nothing is
  // queued, or once the queue is closed (as consume_one).
  template <class F>
  std::size_t consume_run(T** items, std::size_t max, F& f) {
    const std::size_t n = peek(std::span<T*>(items, max));
    if (n == 0) return 0;
    const std::size_t taken = std::min<std::size_t>(f(items, n), n);
    release(taken);
    return taken;
  }

  // The consumer's: destroys the `n` oldest items (all of them peeked) and
  // gives their room to the senders at once, letting waiting ones in.
  void release(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (head_idx_ == chunk_slots_) {
        head_chunk_ = head_chunk_->next;
        head_idx_ = 0;
      }
      discard(raw_slot(head_chunk_, head_idx_), head_count_ + i);
      ++head_idx_;
    }
    head_count_ += n;
    head_.store(head_count_, std::memory_order_release);
    if (n > 0 && senders_waiting_.load(std::memory_order_relaxed)) let_senders_in();
  }

  // Parks the receiver until an item is queued or the last sender goes (Look),
  // the queue ends (End), a waker wakes it when `wake_counts` (Wake), or the
  // wait is cancelled. Completes by posting.
  template <class Token>
  auto wait_for_item(Waiter& w, bool wake_counts, Token&& token) {
    // The initiation only hands over to park_receiver (see park_sender).
    return boost::asio::async_initiate<Token, void()>(
        [this, &w, wake_counts](auto handler) { this->park_receiver(w, wake_counts, std::move(handler)); }, token);
  }

  // Refuses every further send, fails the waiting ones and the parked receive;
  // what is queued is never taken and is destroyed by the consumer's next look
  // or with the receiving end. From any thread; closing twice is harmless.
  void close() {
    Finished done;
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
      closed_.store(true, std::memory_order_release);
      // Waiting senders lose their items: they were promised to the queue.
      while (first_sender_ != nullptr) done.add(pop_sender_locked(), WaitEnd::End);
      wake_receiver_locked(done, WaitEnd::End);
    }
    finish(done);
  }

  bool abandon_waiters() override {
    Finished done;
    {
      std::lock_guard lock(mu_);
      while (first_sender_ != nullptr) done.add(pop_sender_locked(), WaitEnd::End);
      wake_receiver_locked(done, WaitEnd::End);
    }
    if (done.empty()) return false;
    done.run(true);
    return true;
  }
  std::shared_ptr<Registered> held() override { return this->weak_from_this().lock(); }

 private:
  // Small enough that an idle link holds little, large enough that crossing to
  // the next chunk is rare.
  static constexpr std::size_t kChunkSlots = 16;
  // Items try_build_many builds in one hold of the lock: few enough that a
  // consumer about to park waits for no more than a few decodes, enough that
  // the lock costs little per item.
  static constexpr std::size_t kBuildsPerHold = 8;
  // Items try_push_many builds before it publishes them, within a run. Each
  // publication is a store the consumer reads, so its line crosses to the
  // consumer's cache and back: a store per item halved the rate of a hand-off
  // between two spinning threads on distant CPUs. Publishing only at a run's
  // end kept the consumer idle for the whole run instead: it drained each run,
  // found nothing, parked and had to be woken by the next, and a node at 64 B
  // moved fewer messages than with a store per item. Eight avoids both.
  static constexpr std::size_t kPublishEvery = 8;
  // Items a consumer must take over one bound of a full spell to count as a
  // busy reader rather than a slow one (or half the queue, when that is less):
  // at a bound of 10 ms, 6,400 items a second; a reader at 32 KiB/s of 1 KiB
  // messages takes one in 30 ms.
  static constexpr std::size_t kBusyReader = 64;
  // Bytes (in the bounded senders' costs) a consumer must make room for over
  // one bound of a full spell to count as busy, whatever their number: at a
  // bound of 10 ms, 6.4 MB a second, so that a reader of large messages is
  // judged by what it takes and not by how many.
  static constexpr std::size_t kBusyBytes = 64 * 1024;

  struct Chunk {
    // The following chunk of the ring: written by the senders only, for the
    // chunk they fill (a new chunk is linked in after it), before any item
    // past its end is published; the consumer reads it after it has seen one.
    Chunk* next = nullptr;
    // Senders: the queue position just past this chunk's last slot in its
    // latest fill. The consumer has left the chunk once it has taken that
    // position (it is the first slot of the next chunk).
    std::size_t end = 0;
  };
  // An item of a cache line or more (a message) gets whole lines of its own:
  // its slot starts on a line and its stride is a multiple of one. Packed, a
  // slot's last line would hold the start of the next one, so the sender
  // building item k+1 and the consumer reading or destroying item k would
  // write the same line, and it would cross between their caches twice per
  // item on top of the lines the item itself fills. The chunk's link gets a
  // line of its own for the same reason. Smaller items share lines anyway.
  //
  // A queue whose items pack (SlotPacking) keeps a slot's kind in its last
  // byte and a compact record just before it: the record fills the last few
  // lines of the slot, the one with the kind among them, and a whole item
  // reaches into that line too, so neither touches a line more than it needs.
  // The consumer reads a record where it lies and leaves it there, used up
  // (SlotPacking::unpack), so it writes none of the sender's lines; only a
  // record it never read is destroyed in its slot.
  using Packing = SlotPacking<T>;
  using Record = typename Packing::Record;
  static constexpr bool kPacks = Packing::kEnabled;
  // A queue that keeps its slots has a T in every one of them, from the
  // chunk's making to its freeing: taking an item recycles it (SlotKeeping).
  using Keeping = SlotKeeping<T>;
  static constexpr bool kKeeps = Keeping::kEnabled;
  // Whether a queue of T may keep its slots: one made to (keeps_) does, and
  // makes no compact records then.
  static constexpr bool kMayKeep = kKeeps || Keeping::kOnRequest;
  static_assert(!(kPacks && kKeeps));
  static_assert(!kMayKeep || std::is_nothrow_move_constructible_v<T>);
  // A queue that weighs its items (SlotWeight) holds every one whole in its
  // slot, where it is weighed as it comes (once; see kWeightOffset).
  using Weighing = SlotWeight<T>;
  static constexpr bool kWeighs = Weighing::kEnabled;
  static_assert(!kWeighs || (!kPacks && !kMayKeep));
  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t kSlotAlign = sizeof(T) >= kLine ? std::max(kLine, alignof(T)) : alignof(T);
  // A weighing queue keeps each item's weight after it in its slot, as it
  // was worked out once when the item came: the consumer gives back what was
  // added, without weighing the item again.
  static constexpr std::size_t kWeightOffset =
      (sizeof(T) + alignof(std::size_t) - 1) / alignof(std::size_t) * alignof(std::size_t);
  static constexpr std::size_t kSlotBytes =
      ((kWeighs ? kWeightOffset + sizeof(std::size_t) : sizeof(T)) + (kPacks ? 1 : 0) + kSlotAlign - 1) / kSlotAlign *
      kSlotAlign;
  static constexpr std::size_t kRecordOffset =
      kPacks ? (kSlotBytes - 1 - sizeof(Record)) / alignof(Record) * alignof(Record) : 0;
  static_assert(!kPacks || (sizeof(Record) < kSlotBytes && alignof(Record) <= kSlotAlign));
  // How many slots ahead of the one it builds a sender fetches a record's lines.
  static constexpr std::size_t kPrefetchAhead = 4;
  // Staged items the consumer reads compact records into: one run's worth.
  static constexpr std::size_t kStaged = 64;
  static constexpr std::size_t kChunkAlign = std::max(alignof(Chunk), kSlotAlign);
  static constexpr std::size_t kSlotsOffset = (sizeof(Chunk) + kSlotAlign - 1) / kSlotAlign * kSlotAlign;

  // Ends a parked operation from its cancellation slot (on the waiting
  // coroutine's executor); one that has ended already is left alone.
  struct CancelWait {
    Queue* q;
    Waiter* w;
    void operator()(boost::asio::cancellation_type_t type) {
      if (type != boost::asio::cancellation_type::none) q->cancel(*w);
    }
  };
  void cancel(Waiter& w) {
    Finished done;
    {
      std::lock_guard lock(mu_);
      if (!w.linked) return;
      if (receiver_ == &w) {
        receiver_ = nullptr;
        w.linked = false;
      } else {
        unlink_sender_locked(w);
      }
      done.add(w, WaitEnd::Cancelled);
    }
    finish(done);
  }

  // The initiations of the two waits. The closure that calls them lives in the
  // frame of the coroutine it parks: once the waiter is linked and the lock let
  // go, another thread may complete it, resume that coroutine and free the frame
  // while this thread is still here. So what they use after that point is on
  // this thread's stack (`this`, `done`), none of it in the closure.
  template <class Handler>
  void park_sender(Waiter& w, Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    w.handler.store(std::move(handler), ex_, ready_, context_);
    if (slot.is_connected()) slot.template emplace<CancelWait>(this, &w);
    Finished done;
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        done.add(w, WaitEnd::Refused);
      } else {
        w.linked = true;
        w.prev = last_sender_;
        w.next = nullptr;
        (last_sender_ ? last_sender_->next : first_sender_) = &w;
        last_sender_ = &w;
        // Room the consumer freed before the mark is seen here (the
        // consumer's position is read again after it); a slot freed after
        // it lets this sender in from the consumer's side.
        senders_waiting_.store(true, std::memory_order_seq_cst);
        let_senders_in_locked(done);
      }
    }
    finish(done);
  }
  // See wait_bounded.
  template <class Handler>
  void park_bounded(Waiter& w, Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    w.handler.store(std::move(handler), ex_, ready_, context_);
    if (slot.is_connected()) slot.template emplace<CancelWait>(this, &w);
    Finished done;
    {
      std::lock_guard lock(mu_);
      T& item = *static_cast<T*>(w.item);
      if (closing_) {
        done.add(w, WaitEnd::Refused);
      } else if (first_sender_ == nullptr && room_locked()) {
        push_locked(std::move(item));
        wake_receiver_locked(done, WaitEnd::Look);
        done.add(w, WaitEnd::Moved);
      } else if (slow_.load(std::memory_order_relaxed) && !w.waits_when_slow) {
        if (parked_ + w.cost <= w.allowance) {
          Parked* node = new Parked(std::move(item));
          node->cost = w.cost;
          node->item = &node->value;
          node->free_parked = &free_parked_node;
          node->linked = true;
          node->prev = last_sender_;
          node->next = nullptr;
          (last_sender_ ? last_sender_->next : first_sender_) = node;
          last_sender_ = node;
          parked_ += node->cost;
          done.add(w, WaitEnd::Moved);
        } else {
          refused_.fetch_add(1, std::memory_order_relaxed);
          done.add(w, WaitEnd::Dropped);
        }
        senders_waiting_.store(true, std::memory_order_seq_cst);
        let_senders_in_locked(done);
      } else {
        // The hook lives in the waiting frame: it is called before the waiter
        // is linked, after which another thread may complete it and free that.
        if (full_since_.load(std::memory_order_relaxed) == 0) {
          const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
          full_since_.store(now == 0 ? 1 : now, std::memory_order_release);
          spell_head_ = head_.load(std::memory_order_acquire);
          spell_bytes_ = 0;
          w.on_full();
        }
        w.linked = true;
        w.prev = last_sender_;
        w.next = nullptr;
        (last_sender_ ? last_sender_->next : first_sender_) = &w;
        last_sender_ = &w;
        senders_waiting_.store(true, std::memory_order_seq_cst);
        let_senders_in_locked(done);
      }
    }
    finish(done);
  }
  template <class Handler>
  void park_receiver(Waiter& w, bool wake_counts, Handler handler) {
    note_consumer();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    w.handler.store(std::move(handler), ex_, ready_, context_);
    if (slot.is_connected()) slot.template emplace<CancelWait>(this, &w);
    w.wake_counts = wake_counts;
    Finished done;
    // A sender that holds the lock is most often building a run, which it
    // publishes every kPublishEvery items: a receiver that sees items
    // published while it spins for the lock looks again, rather than sleep on
    // the lock until the run's end and be woken by the sender (a woken thread
    // is placed by the waker's CPU, so the two threads of the hand-off would
    // end up sharing one). Everything else is looked at under the lock.
    if (!mu_.lock_unless([this] { return tail_.load(std::memory_order_acquire) != head_count_; })) {
      done.add(w, WaitEnd::Look);
    } else {
      std::lock_guard lock(mu_, std::adopt_lock);
      let_senders_in_locked(done);
      if (tail_count_ != head_count_) {
        done.add(w, WaitEnd::Look);
      } else if (closing_ || senders_gone_) {
        done.add(w, WaitEnd::End);
      } else if (wake_counts && pending_wake_) {
        pending_wake_ = false;
        done.add(w, WaitEnd::Wake);
      } else {
        w.linked = true;
        receiver_ = &w;
      }
    }
    finish(done);
  }

  // Runs what an operation ended. A queue with nothing to run may already be
  // gone: the parked operation whose initiation calls this can be completed by
  // another thread and its coroutine resume elsewhere and drop the last handle.
  // While `done` holds a handler, the frame it owns holds a handle.
  void finish(Finished& done) {
    if (!done.empty()) done.run(stopping());
  }

  Chunk* new_chunk() {
    void* p = ::operator new(kSlotsOffset + chunk_slots_ * kSlotBytes, std::align_val_t(kChunkAlign));
    Chunk* c = ::new (p) Chunk{};
    if constexpr (kMayKeep)
      if (keeps())
        for (std::size_t i = 0; i < chunk_slots_; ++i) Keeping::make_empty(raw_slot(c, i));
    ++chunks_;
    return c;
  }
  // Frees every chunk of the ring `first` is in.
  void free_ring(Chunk* first) {
    Chunk* c = first;
    do {
      Chunk* next = c->next;
      if constexpr (kMayKeep)
        if (keeps())
          for (std::size_t i = 0; i < chunk_slots_; ++i) slot(c, i)->~T();
      c->~Chunk();
      ::operator delete(static_cast<void*>(c), std::align_val_t(kChunkAlign));
      c = next;
    } while (c != first);
  }
  static T* slot(Chunk* c, std::size_t i) {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<std::byte*>(c) + kSlotsOffset + i * kSlotBytes));
  }
  static void* raw_slot(Chunk* c, std::size_t i) {
    return reinterpret_cast<std::byte*>(c) + kSlotsOffset + i * kSlotBytes;
  }
  // Of a packing queue's slot: its kind (1 for a compact record) and record.
  static std::uint8_t& tag(void* raw) { return static_cast<std::uint8_t*>(raw)[kSlotBytes - 1]; }
  static Record* record(void* raw) {
    return std::launder(reinterpret_cast<Record*>(static_cast<std::byte*>(raw) + kRecordOffset));
  }

  // The consumer's: the item at queue position `pos` (in chunk `c` at `idx`),
  // as the senders sent it. A compact record is read, the first time only,
  // into the staged item of its position, whose header is reused when it has
  // the record's mark already (else it is copied from the last full marked
  // header met, which precedes the record in queue order, and every position
  // is met in order). A full item's marked header is remembered for the
  // records after it. A record unpack throws on (no memory for the header
  // copy) is left whole, to be read again or destroyed unread.
  T* visit(Chunk* c, std::size_t idx, std::size_t pos) {
    if constexpr (kPacks) {
      void* const raw = raw_slot(c, idx);
      if (tag(raw) != 0) {
        if (!staged_) staged_ = std::make_unique<Staged[]>(kStaged);
        Staged& s = staged_[pos % kStaged];
        if (s.pos != pos + 1) {
          Record* r = record(raw);
          // Uses the record up (it is not destroyed): its slot holds nothing
          // from here on, and the record's lines are left as they are.
          (void)Packing::unpack(*r, s.item, remembered_);
          s.pos = pos + 1;
          ++records_read_;
        }
        return &s.item;
      }
      T* item = slot(c, idx);
      // Only a queue that makes records reads them against this header.
      if (packs_) Packing::remember(*item, remembered_);
      return item;
    } else {
      return slot(c, idx);
    }
  }
  // The consumer's: destroys the item at `raw`, position `pos`, once taken. A
  // staged item lets go of what it holds but keeps its header.
  void discard(void* raw, std::size_t pos) {
    if constexpr (kPacks) {
      if (tag(raw) != 0) {
        Staged* s = staged_ ? &staged_[pos % kStaged] : nullptr;
        if (s != nullptr && s->pos == pos + 1) {
          Packing::recycle(s->item);
          s->pos = 0;
        } else {
          record(raw)->~Record();  // never read
        }
        return;
      }
    }
    if constexpr (kMayKeep) {
      if (keeps()) {
        Keeping::recycle(*std::launder(static_cast<T*>(raw)));
        return;
      }
    }
    std::launder(static_cast<T*>(raw))->~T();
  }

  // Senders: whether the consumer has left chunk `c` for good, by the
  // consumer's position last read (`head_seen_`, which only lags). Taking the
  // position `c->end` (in the next chunk) means it has followed `c->next`, and
  // reads it again only once it has come round the ring to `c`'s next fill.
  // Reusing a chunk the consumer has emptied but not yet left would be wrong:
  // a new chunk linked in after it would turn the consumer off its way.
  bool left_locked(const Chunk* c) const { return head_seen_ > c->end; }
  // Senders, at the end of the tail's chunk: the next chunk of the ring when
  // the consumer has left it (its position is read again only when the last
  // one read says it has not), else a new one linked in after the tail. Either
  // way the chunk holds no item the consumer will read again.
  Chunk* next_chunk_locked() {
    Chunk* next = tail_chunk_->next;
    if (!left_locked(next)) head_seen_ = head_.load(std::memory_order_acquire);
    if (!left_locked(next)) {
      Chunk* fresh = new_chunk();
      fresh->next = next;
      tail_chunk_->next = fresh;
      next = fresh;
    }
    next->end = tail_count_ + chunk_slots_;
    return next;
  }

  // Senders: whether one more item fits. The consumer's position is read again
  // only when the last one read says full.
  bool room_locked() {
    if (tail_count_ - head_seen_ < capacity_) return true;
    head_seen_ = head_.load(std::memory_order_seq_cst);
    return tail_count_ - head_seen_ < capacity_;
  }
  // try_push's: `weight` as build_locked takes it.
  template <class U>
  TrySend push_one(U& item, std::size_t weight) {
    if (try_door(item)) return TrySend::Sent;
    Finished done;
    {
      std::lock_guard lock(mu_);
      if (closing_) return TrySend::Closed;
      if (first_sender_ != nullptr || !room_locked()) return TrySend::Full;
      build_locked([&](void* raw) { return place(raw, item); }, true, weight);
      wake_receiver_locked(done, WaitEnd::Look);
    }
    finish(done);
    return TrySend::Sent;
  }
  template <class U>
  void push_locked(U&& item) {
    build_locked([&](void* raw) { return place(raw, item); });
  }
  // Builds the slot at `raw` from `item`, moving from it: as a compact record
  // when the packing finds it repeats the header of the last full item (true),
  // else whole; in a queue that keeps its slots on request, over what the
  // slot kept (SlotKeeping::move_in), when it knows how.
  template <class U>
  bool place(void* raw, U& item) {
    if constexpr (kPacks)
      if (packs_ && Packing::try_pack(static_cast<std::byte*>(raw) + kRecordOffset, item, last_mark_)) return true;
    if constexpr (kKeeps) {
      std::launder(static_cast<T*>(raw))->~T();
    } else if constexpr (kMayKeep) {
      if (keeps_) {
        T& kept = *std::launder(static_cast<T*>(raw));
        if constexpr (requires { Keeping::move_in(kept, item); })
          Keeping::move_in(kept, item);
        else
          rebuild_kept(raw, [&] { ::new (raw) T(std::move(item)); });
        return false;
      }
    }
    ::new (raw) T(std::move(item));
    return false;
  }
  // In a queue that keeps its slots: destroys what slot `raw` kept and has
  // `build()` construct the new item there. Should it throw, the slot holds an
  // empty item again (every slot of such a queue holds one, which is destroyed
  // with the queue) and the exception goes on. (try_push_copies does this
  // inline: a second call of place_copy, outside such a queue, keeps the
  // compiler from inlining it.)
  template <class Build>
  static void rebuild_kept(void* raw, Build&& build) {
    std::launder(static_cast<T*>(raw))->~T();
    try {
      build();
    } catch (...) {
      Keeping::make_empty(raw);
      throw;
    }
  }
  // The run of try_push_many and try_push_copies: up to `n` slots, each
  // filled by `place_one(raw)` (true: a compact record) with `pushed` counting
  // them, in one hold of the lock; see try_push_many for what a throw leaves.
  // The run goes on from `pushed`, counting on from there.
  template <class Place>
  TrySend push_run(std::size_t n, const Place& place_one, std::size_t& pushed) {
    Finished done;
    const std::size_t first = pushed;
    std::exception_ptr failed;
    {
      std::lock_guard lock(mu_);
      if (closing_) return TrySend::Closed;
      if (first_sender_ != nullptr) return TrySend::Full;
      try {
        for (; pushed < n && room_locked(); ++pushed) build_locked(place_one, (pushed + 1) % kPublishEvery == 0);
      } catch (...) {
        failed = std::current_exception();
      }
      if (pushed > first) {
        publish_locked();
        wake_receiver_locked(done, WaitEnd::Look);
      }
    }
    finish(done);
    if (failed) std::rethrow_exception(failed);
    return pushed == n ? TrySend::Sent : TrySend::Full;
  }
  // Has `build(raw)` construct the next item in its slot (it returns whether
  // that is a compact record), then publishes it unless `publish` is false:
  // then publish_locked() does, for all the items built since the last.
  // A weighing queue weighs the new item unless `weight` gives its weight.
  static constexpr std::size_t kUnweighed = ~std::size_t{0};
  template <class Build>
  void build_locked(Build&& build, bool publish = true, std::size_t weight = kUnweighed) {
    if (tail_idx_ == chunk_slots_) {
      tail_chunk_ = next_chunk_locked();
      tail_idx_ = 0;
    }
    void* const raw = raw_slot(tail_chunk_, tail_idx_);
    if constexpr (kPacks)
      if (packs_) prefetch_ahead_locked();
    const bool compact = build(raw);
    if constexpr (kPacks) {
      tag(raw) = compact ? 1 : 0;
      last_whole_ = !compact;
    }
    if constexpr (kWeighs) {
      if (weight == kUnweighed) weight = Weighing::weight(*slot(tail_chunk_, tail_idx_));
      ::new (static_cast<std::byte*>(raw) + kWeightOffset) std::size_t(weight);
      weight_.fetch_add(weight, std::memory_order_relaxed);
    }
    ++tail_idx_;
    ++tail_count_;
    if (tail_count_ % kPaceEvery == 0) mark_pace_locked();
    if (publish) publish_locked();
  }
  // Fetches for writing the lines a record fills kPrefetchAhead slots past
  // the tail, while the tail's item is built. The slots of the tail's chunk
  // past the tail are free (the consumer had left the whole chunk before it
  // was reused); past its end they are in the ring's next chunk when the
  // consumer has left that one (else the next chunk will be a new one, whose
  // lines are in no other cache; and a prefetch reads nothing and cannot
  // fault). Fetching lines of a chunk the consumer still reads would pull
  // them from under it. The consumer's position is not read again for this:
  // a load of a line the consumer writes per run, and the consumer's next
  // store to it, cost more than the fetches save (measured).
  // After a whole item the whole slot is fetched: a flow whose items are
  // never packed (a session's, with a fresh token in every header) fills
  // every line of each slot, and the next item is most likely whole too.
  void prefetch_ahead_locked() {
    const std::size_t at = tail_idx_ + kPrefetchAhead;
    const void* ahead = nullptr;
    if (at < chunk_slots_)
      ahead = raw_slot(tail_chunk_, at);
    else if (Chunk* next = tail_chunk_->next; left_locked(next) && at - chunk_slots_ < chunk_slots_)
      ahead = raw_slot(next, at - chunk_slots_);
    if (ahead == nullptr) return;
    for (std::size_t off = last_whole_ ? 0 : kRecordOffset / kLine * kLine; off < kSlotBytes; off += kLine)
      prefetch_for_write(static_cast<const std::byte*>(ahead) + off);
  }
  void publish_locked() { tail_.store(tail_count_, std::memory_order_release); }
  void wake_receiver_locked(Finished& done, WaitEnd end) {
    if (receiver_ == nullptr) return;
    if (receiver_->stamp_end) receiver_->ended_at = std::chrono::steady_clock::now().time_since_epoch().count();
    receiver_->linked = false;
    done.add(*std::exchange(receiver_, nullptr), end);
  }
  Waiter& pop_sender_locked() {
    Waiter& w = *first_sender_;
    unlink_sender_locked(w);
    return w;
  }
  void unlink_sender_locked(Waiter& w) {
    (w.prev ? w.prev->next : first_sender_) = w.next;
    (w.next ? w.next->prev : last_sender_) = w.prev;
    w.prev = w.next = nullptr;
    w.linked = false;
    if (w.free_parked != nullptr) parked_ -= w.cost;
    // A full spell keeps the consumer coming here (see let_senders_in_locked).
    if (first_sender_ == nullptr && full_since_.load(std::memory_order_relaxed) == 0)
      senders_waiting_.store(false, std::memory_order_relaxed);
  }
  // Parks each waiting sender's item in its place (see judge_spell).
  void park_waiting_senders_locked(Finished& done, std::size_t allowance) {
    for (Waiter* w = first_sender_; w != nullptr;) {
      Waiter* next = w->next;
      if (w->free_parked == nullptr && !w->waits_when_slow) {
        if (parked_ + w->cost <= allowance) {
          Parked* node = new Parked(std::move(*static_cast<T*>(w->item)));
          node->cost = w->cost;
          node->item = &node->value;
          node->free_parked = &free_parked_node;
          node->linked = true;
          node->prev = w->prev;
          node->next = w->next;
          (w->prev ? w->prev->next : first_sender_) = node;
          (w->next ? w->next->prev : last_sender_) = node;
          w->prev = w->next = nullptr;
          w->linked = false;
          parked_ += node->cost;
          done.add(*w, WaitEnd::Moved);
        } else {
          unlink_sender_locked(*w);
          refused_.fetch_add(1, std::memory_order_relaxed);
          done.add(*w, WaitEnd::Dropped);
        }
      }
      w = next;
    }
  }
  // Moves waiting senders' items in, oldest first, while there is room.
  // A full spell (see wait_bounded) ends once the queue is down to half its
  // capacity with nothing parked or waiting: until then senders_waiting_
  // stays set, so the consumer's releases come here and end it.
  void let_senders_in_locked(Finished& done) {
    bool moved = false;
    while (first_sender_ != nullptr && room_locked()) {
      Waiter& w = pop_sender_locked();
      spell_bytes_ += w.cost;
      push_locked(std::move(*static_cast<T*>(w.item)));
      done.add(w, WaitEnd::Moved);
      moved = true;
    }
    if (moved) wake_receiver_locked(done, WaitEnd::Look);
    if (first_sender_ == nullptr && full_since_.load(std::memory_order_relaxed) != 0 &&
        tail_count_ - head_.load(std::memory_order_acquire) <= capacity_ / 2) {
      full_since_.store(0, std::memory_order_release);
      slow_.store(false, std::memory_order_release);
      senders_waiting_.store(false, std::memory_order_relaxed);
    }
  }
  // The consumer's. It does not sleep on a lock a sender holds: its next take,
  // its next look at an empty queue or its park (which does wait for the
  // lock) comes back here, so the waiting senders are let in then.
  void let_senders_in() {
    note_consumer();
    Finished done;
    if (!mu_.try_lock_spinning()) return;
    {
      std::lock_guard lock(mu_, std::adopt_lock);
      let_senders_in_locked(done);
    }
    finish(done);
  }

  // The consumer's: calls `f` with the oldest item where it lies, then destroys
  // it; without `kLook`, destroys it unseen (`f` is not called).
  template <bool kLook = true, class F>
  bool take_one(F& f) {
    if (head_count_ == avail_) {
      avail_ = tail_.load(std::memory_order_acquire);
      if (head_count_ == avail_) {
        if (!let_missed_senders_in()) return false;
        avail_ = tail_.load(std::memory_order_acquire);
        if (head_count_ == avail_) return false;
      }
    }
    if (head_idx_ == chunk_slots_) {
      // The next item is in the next chunk, linked before it was published.
      head_chunk_ = head_chunk_->next;
      head_idx_ = 0;
    }
    void* const raw = raw_slot(head_chunk_, head_idx_);
    if constexpr (kWeighs) weigh_out(raw, head_count_);
    struct Release {
      Queue& q;
      void* raw;
      ~Release() {
        q.discard(raw, q.head_count_);
        ++q.head_idx_;
        q.head_.store(++q.head_count_, std::memory_order_release);
      }
    };
    {
      const Release release{*this, raw};
      if constexpr (kLook) f(*visit(head_chunk_, head_idx_, head_count_));
    }
    // A sender that parked while this slot was taken is let in now; one whose
    // mark this load misses is let in when the consumer next finds the queue
    // empty (let_missed_senders_in) or parks (wait_for_item looks under the lock).
    if (senders_waiting_.load(std::memory_order_relaxed)) let_senders_in();
    return true;
  }
  // The consumer's release of a slot and a sender's mark cross (each stores, then
  // loads the other's): the relaxed look after a take can miss a sender that saw
  // no room and parked. Once per empty look, the fence orders the consumer's
  // stores before this load against the sender's seq_cst store and load, so one
  // side sees the other; without it that sender would wait until the consumer
  // parks, however long the consumer is busy elsewhere. True when it let any in.
  bool let_missed_senders_in() {
    note_consumer();
    caught_up_at_.store(head_count_, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!senders_waiting_.load(std::memory_order_relaxed)) return false;
    let_senders_in();
    return true;
  }

  // The members fall into groups by who writes them, each on cache lines of its
  // own: the senders write theirs per item and the consumer reads its constants
  // and flags per item, so a line holding both would move between the two
  // threads' caches on every item (the senders' lock most of all).
  const bool packs_;  // compact records are made (items of a packing type only)
  const bool keeps_;  // every slot holds a T, which a taken item is recycled into (SlotKeeping)
  bool keeps() const {
    if constexpr (kKeeps)
      return true;
    else if constexpr (kMayKeep)
      return keeps_;
    else
      return false;
  }
  const boost::asio::any_io_executor ex_;
  const std::size_t capacity_;
  const std::size_t chunk_slots_;
  boost::asio::execution_context* const context_;  // ex_'s
  base::ReadyList* const ready_;                   // context_'s, for completions on it
  const bool door_alone_;                          // one thread runs context_ alone: a door may open

  alignas(64) ShortLock mu_;
  // The consumer's door (open_door): written by the consumer on its thread,
  // read by every sender, which looks further only on the owner's thread.
  std::atomic<ConsumerStep*> door_step_{nullptr};
  std::atomic<std::thread::id> door_owner_{};
  bool door_busy_ = false;          // the owner's thread only: a step runs (the door is shut)
  Waiter* receiver_ = nullptr;      // senders: the parked receive
  Waiter* first_sender_ = nullptr;  // senders: the waiting sends, oldest first
  Waiter* last_sender_ = nullptr;   // senders
  bool closing_ = false;            // senders: no send is queued or parks from now on
  bool senders_gone_ = false;       // senders
  bool pending_wake_ = false;       // senders: a waker's wake-up nobody was parked for
  Chunk* tail_chunk_ = nullptr;     // senders
  std::size_t tail_idx_ = 0;        // senders: the next free slot of tail_chunk_
  std::size_t tail_count_ = 0;      // senders: items ever queued
  std::size_t head_seen_ = 0;       // senders: the consumer's position last read
  std::size_t chunks_ = 0;          // senders: chunks in the ring
  proto::HeaderMark last_mark_;     // senders: the header mark of the last full item
  bool last_whole_ = false;         // senders: whether the last item built was whole (not a compact record)
  std::size_t parked_ = 0;          // senders: the cost of the items parked beside a slow queue
  std::size_t spell_head_ = 0;      // senders: the consumer's position when the full spell (re)started
  std::size_t spell_bytes_ = 0;     // senders: the costs of the waiting items let in since then
  // Senders: the consumer's position now and then while items are queued
  // (every kPaceEvery items, at most one mark per kPaceApart), for judging
  // its pace over more than one window of a full spell; the ring covers the
  // last 128 ms at least while items keep coming.
  struct PaceMark {
    std::int64_t at = 0;  // steady-clock ticks; 0: none
    std::size_t head = 0;
    // The consumer had found the queue empty at most kPaceEvery items before
    // the mark: it had taken everything it was offered until just then.
    bool caught_up = false;
  };
  static constexpr std::size_t kPaceEvery = 64;
  static constexpr std::chrono::nanoseconds kPaceApart = std::chrono::milliseconds(4);
  std::array<PaceMark, 32> pace_marks_{};
  std::size_t pace_next_ = 0;
  std::int64_t pace_last_ = 0;
  void mark_pace_locked() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now - pace_last_ < std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPaceApart).count()) return;
    pace_last_ = now;
    const bool caught_up = tail_count_ - caught_up_at_.load(std::memory_order_relaxed) <= kPaceEvery;
    pace_marks_[pace_next_] = PaceMark{now, head_.load(std::memory_order_acquire), caught_up};
    pace_next_ = (pace_next_ + 1) % pace_marks_.size();
  }
  // judge_spell's test of the window that began at `began`, up to `now`.
  bool busy_locked(std::size_t head, std::int64_t now, std::int64_t began, std::int64_t horizon) const {
    const std::size_t busy_count = std::min(kBusyReader, std::max<std::size_t>(capacity_ / 2, 1));
    return head - spell_head_ >= busy_count || spell_bytes_ >= kBusyBytes ||
           kept_pace_locked(head, now, began, horizon, busy_count);
  }
  // Whether, from some mark of the last `horizon` before the window that
  // began at `began`, the consumer has taken `per_window` items or more per
  // window's length (now - began) on average up to `now`: a reader that
  // takes in bursts, with gaps longer than a window between them (a host
  // whose CPUs are all busy, or a node whose own reader holds it back for a
  // while), keeps a busy reader's pace, and one that stops after a busy
  // stretch is judged slow once that stretch is older than the horizon.
  // A reader that had caught up at such a mark counts as well: one that was
  // quiet, then meets a burst while it cannot run (a reader in another
  // process, which this node sees only as a link writer blocked on it), has
  // kept up with all it was offered and has no busy stretch to show for it.
  // One that stops for good is judged slow once its catching up is older
  // than the horizon, as one that stops after a busy stretch is.
  bool kept_pace_locked(std::size_t head, std::int64_t now, std::int64_t began, std::int64_t horizon,
                        std::size_t per_window) const {
    const std::int64_t window = now - began;
    if (horizon <= 0 || window <= 0) return false;
    for (const PaceMark& m : pace_marks_) {
      if (m.at == 0 || m.at >= began || now - m.at > horizon) continue;
      if (m.caught_up) return true;
      const double pace = static_cast<double>(head - m.head) * static_cast<double>(window);
      if (pace >= static_cast<double>(per_window) * static_cast<double>(now - m.at)) return true;
    }
    return false;
  }
  // An item parked beside a slow queue: no coroutine waits for it, the node owns it.
  struct Parked : Waiter {
    template <class U>
    explicit Parked(U&& u) : value(std::forward<U>(u)) {}
    T value;
  };
  static void free_parked_node(Waiter* w) { delete static_cast<Parked*>(w); }

  // Written rarely (a close, a sender that parks), read by the consumer per item.
  alignas(64) std::atomic<bool> closed_{false};  // closing_, for reading without the lock
  // first_sender_ != nullptr or a full spell, for the consumer
  std::atomic<bool> senders_waiting_{false};
  // Written under mu_, read by the spell's watcher: the steady_clock count at
  // which the full spell began, 0 outside one (see wait_bounded), and whether
  // it has lasted long enough to make the queue slow.
  std::atomic<std::int64_t> full_since_{0};
  std::atomic<bool> slow_{false};
  std::atomic<std::uint64_t> refused_{0};   // items bounded sends had Dropped
  std::atomic<bool> slow_watched_{false};   // claim_slow_watch

  alignas(64) std::atomic<std::size_t> tail_{0};  // tail_count_, published to the consumer
  alignas(64) std::atomic<std::size_t> head_{0};  // head_count_, published to the senders
  alignas(64) Chunk* head_chunk_ = nullptr;       // consumer
  std::size_t head_idx_ = 0;                       // consumer: the next slot of head_chunk_
  std::size_t head_count_ = 0;                     // consumer: items ever taken
  std::size_t avail_ = 0;                          // consumer: tail_ last read
  std::atomic<int> consumer_thread_{0};            // consumer: see consumer_thread()
  // Consumer: head_count_ when it last found the queue empty, read by the
  // senders' pace marks.
  std::atomic<std::size_t> caught_up_at_{0};
  void note_consumer() {
    const int tid = thread_cpu::current_thread();
    if (consumer_thread_.load(std::memory_order_relaxed) != tid) consumer_thread_.store(tid, std::memory_order_relaxed);
  }
  // Consumer, packing queues only: the staged items (made with the first
  // compact record) and the last full marked header met.
  struct Staged {
    T item{};
    std::size_t pos = 0;  // the queue position + 1 of the record it holds; 0 when free
  };
  std::unique_ptr<Staged[]> staged_;
  typename Packing::Memory remembered_;
  std::size_t records_read_ = 0;  // consumer: compact records read so far
  // Weighing queues only: the weight of what is queued, added by the senders
  // as they build an item (under the lock) and taken off by the consumer the
  // first time it looks at the item (a take, or a peek), while the item is as
  // it was sent: a consumer may move parts out of a peeked item before it
  // releases it. Nobody else's lines: only weighing queues touch it.
  alignas(64) std::atomic<std::size_t> weight_{0};
  std::size_t weighed_ = 0;  // consumer: the queue position up to which items are weighed out
  void weigh_out(void* raw, std::size_t pos) {
    if (pos != weighed_) return;  // looked at before (a run peeked again)
    ++weighed_;
    weight_.fetch_sub(*std::launder(reinterpret_cast<const std::size_t*>(static_cast<std::byte*>(raw) + kWeightOffset)),
                      std::memory_order_relaxed);
  }

 public:
  // Weighing queues: the weight of what is queued now (anyone's; it lags the
  // other threads' sends and takes by a moment).
  std::size_t queued_weight() const { return weight_.load(std::memory_order_relaxed); }
  // The consumer's: how many items have come out of compact records.
  std::size_t records_read() const { return records_read_; }
  // The consumer's: nothing is queued and no sender waits for room (a send
  // published after the look is seen by the next one).
  bool nothing_queued() const {
    return head_count_ == tail_.load(std::memory_order_acquire) && !senders_waiting_.load(std::memory_order_acquire);
  }
  // The consumer's, on its own thread (see ConsumerStep): opens the door to
  // `step` (on a queue whose context one thread runs alone; elsewhere it
  // stays shut), or shuts it.
  void open_door(ConsumerStep& step) {
    if (!door_alone_) return;
    door_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    door_step_.store(&step, std::memory_order_relaxed);
  }
  void close_door() { door_step_.store(nullptr, std::memory_order_relaxed); }

  // A sender's: true when `item` went through the consumer's open door (see
  // ConsumerStep); false leaves it as it was, for the queue. Only while the
  // consumer is parked, which it is only with nothing queued and no sender
  // waiting (a send, a close, an end and a wake-up each unpark it), and with
  // no wake-up pending for its next wait: looked at under the lock, as a send
  // looks.
  template <class U>
  bool try_door(U& item) {
    ConsumerStep* const step = door_step_.load(std::memory_order_relaxed);
    // The owner's thread only: there the consumer cannot run while this does.
    if (step == nullptr || door_owner_.load(std::memory_order_relaxed) != std::this_thread::get_id() || door_busy_)
      return false;
    proto::Message* const message = door_message(item);
    if (message == nullptr) return false;
    {
      std::lock_guard lock(mu_);
      if (receiver_ == nullptr || pending_wake_) return false;
    }
    struct Shut {
      bool& busy;
      explicit Shut(bool& b) : busy(b) { busy = true; }
      ~Shut() { busy = false; }
      Shut(const Shut&) = delete;
      Shut& operator=(const Shut&) = delete;
    } const shut(door_busy_);
    return step->step_here(*message);
  }

  // How many chunks of slots the queue holds (it frees them with itself).
  std::size_t chunks_held() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
};

// One per group of sender copies: its destruction is "the last sender is gone".
template <class T>
struct SenderLife {
  explicit SenderLife(std::shared_ptr<Queue<T>> q) : queue(std::move(q)) {}
  ~SenderLife() { queue->senders_gone(); }
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  std::shared_ptr<Queue<T>> queue;
};

// Closes the queue when the receiving end is dropped, failing every sender.
template <class T>
struct ReceiverLife {
  explicit ReceiverLife(std::shared_ptr<Queue<T>> q) : queue(std::move(q)) {}
  ~ReceiverLife() {
    queue->close();
    queue->drop_queued();  // no consumer is left to do it
  }
  ReceiverLife(const ReceiverLife&) = delete;
  ReceiverLife& operator=(const ReceiverLife&) = delete;
  std::shared_ptr<Queue<T>> queue;
};

}  // namespace link_detail

// From now on no queue of `context` posts a completion: it destroys the
// handler instead, as during the context's own shutdown. A runtime marks all
// its contexts before it shuts any down, since a task that moves between two
// contexts waits on a queue of one and is resumed on the other: a completion
// set off by one context's shutdown must not be posted into another that has
// shut down already.
inline void mark_queues_stopping(boost::asio::execution_context& context) { link_detail::mark_stopping(context); }

// Wakes the receiver of a queue that waits in receive_or_wake, from any thread,
// without counting as a sender: a connection task registers one as the callback
// of its drain and cancellation tokens once, instead of racing every wait for an
// item against two stop waits (three spawned coroutines per empty queue). A
// wake-up with no receiver parked ends the next receive_or_wake that would park,
// so one that lands between the task's look at its tokens and its wait is not
// lost; items queued are still taken first. A waker that outlives its queue
// does nothing.
template <class T>
class QueueWaker {
 public:
  QueueWaker() = default;
  explicit QueueWaker(std::weak_ptr<link_detail::Queue<T>> queue) : queue_(std::move(queue)) {}

  void operator()() const {
    if (const auto q = queue_.lock()) q->wake();
  }

 private:
  std::weak_ptr<link_detail::Queue<T>> queue_;
};

// The sending half of a queue. Copies share the queue and count as one sender
// each until the last copy is gone.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  // Made by make_queue.
  explicit QueueSender(std::shared_ptr<link_detail::SenderLife<T>> life) : life_(std::move(life)) {}

  // Queues at once when there is room. Full and Closed leave the item with the
  // caller. `U` is the item type or the message a variant or expected item holds
  // (a Message for a LinkItem or an InboundItem), constructed straight into its slot.
  template <class U = T>
  TrySend try_send(U& item) const {
    if (!life_) return TrySend::Closed;
    return life_->queue->try_push(item);
  }

  // Of a queue whose items weigh (SlotWeight): the weight of what is queued.
  std::size_t queued_weight() const
    requires SlotWeight<T>::kEnabled
  {
    return life_ ? life_->queue->queued_weight() : 0;
  }
  // try_send for a caller that has weighed the item already (`weight` is
  // SlotWeight's weight of it as it is now): the queue does not weigh it again.
  template <class U = T>
  TrySend try_send_weighed(U& item, std::size_t weight) const
    requires SlotWeight<T>::kEnabled
  {
    if (!life_) return TrySend::Closed;
    return life_->queue->try_push_weighed(item, weight);
  }

  // Queues up to `n` items at once, in one hold of the queue's lock: item i is
  // built in its slot from `make(i)` (a T, or what a T is made from), oldest
  // first, while there is room and no sender waits. `queued` says how many:
  // Sent when all of them, Full when fewer, Closed (none) once the receiving end
  // is gone. `make` must not throw.
  template <class Make>
  TrySend try_send_many(std::size_t n, Make&& make, std::size_t& queued) const {
    queued = 0;
    if (!life_) return TrySend::Closed;
    return life_->queue->try_push_many(n, make, queued);
  }

  // Queues up to `n` copies of the publication `source` at once, as
  // try_send_many with make(i) = the copy stamped by `stamp(i, session, msg)`
  // (its session header and content) would, but without building the header
  // of a copy the queue keeps as a compact record (Queue::try_push_copies).
  // `stamp` should not throw; if it does, see Queue::try_push_many.
  template <class Stamp>
  TrySend try_send_copies(const proto::Message& source, std::size_t n, Stamp&& stamp, std::size_t& queued) const {
    queued = 0;
    if (!life_) return TrySend::Closed;
    return life_->queue->try_push_copies(source, n, stamp, queued);
  }

  // Queues up to `n` items, each built in its slot by `build(i, raw)` (see
  // Queue::try_build_many: it constructs a T at `raw`, or, in a queue that
  // keeps its slots, turns the T already there into the new item; it returns
  // false when that item ends the run), oldest first, while there is room and no sender
  // waits. `built` says how many: Sent when the run is done, Full when it
  // stopped short, Closed once the receiving end is gone. `build` must not throw.
  template <class Build>
  TrySend try_build_many(std::size_t n, Build&& build, std::size_t& built) const {
    built = 0;
    if (!life_) return TrySend::Closed;
    return life_->queue->try_build_many(n, build, built);
  }

  // Queues the item, waiting for room. On failure (the receiving end is gone) the
  // error holds the item when the queue refused it before waiting, else nullopt.
  // Takes the item by reference so a send moves it only into the queue; the
  // caller's named item must stay in place until the send completes (it does
  // in `co_await tx.send(std::move(item))`): a waiting send's item is moved in
  // from there.
  boost::asio::awaitable<std::expected<void, std::optional<T>>> send(T&& item) const {
    switch (try_send(item)) {
      case TrySend::Sent: co_return std::expected<void, std::optional<T>>{};
      case TrySend::Closed: co_return std::unexpected(std::optional<T>(std::move(item)));
      case TrySend::Full: break;
    }
    auto& q = *life_->queue;
    link_detail::Waiter w;
    w.item = &item;
    co_await q.wait_for_room(w, boost::asio::use_awaitable);
    switch (w.end) {
      case link_detail::WaitEnd::Moved: co_return std::expected<void, std::optional<T>>{};
      case link_detail::WaitEnd::Refused: co_return std::unexpected(std::optional<T>(std::move(item)));
      default: {
        // It waited and the queue went away, or the wait was cancelled: the item
        // is lost, as it would be inside the queue.
        [[maybe_unused]] const T dropped(std::move(item));
        co_return std::unexpected(std::optional<T>{});
      }
    }
  }

  // Queues the item as send() does, waiting for room, but never on a slow
  // queue: one whose full spell outlasted its watcher's bound (judge_spell).
  // There the item, costing `cost`, is parked beside the queue while the
  // parked items cost at most `allowance` together, or Dropped (see
  // Queue::wait_bounded). `on_full` is called (under
  // the queue's lock: it must only hand work on) when this send starts a
  // full spell.
  // Takes the item by reference, as send() does; Dropped and Refused leave it
  // there. With `waits_when_slow` it waits for room on a slow queue too (see
  // Waiter): never Dropped.
  boost::asio::awaitable<BoundedSend> send_bounded(T& item, std::size_t cost, std::size_t allowance,
                                                   FullHook on_full, bool waits_when_slow = false) const {
    switch (try_send(item)) {
      case TrySend::Sent: co_return BoundedSend::Queued;
      case TrySend::Closed: co_return BoundedSend::Refused;
      case TrySend::Full: break;
    }
    auto& q = *life_->queue;
    link_detail::Waiter w;
    w.item = &item;
    w.cost = cost;
    w.allowance = allowance;
    w.on_full = on_full;
    w.waits_when_slow = waits_when_slow;
    co_await q.wait_bounded(w, boost::asio::use_awaitable);
    switch (w.end) {
      case link_detail::WaitEnd::Moved: co_return BoundedSend::Queued;
      case link_detail::WaitEnd::Dropped: co_return BoundedSend::Dropped;
      case link_detail::WaitEnd::Refused: co_return BoundedSend::Refused;
      default: {
        [[maybe_unused]] const T dropped(std::move(item));
        co_return BoundedSend::Lost;
      }
    }
  }
  // When the queue's current full spell began; nullopt outside one.
  std::optional<std::chrono::steady_clock::time_point> full_since() const {
    return life_ ? life_->queue->full_since() : std::nullopt;
  }
  bool is_slow() const { return life_ && life_->queue->is_slow(); }
  // See Queue::judge_spell.
  SpellVerdict judge_spell(std::chrono::steady_clock::time_point since, std::size_t allowance,
                           std::chrono::nanoseconds horizon = std::chrono::nanoseconds::zero()) const {
    return life_ ? life_->queue->judge_spell(since, allowance, horizon) : SpellVerdict::Over;
  }
  // See Queue::looks_busy.
  bool looks_busy(std::chrono::steady_clock::time_point since, std::chrono::nanoseconds horizon) const {
    return life_ && life_->queue->looks_busy(since, horizon);
  }
  // Items the consumer has taken so far.
  std::size_t taken() const { return life_ ? life_->queue->taken() : 0; }
  // See Queue::consumer_thread.
  int consumer_thread() const { return life_ ? life_->queue->consumer_thread() : 0; }
  // Items bounded sends had Dropped on this queue so far.
  std::uint64_t refused() const { return life_ ? life_->queue->refused() : 0; }
  // The one watcher of a slow queue takes this (true) and gives it back.
  bool claim_slow_watch() const { return life_ && life_->queue->claim_slow_watch(); }
  void release_slow_watch() const {
    if (life_) life_->queue->release_slow_watch();
  }
  // Closes the queue for its slowness: every send is refused from here on,
  // and what it held is dropped and counted (see SlowClose).
  SlowClose close_slow() const { return life_ ? life_->queue->close_slow() : SlowClose{}; }

  bool is_closed() const { return !life_ || life_->queue->is_closed(); }
  explicit operator bool() const { return life_ != nullptr; }
  // Whether a status item may travel this queue (see LinkSender).
  bool carries_status() const { return life_ && life_->queue->carries_status; }
  // Drops this handle; the stream ends for the receiver when no other copy remains.
  void reset() { life_.reset(); }
  // Ends the stream for the receiver now, whatever copies remain: they are
  // refused from here on (Closed), and the receiver takes what was queued, then
  // sees the end.
  void end() const {
    if (life_) life_->queue->end_sending();
  }
  // Whether both handles feed the same queue.
  bool same_queue(const QueueSender& o) const { return life_ == o.life_; }
  // The executor the queue was made on, where its consumer runs (see
  // QueueReceiver::executor); none once closed for good.
  boost::asio::any_io_executor executor() const {
    return life_ ? life_->queue->executor() : boost::asio::any_io_executor{};
  }

 private:
  std::shared_ptr<link_detail::SenderLife<T>> life_;
};

// The receiving half. One consumer at a time (the connection task, or the
// transport's writer); moving it is fine, copying is not.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  // Made by make_queue.
  explicit QueueReceiver(std::shared_ptr<link_detail::ReceiverLife<T>> life) : life_(std::move(life)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;

  // The next item; nullopt at the end of the stream or once closed, and when
  // the wait is cancelled: a cancellation that arrives with an item already on
  // its way leaves the item queued for the next call.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!life_) co_return std::nullopt;
    auto& q = *life_->queue;
    for (;;) {
      if (std::optional<T> item = try_take(); item) co_return item;
      link_detail::Waiter w;
      co_await q.wait_for_item(w, false, boost::asio::use_awaitable);
      if (w.end != link_detail::WaitEnd::Look) co_return std::nullopt;
      const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  // As receive(), but a wake-up of this queue's QueueWaker ends the wait with
  // Wake and nothing in `out`. Wake-ups can arrive late (after the item the
  // receiver was waiting for), so callers check again what they waited for and
  // wait again. `out` must outlive the wait (a local of the caller's frame).
  boost::asio::awaitable<Woken> receive_or_wake(std::optional<T>& out) {
    if (!life_) co_return Woken::End;
    auto& q = *life_->queue;
    if (out = try_take(); out) co_return Woken::Item;
    link_detail::Waiter w;
    co_await q.wait_for_item(w, true, boost::asio::use_awaitable);
    switch (w.end) {
      case link_detail::WaitEnd::Look:
        // An item, or the last sender gone: the next call tells the end.
        out = try_take();
        co_return out ? Woken::Item : Woken::Wake;
      case link_detail::WaitEnd::Wake: co_return Woken::Wake;
      default: co_return Woken::End;
    }
  }

  // As receive_or_wake, but the item stays queued for peek: Item once one is
  // queued (or the last sender has gone: peek then finds nothing, and the next
  // wait tells the end). With `ended_at`, also when the queue ended the wait
  // (a sender queued the item, a waker woke it, or it ended at once): not when
  // the receiver ran again, which is later by however long its thread then
  // waited for a CPU.
  boost::asio::awaitable<Woken> wait_or_wake(Resume resume = Resume::InTurn,
                                             std::chrono::steady_clock::time_point* ended_at = nullptr) {
    if (!life_) co_return Woken::End;
    link_detail::Waiter w;
    if (resume == Resume::Ahead) w.handler.resume_ahead();
    const auto asked = ended_at != nullptr ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    w.stamp_end = ended_at != nullptr;
    co_await life_->queue->wait_for_item(w, true, boost::asio::use_awaitable);
    if (ended_at != nullptr)
      *ended_at = w.ended_at != 0 ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(w.ended_at))
                                  : asked;
    switch (w.end) {
      case link_detail::WaitEnd::Look: co_return Woken::Item;
      case link_detail::WaitEnd::Wake: co_return Woken::Wake;
      default: co_return Woken::End;
    }
  }

  // A run of the oldest queued items handled where they lie: pointers to up to
  // `out.size()` of them, in order; they stay queued, and nothing else may take
  // from the queue, until release(n) destroys the n oldest of them. Peek again
  // only once every item of the last peek has been released. 0 when nothing is
  // queued or the queue is closed.
  std::size_t peek(std::span<T*> out) { return life_ ? life_->queue->peek(out) : 0; }
  void release(std::size_t n) {
    if (life_) life_->queue->release(n);
  }

  // How many of the items taken or peeked so far the queue kept compact
  // (always 0 for items that do not pack).
  std::size_t compact_items() const { return life_ ? life_->queue->records_read() : 0; }

  // Whether nothing is queued now, nor waits to be (from the consumer's own
  // thread, as every receiving call).
  bool empty() const { return !life_ || life_->queue->nothing_queued(); }

  // Of a queue whose items weigh (SlotWeight): the weight of what is queued.
  std::size_t queued_weight() const
    requires SlotWeight<T>::kEnabled
  {
    return life_ ? life_->queue->queued_weight() : 0;
  }

  // The consumer's, on its own thread: while it waits on the empty queue, a
  // message a sender of this thread sends is handed to `step` there and then
  // (see ConsumerStep); the door stays open until close_door, which the
  // consumer calls before it goes on once its wait ends, and before `step`
  // goes. Shut on a queue whose context more than one thread may run.
  void open_door(ConsumerStep& step) {
    if (life_) life_->queue->open_door(step);
  }
  void close_door() {
    if (life_) life_->queue->close_door();
  }

  // The waker of this queue (one that does nothing for a default receiver).
  QueueWaker<T> waker() const { return life_ ? QueueWaker<T>(life_->queue) : QueueWaker<T>(); }

  // The oldest queued item without waiting; false when none is queued.
  bool try_receive(T& out) {
    return try_consume([&](T& item) { out = std::move(item); });
  }

  // Calls `f` with the oldest queued item, in place, without waiting; false when
  // none is queued. After `f` returns the slot destroys the item, or, in a
  // queue that keeps its slots (make_queue's keep_headers), keeps the routing
  // header of a publication `f` left in it for the next item built there. So
  // `f` reads the item where it lies, or moves the whole item (or message) out
  // (try_receive does), but never moves out or changes a part of a kept
  // header (a field, source, destination, identity, ...): the header keeps its
  // mark, and every later publication with that mark would get the changed
  // header.
  template <class F>
  bool try_consume(F&& f) {
    return life_ && life_->queue->consume_one(f);
  }

  // Calls `f(items, n)` with the n oldest queued items in place, without
  // waiting: at most room.size() of them, their pointers in `room`, the oldest
  // first. `f` returns how many of them, from the oldest, it has taken; those
  // are destroyed in their slots (or their headers kept, as try_consume says,
  // whose rule for what `f` may do to an item holds here too), the rest stay
  // queued for the next call. Returns that count; 0 when none is queued. `f`
  // must not throw.
  template <class F>
  std::size_t try_consume_run(std::span<T*> room, F&& f) {
    return life_ ? life_->queue->consume_run(room.data(), room.size(), f) : 0;
  }

  // The executor the queue was made on, where its consumer is to run: for a
  // link's outbound queue the transport's own, for its inbound queue the one
  // make_link chose to handle what the link reads.
  boost::asio::any_io_executor executor() const {
    return life_ ? life_->queue->executor() : boost::asio::any_io_executor{};
  }

  // Refuses every further send (waiting senders fail) and drops what is queued.
  void close() {
    if (life_) life_->queue->close();
  }
  explicit operator bool() const { return life_ != nullptr; }

 private:
  std::optional<T> try_take() {
    std::optional<T> item;
    try_consume([&](T& queued) { item.emplace(std::move(queued)); });
    return item;
  }

  std::shared_ptr<link_detail::ReceiverLife<T>> life_;
};

// A bounded queue of `capacity` items. `carries_status` marks an outbound queue
// whose transport can end the far side's stream with a status. With
// `compact_repeats`, items of a type that packs (SlotPacking: a LinkItem) that
// repeat the header of the one before them cross as compact records, which
// pays where the producer and the consumer run on different threads (a
// link's outbound queue): on one thread the packing is only work.
//
// With `keep_headers`, a queue of a type that keeps its slots on request
// (SlotKeeping<T>::kOnRequest: a LinkItem) keeps a released publication's
// marked header in its slot for the next publication moved in there with the
// same header (it then makes no compact records): for a consumer on the
// producer's thread that reads its items where they lie (a local
// application's queue).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor ex, std::size_t capacity,
                                                       bool carries_status = false, bool compact_repeats = false,
                                                       bool keep_headers = false) {
  auto q =
      std::make_shared<link_detail::Queue<T>>(std::move(ex), capacity, carries_status, compact_repeats, keep_headers);
  return {QueueSender<T>(std::make_shared<link_detail::SenderLife<T>>(q)),
          QueueReceiver<T>(std::make_shared<link_detail::ReceiverLife<T>>(q))};
}

// The sender a connection record holds. A link that "carries status" (the
// response of an accepted gRPC call, a local application's queue) can take a
// status item, which ends the other end's stream with it; on the other links a
// status cannot travel and send_status reports that nothing was sent.
using LinkSender = QueueSender<LinkItem>;
using LinkReceiver = QueueReceiver<LinkItem>;
using InboundSender = QueueSender<InboundItem>;
using InboundStream = QueueReceiver<InboundItem>;

// The data path's side of one link.
struct LinkStream {
  InboundStream inbound;
  LinkSender outbound;
};

// The transport's side: it feeds `inbound` from the wire and writes what it takes
// from `outbound`.
struct LinkEnd {
  InboundSender inbound;
  LinkReceiver outbound;
};

struct LinkCapacity {
  std::size_t inbound = 128;
  std::size_t outbound = 128;
};

// The two queues of one link, both halves of each; `ex` is the transport's.
// The inbound queue is made on the executor that is to handle what the link
// reads (base::link_task_executor): on a runtime with enough contexts that is
// another thread than the transport's, or one that moves there while the link
// is busy, so reading and decoding one burst overlaps with checking and
// routing the one before; the handler that parks on the queue waits on the
// cheap wake-up path of the thread it lives on.
// `compact_outbound` is for a writer that handles its items where they lie
// (the gRPC batcher): one that moves each item out (the WebSocket writer)
// leaves no header in the staged item, and every record would copy one.
inline std::pair<LinkStream, LinkEnd> make_link(boost::asio::any_io_executor ex, LinkCapacity capacity,
                                                bool outbound_carries_status, bool compact_outbound = true) {
  auto [in_tx, in_rx] = make_queue<InboundItem>(base::link_task_executor(ex), capacity.inbound);
  auto [out_tx, out_rx] = make_queue<LinkItem>(ex, capacity.outbound, outbound_carries_status, compact_outbound);
  return {LinkStream{std::move(in_rx), std::move(out_tx)}, LinkEnd{std::move(in_tx), std::move(out_rx)}};
}

}  // namespace vorn::datapath
