// Hostile configuration text: the first byte picks the reader, the rest is the
// document. Nothing may throw or abort, and whatever reads must write and read
// back to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.h"
#include "config/client.h"
#include "config/server.h"
#include "config/text_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// An OIDC timeout or key-set lifetime given as null is unset and left out when
// written, so it reads back as its default: the one known non-identity.
bool writes_back_exactly(const vorn::config::ClientConfig& c) {
  const auto* o = std::get_if<vorn::config::auth::oidc::Config>(&c.auth.kind);
  return !o || (o->timeout && o->jwks_ttl);
}

void client_round_trip(const vorn::config::ClientConfig& c) {
  if (!writes_back_exactly(c)) return;
  std::string json;
  if (!c.serialize(json)) return;  // only Local or a non-UTF-8 policy path cannot be written
  auto back = vorn::config::ClientConfig::from_json(json);
  check(back.has_value() && *back == c);
  auto yaml = c.to_yaml();
  check(yaml.has_value());
  auto tree = vorn::config::load_yaml(*yaml);
  check(tree.has_value());
  auto again = vorn::config::ClientConfig::from_value(*tree, vorn::config::Ctx::yaml());
  check(again.has_value() && *again == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace vorn::config;
  switch (data[0] % 3) {
    case 0: {
      if (auto c = ClientConfig::from_json(text)) client_round_trip(*c);
      (void)ServerConnectionConfig::from_json(text);
      break;
    }
    case 1: {
      auto tree = load_yaml(text);
      if (!tree) break;
      if (auto c = ClientConfig::from_value(*tree, Ctx::yaml())) client_round_trip(*c);
      if (auto s = ServerConfig::from_value(*tree, Ctx::yaml())) (void)display(*s);
      if (tree->is_map()) {
        Mapping rest;
        if (auto c = ClientConfig::from_flattened(tree->entries(), Ctx::yaml(), &rest)) (void)debug(*c);
      }
      break;
    }
    default: {
      if (auto d = vorn::base::parse_duration(text)) {
        auto back = vorn::base::parse_duration(vorn::base::format_duration(*d));
        check(back.has_value() && *back == *d);
      }
      break;
    }
  }
  return 0;
}
