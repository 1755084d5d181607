// The stop requests that the background tasks of a token source follow besides
// the release of their source's last handle: the node's cancellation token and its
// drain signal. The builders of a link's credentials pass them down; each task
// hooks them for its whole life, so a node that stops or drains leaves no renewal
// running, and a task that ends first unhooks itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/cancellation.h"

namespace vorn::auth {

struct TaskStops {
  std::optional<base::CancellationToken> cancel;
  std::optional<base::DrainWatch> drain;

  bool requested() const {
    return (cancel && cancel->is_cancelled()) || (drain && drain->is_draining());
  }
};

// Runs `on_stop` when either request comes, at once when one already has; never
// after the hook is destroyed. `on_stop` may run on any thread, so it only flags
// and posts.
class StopHook {
 public:
  StopHook(const TaskStops& stops, std::function<void()> on_stop) {
    if (stops.cancel) cancel_.emplace(stops.cancel->stop_token(), on_stop);
    if (stops.drain) drain_.emplace(stops.drain->stop_token(), std::move(on_stop));
  }
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;

 private:
  std::optional<std::stop_callback<std::function<void()>>> cancel_;
  std::optional<std::stop_callback<std::function<void()>>> drain_;
};

// The background renewal tasks of both source kinds alive in this process: a
// gauge for diagnostics, and what shows that a stopped node left none behind.
std::size_t live_token_tasks();

// Counts one task for as long as it lives in the task's frame.
class LiveTask {
 public:
  LiveTask();
  ~LiveTask();
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
};

}  // namespace vorn::auth
