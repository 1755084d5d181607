#include "vorn/config/peers.h"

#include <array>

#include <fmt/format.h>

#include "config/record.h"

namespace vorn::vorn {

using namespace config;  // the reading toolkit: record, field, codecs

namespace {

// `node_id` is the entry's own key; every other key is offered to the client
// reader, and what neither takes is refused.
ReadResult<StaticPeerEntry> read_static_peer(const Value& v, Ctx ctx) {
  if (!v.is_map()) return std::unexpected(invalid_type(v, "struct StaticPeerEntry", ctx));
  StaticPeerEntry out;
  bool have_id = false;
  Mapping others;
  for (const auto& [k, val] : v.entries()) {
    if (!(k.is_string() && k.s == "node_id")) {
      others.emplace_back(k, val);
      continue;
    }
    if (have_id) return std::unexpected(duplicate_field("node_id", k, ctx));
    auto id = read_string(val, ctx);
    if (!id) return std::unexpected(id.error());
    out.node_id = std::move(*id);
    have_id = true;
  }
  if (!have_id) return std::unexpected(missing_field("node_id", v, ctx));
  Mapping rest;
  auto client = ClientConfig::from_flattened(others, ctx, &rest);
  // A key neither record knows comes first: a misspelt `endpoint` is named as
  // the key it is, not reported as the endpoint missing.
  if (!rest.empty()) {
    const Value& key = rest.front().first;
    if (key.is_string()) return std::unexpected(read_error(fmt::format("unknown field `{}`", key.s), key, ctx));
    return std::unexpected(read_error("unexpected map key", key, ctx));
  }
  if (!client) return std::unexpected(client.error());
  out.client = std::move(*client);
  return out;
}

// Peer sync with no peer to link to is a mistake in the file, not a node alone.
ReadStatus check_not_empty(const std::vector<StaticPeerEntry>& peers, const Value& at, Ctx ctx) {
  if (peers.empty()) return std::unexpected(read_error("peers must not be empty", at, ctx));
  return {};
}

using StaticPeers = Checked<ListOf<Via<StaticPeerEntry, read_static_peer>>, check_not_empty>;

constexpr auto kStaticRecord = record<StaticDiscovery>(
    "Static", SeqForm{.min_len = 1}, UnknownKeys::Skip, field<&StaticDiscovery::peers, StaticPeers>("peers").required());

constexpr auto kKubernetesRecord = record<KubernetesDiscovery>(
    "Kubernetes", SeqForm{.min_len = 3}, UnknownKeys::Skip,
    field<&KubernetesDiscovery::namespace_name, Str>("namespace").required(),
    field<&KubernetesDiscovery::service_name, Str>("service_name").required(),
    field<&KubernetesDiscovery::port, UInt<U16>>("port").required(),
    field<&KubernetesDiscovery::max_peers, UInt<U32>>("max_peers"));

using Kind = decltype(PeerDiscoveryConfig::kind);
constexpr auto kDiscoveryKinds =
    tagged<Kind>("PeerDiscoveryConfig", alternative<Kind, StaticDiscovery, kStaticRecord>("static"),
                 alternative<Kind, KubernetesDiscovery, kKubernetesRecord>("kubernetes"));

ReadResult<PeerDiscoveryConfig> read_discovery(const Value& v, Ctx ctx) {
  auto kind = read_tagged(v, kDiscoveryKinds, ctx);
  if (!kind) return std::unexpected(kind.error());
  return PeerDiscoveryConfig{std::move(*kind)};
}

constexpr std::array<std::string_view, 1> kTopologies{"full_mesh"};

constexpr auto kPeerRecord = record<PeerConfig>(
    "PeerConfig", SeqForm{}, UnknownKeys::Refuse,
    field<&PeerConfig::topology, UnitEnum<PeerTopology, kTopologies>>("topology"),
    field<&PeerConfig::discovery, Via<PeerDiscoveryConfig, read_discovery>>("discovery").required());

}  // namespace

ReadResult<PeerConfig> PeerConfig::from_value(const Value& v, Ctx ctx) { return read_record(v, kPeerRecord, ctx); }

std::string_view debug(PeerTopology) { return "FullMesh"; }

}  // namespace vorn::vorn
