// Paces the fetches of one issuer's keys: at most one runs at a time (lookups that
// arrive meanwhile wait for its end and share its outcome), and at most one starts
// per interval. Anyone can send a token that makes a verifier look for keys, and
// each such lookup would otherwise cost the issuer a discovery and a key-set
// request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "auth/errors.h"
#include "base/async_stop.h"

namespace vorn::auth {

// Between two fetch starts for one issuer. A rotated key is picked up at most this
// late, while tokens made up to miss the cache cost the issuer at most one fetch
// per interval.
inline constexpr std::chrono::seconds kMinFetchInterval{5};

// One fetch, seen by the lookups that wait for it.
struct PacedFetch {
  std::stop_source done;
  std::optional<AuthError> error;  // written before `done` is requested
};

// One issuer's fetches: the one running, if any, when the last one started and how
// the last finished one failed. The owner guards it with its own lock.
struct FetchSlot {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<PacedFetch> running;
  std::optional<Clock::time_point> started;
  std::optional<AuthError> last_error;

  // What a lookup that needs a fetch does: start one (`mine`), wait for the one
  // running, or neither (`fetch` null: the last start is too recent).
  struct Claim {
    std::shared_ptr<PacedFetch> fetch;
    bool mine = false;
  };
  // The caller holds the owner's lock.
  Claim claim(Clock::time_point now, Clock::duration min_interval) {
    if (running) return {running, false};
    if (started && now - *started < min_interval) return {};
    running = std::make_shared<PacedFetch>();
    started = now;
    return {running, true};
  }
  // Ends `fetch`'s turn; the caller holds the owner's lock, and wakes the waiters
  // (`fetch->done.request_stop()`) once it has let it go.
  void end(const std::shared_ptr<PacedFetch>& fetch) {
    if (running != fetch) return;
    running.reset();
    last_error = fetch->error;
  }
};

// The turn of the lookup that runs a fetch: ends it however the lookup's frame goes
// (a return, or the frame destroyed while it waits), so that the lookups waiting
// for it are never left waiting. `release` ends the slot's turn under the owner's
// lock; the waiters are woken after it.
struct FetchTurn {
  std::shared_ptr<PacedFetch> fetch;
  std::function<void()> release;
  FetchTurn(std::shared_ptr<PacedFetch> f, std::function<void()> r) : fetch(std::move(f)), release(std::move(r)) {}
  FetchTurn(const FetchTurn&) = delete;
  FetchTurn& operator=(const FetchTurn&) = delete;
  ~FetchTurn() {
    release();
    fetch->done.request_stop();
  }
};

// Waits for a fetch another lookup runs; its error, if it failed.
inline boost::asio::awaitable<std::optional<AuthError>> await_fetch(std::shared_ptr<PacedFetch> fetch) {
  co_await base::async_wait_stop(fetch->done.get_token());
  co_return fetch->error;
}

}  // namespace vorn::auth
