#include "session/timers.h"

#include <array>
#include <random>

#include <boost/asio/steady_timer.hpp>

#include "base/deadline.h"
#include "base/log.h"
#include "base/spare_blocks.h"
#include "session/cache_ahead.h"

namespace vorn::session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t whole_ms(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A doubling timer's wait before its cap: the first timeout, then twice the
// last wait, saturating rather than overflowing.
Duration doubled(const TimerConfig& config, std::uint32_t expiries, Duration current_wait) {
  if (expiries == 0) return config.timeout;
  return current_wait > Duration::max() / 2 ? Duration::max() : current_wait * 2;
}

// now + d, never past the clock's end.
Clock::time_point deadline_after(Duration d) { return base::deadline_after(Clock::now(), d); }

}  // namespace


// One timer's schedule and what its notices carry: the guarded message's id,
// its kind and the name the creator gave. While it waits, it is a link in its
// queue's deadline list (no node of its own to make or free).
struct Timer::State : std::enable_shared_from_this<Timer::State> {
  State(const TimerFactory& f, std::uint32_t id, proto::SessionMessageType type, std::optional<proto::EncodedName> n)
      : config(f.config), timer_id(id), message_type(type), name(std::move(n)), current(f.config.timeout) {}
  // A pool's slot, filled by each start.
  State() : pooled(true), timer_id(0), message_type{}, current{} {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // First, side by side: what a start and a stop touch, and what a
  // neighbour's stop touches. A reliable sender's timer is stopped thousands
  // of messages after its start, when its state has left the cache.
  // In the deadline list while `queued`: due at `due`, between `prev` and `next`.
  Clock::time_point due{};
  State* prev = nullptr;
  State* next = nullptr;
  timer_detail::Queue* home = nullptr;  // the list it waits in
  // A pool's slot (owned by the pool, not shared); `generation` counts its
  // starts and stops, so that an expiry tells its own timer from a later one there.
  std::uint32_t generation = 0;
  bool queued = false;
  bool stopped = false;
  const bool pooled = false;

  TimerConfig config;
  std::uint32_t timer_id;
  proto::SessionMessageType message_type;
  std::optional<proto::EncodedName> name;
  Duration current;
  std::uint32_t expiries = 0;
  std::uint32_t timeouts_sent = 0;
  std::shared_ptr<timer_detail::Queue> queue;  // a Timer's own; a pool holds its slots' queue
};

namespace timer_detail {

// The deadlines of one factory's timers, earliest first, and the one wait set
// for the earliest. The list is intrusive: each waiting timer's state is a
// link of it, so starting and stopping a timer (once per data message in a
// reliable session) makes, frees and rebalances nothing. Constant timers of
// one period come due in the order they were started, so an insert lands at
// the end and costs no search; a doubling timer's may walk back past later
// deadlines. A timer's state leaves the list before it is freed (stop(), or
// its own destructor), so the list never holds a freed one.
struct Queue : std::enable_shared_from_this<Queue> {
  // How long an unneeded wait may stay set after the last timer stopped.
  static constexpr Clock::duration kLinger = std::chrono::seconds(1);

  Queue(SessionTx t, asio::any_io_executor ex) : tx(std::move(t)), wait(std::move(ex)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool empty() const { return head == nullptr; }

  void insert(Timer::State& s, Clock::time_point at) {
    s.due = at;
    Timer::State* after = tail;  // the new link goes after the last one due no later
    while (after != nullptr && after->due > at) after = after->prev;
    s.prev = after;
    s.next = after != nullptr ? after->next : head;
    (s.next != nullptr ? s.next->prev : tail) = &s;
    (after != nullptr ? after->next : head) = &s;
    s.queued = true;
    if (!waking) schedule();
  }
  void unlink(Timer::State& s) {
    (s.prev != nullptr ? s.prev->next : head) = s.next;
    (s.next != nullptr ? s.next->prev : tail) = s.prev;
    s.prev = s.next = nullptr;
    s.queued = false;
  }
  void remove(Timer::State& s) {
    if (!s.queued) return;
    unlink(s);
    if (empty() && armed && armed_for - Clock::now() > kLinger) {
      // Nothing left to wait for, and long to go: let the wait (and this queue) go now.
      ++generation;
      armed = false;
      wait.cancel();
    }
    // A nearer wait stays set and wakes once more to find nothing due:
    // resetting it for every acknowledged message would cost a system call each.
  }
  // Sets the wait for the earliest deadline when it is not set for that or earlier.
  void schedule() {
    if (empty()) return;
    const auto front = head->due;
    if (armed && armed_for <= front) return;  // wakes no later than needed; a wake-up early finds nothing due
    armed = true;
    armed_for = front;
    wait.expires_at(front);
    wait.async_wait([self = shared_from_this(), g = ++generation](const boost::system::error_code&) {
      if (g == self->generation) self->on_wake();
    });
  }
  void on_wake();

  // The session channel every timer of the factory posts into.
  SessionTx tx;
  asio::steady_timer wait;
  Timer::State* head = nullptr;
  Timer::State* tail = nullptr;
  Clock::time_point armed_for{};
  bool armed = false;
  std::uint64_t generation = 0;  // a superseded wait's completion is ignored
  bool waking = false;           // on_wake sets the wait once, when it is done
};

}  // namespace timer_detail

Timer::State::~State() {
  if (queued) home->unlink(*this);
}

namespace {

using State = Timer::State;

void arm(State& s) {
  const Duration uncapped = doubled(s.config, s.expiries, s.current);
  s.current = next_wait(s.config, s.expiries, s.current);
  if (log::enabled(log::Level::Trace, kTimerTarget)) {
    const char* text = s.config.timer_type == TimerType::Constant ? "constant timer"
                       : s.current < uncapped                     ? "exponential timer (use max duration)"
                                                                  : "exponential timer";
    const std::uint64_t next_ms = whole_ms(s.current);
    log::trace(kTimerTarget, text, log::kv("timer_id", s.timer_id), log::kv("next_ms", next_ms));
  }
  s.home->insert(s, deadline_after(s.current));
}

// After a notice was handed to the session (or dropped with a closed one, or
// spent unsent in a full one):
// the next wait, measured from now, unless that was the failure or the timer
// was stopped meanwhile.
void after_notice(State& s, bool final) {
  if (final || s.stopped) return;
  ++s.timeouts_sent;
  arm(s);
}

void dropped(const State& s, bool final) {
  log::debug(kTimerFactoryTarget,
             final ? "timer failure: session already closed, dropping"
                   : "timer timeout: session already closed, dropping",
             log::kv("message_id", s.timer_id), log::kv("error", "channel closed"));
}

// A full session channel (or one that others wait to send into) takes no
// notice in line: a notice waiting there would stand ahead of the inbound
// messages that the session is behind on, among them the acknowledgements
// that stop this very timer, and each timer of a busy session would put one
// more in front of them with every round. So a timeout the channel has no
// room for is spent unsent, as one the closed channel refused: the schedule
// goes on, and a session whose channel stays full still reaches its timers'
// failures instead of putting them off for as long as it is behind. The
// failure itself is never dropped while the session lives: it tries again
// after the same wait until the channel takes it.
//
// `s` stays alive through the call (its caller holds a Timer's state; a
// pool's slot lives with the pool). A slot stopped meanwhile, or stopped and
// started again, has its generation moved on and is left alone here.
void expire(State& s) {
  const std::uint32_t expiries = s.expiries + 1;
  const std::uint32_t generation = s.generation;
  const bool final = s.config.max_retries && s.timeouts_sent >= *s.config.max_retries;
  SessionMessage notice = final ? SessionMessage{TimerFailure{s.timer_id, s.message_type, s.name, expiries}}
                                : SessionMessage{TimerTimeout{s.timer_id, s.message_type, s.name, expiries}};
  const auto sent = s.home->tx.try_send(notice);
  if (s.generation != generation) return;
  switch (sent) {
    case datapath::TrySend::Sent: break;
    case datapath::TrySend::Closed: dropped(s, final); break;
    case datapath::TrySend::Full:
      if (final) {
        log::trace(kTimerTarget, "session channel full, failure put off", log::kv("timer_id", s.timer_id));
        if (!s.stopped) s.home->insert(s, deadline_after(s.current));
        return;
      }
      log::trace(kTimerTarget, "session channel full, timeout spent unsent", log::kv("timer_id", s.timer_id));
      break;
  }
  s.expiries = expiries;
  after_notice(s, final);
}

}  // namespace

void timer_detail::Queue::on_wake() {
  armed = false;
  const auto now = Clock::now();
  // Keeps this queue alive while the last due timer lets go of it.
  const auto self = shared_from_this();
  waking = true;
  while (head != nullptr && head->due <= now) {
    State& due = *head;
    unlink(due);
    if (due.pooled) {
      expire(due);
    } else {
      // Held while it posts: its handle may let go of it meanwhile.
      const std::shared_ptr<State> s = due.shared_from_this();
      expire(*s);
    }
  }
  waking = false;
  schedule();
}

std::uint32_t random_u32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

Duration next_wait(const TimerConfig& config, std::uint32_t expiries, Duration current_wait) {
  if (config.timer_type == TimerType::Constant) return config.timeout;
  const Duration candidate = doubled(config, expiries, current_wait);
  if (config.max_duration && candidate > *config.max_duration) return *config.max_duration;
  return candidate;
}

Timer::Timer(const TimerFactory& factory, std::uint32_t timer_id, proto::SessionMessageType message_type,
             std::optional<proto::EncodedName> name)
    : state_(std::allocate_shared<State>(base::SpareAllocator<State>(), factory, timer_id, message_type, std::move(name))),
      timer_id_(timer_id) {
  if (!factory.queue) factory.queue = std::make_shared<timer_detail::Queue>(factory.session_tx, factory.executor);
  state_->queue = factory.queue;
  state_->home = factory.queue.get();
  log::trace(kTimerTarget, "timer started", log::kv("timer_id", timer_id));
  arm(*state_);
}

void Timer::stop() {
  if (!state_) return;
  state_->stopped = true;
  state_->home->remove(*state_);
  log::debug(kTimerFactoryTarget, "timer stopped", log::kv("timer_id", timer_id_));
  state_.reset();
}

struct TimerPool::Chunk {
  std::array<State, kChunk> slots;
};

TimerPool::TimerPool(const TimerFactory& factory) : factory_(factory) {}

State& TimerPool::at(std::uint32_t slot) const { return chunks_[slot / kChunk]->slots[slot % kChunk]; }

TimerPool::~TimerPool() {
  // Out of the list before the slots go; the queue itself may outlive the
  // pool (its wait holds it) with nothing of the pool's left in it.
  for (auto& chunk : chunks_)
    for (State& s : chunk->slots)
      if (s.queued) s.home->remove(s);
}

void TimerPool::cache_ahead_of_start() const {
  if (!free_.empty()) session::cache_ahead(at(free_.front()));
}

void PoolTimer::cache_ahead() const {
  if (pool_ != nullptr) session::cache_ahead(pool_->at(slot_));
}

PoolTimer TimerPool::start(std::uint32_t timer_id, proto::SessionMessageType message_type) {
  std::uint32_t slot = 0;
  if (free_.empty()) {
    if (made_ % kChunk == 0) {
      // The factory's list (made with its first timer, as a Timer's), held by the pool.
      if (!factory_.queue) factory_.queue = std::make_shared<timer_detail::Queue>(factory_.session_tx, factory_.executor);
      chunks_.push_back(std::make_unique<Chunk>());
      for (State& s : chunks_.back()->slots) {
        s.home = factory_.queue.get();
        s.config = factory_.config;
      }
    }
    slot = made_++;
  } else {
    slot = free_.front();
    free_.pop_front();
  }
  State& s = at(slot);
  ++s.generation;
  s.timer_id = timer_id;
  s.message_type = message_type;
  s.current = s.config.timeout;
  s.expiries = 0;
  s.timeouts_sent = 0;
  s.stopped = false;
  log::trace(kTimerTarget, "timer started", log::kv("timer_id", timer_id));
  arm(s);
  return PoolTimer(this, slot);
}

void TimerPool::stop(std::uint32_t slot) {
  State& s = at(slot);
  s.stopped = true;
  ++s.generation;
  s.home->remove(s);
  log::debug(kTimerFactoryTarget, "timer stopped", log::kv("timer_id", s.timer_id));
  free_.push_back(slot);
}

}  // namespace vorn::session
