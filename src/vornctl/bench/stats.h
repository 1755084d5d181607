// What a benchmark run measured and how it is shown: each worker's
// ClientStats, their merge into BenchStats, the report lines, the latency
// block, and the CSV rows appended to a file.
//
// Rates divide what was actually handled (msg_count, msg_bytes), never the
// target a worker was set: a subscriber that received 900 of 1,000 messages
// in 2 s ran at 450 msgs/sec.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vornctl/error_report.h"

namespace vorn::vornctl::bench {

using Clock = std::chrono::steady_clock;

struct ClientStats {
  std::uint64_t target = 0;
  std::uint64_t msg_count = 0;
  std::uint64_t msg_bytes = 0;
  Clock::time_point start{};
  Clock::time_point end{};

  double elapsed_seconds() const;
};

struct BenchStats {
  std::vector<ClientStats> clients;
  std::vector<std::string> names;
  std::optional<Clock::time_point> start, end;
  std::uint64_t total_count = 0, total_bytes = 0, total_target = 0;

  void add(std::string name, const ClientStats& client);
};

std::string group_digits(std::int64_t v);
// A rate as the integer the report shows: truncated, saturating, NaN as 0.
std::int64_t rate_integer(double rate);
std::string count_text(std::uint64_t count, std::uint64_t target);
std::string byte_rate_text(double bytes_per_second);
// One worker's "N msgs/sec ~ B/sec", over its own span, or over the span of
// `run` (the run it is part of) when its own is zero.
std::string rate_line(const ClientStats& client, const BenchStats& run);
std::string report(const BenchStats& stats, const std::string& label);

using Latency = Clock::duration;
void sort_latencies(std::vector<Latency>& samples);
std::string latency_text(Latency d);
std::string latency_report(const std::vector<Latency>& sorted);

// (org, namespace) of `--prefix`.
std::expected<std::pair<std::string, std::string>, std::string> check_prefix(const std::string& prefix);

std::string run_id();
std::vector<std::string> csv_rows(const BenchStats& stats, const std::string& run_id, const std::string& client_prefix);
inline constexpr std::string_view kCsvHeader = "RunID,ClientID,MsgCount,MsgBytes,MsgsPerSec,BytesPerSec";
std::expected<void, CliError> append_csv(const std::string& path, const std::vector<std::string>& rows);

}  // namespace vorn::vornctl::bench
