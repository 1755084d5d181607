// Retry timers of a session. A Timer is a handle owned by whatever it guards (a
// sent message waiting for its acknowledgement, a retransmission request, a
// control message waiting for replies, the heartbeat); its task waits, posts a
// TimerTimeout into the session channel, waits again, and after the configured
// number of timeouts posts a TimerFailure and ends. Stopping or dropping the
// handle ends the task. An expiry that finds the session channel full (or
// others waiting to send into it) is not counted and comes again after the
// same wait: a timer never stands in line ahead of the messages its session
// is behind on.
//
// The task knows nothing of what it guards: the session routes the notices by
// their message type, and ignores notices of timers it has already stopped
// (stopping and expiring race, so a late notice is normal).
//
// Cost: the timers made from one factory share one wait in the runtime's
// timer queue, set for the earliest of their deadlines; a timer is a link in
// the factory's deadline list (its state is the link), so starting or stopping
// one (once per data message in a reliable session) costs no system call and
// makes or frees no node, and between deadlines nothing runs. A stopped or finished timer holds nothing but its empty
// handle (the shared wait outlives the last timer by at most a second); a
// session without timer settings makes none.
//
// Threads: a timer's handlers run on the executor of its factory, which must
// be the session task's own (one thread, as every context of the node's
// runtime): stop() touches the wait directly, so it and the handlers never
// run at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proto/messages.h"
#include "session/session_message.h"
#include "session/settings.h"

namespace vorn::session {

inline constexpr std::string_view kTimerTarget = "vorn_session::timer";
inline constexpr std::string_view kTimerFactoryTarget = "vorn_session::timer_factory";

// The wait before the next expiry, given how many expiries came before and the
// wait just finished: `timeout` every time for a constant timer; `timeout`,
// then twice the last wait, never beyond `max_duration` (when set) and never
// overflowing, for a doubling one.
Duration next_wait(const TimerConfig& config, std::uint32_t expiries, Duration current_wait);

// A uniformly drawn 32-bit value from this thread's generator: timer ids,
// targeted message ids, heartbeat ids.
std::uint32_t random_u32();

namespace timer_detail {
struct Queue;
}

// What a session component needs to make its timers: their settings, the
// session channel the notices go to, and the runtime they run on. The
// timers made from one factory (and its copies made after its first timer)
// share one deadline list.
struct TimerFactory {
  TimerConfig config;
  SessionTx session_tx;
  boost::asio::any_io_executor executor;
  mutable std::shared_ptr<timer_detail::Queue> queue = nullptr;  // made with the first timer
};

class Timer {
 public:
  // An empty handle: no task.
  Timer() = default;
  // Starts the task at once: the first wait begins now. `message_type` is the
  // session message type of what the timer guards; `name` the peer or group
  // its notices name.
  Timer(const TimerFactory& factory, std::uint32_t timer_id, proto::SessionMessageType message_type,
        std::optional<proto::EncodedName> name);
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
      timer_id_ = other.timer_id_;
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { stop(); }

  // Ends the task (it posts nothing more, unless its expiry already won) and
  // empties the handle. Stopping twice, or after the task ended, does nothing.
  void stop();
  std::uint32_t timer_id() const { return timer_id_; }
  // True until stop(); a task that ended by its failure still counts as started.
  bool is_running() const { return state_ != nullptr; }

  struct State;  // shared by the handle and the pending wait

 private:
  std::shared_ptr<State> state_;
  std::uint32_t timer_id_ = 0;
};

class TimerPool;

// A timer of a TimerPool: the same schedule and notices as a Timer, for an
// owner that starts and stops one per message. Its state is a slot of the
// pool, used again once stopped, so starting and stopping one makes and frees
// nothing and touches no shared count (a Timer's own state is an allocation
// and three atomic counts: a reliable publisher made and dropped one for
// every message). A handle must not outlive its pool.
class PoolTimer {
 public:
  PoolTimer() = default;
  PoolTimer(PoolTimer&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), slot_(other.slot_) {}
  PoolTimer& operator=(PoolTimer&& other) noexcept {
    if (this != &other) {
      stop();
      pool_ = std::exchange(other.pool_, nullptr);
      slot_ = other.slot_;
    }
    return *this;
  }
  PoolTimer(const PoolTimer&) = delete;
  PoolTimer& operator=(const PoolTimer&) = delete;
  ~PoolTimer() { stop(); }

  // As Timer::stop: no notice after it (unless its expiry already won), and
  // its slot is free for the pool's next timer.
  void stop();
  bool is_running() const { return pool_ != nullptr; }
  // Asks the cache for its slot ahead of a stop (see cache_ahead.h).
  void cache_ahead() const;

 private:
  friend class TimerPool;
  PoolTimer(TimerPool* pool, std::uint32_t slot) : pool_(pool), slot_(slot) {}
  TimerPool* pool_ = nullptr;
  std::uint32_t slot_ = 0;
};

// Timers of one owner made from one factory, in the factory's deadline list,
// their states kept in slots that are never moved and are used again. Same
// thread rule as a Timer. Dropping the pool stops what still runs.
class TimerPool {
 public:
  // From a copy of `factory`: a queue the factory already has is shared.
  explicit TimerPool(const TimerFactory& factory);
  TimerPool(const TimerPool&) = delete;
  TimerPool& operator=(const TimerPool&) = delete;
  ~TimerPool();

  // As the Timer constructor, without a name: the first wait begins now.
  PoolTimer start(std::uint32_t timer_id, proto::SessionMessageType message_type);
  // Slots in use (timers started and not stopped), and slots made.
  std::size_t running() const { return made_ - free_.size(); }
  std::size_t slots() const { return made_; }
  // Asks the cache for the slot the next start takes (see cache_ahead.h).
  void cache_ahead_of_start() const;

 private:
  friend class PoolTimer;
  void stop(std::uint32_t slot);
  Timer::State& at(std::uint32_t slot) const;

  // Slots are made kChunk at a time, side by side, and used again oldest
  // freed first: a sender starts and stops its timers in about the order of
  // its ids, so both walk the slots forward through memory (which the
  // hardware's prefetch follows), as the pending table's ring does, where
  // the most recently freed slot first would put each start next to a
  // timer thousands of messages older, and each stop next to a cold one.
  static constexpr std::uint32_t kChunk = 64;
  struct Chunk;

  TimerFactory factory_;  // its own copy: its queue, once made, is the pool's
  std::vector<std::unique_ptr<Chunk>> chunks_;  // never moved: the list links their slots
  std::uint32_t made_ = 0;
  std::deque<std::uint32_t> free_;
};

inline void PoolTimer::stop() {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->stop(slot_);
}

}  // namespace vorn::session
