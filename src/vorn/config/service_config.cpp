/*
 * Reads one entry of `services` into a ServiceConfiguration and checks the result in a separate
 * step. kServiceRecord hands the endpoint groups, auth and peers to their own readers, and keys
 * absent from the entry keep the values of make_default. from_value does not call validate, so a
 * caller that needs a checked entry runs it afterwards, as parse_and_validate_services does.
 */
#include "vorn/config/service_config.h"

#include <array>

#include "config/record.h"
#include "config/tls/common.h"

namespace vorn::vorn {

using namespace config;  // the reading toolkit: record, field, codecs

namespace {

using Servers = ListOf<Via<ServerConfig, ServerConfig::from_value>>;
using Clients = ListOf<Via<ClientConfig, ClientConfig::from_value>>;

// Both `dataplane` and `controller` are read with this record, so a key added here is accepted in
// both.
constexpr auto kEndpointsRecord = record<ServiceEndpointsConfig>(
    "ServiceEndpointsConfig", SeqForm{}, UnknownKeys::Refuse,
    field<&ServiceEndpointsConfig::enforce_pqc, Bool>("enforce_pqc"),
    field<&ServiceEndpointsConfig::servers, Servers>("servers"),
    field<&ServiceEndpointsConfig::clients, Clients>("clients"),
    field<&ServiceEndpointsConfig::outbound_clients, Clients>("outbound_clients"),
    field<&ServiceEndpointsConfig::max_routes, UInt<U64>>("max_routes"));

constexpr std::array<std::string_view, 2> kGatewayModes{"auto", "off"};

using Endpoints = Via<ServiceEndpointsConfig, ServiceEndpointsConfig::from_value>;
using NodeAuth = Via<auth::AuthConfig, auth::read_node_auth>;
using Peers = Via<PeerConfig, PeerConfig::from_value>;

// component_name has no field here, so an entry that spells it out is refused as having an unknown
// key. Its value comes from the entry's key in `services`, set by parse_services.
constexpr auto kServiceRecord = record<ServiceConfiguration>(
    "ServiceConfiguration", SeqForm{}, UnknownKeys::Refuse, field<&ServiceConfiguration::node_id, Str>("node_id"),
    field<&ServiceConfiguration::domain_name, Opt<Str>>("domain_name"),
    field<&ServiceConfiguration::auth, Opt<NodeAuth>>("auth"),
    field<&ServiceConfiguration::dataplane, Endpoints>("dataplane"),
    field<&ServiceConfiguration::controller, Endpoints>("controller"),
    field<&ServiceConfiguration::peers, Opt<Peers>>("peers"),
    field<&ServiceConfiguration::default_gateway, UnitEnum<DefaultGatewayMode, kGatewayModes>>("default_gateway"));

// Passes true outright because the caller has already tested enforce_pqc. The TLS error is wrapped
// as TlsConfig so that it fits the ConfigError result of validate.
std::expected<void, ConfigError> require_tls13(const tls::common::Config& tls) {
  if (auto r = tls::check_enforce_pqc(true, tls.tls_version); !r)
    return std::unexpected(ConfigError::wrap(ConfigError::Kind::TlsConfig, r.error()));
  return {};
}

}  // namespace

std::string_view debug(DefaultGatewayMode m) { return m == DefaultGatewayMode::Auto ? "Auto" : "Off"; }

ReadResult<ServiceEndpointsConfig> ServiceEndpointsConfig::from_value(const Value& v, Ctx ctx) {
  return read_record(v, kEndpointsRecord, ctx);
}

bool ServiceEndpointsConfig::is_default() const {
  return !enforce_pqc && servers.empty() && clients.empty() && outbound_clients.empty();
}

std::expected<void, ConfigError> ServiceEndpointsConfig::validate() const {
  // This pass covers all three lists before the links' own checks begin, so a refused TLS version
  // is reported ahead of another mistake in an earlier link. The first failure is returned.
  if (enforce_pqc) {
    for (const ServerConfig& s : servers)
      if (auto r = require_tls13(s.tls_setting.config); !r) return r;
    for (const ClientConfig& c : clients)
      if (auto r = require_tls13(c.tls_setting.config); !r) return r;
    for (const ClientConfig& c : outbound_clients)
      if (auto r = require_tls13(c.tls_setting.config); !r) return r;
  }
  for (const ServerConfig& s : servers)
    if (auto r = s.validate(); !r) return r;
  for (const ClientConfig& c : clients)
    if (auto r = c.validate(); !r) return r;
  return {};
}

std::string default_node_id() { return "node-" + default_link_id(); }

ServiceConfiguration ServiceConfiguration::make_default() {
  ServiceConfiguration s;
  s.node_id = default_node_id();
  // The id is generated once and copied, so both names agree whatever default_node_id would return
  // on a second call.
  s.component_name = s.node_id;
  return s;
}

ReadResult<ServiceConfiguration> ServiceConfiguration::from_value(const Value& v, Ctx ctx) {
  // A `node_id` in the file replaces only that member. component_name keeps the generated id until
  // the caller sets it.
  return read_record(v, kServiceRecord, ctx, make_default());
}

std::expected<void, ConfigError> ServiceConfiguration::validate() const {
  for (const ServerConfig& s : dataplane.servers)
    if (auto r = s.validate(); !r) return r;
  for (const ClientConfig& c : dataplane.clients)
    if (auto r = c.validate(); !r) return r;
  return controller.validate();
}

}  // namespace vorn::vorn
