/*
 * Reads one thread's scheduler figures from procfs and turns them into CPU time, run delay and a
 * runnable flag. read_times fills two stack buffers and passes views of them to parse_times, which
 * gets the times through parse_schedstat and the state letter from the stat text. The result holds
 * plain values, so it outlives those buffers. A file that cannot be read or a field that does not
 * parse gives nullopt, not partial times.
 */
#include "datapath/thread_cpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace vorn::datapath::thread_cpu {
namespace {

// Takes the number off the front of `text`, so repeated calls walk the fields: "12 34 5" gives 12,
// then 34, and leaves " 5". Empty text, a sign or a value past 64 bits gives nullopt.
std::optional<std::uint64_t> number(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// The file's text into `buf` (a line of these files is short); empty on failure.
std::string_view read_file(const char* path, char* buf, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buf, size);
  ::close(fd);
  return n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view{};
}

}  // namespace

std::optional<SchedstatTimes> parse_schedstat(std::string_view schedstat) {
  const auto on_cpu = number(schedstat);
  const auto waited = number(schedstat);
  if (!on_cpu || !waited) return std::nullopt;
  return SchedstatTimes{std::chrono::nanoseconds(static_cast<std::int64_t>(*on_cpu)),
                        std::chrono::nanoseconds(static_cast<std::int64_t>(*waited))};
}

std::optional<ThreadTimes> parse_times(std::string_view schedstat, std::string_view stat) {
  const auto times = parse_schedstat(schedstat);
  // The name may hold spaces and parentheses: the state follows the last ')'.
  const auto close = stat.rfind(')');
  // In "7 (a) b) R" the last ')' is at index 7 and the state at 9; text that ends before the state
  // is refused.
  if (!times || close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  ThreadTimes t;
  t.on_cpu = times->on_cpu;
  t.waited = times->waited;
  t.runnable = stat[close + 2] == 'R';
  return t;
}

std::optional<ThreadTimes> read_times(int tid) {
  if (tid <= 0) return std::nullopt;
  char path[48];
  char sched_buf[96];
  char stat_buf[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  const std::string_view schedstat = read_file(path, sched_buf, sizeof sched_buf);
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  const std::string_view stat = read_file(path, stat_buf, sizeof stat_buf);
  if (schedstat.empty() || stat.empty()) return std::nullopt;
  return parse_times(schedstat, stat);
}

}  // namespace vorn::datapath::thread_cpu
