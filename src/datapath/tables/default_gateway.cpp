/*
 * Picks the connection for a publication that has no route, from a list of candidates the caller
 * supplies. An explicit choice is checked against the live candidates on every call and never
 * cached; only without one does automatic mode answer, from its cached result or by counting the
 * candidates. The two mutexes are taken one after the other, never nested, and invalidate() clears
 * only the automatic result.
 */
#include "datapath/tables/default_gateway.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace vorn::datapath {

namespace {
constexpr std::string_view kTarget = "vorn_datapath::tables::default_gateway";
}

std::string GatewayResolution::debug() const {
  if (const auto* g = std::get_if<Gateway>(&value))
    return fmt::format("Gateway {{ conn_id: {}, source: {} }}", g->conn_id, to_string(g->source));
  if (const auto* a = std::get_if<Ambiguous>(&value)) return fmt::format("Ambiguous {{ count: {} }}", a->count);
  return "NoGateway";
}

GatewayResolution DefaultGateway::resolve_among(const CandidateList& list) const {
  {
    std::lock_guard lock(explicit_mu_);
    if (explicit_gateway_) {
      const std::uint64_t e = *explicit_gateway_;
      std::vector<std::uint64_t> candidates;
      list(candidates);
      // An explicit gateway that is gone yields NoGateway instead of falling through to automatic
      // mode: with 7 chosen and only 3 live, 3 is not used.
      if (std::find(candidates.begin(), candidates.end(), e) != candidates.end())
        return {GatewayResolution::Gateway{e, GatewaySource::Explicit}};
      log::warn(kTarget, "explicit default gateway is gone", log::kv("conn_id", e));
      return {GatewayResolution::NoGateway{}};
    }
  }
  if (!auto_enabled()) return {GatewayResolution::NoGateway{}};

  // Held while collecting and storing, so an invalidate that follows a table
  // change always clears what a racing resolve computed from the older snapshot.
  std::lock_guard lock(cached_mu_);
  if (cached_) return *cached_;
  std::vector<std::uint64_t> candidates;
  list(candidates);
  GatewayResolution r;
  if (candidates.size() == 1)
    r = {GatewayResolution::Gateway{candidates.front(), GatewaySource::Auto}};
  else if (candidates.empty())
    r = {GatewayResolution::NoGateway{}};
  else
    r = {GatewayResolution::Ambiguous{candidates.size()}};
  // NoGateway and Ambiguous are cached too, so a first or a removed Edge link goes unnoticed here
  // until invalidate() runs.
  cached_ = r;
  return r;
}

void DefaultGateway::invalidate() const {
  std::lock_guard lock(cached_mu_);
  cached_.reset();
}

void DefaultGateway::set_explicit_gateway(std::optional<std::uint64_t> conn_id) {
  std::lock_guard lock(explicit_mu_);
  explicit_gateway_ = conn_id;
}

std::optional<std::uint64_t> DefaultGateway::explicit_gateway() const {
  std::lock_guard lock(explicit_mu_);
  return explicit_gateway_;
}

bool DefaultGateway::has_cached() const {
  std::lock_guard lock(cached_mu_);
  return cached_.has_value();
}

}  // namespace vorn::datapath
