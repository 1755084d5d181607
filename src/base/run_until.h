// Running a task until it ends, a time limit passes or a stop is requested,
// without waiting for the task when it loses (see run_until).
//
// Header-only, so src/base itself keeps no Boost dependency; components that
// use it link Boost::headers.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::base {

// How a run_until ended.
enum class RunEnd { Done, TimedOut, Stopped, Cancelled };

template <class T>
struct RunOutcome {
  RunEnd end = RunEnd::Done;
  std::optional<T> value;  // set when end is Done
  // The work threw; it ended all the same.
  std::exception_ptr error;
};

// `work`, run on `work_ex` until it ends, `limit` passes, `stop` is requested or
// the caller is cancelled, whichever comes first. The work runs as a task of its
// own, so the caller never waits for the loser: a race with awaitable operators
// waits for both sides, and work that ignores its cancellation (a layer that does
// not pass it on, a name lookup) would hold the caller for as long as its peer is
// silent. When the work loses it is cancelled on its strand and left to end by
// itself; what it returns then is dropped, which closes any stream in it. The
// work must own what it uses (no references into the caller's frame).
template <class T>
boost::asio::awaitable<RunOutcome<T>> run_until(boost::asio::awaitable<T> work, boost::asio::any_io_executor work_ex,
                                                std::optional<std::chrono::steady_clock::duration> limit,
                                                std::stop_token stop = {}) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  struct Race {
    std::mutex mu;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    asio::cancellation_signal cancel;  // emitted on the work's strand only
  };
  using Wake = asio::experimental::concurrent_channel<void(error_code, RunEnd)>;
  auto race = std::make_shared<Race>();
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 3);
  auto strand = asio::make_strand(work_ex);
  asio::co_spawn(strand, std::move(work),
                 asio::bind_cancellation_slot(race->cancel.slot(),
                                              asio::bind_executor(strand, [race, wake](std::exception_ptr e, T v) {
                                                {
                                                  std::lock_guard lock(race->mu);
                                                  race->done = true;
                                                  if (e) race->error = e;
                                                  else race->value.emplace(std::move(v));
                                                }
                                                wake->try_send(error_code(), RunEnd::Done);
                                              })));
  asio::steady_timer timer(strand);
  if (limit) {
    timer.expires_after(*limit);
    timer.async_wait([wake](error_code ec) {
      if (!ec) wake->try_send(error_code(), RunEnd::TimedOut);
    });
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible())
    on_stop.emplace(stop, std::function<void()>([wake] { wake->try_send(error_code(), RunEnd::Stopped); }));
  auto [ec, end] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  on_stop.reset();
  timer.cancel();
  RunOutcome<T> out;
  {
    std::lock_guard lock(race->mu);
    if (race->done) {
      out.value = std::move(race->value);
      out.error = race->error;
      co_return out;
    }
  }
  asio::post(strand, [race] { race->cancel.emit(asio::cancellation_type::terminal); });
  out.end = ec ? RunEnd::Cancelled : end;
  co_return out;
}

}  // namespace vorn::base
