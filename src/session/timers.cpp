#include "session/timers.h"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"

namespace vorn::session {

namespace asio = boost::asio;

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

}  // namespace

// The schedule and what the notices carry: the guarded message's id, its
// kind and the name the creator gave.
struct Timer::State {
  State(const TimerFactory& f, std::uint32_t id, proto::SessionMessageType type, std::optional<proto::EncodedName> n)
      : wait(f.executor), config(f.config), tx(f.session_tx), timer_id(id), message_type(type), name(std::move(n)),
        current(f.config.timeout) {}

  asio::steady_timer wait;
  TimerConfig config;
  SessionTx tx;
  std::uint32_t timer_id;
  proto::SessionMessageType message_type;
  std::optional<proto::EncodedName> name;
  Duration current;
  std::uint32_t expiries = 0;
  std::uint32_t timeouts_sent = 0;
  bool stopped = false;
};

namespace {

using State = Timer::State;

void on_expiry(const std::shared_ptr<State>& s);

void arm(const std::shared_ptr<State>& s) {
  const Duration uncapped = doubled(s->config, s->expiries, s->current);
  s->current = next_wait(s->config, s->expiries, s->current);
  if (log::enabled(log::Level::Trace, kTimerTarget)) {
    const char* text = s->config.timer_type == TimerType::Constant ? "constant timer"
                       : s->current < uncapped                     ? "exponential timer (use max duration)"
                                                                   : "exponential timer";
    const std::uint64_t next_ms = whole_ms(s->current);
    log::trace(kTimerTarget, text, log::kv("timer_id", s->timer_id), log::kv("next_ms", next_ms));
  }
  s->wait.expires_after(s->current);
  s->wait.async_wait([s](const boost::system::error_code&) {
    if (s->stopped) {
      log::debug(kTimerFactoryTarget, "timer stopped", log::kv("timer_id", s->timer_id));
      return;
    }
    on_expiry(s);
  });
}

// After a notice was handed to the session (or dropped with a closed one):
// the next wait, unless that was the failure or the timer was stopped meanwhile.
void after_notice(const std::shared_ptr<State>& s, bool final) {
  if (final) return;
  ++s->timeouts_sent;
  if (s->stopped) {
    log::debug(kTimerFactoryTarget, "timer stopped", log::kv("timer_id", s->timer_id));
    return;
  }
  arm(s);
}

void dropped(const State& s, bool final) {
  log::debug(kTimerFactoryTarget,
             final ? "timer failure: session already closed, dropping"
                   : "timer timeout: session already closed, dropping",
             log::kv("message_id", s.timer_id), log::kv("error", "channel closed"));
}

// A full session channel: wait for room, as the notice must not be lost; the
// schedule goes on from the moment it is handed over.
asio::awaitable<void> send_when_room(std::shared_ptr<State> s, SessionMessage notice, bool final) {
  const bool sent = co_await s->tx.send(notice);
  if (!sent) dropped(*s, final);
  after_notice(s, final);
}

void on_expiry(const std::shared_ptr<State>& s) {
  ++s->expiries;
  const bool final = s->config.max_retries && s->timeouts_sent >= *s->config.max_retries;
  SessionMessage notice = final ? SessionMessage{TimerFailure{s->timer_id, s->message_type, s->name, s->expiries}}
                                : SessionMessage{TimerTimeout{s->timer_id, s->message_type, s->name, s->expiries}};
  switch (s->tx.try_send(notice)) {
    case datapath::TrySend::Sent: break;
    case datapath::TrySend::Closed: dropped(*s, final); break;
    case datapath::TrySend::Full:
      asio::co_spawn(s->wait.get_executor(), send_when_room(s, std::move(notice), final), asio::detached);
      return;
  }
  after_notice(s, final);
}

}  // namespace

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
    : state_(std::make_shared<State>(factory, timer_id, message_type, std::move(name))), timer_id_(timer_id) {
  log::trace(kTimerTarget, "timer started", log::kv("timer_id", timer_id));
  arm(state_);
}

void Timer::stop() {
  if (!state_) return;
  state_->stopped = true;
  state_->wait.cancel();  // the pending wait ends at once, and with it the last reference
  state_.reset();
}

}  // namespace vorn::session
