// What the controller and node command suites share: the effective settings a
// command gets for a loopback endpoint, and a way to run one operation to its
// end on the suite's io_context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/client.h"
#include "proto/control/controller.h"
#include "vornctl/commands/controller_ops.h"
#include "vornctl/error_report.h"
#include "vornctl/grpc_client.h"

namespace vorn::vornctl::test {

namespace asio = boost::asio;
using commands::controller::Output;

// As the entry resolves them for `--server <address>` and nothing else: plain
// text, a 15 s timeout, one connection attempt.
inline config::ClientConfig settings_for(const std::string& address) {
  config::ClientConfig c = config::ClientConfig::make_default();
  c.endpoint = "http://" + address;
  c.tls_setting = config::tls::TlsClientConfig::insecure_config();
  c.connect_timeout = base::Duration::from_secs(15);
  c.request_timeout = base::Duration::from_secs(15);
  c.backoff = config::BackoffConfig::fixed(base::Duration{}, 0);
  return c;
}

// A node's connection as listings receive it; its configuration text (which
// no listing shows) holds what looks like a secret.
inline proto::controller::ConnectionEntry connection(std::uint64_t id, std::int32_t type, std::int32_t direction,
                                                     std::optional<std::string> peer,
                                                     std::optional<std::string> link) {
  proto::controller::ConnectionEntry c;
  c.id = id;
  c.connection_type = type;
  c.direction = direction;
  c.peer_node_id = std::move(peer);
  c.link_id = std::move(link);
  c.config_data = R"({"endpoint":"http://secret-host:1","auth":{"password":"p"}})";
  return c;
}

// The whole report the entry would print for a failure.
inline std::string report_of(const Output& out) { return out ? std::string() : render_report(out.error()); }

struct CommandSuite : ::testing::Test {
  asio::io_context io;
  std::vector<std::string> warnings;
  WarnSink warn = [this](std::string_view w) { warnings.emplace_back(w); };

  // Runs one operation to its end; a hang fails the test.
  Output run(asio::awaitable<Output> op) {
    std::optional<Output> result;
    io.restart();
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, Output out) {
      if (e) {
        ADD_FAILURE() << "the operation threw";
      } else {
        result = std::move(out);
      }
      io.stop();
    });
    io.run_for(std::chrono::seconds(20));
    if (!result) {
      ADD_FAILURE() << "the operation did not finish";
      return std::unexpected(CliError{"did not finish", nullptr});
    }
    return std::move(*result);
  }
};

}  // namespace vorn::vornctl::test
