// What the whole-process tests of serving nodes share: the built vornctl, a
// loopback port the system picks, the endpoint text of a port, the text of a
// node's file, and the coroutine form of a fatal check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "support/reserved_port.h"
namespace vorn::e2e {

// ASSERT_* returns, which a coroutine cannot: fail and leave with co_return.
#define CO_REQUIRE(cond, message)              \
  if (!(cond)) {                               \
    ADD_FAILURE() << #cond << ": " << message; \
    co_return;                                 \
  }

inline const std::string kVornctlPath = VORNCTL_PATH;

// A loopback port nobody listens on, kept from every other test process.
inline std::uint16_t free_loopback_port() { return ::vorn::test::reserved_loopback_port(); }

inline std::string loopback_endpoint(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// A node's file: service vorn/<name> (node id node-<name>) on two cores, with
// `drain_timeout` to close its links when it stops, serving plain text on
// 127.0.0.1:`port`; `rest` (its links or peers) follows its servers.
inline std::string node_yaml(const std::string& name, std::uint16_t port, std::string_view drain_timeout,
                             const std::string& rest) {
  return fmt::format("runtime:\n"
                     "  n_cores: 2\n"
                     "  drain_timeout: {1}\n"
                     "services:\n"
                     "  vorn/{0}:\n"
                     "    node_id: node-{0}\n"
                     "    dataplane:\n"
                     "      servers:\n"
                     "        - endpoint: \"127.0.0.1:{2}\"\n"
                     "          tls:\n"
                     "            insecure: true\n"
                     "{3}",
                     name, drain_timeout, port, rest);
}

// One entry of a static peer list: node-`name` at `endpoint` in plain text,
// with `extra` (indented client keys) after it.
inline std::string static_peer_entry(const std::string& name, const std::string& endpoint, std::string_view extra) {
  return fmt::format("            - node_id: node-{}\n"
                     "              endpoint: \"{}\"\n"
                     "              tls:\n"
                     "                insecure: true\n"
                     "{}",
                     name, endpoint, extra);
}

// The `peers` section of a service with the static list `entries`.
inline std::string static_peers_section(const std::string& entries) {
  return "    peers:\n"
         "      discovery:\n"
         "        type: static\n"
         "        peers:\n" +
         entries;
}

// A node's file as above whose dataplane dials a plain-text peer link to
// `peer_port` when one is given, and nothing otherwise.
inline std::string linked_node_yaml(const std::string& name, std::uint16_t port, std::string_view drain_timeout,
                                    std::optional<std::uint16_t> peer_port) {
  std::string clients = "      clients: []\n";
  if (peer_port)
    clients = fmt::format(
        "      clients:\n"
        "        - endpoint: \"{}\"\n"
        "          connection_type: peer\n"
        "          tls:\n"
        "            insecure: true\n",
        loopback_endpoint(*peer_port));
  return node_yaml(name, port, drain_timeout, clients);
}

}  // namespace vorn::e2e
