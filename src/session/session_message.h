// What travels into a session's controller task (SessionMessage, through the
// session channel) and what a session step gives back to be sent
// (SessionOutput), with the one-shot reply channels both use.
//
// The session channel is the only way into a session's state: many senders
// (the application's handle, the timers, the controller sender, the roles),
// one receiver (the controller task), bounded so that a busy session slows its
// producers instead of growing. Items are moved, never shared: dropping an
// item drops its reply senders, and their waiters see the channel closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "base/ready_list.h"
#include "base/spare_blocks.h"
#include "datapath/link_stream.h"
#include "proto/messages.h"
#include "session/cache_ahead.h"
#include "session/errors.h"

namespace vorn::session {

// Capacity of a session's channel: full, its producers wait.
inline constexpr std::size_t kSessionChannelCapacity = 256;
// Capacity of the session layer's channel on which sessions report.
inline constexpr std::size_t kSessionLayerChannelCapacity = 16;

// ---- one-shot replies --------------------------------------------------------------

namespace one_shot_detail {

namespace link = datapath::link_detail;

// What one answer and the receiver waiting for it share, in one allocation
// (a publish makes one per message, in the block the last one left:
// base::SpareAllocator). It parks the receiver as a link queue does
// (link_detail::StoredHandler: on its own executor, through the ready list of
// its context when it lives there), and it is one of its context's
// queues for the context's shutdown: a receiver still parked then is
// destroyed unrun. The sender and the receiver may be on different threads.
// What every one-shot made on one executor looks up in its context: the
// context's queue registry and ready list (each a service lookup under the
// context's lock). Looked up once, by whoever makes one-shots there often.
struct Site {
  explicit Site(boost::asio::any_io_executor executor)
      : ex(std::move(executor)),
        registry(link::registry_of(ex)),
        context(&boost::asio::query(ex, boost::asio::execution::context)),
        ready(&boost::asio::use_service<base::ReadyList>(*context)) {}

  boost::asio::any_io_executor ex;
  std::shared_ptr<link::Registry> registry;
  boost::asio::execution_context* context;
  base::ReadyList* ready;
};

// Where a one-shot keeps its answer from the sender's end until the receiver
// takes it: in place.
template <class T>
struct AnswerSlot {
  std::optional<T> value;

  void put(T&& v) { value.emplace(std::move(v)); }
  // Moves the answer, if there is one, into `out` and leaves none here.
  void take(std::optional<T>& out) {
    if (!value) return;
    out.emplace(std::move(*value));
    value.reset();
  }
};

// An outcome that is a success or a large error (a session's AckResult: its
// error is most of a kilobyte) keeps only its kind in place, and an error in
// a box of its own. The state is held from a reliable publish to its
// acknowledgement, thousands of them at once at a fast publisher's rate, and
// most of it was the room an error would take: the few words it writes were
// spread over sixteen cache lines, cold by the time the block came round again.
template <class E>
  requires(sizeof(E) > 64)
struct AnswerSlot<std::expected<void, E>> {
  enum class Kind : std::uint8_t { None, Ok, Error };
  Kind kind = Kind::None;
  std::unique_ptr<E> error;

  void put(std::expected<void, E>&& v) {
    if (v) {
      kind = Kind::Ok;
      return;
    }
    error = std::make_unique<E>(std::move(v.error()));
    kind = Kind::Error;
  }
  void take(std::optional<std::expected<void, E>>& out) {
    if (kind == Kind::Ok) {
      out.emplace();
    } else if (kind == Kind::Error) {
      out.emplace(std::unexpect, std::move(*error));
      error.reset();
    }
    kind = Kind::None;
  }
};

template <class T>
class State final : public link::Registered {
 public:
  explicit State(boost::asio::any_io_executor ex) : State(Site(std::move(ex))) {}
  explicit State(const Site& site)
      : Registered(site.registry.get(), Later{}), ex_(site.ex), context_(site.context), ready_(site.ready) {}

  // The sender's, once (its handle lets go of the state as it ends it): the
  // answer (`value`, or none when the sender was dropped unanswered) and the
  // end, which wakes a parked receiver. One exchange: no lock is taken for an
  // answer that nobody waits for yet (a publish's, polled by its application).
  void end(T* value) {
    if (waiter_.load(std::memory_order_relaxed) == kEnded) return;
    if (value != nullptr) answer_.put(std::move(*value));
    const std::uintptr_t was = waiter_.exchange(kEnded, std::memory_order_acq_rel);
    if (was == kOpen || was == kEnded) return;
    // The parked wait is this end's to complete: a cancel or the shutdown
    // finds the word ended and leaves it alone.
    link::Finished done;
    done.add(*reinterpret_cast<link::Waiter*>(was), link::WaitEnd::Look);
    finish(done);
  }

  // The receiver's: moves the answer into `out` once it has come; true once
  // the sender has ended (answered, or dropped: `out` stays empty then, and
  // after the answer was taken). The answer is written before the end is
  // marked, and nothing but this one receiver touches it after, so an end
  // seen here shows the answer whole.
  bool take(std::optional<T>& out) {
    if (waiter_.load(std::memory_order_acquire) != kEnded) return false;
    answer_.take(out);
    return true;
  }

  // Parks the receiver until the sender ends (Look) or the wait is cancelled.
  // Completes on the receiver's executor, never inline. `self` is the
  // receiver's own hold on this state.
  template <class Token>
  auto wait(const std::shared_ptr<State>& self, link::Waiter& w, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, &self, &w](auto handler) { this->park(self, w, std::move(handler)); }, token);
  }

  bool abandon_waiters() override {
    std::uintptr_t was = waiter_.load(std::memory_order_acquire);
    while (was != kOpen && was != kEnded) {
      if (waiter_.compare_exchange_weak(was, kOpen, std::memory_order_acq_rel, std::memory_order_acquire)) {
        link::Finished done;
        done.add(*reinterpret_cast<link::Waiter*>(was), link::WaitEnd::End);
        done.run(true);
        return true;
      }
    }
    return false;
  }
  std::shared_ptr<Registered> held() override { return self_.lock(); }

 private:
  // `waiter_`: nothing parked and not ended, ended, or else the parked wait.
  // Whoever moves it off a parked wait (the end, a cancel of that very wait,
  // the shutdown) completes that wait, and nobody else does.
  static constexpr std::uintptr_t kOpen = 0;
  static constexpr std::uintptr_t kEnded = 1;

  struct CancelWait {
    State* s;
    link::Waiter* w;
    void operator()(boost::asio::cancellation_type_t type) {
      if (type != boost::asio::cancellation_type::none) s->cancel(*w);
    }
  };
  // A cancel that comes after its wait was ended (or for a wait that ended
  // before another one parked) finds another word and does nothing.
  void cancel(link::Waiter& w) {
    std::uintptr_t parked = reinterpret_cast<std::uintptr_t>(&w);
    if (!waiter_.compare_exchange_strong(parked, kOpen, std::memory_order_acq_rel, std::memory_order_acquire)) return;
    link::Finished done;
    done.add(w, link::WaitEnd::Cancelled);
    finish(done);
  }
  // As a queue's: once the wait is parked, another thread may complete it and
  // free the frame that holds this state's receiver, so nothing here is
  // touched after that but through `done`.
  template <class Handler>
  void park(const std::shared_ptr<State>& self, link::Waiter& w, Handler handler) {
    // Known to the context's shutdown from the first wait on: nothing else
    // here holds a handler it would have to destroy. The shutdown holds the
    // state through `self_`, written before the registry can show it.
    if (!waited_) {
      self_ = self;
      waited_ = true;
      enrol();
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    w.handler.store(std::move(handler), ex_, ready_, context_);
    if (slot.is_connected()) slot.template emplace<CancelWait>(this, &w);
    std::uintptr_t open = kOpen;
    if (waiter_.compare_exchange_strong(open, reinterpret_cast<std::uintptr_t>(&w), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
      return;
    // Ended already: the wait ends at once.
    link::Finished done;
    done.add(w, link::WaitEnd::Look);
    finish(done);
  }
  // Posts what ended, or abandons it while the context shuts down. Only
  // with a wait in it, so after enrol().
  void finish(link::Finished& done) {
    if (!done.empty()) done.run(stopping());
  }

  const boost::asio::any_io_executor ex_;
  boost::asio::execution_context* const context_;
  base::ReadyList* const ready_;
  AnswerSlot<T> answer_;                    // the sender's before the end, then the receiver's alone
  std::atomic<std::uintptr_t> waiter_{kOpen};
  std::weak_ptr<State> self_;  // the receiver's, from its first wait on
  bool waited_ = false;        // the receiver's
};

}  // namespace one_shot_detail

// The sending half of a one-shot channel: answered at most once; dropped
// unanswered, its receiver sees the channel closed.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<one_shot_detail::State<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers `value` (dropped when the receiver is gone) and ends the channel.
  void send(T value) && {
    if (auto state = std::move(state_)) state->end(&value);
  }
  explicit operator bool() const { return state_ != nullptr; }
  // Asks the cache for its state ahead of the answer (see cache_ahead.h),
  // with the line in front of it: made by allocate_shared, the state follows
  // its counts, which the answer's release writes too. A prefetch never
  // faults, wherever that line lies.
  void cache_ahead() const {
    if (state_ == nullptr) return;
    const auto at = reinterpret_cast<std::uintptr_t>(state_.get());
    session::cache_ahead(reinterpret_cast<const void*>(at - 64), sizeof(one_shot_detail::State<T>) + 64);
  }

 private:
  void drop() noexcept {
    if (auto state = std::move(state_)) state->end(nullptr);
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> state) : state_(std::move(state)) {}

  // The answer; nothing when the sender was dropped unanswered, and when the
  // wait is cancelled: an answer that comes meanwhile stays for try_receive.
  boost::asio::awaitable<std::optional<T>> receive() {
    std::optional<T> out;
    if (!state_) co_return out;
    auto& state = *state_;
    if (state.take(out)) co_return out;
    one_shot_detail::link::Waiter w;
    co_await state.wait(state_, w, boost::asio::use_awaitable);
    if (w.end != one_shot_detail::link::WaitEnd::Look) co_return out;
    const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return out;
    (void)state.take(out);
    co_return out;
  }
  // The answer if it has come; nothing otherwise (not yet, or never).
  std::optional<T> try_receive() {
    bool ended = false;
    return try_receive(ended);
  }
  // The same, and whether the channel has ended: ended with nothing means the
  // sender was dropped unanswered, so nothing will ever come.
  std::optional<T> try_receive(bool& ended) {
    std::optional<T> out;
    ended = !state_ || state_->take(out);
    return out;
  }

 private:
  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(boost::asio::any_io_executor ex) {
  auto state = std::allocate_shared<one_shot_detail::State<T>>(base::SpareAllocator<one_shot_detail::State<T>>(),
                                                               std::move(ex));
  return {OneShotSender<T>(state), OneShotReceiver<T>(std::move(state))};
}
// The same on an executor whose context was looked up before.
using OneShotSite = one_shot_detail::Site;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(const OneShotSite& site) {
  auto state = std::allocate_shared<one_shot_detail::State<T>>(base::SpareAllocator<one_shot_detail::State<T>>(), site);
  return {OneShotSender<T>(state), OneShotReceiver<T>(std::move(state))};
}

// The outcome of one message handed to a session.
using AckResult = std::expected<void, SessionError>;
using AckSender = OneShotSender<AckResult>;
using AckReceiver = OneShotReceiver<AckResult>;

// ---- the session channel's items -----------------------------------------------------

// Where a message entered the session: from the data plane (North, inbound) or
// from the application (South, outbound).
enum class MessageDirection : std::uint8_t { North = 0, South = 1 };

// A message for the session; `ack_tx`, when given, is answered once with its outcome.
struct OnMessage {
  proto::Message message;
  MessageDirection direction = MessageDirection::North;
  std::optional<AckSender> ack_tx;
};

// The data plane could not deliver one of the session's messages.
struct MessageError {
  SessionError error;
};

// One expiry of a session timer: the guarded message's id and kind, the peer or
// group it concerns, and the expiry count.
struct TimerTimeout {
  std::uint32_t message_id = 0;
  proto::SessionMessageType message_type = proto::SessionMessageType::Unspecified;
  std::optional<proto::EncodedName> name;
  std::uint32_t timeouts = 0;
};

// The last expiry of a timer whose retries are used up.
struct TimerFailure {
  std::uint32_t message_id = 0;
  proto::SessionMessageType message_type = proto::SessionMessageType::Unspecified;
  std::optional<proto::EncodedName> name;
  std::uint32_t timeouts = 0;
};

// A participant stopped answering heartbeats.
struct ParticipantDisconnected {
  std::optional<proto::Name> name;
};

struct StartDrain {
  std::chrono::nanoseconds grace_period{};
};

// A session's closing signal to its session layer. A session that ended
// only because its application went (SessionController::end_keeping_state)
// keeps what the store holds of it: the layer forgets the session without
// deleting its record, its sequence counter or its group state, so that the
// application, started again from the store, takes the session up.
struct DeleteSession {
  std::uint32_t session_id = 0;
  bool keep_state = false;
};

using ParticipantsSender = OneShotSender<std::vector<proto::Participant>>;
using ParticipantsReceiver = OneShotReceiver<std::vector<proto::Participant>>;

struct GetParticipantsList {
  ParticipantsSender tx;
};

// The participant's reminder that its leave clean-up is still to be processed.
struct LeaveCleanup {};

using SessionMessage = std::variant<OnMessage, MessageError, TimerTimeout, TimerFailure, ParticipantDisconnected,
                                    StartDrain, DeleteSession, GetParticipantsList, LeaveCleanup>;

std::string_view direction_name(MessageDirection d);
// "Msg", "MsgAck", ...; the number for one that names no type.
std::string message_type_name(proto::SessionMessageType t);
// The variant's name and its fields in order, each as `field: value`; absent
// optionals as None, present ones as Some(...).
std::string debug(const SessionMessage& item);

// ---- the session channel ---------------------------------------------------------------

// A sending end of a session channel; copies share the channel.

class SessionTx {
 public:
  SessionTx() = default;
  explicit SessionTx(datapath::QueueSender<SessionMessage> q) : q_(std::move(q)) {}

  // Waits for a free slot and moves `item` in. False when the channel is
  // closed; the item (with its reply senders) is dropped then. Taken by
  // reference, as a by-value parameter of a coroutine awaited in place is
  // destroyed twice by g++ 12: await it in place, with a named item.
  boost::asio::awaitable<bool> send(SessionMessage&& item) const;
  // Without waiting: Sent, Full or Closed (the item stays with the caller unless Sent).
  datapath::TrySend try_send(SessionMessage& item) const { return q_.try_send(item); }
  // As try_send, the item built in its slot from the message item.
  datapath::TrySend try_send(OnMessage& item) const { return q_.try_send(item); }
  bool is_closed() const { return q_.is_closed(); }
  explicit operator bool() const { return static_cast<bool>(q_); }

 private:
  datapath::QueueSender<SessionMessage> q_;
};

// The controller task's receiving end: receive(), receive_or_wake() with a
// waker() for its other wake-ups (cancellation, the drain timer), so that an
// item and a wake-up that come together lose neither. Dropping it closes the
// channel for every sender.
using SessionRx = datapath::QueueReceiver<SessionMessage>;

std::pair<SessionTx, SessionRx> make_session_channel(boost::asio::any_io_executor ex,
                                                     std::size_t capacity = kSessionChannelCapacity);

// ---- what a session step gives back ------------------------------------------------------

// A message for the data plane.
struct ToNetwork {
  proto::Message message;
};
// For the application: a message, or a report (a lost message, exhausted retries).
struct ToApp {
  std::expected<proto::Message, SessionError> item;
};

using SessionOutput = std::variant<ToNetwork, ToApp>;
// The outputs of one step, in sending order; two without allocating.
using SessionOutputs = boost::container::small_vector<SessionOutput, 2>;
using StepResult = std::expected<SessionOutputs, SessionError>;

// Log fields that show a name, a message's source or an encoded name: made
// only when the event is enabled, so the data path pays nothing for them.
struct LoggedName {
  const proto::Name* name = nullptr;
};
struct LoggedSource {
  const proto::Message* message = nullptr;
};
struct LoggedEncoded {
  const proto::EncodedName* name = nullptr;
};
inline LoggedName log_name(const proto::Name& n) { return {&n}; }
inline LoggedSource log_source(const proto::Message& m) { return {&m}; }
inline LoggedEncoded log_encoded(const proto::EncodedName& n) { return {&n}; }

}  // namespace vorn::session

template <>
struct fmt::formatter<vorn::session::LoggedName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::session::LoggedName& v, Ctx& ctx) const {
    const std::string text = v.name ? v.name->display() : std::string("<none>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
template <>
struct fmt::formatter<vorn::session::LoggedSource> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::session::LoggedSource& v, Ctx& ctx) const {
    auto source = v.message->get_source();
    const std::string text = source ? source->display() : std::string("<none>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
template <>
struct fmt::formatter<vorn::session::LoggedEncoded> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::session::LoggedEncoded& v, Ctx& ctx) const {
    const std::string text = v.name->id_string();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
