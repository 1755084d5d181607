/*
 * Turns Kubernetes EndpointSlice objects into Added and Removed peer events. JSON is read
 * leniently into an EndpointSlice, which is then filtered down to a map from pod name to dialable
 * URL. SliceWatch keeps two records: what each slice lists now, and which peers have been
 * announced, with the settings they were announced with. A peer may stand in several slices, so it
 * is withdrawn only when no other slice lists it. A full listing runs as list_begin, applied for
 * each slice, then list_end, which drops the slices the listing did not mention; applied and
 * deleted also handle single changes in between.
 */
#include "peer_sync/endpoint_slices.h"

#include <boost/asio/ip/address_v6.hpp>
#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/log.h"

namespace vorn::peer_sync {

namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "vorn_datapath::peer_discovery::kubernetes";

// A missing key and a value of another type both give nullopt, so an odd field never makes the
// whole slice fail.
std::optional<std::string> string_at(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An endpoint address as the API gives it: an IPv6 literal (no zone), or an IPv4
// literal or DNS name (an FQDN slice): dot-separated labels of letters, digits
// and inner hyphens. Anything else would make a URL that dials somewhere else
// than the address, or nowhere.
// Whether `a` begins with four all-digit labels and goes on after them
// ("10.0.0.8i", "1.2.3.4.example"): URL parsers take such a host for the
// dotted-quad address at its start and the rest for a path, so the endpoint
// made of it would dial another host, at another port.
bool dotted_quad_then_more(std::string_view a) {
  std::size_t i = 0;
  for (int label = 0; label < 4; ++label) {
    if (label > 0) {
      if (i == a.size() || a[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < a.size() && a[i] >= '0' && a[i] <= '9') ++i;
    // An empty or non-numeric label means there is no leading quad: "10.a.0.1" stops here at its
    // second label.
    if (i == start) return false;
  }
  return i < a.size();
}

bool is_endpoint_address(std::string_view a) {
  if (a.find(':') != std::string_view::npos) {
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(a), ec);
    // The '%' test is needed beside the scope id: a zone written as "%0" has scope id 0 and would
    // pass on the number alone.
    return !ec && v6.scope_id() == 0 && a.find('%') == std::string_view::npos;
  }
  // One trailing dot is the root of a fully qualified name. It goes before the checks below, which
  // would otherwise see an empty last label, or take "10.0.0.8." for a quad with more behind it.
  if (a.ends_with('.')) a.remove_suffix(1);
  if (a.empty() || a.size() > 253 || dotted_quad_then_more(a)) return false;
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked like those that end in a dot.
  for (std::size_t i = 0; i <= a.size(); ++i) {
    if (i == a.size() || a[i] == '.') {
      // The zero-length test must come first: it keeps a[i - 1] from reading before the start when
      // the name begins with a dot. a[i - label] is the label's first character, so "a-.b" fails
      // at i = 2 on the hyphen at index 1.
      if (label == 0 || label > 63 || a[i - 1] == '-' || a[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = a[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

}  // namespace

std::expected<EndpointSlice, std::string> parse_endpoint_slice(std::string_view json_text) {
  auto j = base::json::parse(json_text);
  if (!j) return std::unexpected(j.error().too_deep() ? "EndpointSlice: " + j.error().message
                                                      : std::string("EndpointSlice is not a JSON object"));
  return read_endpoint_slice(*j);
}

// Fails only when the top level is not an object. Fields that are absent or of the wrong type are
// left unset or skipped, and the filtering in peers_from_slice decides what that means.
std::expected<EndpointSlice, std::string> read_endpoint_slice(const json& j) {
  if (!j.is_object()) return std::unexpected(std::string("EndpointSlice is not a JSON object"));
  EndpointSlice s;
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) {
    s.name = string_at(*m, "name");
    s.resource_version = string_at(*m, "resourceVersion");
  }
  if (auto p = j.find("ports"); p != j.end() && p->is_array()) {
    s.ports.emplace();
    for (const auto& port : *p)
      if (port.is_object())
        if (auto n = port.find("port"); n != port.end() && n->is_number_unsigned())
          s.ports->push_back(n->get<std::uint32_t>());
  }
  if (auto e = j.find("endpoints"); e != j.end() && e->is_array()) {
    for (const auto& ep : *e) {
      if (!ep.is_object()) continue;
      EndpointSlice::Endpoint out;
      if (auto c = ep.find("conditions"); c != ep.end() && c->is_object())
        if (auto r = c->find("ready"); r != c->end() && r->is_boolean()) out.ready = r->get<bool>();
      if (auto t = ep.find("targetRef"); t != ep.end() && t->is_object()) {
        out.ref_kind = string_at(*t, "kind");
        out.pod = string_at(*t, "name");
      }
      if (auto a = ep.find("addresses"); a != ep.end() && a->is_array())
        for (const auto& addr : *a)
          if (addr.is_string()) out.addresses.push_back(addr.get<std::string>());
      s.endpoints.push_back(std::move(out));
    }
  }
  return s;
}

std::string peer_endpoint(std::string_view address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string_view::npos && !address.starts_with('[');
  return v6 ? "http://[" + std::string(address) + "]:" + std::to_string(port)
            : "http://" + std::string(address) + ":" + std::to_string(port);
}

// Keeps the endpoints that can be dialled as peers, keyed by pod name, which serves as the node
// id. A slice without the configured port yields an empty map, which applied treats as every peer
// having left that slice.
SlicePeers peers_from_slice(const EndpointSlice& slice, std::uint16_t port, const std::string& self_id) {
  SlicePeers out;
  const bool exposes = slice.ports && std::find(slice.ports->begin(), slice.ports->end(), port) != slice.ports->end();
  if (!exposes) {
    log::warn(kTarget, "EndpointSlice does not expose the configured port, skipping",
              log::kv("slice", slice.name.value_or("<unknown>")), log::kv("expected_port", port));
    return out;
  }
  for (const auto& ep : slice.endpoints) {
    // Only an explicit false excludes an endpoint; an absent ready condition counts as ready.
    if (ep.ready && !*ep.ready) continue;
    if (!ep.ref_kind || *ep.ref_kind != "Pod" || !ep.pod) continue;
    if (*ep.pod == self_id || ep.addresses.empty()) continue;
    // Only the first address is considered; a later one is not tried when it is unusable.
    if (!is_endpoint_address(ep.addresses.front())) {
      log::warn(kTarget, "EndpointSlice endpoint has no usable address, skipping",
                log::kv("slice", slice.name.value_or("<unknown>")), log::kv("peer_id", *ep.pod));
      continue;
    }
    // If a slice lists one pod twice, the later usable entry wins.
    out.insert_or_assign(*ep.pod, peer_endpoint(ep.addresses.front(), port));
  }
  return out;
}

DiscoveredPeer discovered_peer(const std::string& pod, const std::string& endpoint, const std::string& self_id) {
  DiscoveredPeer peer{pod, config::ClientConfig::with_endpoint(endpoint)};
  make_peer_link(peer.client_config, self_id, pod);
  return peer;
}

// A null `endpoint` accepts the peer at any address; otherwise the other slice must list it at
// exactly that one.
bool SliceWatch::listed_elsewhere(const std::string& node_id, const std::string& except,
                                  const std::string* endpoint) const {
  for (const auto& [name, peers] : slice_peers_) {
    if (name == except) continue;
    auto it = peers.find(node_id);
    if (it == peers.end()) continue;
    if (endpoint == nullptr || it->second == *endpoint) return true;
  }
  return false;
}

void SliceWatch::remove_peers_of(const SlicePeers& gone, const std::string& slice, std::string_view message,
                                 std::vector<PeerEvent>& out) {
  for (const auto& [id, endpoint] : gone) {
    if (listed_elsewhere(id, slice)) continue;
    auto it = announced_.find(id);
    // A peer passed over at the limit was never announced, so there is nothing to withdraw.
    if (it == announced_.end()) continue;
    // The record as it was announced (and dialled), whichever slice held it.
    out.push_back(PeerEvent{PeerEvent::Kind::Removed, std::move(it->second)});
    announced_.erase(it);
    log::info(kTarget, message, log::kv("peer_id", id));
  }
}

std::vector<PeerEvent> SliceWatch::list_begin() {
  log::debug(kTarget, "k8s EndpointSlice watcher initializing");
  // Starts an empty record of this listing, discarding one left unfinished. Announced peers stay
  // as they are until list_end.
  relist_.emplace();
  return {};
}

std::vector<PeerEvent> SliceWatch::applied(const EndpointSlice& slice) {
  std::vector<PeerEvent> out;
  if (!slice.name) return out;
  const std::string& name = *slice.name;
  SlicePeers fresh = peers_from_slice(slice, port_, self_id_);
  // Recorded even when no peer survived the filter, so that list_end does not take the slice for a
  // vanished one.
  if (relist_) (*relist_)[name] = fresh;
  SlicePeers old = std::move(slice_peers_[name]);
  slice_peers_[name] = fresh;
  SlicePeers gone;
  for (const auto& [id, endpoint] : old)
    if (!fresh.contains(id)) gone.emplace(id, endpoint);
  // Removals go before additions, so places freed here count towards the peer limit below: at a
  // limit of 3, a slice that swaps one pod for another still gets the new one announced.
  remove_peers_of(gone, name, "k8s peer removed from EndpointSlice", out);
  for (const auto& [id, endpoint] : fresh) {
    auto known = announced_.find(id);
    if (known != announced_.end()) {
      // Still at the announced address, here or in another slice: nothing new.
      const std::string& at = known->second.client_config.endpoint;
      // `at` refers into the announced record, so it must not be used after the move below.
      if (at == endpoint || listed_elsewhere(id, name, &at)) continue;
      log::info(kTarget, "k8s peer address changed", log::kv("peer_id", id), log::kv("from", at),
                log::kv("endpoint", endpoint));
      // Removed carries the old settings and must precede Added with the new ones. The entry is
      // replaced in place, so an address change takes no further place under the limit.
      out.push_back(PeerEvent{PeerEvent::Kind::Removed, std::move(known->second)});
      known->second = discovered_peer(id, endpoint, self_id_);
      out.push_back(PeerEvent{PeerEvent::Kind::Added, known->second});
      continue;
    }
    // Skipped ones are not remembered: a slice that lists them again once
    // a place is free announces them then.
    if (announced_.size() >= max_peers_) {
      if (!cap_reported_)
        log::warn(kTarget, "discovered peer limit reached, skipping further peers", log::kv("max_peers", max_peers_),
                  log::kv("peer_id", id));
      cap_reported_ = true;
      continue;
    }
    log::info(kTarget, "k8s peer discovered via EndpointSlice", log::kv("peer_id", id), log::kv("endpoint", endpoint));
    const auto added = announced_.emplace(id, discovered_peer(id, endpoint, self_id_)).first;
    out.push_back(PeerEvent{PeerEvent::Kind::Added, added->second});
  }
  return out;
}

std::vector<PeerEvent> SliceWatch::deleted(const EndpointSlice& slice) {
  std::vector<PeerEvent> out;
  if (!slice.name) return out;
  auto it = slice_peers_.find(*slice.name);
  if (it == slice_peers_.end()) return out;
  // The remembered peers are what is withdrawn, not those in the deleted object, whose contents
  // may differ from what was last applied.
  SlicePeers gone = std::move(it->second);
  slice_peers_.erase(it);
  remove_peers_of(gone, *slice.name, "k8s peer gone (EndpointSlice deleted)", out);
  return out;
}

std::vector<PeerEvent> SliceWatch::list_end() {
  std::vector<PeerEvent> out;
  if (relist_) {
    std::map<std::string, SlicePeers> seen = std::move(*relist_);
    relist_.reset();
    // Names are gathered first because erasing from the map during the loop would invalidate its
    // iterator.
    std::vector<std::string> stale;
    for (const auto& [name, peers] : slice_peers_)
      if (!seen.contains(name)) stale.push_back(name);
    for (const auto& name : stale) {
      SlicePeers gone = std::move(slice_peers_[name]);
      // Stale slices are dropped one at a time: a peer listed in two of them survives the first
      // removal, since the second still lists it, and is reported Removed once, with the second.
      slice_peers_.erase(name);
      remove_peers_of(gone, name, "k8s peer gone after re-list", out);
    }
    slice_peers_ = std::move(seen);
  }
  log::info(kTarget, "k8s EndpointSlice watcher initial sync complete", log::kv("num_peers", announced_.size()));
  return out;
}

}  // namespace vorn::peer_sync
