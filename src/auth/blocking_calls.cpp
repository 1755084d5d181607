#include "auth/blocking_calls.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::auth::blocking {

namespace {

namespace asio = boost::asio;

class Pool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No new thread: a busy one takes the job when it is done. With none at all the
      // job runs here rather than never.
      lock.lock();
      --threads_;
      if (threads_ > 0) return;
      auto stranded = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      stranded();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool woken = cv_.wait_for(lock, kIdleLifetime, [&] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job held goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mutex_
  std::size_t idle_ = 0;                              // guarded by mutex_
  std::size_t threads_ = 0;                           // guarded by mutex_
};

// Never destroyed: at exit a thread may still wait in a lock held by another process.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// The calls whose callers wait on one execution context. Its shutdown (before the
// context's scheduler goes) abandons those still running, so no call ever posts to
// a context that is gone.
class Tracker : public asio::execution_context::service {
 public:
  using key_type = Tracker;
  static asio::execution_context::id id;
  explicit Tracker(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::shared_ptr<detail::PendingBase> call) {
    std::lock_guard lock(mutex_);
    std::erase_if(calls_, [](const std::shared_ptr<detail::PendingBase>& c) {
      std::lock_guard l(c->mutex);
      return c->settled;
    });
    calls_.push_back(std::move(call));
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<detail::PendingBase>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(calls_);
    }
    for (auto& c : calls) {
      std::lock_guard l(c->mutex);
      if (c->settled) continue;
      c->settled = true;
      c->abandon_locked();
    }
  }

  std::mutex mutex_;  // taken before a call's own mutex, never after it
  std::vector<std::shared_ptr<detail::PendingBase>> calls_;
};

asio::execution_context::id Tracker::id;

}  // namespace

void submit(std::move_only_function<void()> job) { pool().submit(std::move(job)); }

namespace detail {
void track(asio::execution_context& context, std::shared_ptr<PendingBase> call) {
  asio::use_service<Tracker>(context).add(std::move(call));
}
}  // namespace detail

}  // namespace vorn::auth::blocking
