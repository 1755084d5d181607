// Whether a node whose output goes to a file (as a user redirecting it has
// it) has started, judged by the node itself: the line it writes once each of
// its servers listens ("dataplane server started" naming the endpoint).
//
// A TCP connection to the node's port proves nothing of the node: another
// process may hold the port (the node then fails to bind it and exits), and a
// connection to a port nobody listens on can, now and then, meet itself on
// loopback (its own ephemeral port is the destination) and succeed. Either way
// the caller went on with a node that never started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/process.h"
#include "support/reserved_port.h"

namespace vorn::e2e {

struct NodeStart {
  bool up = false;
  // Why not: the node's exit status and its output, or what it had written
  // when the limit passed.
  std::string why;
};

inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The line a node writes once its server on `endpoint` (as its file names it) listens.
inline std::string server_started_line(const std::string& endpoint) {
  return "dataplane server started endpoint=" + endpoint;
}

// Waits until `started` holds of what the node wrote to `log`, while `node`
// runs, for at most `limit`. A node that exits first is reported at once with
// its status and its output.
inline NodeStart wait_for_node(Child& node, const std::filesystem::path& log,
                               const std::function<bool(const std::string&)>& started,
                               std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string text = file_text(log);
    if (started(text)) return {true, {}};
    if (auto status = node.wait_for(std::chrono::milliseconds(0))) {
      // Read again: what an exited node wrote is all there now.
      return {false, fmt::format("exited with status {} before it started:\n{}", *status, file_text(log))};
    }
    if (std::chrono::steady_clock::now() >= end)
      return {false, fmt::format("had not started after {} ms; its output so far:\n{}", limit.count(), text)};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// wait_for_node until `log` holds every line of `lines`.
inline NodeStart wait_for_node_lines(Child& node, const std::filesystem::path& log, const std::vector<std::string>& lines,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_for_node(
      node, log,
      [&lines](const std::string& text) {
        for (const auto& line : lines)
          if (text.find(line) == std::string::npos) return false;
        return true;
      },
      limit);
}

// wait_for_node_lines for a node serving plain gRPC on 127.0.0.1:`port` (and
// whatever else its file gives it, named in `more`).
inline NodeStart wait_for_node_start(Child& node, const std::filesystem::path& log, std::uint16_t port,
                                     std::vector<std::string> more = {},
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  more.insert(more.begin(), server_started_line(fmt::format("127.0.0.1:{}", port)));
  return wait_for_node_lines(node, log, more, limit);
}

// For a node that writes no line at its start (its log level above INFO):
// wait_for_node until 127.0.0.1:`port` takes a connection. Only for a port
// below the kernel's range for outgoing connections (support/reserved_port.h),
// which no connection can meet itself on.
inline NodeStart wait_for_node_port(Child& node, const std::filesystem::path& log, std::uint16_t port,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_for_node(
      node, log,
      [port](const std::string&) { return test::loopback_port_accepts(port); },
      limit);
}

}  // namespace vorn::e2e
