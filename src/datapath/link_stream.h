// Link streams: the one way messages enter and leave the data path.
//
// Every connection, whatever carries it (a gRPC call, a WebSocket, a local
// application in this process), is a pair of bounded queues on the runtime's
// channels: the inbound queue the connection task reads, and the outbound queue
// that the connection record's sender feeds and the transport's writer drains.
// The transports hold the other ends (LinkEnd) and adapt them to their wire; the
// data path sees only these types, so it never depends on a transport.
//
// Rules the callers rely on:
// - A send waits while the queue is full; waiting senders are served in the order
//   they started waiting. It fails only once the receiving end has been closed or
//   dropped, and then hands the item back when it still has it (a send that was
//   already waiting when the receiver went away loses its item).
// - A receiver sees the end of the stream once every sender is gone and the queued
//   items have been taken: items queued before the last sender left are never lost.
// - try_receive takes what is queued without waiting, so a writer can take a whole
//   batch after one wake-up and put it on the wire in one write.
// - g++ 12 copies a temporary that spans a co_await bitwise into the coroutine
//   frame, which breaks a Message (its metadata map points into itself): pass
//   items to send() as named locals, `co_await tx.send(std::move(item))`, never as
//   `co_await tx.send(LinkItem(...))`.
// - Senders and receivers may be used from any thread; the queues are Asio
//   concurrent channels. An item travels in a box the queue recycles, so that a
//   hop moves it twice (into its box, out of it) rather than once per layer of
//   the channel; once a queue has run at its capacity it allocates only when
//   its two ends reach for the spare boxes at the same moment.
// - try_consume lets a writer encode a queued item where it lies.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/status.h"
#include "proto/messages.h"

namespace vorn::datapath {

// What the data path writes on a link: a message, or a status that ends the
// other end's stream (only links that can carry one accept it, see LinkSender).
using LinkItem = std::variant<proto::Message, base::Status>;
// What a link delivers: a message, or the receive error (a status with its
// causes) after which the transport delivers nothing more.
using InboundItem = std::expected<proto::Message, base::Status>;

enum class TrySend : std::uint8_t { Sent, Full, Closed };
// How QueueReceiver::receive_or_wake ended: an item, a QueueWaker's wake-up, or
// the end of the stream.
enum class Woken : std::uint8_t { Item, Wake, End };

namespace link_detail {

template <class X>
struct is_expected : std::false_type {};
template <class V, class E>
struct is_expected<std::expected<V, E>> : std::true_type {};

// Tells a queue that its execution context is shutting down. During that
// shutdown Asio abandons the channels' waiting operations before it destroys the
// coroutine frames that still hold senders; a sender's last wake-up must not be
// posted into a channel whose waiters are gone.
class ShutdownWatch final : public boost::asio::execution_context::service {
 public:
  using key_type = ShutdownWatch;
  static inline boost::asio::execution_context::id id;
  explicit ShutdownWatch(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override { stopping->store(true, std::memory_order_seq_cst); }
  const std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

inline std::shared_ptr<std::atomic<bool>> shutdown_flag(const boost::asio::any_io_executor& ex) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<ShutdownWatch>(context).stopping;
}

// The shared state of one queue. `senders` counts live sender handles; when the
// last one goes it sets `senders_gone` and posts an empty wake-up item, so a
// receiver parked on an empty queue learns of the end without a lost wake-up.
template <class T>
struct Queue {
  // Null is the wake-up item of the last sender.
  using Box = std::unique_ptr<T>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Box)>;

  Queue(boost::asio::any_io_executor ex, std::size_t capacity, bool carries_status)
      : context_stopping(shutdown_flag(ex)), channel(std::move(ex), capacity == 0 ? 1 : capacity),
        carries_status(carries_status), spare_limit(capacity == 0 ? 1 : capacity) {}

  // A box holding `item` (moved in), recycled when one is spare. The sender
  // and the receiver of a link on two threads of the runtime reach for the
  // spare boxes at once, message after message: the lock is only ever tried,
  // never waited for, so neither side sleeps on it; a side that finds it
  // taken allocates (or frees) one box instead.
  template <class U>
  Box box(U&& item) {
    if (std::unique_lock lock(spare_mu, std::try_to_lock); lock.owns_lock() && !spare.empty()) {
      Box b = std::move(spare.back());
      spare.pop_back();
      lock.unlock();
      *b = std::forward<U>(item);
      return b;
    }
    return std::make_unique<T>(std::forward<U>(item));
  }
  // Takes back a box whose item has been moved out (or consumed).
  void recycle(Box b) {
    std::unique_lock lock(spare_mu, std::try_to_lock);
    if (lock.owns_lock() && spare.size() < spare_limit) spare.push_back(std::move(b));
  }

  // Set by the ShutdownWatch first created with this context's first queue, so
  // it shuts down before the channels' service and the frames are destroyed.
  std::shared_ptr<std::atomic<bool>> context_stopping;
  Channel channel;
  const bool carries_status;
  std::atomic<bool> senders_gone{false};
  // Boxes whose items have been taken: no more than a queue's worth is kept.
  const std::size_t spare_limit;
  std::mutex spare_mu;
  std::vector<Box> spare;  // guarded by spare_mu
  // A sender starts waiting for room and the receiving end marks the queue
  // closing under this mutex, so that a sender is either waiting already when the
  // waiting senders are failed, or sees the mark (see close_queue).
  std::mutex park_mu;
  bool closing = false;  // guarded by park_mu
};

// One per group of sender copies: its destruction is "the last sender is gone".
template <class T>
struct SenderLife {
  explicit SenderLife(std::shared_ptr<Queue<T>> q) : queue(std::move(q)) {}
  ~SenderLife() {
    queue->senders_gone.store(true, std::memory_order_seq_cst);
    if (!queue->context_stopping->load(std::memory_order_seq_cst))
      queue->channel.try_send(boost::system::error_code{}, typename Queue<T>::Box{});
  }
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  std::shared_ptr<Queue<T>> queue;
};

// Closes the queue, failing every sender: close() alone fails later sends but
// leaves a sender already waiting for room parked for ever, so the waiting ones
// are cancelled first (cancel() after close() would take them for receivers).
// A sender that began to wait between the two would stay parked, hence the
// closing mark first: from then on no sender starts waiting (wait_for_room).
// Closing twice is harmless.
template <class T>
void close_queue(Queue<T>& q) {
  {
    std::lock_guard lock(q.park_mu);
    if (q.closing) return;
    q.closing = true;
  }
  q.channel.cancel();
  q.channel.close();
}

// Waits for room for `box` unless the queue is closing: then the wait fails at
// once with channel_closed and `box` keeps its item. The channel completes its
// operations by posting, never inline, so holding park_mu while the wait is
// queued runs no other code under it.
template <class T, class Token>
auto wait_for_room(Queue<T>& q, typename Queue<T>::Box& box, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&q, &box](auto handler) {
        std::unique_lock lock(q.park_mu);
        if (q.closing) {
          lock.unlock();
          auto ex = boost::asio::get_associated_executor(handler, q.channel.get_executor());
          boost::asio::post(ex, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code(boost::asio::experimental::error::channel_closed));
          });
          return;
        }
        q.channel.async_send(boost::system::error_code{}, std::move(box), std::move(handler));
      },
      token);
}

// Closes the queue when the receiving end is dropped, failing every sender.
template <class T>
struct ReceiverLife {
  explicit ReceiverLife(std::shared_ptr<Queue<T>> q) : queue(std::move(q)) {}
  ~ReceiverLife() { close_queue(*queue); }
  ReceiverLife(const ReceiverLife&) = delete;
  ReceiverLife& operator=(const ReceiverLife&) = delete;
  std::shared_ptr<Queue<T>> queue;
};

}  // namespace link_detail

// Wakes the receiver of a queue that waits in receive_or_wake, from any thread,
// without counting as a sender: a connection task registers one as the callback
// of its drain and cancellation tokens once, instead of racing every wait for an
// item against two stop waits (three spawned coroutines per empty queue). The
// wake-up is an empty slot, which every taking call skips; a waker that outlives
// its queue does nothing.
template <class T>
class QueueWaker {
 public:
  QueueWaker() = default;
  explicit QueueWaker(std::weak_ptr<link_detail::Queue<T>> queue) : queue_(std::move(queue)) {}

  void operator()() const {
    const auto q = queue_.lock();
    if (!q || q->context_stopping->load(std::memory_order_seq_cst)) return;
    // A full queue needs no wake-up: its receiver is not waiting.
    (void)q->channel.try_send(boost::system::error_code{}, typename link_detail::Queue<T>::Box{});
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
  // (a Message for a LinkItem or an InboundItem), moved straight into the queue's box.
  template <class U = T>
  TrySend try_send(U& item) const {
    if (!life_) return TrySend::Closed;
    auto& q = *life_->queue;
    if (!q.channel.is_open()) return TrySend::Closed;
    // Moved from only when it is queued.
    auto box = q.box(std::move(item));
    if (q.channel.try_send(boost::system::error_code{}, std::move(box))) return TrySend::Sent;
    if constexpr (std::is_same_v<U, T>)
      item = std::move(*box);
    else if constexpr (link_detail::is_expected<T>::value)
      item = std::move(**box);
    else
      item = std::move(std::get<U>(*box));
    q.recycle(std::move(box));
    return q.channel.is_open() ? TrySend::Full : TrySend::Closed;
  }

  // Queues the item, waiting for room. On failure (the receiving end is gone) the
  // error holds the item when the queue refused it before waiting, else nullopt.
  // Takes the item by reference so a send moves it only into the queue; the
  // caller's named item must stay in place until the send completes (it does
  // in `co_await tx.send(std::move(item))`).
  boost::asio::awaitable<std::expected<void, std::optional<T>>> send(T&& item) const {
    switch (try_send(item)) {
      case TrySend::Sent: co_return std::expected<void, std::optional<T>>{};
      case TrySend::Closed: co_return std::unexpected(std::optional<T>(std::move(item)));
      case TrySend::Full: break;
    }
    auto& q = *life_->queue;
    auto box = q.box(std::move(item));
    auto [ec] = co_await link_detail::wait_for_room(q, box, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return std::expected<void, std::optional<T>>{};
    if (!box) co_return std::unexpected(std::optional<T>{});
    // Refused before it waited: the item comes back.
    std::optional<T> back(std::move(*box));
    q.recycle(std::move(box));
    co_return std::unexpected(std::move(back));
  }

  bool is_closed() const { return !life_ || !life_->queue->channel.is_open(); }
  explicit operator bool() const { return life_ != nullptr; }
  // Whether a status item may travel this queue (see LinkSender).
  bool carries_status() const { return life_ && life_->queue->carries_status; }
  // Drops this handle; the stream ends for the receiver when no other copy remains.
  void reset() { life_.reset(); }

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

  // The next item; nullopt at the end of the stream or once closed.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!life_) co_return std::nullopt;
    auto& q = *life_->queue;
    for (;;) {
      if (std::optional<T> item = try_take(); item) co_return item;
      if (!q.channel.is_open() || q.senders_gone.load(std::memory_order_seq_cst)) {
        // The end, unless an item slipped in between the two checks.
        if (std::optional<T> item = try_take(); item) co_return item;
        co_return std::nullopt;
      }
      auto [ec, slot] = co_await q.channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
      if (slot) {
        std::optional<T> item(std::move(*slot));
        q.recycle(std::move(slot));
        co_return item;
      }
      // An empty slot is the last sender's wake-up: loop to drain and see the end.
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
    if (!q.channel.is_open() || q.senders_gone.load(std::memory_order_seq_cst)) {
      // The end, unless an item slipped in between the two checks.
      out = try_take();
      co_return out ? Woken::Item : Woken::End;
    }
    auto [ec, slot] = co_await q.channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Woken::End;
    if (!slot) co_return Woken::Wake;  // a waker's, or the last sender's: the next call tells
    out.emplace(std::move(*slot));
    q.recycle(std::move(slot));
    co_return Woken::Item;
  }

  // The waker of this queue (one that does nothing for a default receiver).
  QueueWaker<T> waker() const { return life_ ? QueueWaker<T>(life_->queue) : QueueWaker<T>(); }

  // The oldest queued item without waiting; false when none is queued.
  bool try_receive(T& out) {
    return try_consume([&](T& item) { out = std::move(item); });
  }

  // Calls `f` with the oldest queued item, in place, without waiting; false when
  // none is queued. The item is dropped (its box recycled) after `f` returns.
  template <class F>
  bool try_consume(F&& f) {
    if (!life_) return false;
    auto box = take_box();
    if (!box) return false;
    f(*box);
    life_->queue->recycle(std::move(box));
    return true;
  }

  // The executor the queue was made on: the transport's own, for a link, so
  // whoever consumes the queue can live beside the transport.
  boost::asio::any_io_executor executor() const {
    return life_ ? life_->queue->channel.get_executor() : boost::asio::any_io_executor{};
  }

  // Refuses every further send (waiting senders fail) and drops what is queued.
  void close() {
    if (life_) link_detail::close_queue(*life_->queue);
  }
  explicit operator bool() const { return life_ != nullptr; }

 private:
  // Skips wake-up slots; they carry nothing.
  typename link_detail::Queue<T>::Box take_box() {
    auto& ch = life_->queue->channel;
    for (;;) {
      bool got = false;
      typename link_detail::Queue<T>::Box box;
      ch.try_receive([&](boost::system::error_code ec, typename link_detail::Queue<T>::Box slot) {
        if (ec) return;
        got = true;
        box = std::move(slot);
      });
      if (!got) return nullptr;
      if (box) return box;
    }
  }

  std::optional<T> try_take() {
    std::optional<T> item;
    try_consume([&](T& queued) { item.emplace(std::move(queued)); });
    return item;
  }

  std::shared_ptr<link_detail::ReceiverLife<T>> life_;
};

// A bounded queue of `capacity` items. `carries_status` marks an outbound queue
// whose transport can end the far side's stream with a status.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor ex, std::size_t capacity,
                                                       bool carries_status = false) {
  auto q = std::make_shared<link_detail::Queue<T>>(std::move(ex), capacity, carries_status);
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

// The two queues of one link, both halves of each.
inline std::pair<LinkStream, LinkEnd> make_link(boost::asio::any_io_executor ex, LinkCapacity capacity,
                                                bool outbound_carries_status) {
  auto [in_tx, in_rx] = make_queue<InboundItem>(ex, capacity.inbound);
  auto [out_tx, out_rx] = make_queue<LinkItem>(ex, capacity.outbound, outbound_carries_status);
  return {LinkStream{std::move(in_rx), std::move(out_tx)}, LinkEnd{std::move(in_tx), std::move(out_rx)}};
}

}  // namespace vorn::datapath
