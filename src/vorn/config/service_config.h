// One entry of the node file's `services` section, and its two endpoint
// sections.
//
// ServiceConfiguration says who the node is (node id, domain, auth towards the
// control plane), what the data plane serves and dials, how the controller
// reaches the control plane, and whether peer sync runs. It is read by the
// loader (loader.h), checked with validate(), and then copied whole into the
// service it describes. Unknown keys are refused here, unlike in the link
// records below it: a misspelt `dataplane` would silently start a node that
// serves nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/auth/node.h"
#include "config/client.h"
#include "config/errors.h"
#include "config/reader.h"
#include "config/server.h"
#include "vorn/config/peers.h"

namespace vorn::vorn {

// Whether the data plane may pick a default gateway connection by itself.
enum class DefaultGatewayMode : std::uint8_t { Auto, Off };
std::string_view debug(DefaultGatewayMode m);  // "Auto", "Off"

// Listeners and links of the data plane, or of the controller.
// The routes a control plane may set on a node unless `max_routes` says otherwise.
inline constexpr std::uint64_t kDefaultMaxControlRoutes = 100000;

struct ServiceEndpointsConfig {
  bool enforce_pqc = false;
  std::vector<config::ServerConfig> servers;
  std::vector<config::ClientConfig> clients;
  std::vector<config::ClientConfig> outbound_clients;  // kept, not dialled at start-up
  // Controller section: how many routes the control planes may have this node
  // hold at once; a route beyond it is refused in its acknowledgement.
  std::uint64_t max_routes = kDefaultMaxControlRoutes;

  // A null section reads as the default one.
  static config::ReadResult<ServiceEndpointsConfig> from_value(const config::Value& v,
                                                               config::Ctx ctx = config::Ctx::yaml());
  // No post-quantum demand and no listener or link: for `controller`, no controller runs.
  bool is_default() const;
  // With `enforce_pqc`, every server, client and outbound client must speak
  // TLS 1.3; then every server and client passes its own check. Outbound
  // clients get only the TLS version check.
  std::expected<void, config::ConfigError> validate() const;
  friend bool operator==(const ServiceEndpointsConfig&, const ServiceEndpointsConfig&) = default;
};

// "node-" and a fresh UUID v4.
std::string default_node_id();

struct ServiceConfiguration {
  std::string node_id;
  std::optional<std::string> domain_name;
  std::optional<config::auth::AuthConfig> auth;
  ServiceEndpointsConfig dataplane;
  ServiceEndpointsConfig controller;
  std::optional<PeerConfig> peers;
  DefaultGatewayMode default_gateway = DefaultGatewayMode::Auto;
  // No key sets it: the reader leaves the generated default node id here and
  // the loader puts the name part of the entry's key in its place.
  std::string component_name;

  // A fresh generated node id, the same text as component_name, and every
  // other member at its default.
  static ServiceConfiguration make_default();
  // A null entry reads as every default. A given node_id is used, yet a new
  // default id is still drawn for component_name.
  static config::ReadResult<ServiceConfiguration> from_value(const config::Value& v,
                                                             config::Ctx ctx = config::Ctx::yaml());
  // The data-plane servers, then the data-plane clients, each by its own
  // check; then the controller section. The first failure is returned.
  std::expected<void, config::ConfigError> validate() const;
  friend bool operator==(const ServiceConfiguration&, const ServiceConfiguration&) = default;
};

}  // namespace vorn::vorn
