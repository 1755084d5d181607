// DefaultGateway: where a publication goes when the subscription table has no
// route for it.
//
// The gateway is either one connection chosen explicitly or, in automatic mode,
// the only live Edge connection; with several Edge connections it refuses to guess.
// The automatic result is cached until the connection table changes, so everyone
// who changes the set of Edge connections calls invalidate() afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace vorn::datapath {

// Which rule produced a gateway.
enum class GatewaySource : std::uint8_t { Explicit = 0, Auto = 1 };

constexpr std::string_view to_string(GatewaySource s) { return s == GatewaySource::Explicit ? "Explicit" : "Auto"; }

// The answer of DefaultGateway::resolve.
struct GatewayResolution {
  struct Gateway {
    std::uint64_t conn_id;
    GatewaySource source;
    friend bool operator==(const Gateway&, const Gateway&) = default;
  };
  struct NoGateway {
    friend bool operator==(const NoGateway&, const NoGateway&) = default;
  };
  struct Ambiguous {
    std::uint64_t count;  // at least 2
    friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
  };
  std::variant<Gateway, NoGateway, Ambiguous> value;

  friend bool operator==(const GatewayResolution&, const GatewayResolution&) = default;
  const Gateway* gateway() const { return std::get_if<Gateway>(&value); }
  // "Gateway { conn_id: 3, source: Auto }", "NoGateway", "Ambiguous { count: 2 }"
  std::string debug() const;
};

class DefaultGateway {
 public:
  DefaultGateway() = default;

  // The gateway for a publication without route, among the live Edge connections
  // that `table.gateway_candidates(out)` lists (the connection table). May fill
  // the cache (automatic mode); warns on every call while an explicit gateway is
  // not a live Edge link.
  template <class Table>
  GatewayResolution resolve(const Table& table) const {
    return resolve_among([&table](std::vector<std::uint64_t>& out) { table.gateway_candidates(out); });
  }

  // Forgets the cached automatic resolution. Called after every change of the
  // connection table that can change its Edge connections.
  void invalidate() const;
  void clear_cache() const { invalidate(); }

  // Whether automatic inference is allowed; set once while the data plane is set up.
  void set_auto_enabled(bool enabled) { auto_enabled_.store(enabled, std::memory_order_relaxed); }
  bool auto_enabled() const { return auto_enabled_.load(std::memory_order_relaxed); }

  // Chooses (or, with nullopt, clears) the explicit gateway. Nothing in the node
  // sets it yet; it is the hook for a future "set_default_gateway" command.
  void set_explicit_gateway(std::optional<std::uint64_t> conn_id);
  std::optional<std::uint64_t> explicit_gateway() const;

  // Whether a resolution is cached; for tests and diagnostics.
  bool has_cached() const;

 private:
  using CandidateList = std::function<void(std::vector<std::uint64_t>&)>;
  GatewayResolution resolve_among(const CandidateList& list) const;

  mutable std::mutex explicit_mu_;
  std::optional<std::uint64_t> explicit_gateway_;  // guarded by explicit_mu_
  mutable std::mutex cached_mu_;
  mutable std::optional<GatewayResolution> cached_;  // guarded by cached_mu_
  std::atomic<bool> auto_enabled_{true};
};

}  // namespace vorn::datapath
