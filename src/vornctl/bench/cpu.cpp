#include "vornctl/bench/cpu.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vornctl/bench/stats.h"

namespace vorn::vornctl::bench {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text, int base = 10) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The socket inodes listening on `port` in one of /proc/net/tcp{,6}.
void listening_inodes(const char* table, std::uint16_t port, std::vector<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  constexpr std::string_view kListen = "0A";
  while (std::getline(in, line)) {
    const auto f = fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != kListen) continue;
    const auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto p = parse_u64(f[1].substr(colon + 1), 16);
    if (p && *p == port && f[9] != "0") out.emplace_back(f[9]);
  }
}

}  // namespace

double process_cpu_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::optional<std::uint64_t> stat_cpu_ticks(std::string_view line) {
  // The command name, in parentheses, may hold blanks and parentheses itself:
  // the fields that follow start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto f = fields(line.substr(close + 1));
  // From field 3 (state) on: utime and stime are fields 14 and 15.
  if (f.size() < 13) return std::nullopt;
  const auto user = parse_u64(f[11]), system = parse_u64(f[12]);
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

std::optional<double> other_process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto ticks = stat_cpu_ticks(line);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || per_second <= 0) return std::nullopt;
  return static_cast<double>(*ticks) / static_cast<double>(per_second);
}

ThreadTimes thread_cpu_seconds(pid_t pid) {
  ThreadTimes out;
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const auto tid = parse_u64(task.path().filename().native());
    if (!tid) continue;
    ThreadCpu t;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream sched(task.path() / "schedstat");
    std::string ran, waited;
    if (sched >> ran >> waited) {
      const auto r = parse_u64(ran), w = parse_u64(waited);
      if (!r || !w) continue;
      t.seconds = static_cast<double>(*r) * 1e-9;
      t.waited = static_cast<double>(*w) * 1e-9;
    } else {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || per_second <= 0) continue;
      const auto ticks = stat_cpu_ticks(line);
      if (!ticks) continue;
      t.seconds = static_cast<double>(*ticks) / static_cast<double>(per_second);
    }
    out.emplace(static_cast<pid_t>(*tid), std::move(t));
  }
  return out;
}

std::optional<BusiestThread> busiest_thread(const ThreadTimes& before, const ThreadTimes& after, double seconds) {
  if (!(seconds > 0)) return std::nullopt;
  std::optional<BusiestThread> best;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    const bool old = then != before.end();
    const double ran = (now.seconds - (old ? then->second.seconds : 0.0)) / seconds;
    const double waited = (now.waited - (old ? then->second.waited : 0.0)) / seconds;
    if (!best || ran + waited > best->share + best->waiting) best = BusiestThread{tid, now.name, ran, waited};
  }
  return best;
}

std::optional<std::uint16_t> loopback_port(std::string_view server) {
  if (const auto scheme = server.find("://"); scheme != std::string_view::npos) server.remove_prefix(scheme + 3);
  server = server.substr(0, server.find('/'));
  std::string_view host, port;
  if (server.starts_with('[')) {
    const auto end = server.find(']');
    if (end == std::string_view::npos || end + 1 >= server.size() || server[end + 1] != ':') return std::nullopt;
    host = server.substr(1, end - 1);
    port = server.substr(end + 2);
  } else {
    const auto colon = server.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  if (host != "localhost" && host != "::1" && !host.starts_with("127.")) return std::nullopt;
  const auto p = parse_u64(port);
  if (!p || *p == 0 || *p > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*p);
}

std::optional<pid_t> listening_pid(std::uint16_t port) {
  std::vector<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  std::vector<std::string> wanted;
  for (const auto& inode : inodes) wanted.push_back("socket:[" + inode + "]");
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = parse_u64(proc.path().filename().native());
    if (!pid || static_cast<pid_t>(*pid) == self) continue;
    std::error_code fd_ec;
    // Processes of other users cannot be looked into: they are passed over.
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (link_ec) continue;
      for (const auto& w : wanted)
        if (target.native() == w) return static_cast<pid_t>(*pid);
    }
  }
  return std::nullopt;
}

std::optional<NodeProcess> find_node(std::string_view server, std::optional<std::uint64_t> node_pid) {
  if (node_pid) return NodeProcess{static_cast<pid_t>(*node_pid), "given by --node-pid"};
  const auto port = loopback_port(server);
  if (!port) return std::nullopt;
  const auto pid = listening_pid(*port);
  if (!pid) return std::nullopt;
  return NodeProcess{*pid, fmt::format("listening on port {}", *port)};
}

CpuWindow::Reading CpuWindow::read() const {
  Reading r;
  r.self = process_cpu_seconds();
  r.wall = Clock::now();
  r.self_threads = thread_cpu_seconds(::getpid());
  if (node_) {
    r.node = other_process_cpu_seconds(node_->pid);
    r.node_threads = thread_cpu_seconds(node_->pid);
  }
  return r;
}

void CpuWindow::open() {
  std::lock_guard lock(mu_);
  if (first_) return;
  first_ = read();
  polled_ = polling_now_;
}

void CpuWindow::close() {
  std::lock_guard lock(mu_);
  if (first_) last_ = read();
}

void CpuWindow::polling_changed(bool on) {
  std::lock_guard lock(mu_);
  polling_now_ = on;
  if (on && first_ && !last_) polled_ = true;
}

std::string CpuWindow::report(std::uint64_t messages) const {
  std::lock_guard lock(mu_);
  if (!first_) return {};
  const Reading last = last_ ? *last_ : read();
  const double n = messages > 0 ? static_cast<double>(messages) : 1.0;
  const double seconds = std::chrono::duration<double>(last.wall - first_->wall).count();
  std::string out = fmt::format(
      "CPU per message: bench {:.2f} \u00b5s (this process, user+system over the measured {:.2f} s, {} msgs)\n",
      (last.self - first_->self) / n * 1e6, seconds, group_digits(static_cast<std::int64_t>(std::min<std::uint64_t>(messages, INT64_MAX))));
  out += poll_.count() > 0 && polled_
             ? fmt::format("  (its threads poll {} \u00b5s for work before they sleep, and the polling counts: an upper "
                           "bound of the work; VORN_RUNTIME_POLL_US=0 turns polling off and counts the work and the "
                           "wake-ups alone)\n",
                           poll_.count())
             : std::string("  (polling off: the work and the wake-ups from sleep alone)\n");
  if (!node_) {
    out += "CPU per message: node not measured (no local process found listening on the --server port; give "
           "--node-pid)\n";
  } else if (!first_->node || !last.node) {
    out += fmt::format("CPU per message: node not measured (/proc/{}/stat could not be read)\n", node_->pid);
  } else {
    out += fmt::format("CPU per message: node {:.2f} \u00b5s (pid {}, {}, from /proc/{}/stat)\n",
                       (*last.node - *first_->node) / n * 1e6, node_->pid, node_->how, node_->pid);
  }
  const auto busiest = [&](const char* who, const ThreadTimes& before, const ThreadTimes& after) {
    const auto b = busiest_thread(before, after, seconds);
    return b ? fmt::format("{} {:.2f} of a CPU and {:.2f} waiting for one (thread {}, {})", who, b->share, b->waiting,
                           b->tid, b->name)
             : std::string();
  };
  std::string threads = busiest("bench", first_->self_threads, last.self_threads);
  if (const std::string node = busiest("node", first_->node_threads, last.node_threads); !node.empty())
    threads += (threads.empty() ? "" : ", ") + node;
  if (!threads.empty())
    out += "Busiest thread: " + threads + " over the measured window; one whose two shares add up to about 1.00 "
           "bounds the run\n";
  return out;
}

}  // namespace vorn::vornctl::bench
