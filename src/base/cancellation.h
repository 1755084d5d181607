// Cancellation tokens and the drain signal: the two stop requests every
// long-lived task selects on. Awaiting one inside a coroutine is in async_stop.h,
// which keeps Asio out of this header.
//
// Both are thin handles over std::stop_source, so copies share one state and a
// request is seen by every copy, on any thread.
#pragma once

#include <stop_token>

namespace vorn::base {

// Asks one task (or a tree of them, by sharing copies) to stop. Cancelling twice
// is harmless.
class CancellationToken {
 public:
  CancellationToken() = default;
  void cancel() const { source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }
  std::stop_token stop_token() const { return source_.get_token(); }

 private:
  // mutable: request_stop is a state change of the shared state, not of the handle.
  mutable std::stop_source source_;
};

// The node-wide "finish what you are doing and stop" signal of a shutdown. The
// owner starts it once; tasks hold DrainWatch copies.
class DrainWatch {
 public:
  bool is_draining() const { return token_.stop_requested(); }
  std::stop_token stop_token() const { return token_; }

 private:
  friend class DrainSignal;
  explicit DrainWatch(std::stop_token token) : token_(std::move(token)) {}
  std::stop_token token_;
};

class DrainSignal {
 public:
  void start_drain() const { source_.request_stop(); }
  bool is_draining() const { return source_.stop_requested(); }
  DrainWatch watch() const { return DrainWatch(source_.get_token()); }

 private:
  mutable std::stop_source source_;
};

}  // namespace vorn::base
