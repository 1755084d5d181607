// A child vornctl process for whole-process tests: started with arguments and
// extra environment, its standard output and error read on threads, signalled
// and waited for. Each test's processes end with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::e2e {

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test or bench killed by a signal (a ctest timeout, Ctrl-C) would
      // otherwise leave its nodes running and holding their ports. The signal
      // follows the thread that forked: every caller starts its children from
      // the thread that outlives them.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      // The child keeps its standard streams only: a listening socket of the
      // test (a control plane it plays) must not live on in the node, where it
      // would queue connections nobody accepts once the test closes it.
      ::close_range(3, ~0U, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    for (auto& t : readers_) t.join();
  }

  // Waits until standard output holds `text`; false when the process closed
  // its output first or `limit` passed.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || closed_ == 2; }) &&
           out_.find(text) != std::string::npos;
  }
  // Waits until standard output holds `text` at least `times` times.
  bool wait_for_count(const std::string& text, std::size_t times,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    const auto count = [&] { return count_in(out_, text); };
    return cv_.wait_for(lock, limit, [&] { return count() >= times || closed_ == 2; }) && count() >= times;
  }
  // How many times standard output holds `text` so far.
  std::size_t output_count(const std::string& text) {
    std::lock_guard lock(mu_);
    return count_in(out_, text);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // wait() within `limit`: nullopt while the process still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // What the process wrote; complete once wait() has returned and the pipes closed.
  std::string out() {
    finish_reading();
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    finish_reading();
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  static std::size_t count_in(const std::string& in, const std::string& text) {
    std::size_t n = 0;
    for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
    return n;
  }
  void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ++closed_;
    cv_.notify_all();
  }
  void finish_reading() {
    std::unique_lock lock(mu_);
    if (exited_) cv_.wait(lock, [&] { return closed_ == 2; });
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  std::vector<std::thread> readers_;
};

// How a run ended: its status, standard output and error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
// Runs to the end and returns its outcome. A process still running after
// `limit` is killed, and its outcome says so
// (status -1, and a last line of its error output): a run that never ends
// fails its test instead of holding up the whole suite.
inline Outcome run_to_end(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  Child c(args, env);
  if (const auto status = c.wait_for(limit)) return Outcome{*status, c.out(), c.err()};
  c.signal(SIGKILL);
  (void)c.wait();
  return Outcome{-1, c.out(), c.err() + "\n[still running after " + std::to_string(limit.count()) + " s: killed]\n"};
}

}  // namespace vorn::e2e
