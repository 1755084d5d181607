/*
 * Turns the counts, byte totals and time spans of a run's workers into report text and CSV rows.
 * BenchStats::add folds each worker into the totals and widens the run's span; rate_line, report
 * and csv_rows then read that merged state, so every worker has to be added before they are
 * called. Rates come from per_second over a span picked by worker_seconds or run_seconds.
 * latency_report picks percentiles by position, which needs the samples ordered by sort_latencies
 * first. append_csv does the file writing, under a lock on the file.
 */
#include "vornctl/bench/stats.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <limits>

namespace vorn::vornctl::bench {

namespace {

// A span of zero gives a rate of 0, where the division would give infinity or NaN. The span
// functions here return 0 whenever there is no usable span.
double per_second(double amount, double seconds) { return seconds != 0 ? amount / seconds : 0.0; }

// The run lasts from the earliest start to the latest end, overlaps counted once: workers active
// from 0 to 2 s and from 1 to 4 s make a run of 4 s, not 5.
double run_seconds(const BenchStats& s) {
  if (!s.start || !s.end || *s.end <= *s.start) return 0;
  // Whole seconds and the remainder are converted apart: 2,500,000,000 ns becomes 2 + 0.5.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*s.end - *s.start).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The time a worker's rate divides by. A worker's own span runs from its first
// message to its last, so one that handled a single message (or all of them
// within one tick of the clock) has none, and its rate would show as 0 beside
// a totals line that divides the same messages by the run's span. Such a
// worker is measured over the run's span, the totals line's rule: its rate is
// then its share of the totals line's.
double worker_seconds(const ClientStats& c, const BenchStats& s) {
  const double own = c.elapsed_seconds();
  return own > 0 ? own : run_seconds(s);
}

// The fraction is cut off, not rounded: 1234.9 shows as 1,234.
std::string grouped_rate(double r) { return group_digits(rate_integer(r)); }

// Takes the error number as an argument, so a caller can save errno before a close() that may
// overwrite it.
CliError io_error(std::string text, int err) { return CliError{std::move(text), base::make_cause(std::strerror(err))}; }

}  // namespace

// An end at or before the start counts as no time at all, which is the case worker_seconds
// replaces with the run's span.
double ClientStats::elapsed_seconds() const {
  if (end <= start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// names and clients grow together, so index i means the same worker in both. The first worker
// finds start and end empty and sets both.
void BenchStats::add(std::string name, const ClientStats& c) {
  names.push_back(std::move(name));
  clients.push_back(c);
  if (!start || c.start < *start) start = c.start;
  if (!end || !(c.end < *end)) end = c.end;
  total_count += c.msg_count;
  total_bytes += c.msg_bytes;
  total_target += c.target;
}

std::string group_digits(std::int64_t v) {
  const bool negative = v < 0;
  // The magnitude of the most negative value does not fit a signed number.
  const std::uint64_t mag = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  const std::string digits = std::to_string(mag);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
    // at i = 1 (six left) and at i = 4 (three left), giving 1,234,567. Without the test on i,
    // 123456 would begin with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

// The bounds are checked before the cast, because converting a double that does not fit the
// integer is undefined behaviour.
std::int64_t rate_integer(double r) {
  if (std::isnan(r)) return 0;
  // As a double this literal rounds up to 2^63, the first value that no longer fits, hence >= and
  // not >.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// 900 of 1,000 gives "900/1,000 msgs, 100 dropped". A count above its target shows 0 dropped,
// since the unsigned subtraction would wrap round.
std::string count_text(std::uint64_t count, std::uint64_t target) {
  // group_digits takes a signed number, so larger counts are capped at INT64_MAX instead of
  // turning negative.
  auto g = [](std::uint64_t x) { return group_digits(static_cast<std::int64_t>(std::min<std::uint64_t>(x, INT64_MAX))); };
  if (count == target) return g(count) + " msgs";
  return fmt::format("{}/{} msgs, {} dropped", g(count), g(target), g(target > count ? target - count : 0));
}

std::string byte_rate_text(double x) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  // Written as a negation so that NaN is caught here too and never reaches the unit index below.
  if (!(x >= 1024)) return fmt::format("{:.2f} B", x);
  // The divisor is the natural logarithm of 1024, so the whole part of the quotient is the unit's
  // index: 1536 gives about 1.06, index 1, "1.50 KiB".
  const double e_real = std::log(x) / 6.931471805599453;
  // The comparison comes before the cast, so infinity is never cast, and anything past the last
  // unit stays in TiB.
  const std::uint64_t e = std::min<std::uint64_t>(e_real >= 4 ? 4 : static_cast<std::uint64_t>(e_real), 4);
  return fmt::format("{:.2f} {}", x / std::pow(1024.0, static_cast<double>(e)), kUnits[e]);
}

std::string rate_line(const ClientStats& c, const BenchStats& run) {
  const double t = worker_seconds(c, run);
  return fmt::format("{} msgs/sec ~ {}/sec", grouped_rate(per_second(static_cast<double>(c.msg_count), t)),
                     byte_rate_text(per_second(static_cast<double>(c.msg_bytes), t)));
}

std::string report(const BenchStats& s, const std::string& label) {
  std::string out;
  // A single worker gets only the totals line; a spread over one rate would say nothing.
  if (s.clients.size() >= 2) {
    std::vector<double> rates;
    for (std::size_t i = 0; i < s.clients.size(); ++i) {
      const auto& c = s.clients[i];
      out += fmt::format("  [{}] {} ({})\n", s.names[i], rate_line(c, s), count_text(c.msg_count, c.target));
      rates.push_back(per_second(static_cast<double>(c.msg_count), worker_seconds(c, s)));
    }
    // The bounds start at opposite extremes so the first rate replaces both. The lower one is
    // -max(), because min() of a double is its smallest positive value.
    double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max(), sum = 0;
    for (double r : rates) {
      if (!std::isnan(r)) {
        lo = std::min(lo, r);
        hi = std::max(hi, r);
      }
      sum += r;
    }
    const double avg = sum / static_cast<double>(rates.size());
    double sq = 0;
    for (double r : rates) sq += (r - avg) * (r - avg);
    // Divides by the number of rates, not by one less: rates of 100 and 300 have an average of 200
    // and a deviation of 100.
    const double stddev = std::sqrt(sq / static_cast<double>(rates.size()));
    out += fmt::format("  min {} | avg {} | max {} | stddev {} msgs/sec\n", grouped_rate(lo), grouped_rate(avg),
                       grouped_rate(hi), grouped_rate(stddev));
  }
  // The total is not the sum of the worker rates: two workers of 1,000 messages, one running in
  // the first second and one in the next, show 1,000 each and 1,000 together.
  const double t = run_seconds(s);
  out += fmt::format("{}: {} msgs/sec ~ {}/sec ({})\n", label, grouped_rate(per_second(static_cast<double>(s.total_count), t)),
                     byte_rate_text(per_second(static_cast<double>(s.total_bytes), t)),
                     count_text(s.total_count, s.total_target));
  return out;
}

void sort_latencies(std::vector<Latency>& samples) { std::stable_sort(samples.begin(), samples.end()); }

// The unit is chosen by whole microseconds, so anything below one is cut off in the first two
// forms: 999,900 ns is 999µs and 1,500,000 ns is 1.50ms.
std::string latency_text(Latency d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const std::int64_t secs = ns / 1000000000, nanos = ns % 1000000000;
  const std::int64_t micros = secs * 1000000 + nanos / 1000;
  if (micros < 1000) return fmt::format("{}\u00b5s", micros);
  if (micros < 1000000) return fmt::format("{:.2f}ms", static_cast<double>(micros) / 1000.0);
  return fmt::format("{:.2f}s", static_cast<double>(secs) + static_cast<double>(nanos) / 1e9);
}

// Expects samples in ascending order; an empty list gives an empty string, not a block of zeros.
std::string latency_report(const std::vector<Latency>& v) {
  if (v.empty()) return {};
  // The position is truncated and nothing is interpolated. With 10 samples p50 is at 4.5, so index
  // 4, and p99 at 8.91, so index 8, one below the maximum.
  const auto at = [&](double p) {
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) / 100.0)];
  };
  return fmt::format("\nLatency:\n  min    {}\n  p50    {}\n  p75    {}\n  p90    {}\n  p95    {}\n  p99    {}\n  max    {}\n",
                     latency_text(v.front()), latency_text(at(50)), latency_text(at(75)), latency_text(at(90)),
                     latency_text(at(95)), latency_text(at(99)), latency_text(v.back()));
}

// Splits at the first slash only, so "a/b/c" gives "a" and "b/c". Blanks round each part are
// removed, and a part left empty is refused.
std::expected<std::pair<std::string, std::string>, std::string> check_prefix(const std::string& prefix) {
  const std::string error = "--prefix must be in org/namespace format, e.g. bench/test";
  const auto slash = prefix.find('/');
  if (slash == std::string::npos) return std::unexpected(error);
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
  };
  std::string org = trim(prefix.substr(0, slash)), ns = trim(prefix.substr(slash + 1));
  if (org.empty() || ns.empty()) return std::unexpected(error);
  return std::pair{std::move(org), std::move(ns)};
}

// UTC to the second, so runs started within the same second share an id.
std::string run_id() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Clients are numbered from 1 in the order they were added. Numbers are written without digit
// grouping, whose commas would split the fields.
std::vector<std::string> csv_rows(const BenchStats& s, const std::string& id, const std::string& client_prefix) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < s.clients.size(); ++i) {
    const auto& c = s.clients[i];
    const double t = worker_seconds(c, s);
    rows.push_back(fmt::format("{},{}{},{},{},{:.0f},{:.2f}\n", id, client_prefix, i + 1, c.msg_count, c.msg_bytes,
                               per_second(static_cast<double>(c.msg_count), t),
                               per_second(static_cast<double>(c.msg_bytes), t)));
  }
  return rows;
}

std::expected<void, CliError> append_csv(const std::string& path, const std::vector<std::string>& rows) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error("failed to open " + path, errno));
  // Two processes of one run (a publisher and a subscriber given the same
  // file) may append at once: the lock makes "empty, so a header first" and
  // the write one step, so only the first writes the header.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string out;
  // The length is read only once the lock is held; read earlier, it could miss a header another
  // process was just writing. Closing the descriptor gives the lock back, on the error paths as
  // well.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error("failed to read the length of " + path, err));
  }
  if (st.st_size == 0) out += std::string(kCsvHeader) + "\n";
  for (const auto& r : rows) out += r;
  std::size_t done = 0;
  while (done < out.size()) {
    // A write may take only part of the bytes, so the loop goes on from what was accepted.
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error("failed to write " + path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // A full disk or a network file system can report the failed write only here.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error("failed to write " + path, err));
  }
  if (::close(fd) != 0) return std::unexpected(io_error("failed to close " + path, errno));
  return {};
}

}  // namespace vorn::vornctl::bench
