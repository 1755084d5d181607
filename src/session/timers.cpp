#include "session/timers.h"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// What the task posts, and to whom: the notices carry the guarded message's
// id, its kind and the name the creator gave.
struct Observer {
  std::uint32_t timer_id = 0;
  proto::SessionMessageType message_type = proto::SessionMessageType::Unspecified;
  std::optional<proto::EncodedName> name;
  SessionTx tx;
};

asio::awaitable<void> run_timer(std::shared_ptr<Timer::State> state, TimerConfig config, Observer observer) {
  log::trace(kTimerTarget, "timer started", log::kv("timer_id", observer.timer_id));
  Duration current = config.timeout;
  std::uint32_t expiries = 0;
  std::uint32_t timeouts_sent = 0;
  for (;;) {
    const Duration uncapped = doubled(config, expiries, current);
    current = next_wait(config, expiries, current);
    if (log::enabled(log::Level::Trace, kTimerTarget)) {
      const char* text = config.timer_type == TimerType::Constant ? "constant timer"
                         : current < uncapped                     ? "exponential timer (use max duration)"
                                                                  : "exponential timer";
      const std::uint64_t next_ms = whole_ms(current);
      log::trace(kTimerTarget, text, log::kv("timer_id", observer.timer_id), log::kv("next_ms", next_ms));
    }
    // A stop that came while the last notice waited for room in the channel:
    // the cancel it posted found no wait to end.
    if (state->stopped.load(std::memory_order_acquire)) break;
    state->wait.expires_after(current);
    boost::system::error_code ec;
    co_await state->wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped.load(std::memory_order_acquire)) break;
    ++expiries;
    if (config.max_retries && timeouts_sent >= *config.max_retries) {
      SessionMessage failure = TimerFailure{observer.timer_id, observer.message_type, observer.name, expiries};
      const bool sent = co_await observer.tx.send(std::move(failure));
      if (!sent)
        log::debug(kTimerFactoryTarget, "timer failure: session already closed, dropping",
                   log::kv("message_id", observer.timer_id), log::kv("error", "channel closed"));
      co_return;
    }
    SessionMessage timeout = TimerTimeout{observer.timer_id, observer.message_type, observer.name, expiries};
    const bool sent = co_await observer.tx.send(std::move(timeout));
    if (!sent)
      log::debug(kTimerFactoryTarget, "timer timeout: session already closed, dropping",
                 log::kv("message_id", observer.timer_id), log::kv("error", "channel closed"));
    ++timeouts_sent;
  }
  log::debug(kTimerFactoryTarget, "timer stopped", log::kv("timer_id", observer.timer_id));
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
    : state_(std::make_shared<State>(factory.executor)), timer_id_(timer_id) {
  Observer observer{timer_id, message_type, std::move(name), factory.session_tx};
  asio::co_spawn(state_->strand, run_timer(state_, factory.config, std::move(observer)), asio::detached);
}

void Timer::stop() {
  if (!state_) return;
  state_->stopped.store(true, std::memory_order_release);
  // The wait belongs to the task's strand: its cancel runs there too.
  asio::post(state_->strand, [s = state_] { s->wait.cancel(); });
  state_.reset();
}

}  // namespace vorn::session
