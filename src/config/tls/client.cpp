#include "config/tls/client.h"

#include <array>

#include <fmt/format.h>

#include "config/tls/server.h"

namespace vorn::config::tls {

namespace {

// The section's own keys are read first, the flat common keys from what is
// left: a TLS section is taken whole before its parts are known.
struct SectionSplit {
  Mapping rest;
  const Value* node = nullptr;
};

ReadResult<const Value*> section_node(const Value& v, Ctx ctx, std::string_view struct_name, bool* empty) {
  *empty = false;
  if (!ctx.is_json() && !ctx.buffered && v.is_null()) {
    *empty = true;
    return &v;
  }
  const Value* node = &v;
  // A tag on the section's own mapping is ignored, as on every record; tags
  // inside it are refused, since the section is taken whole before it is read.
  if (!ctx.is_json() && !ctx.buffered && v.kind == Value::Kind::Tagged && v.inner().is_map()) node = &v.inner();
  if (!node->is_map()) return std::unexpected(invalid_type(*node, fmt::format("struct {}", struct_name), ctx));
  if (auto r = refuse_tags(*node, ctx); !r) return std::unexpected(r.error());
  return node;
}

}  // namespace

TlsClientConfig TlsClientConfig::insecure_config() {
  TlsClientConfig c;
  c.insecure = true;
  return c;
}

TlsClientConfig TlsClientConfig::with_cert_and_key(std::string_view cert, std::string_view key) && {
  config = std::move(config).with_cert_and_key(cert, key);
  return std::move(*this);
}

TlsClientConfig TlsClientConfig::with_ca_file(std::string_view path) && {
  config = std::move(config).with_ca_file(path);
  return std::move(*this);
}

ReadResult<TlsClientConfig> read_tls_client_config(const Value& v, Ctx ctx) {
  bool empty = false;
  auto node = section_node(v, ctx, "TlsClientConfig", &empty);
  if (!node) return std::unexpected(node.error());
  TlsClientConfig out;
  if (empty) return out;
  Ctx b = ctx.as_buffered();
  Mapping rest;
  bool seen_insecure = false, seen_skip = false;
  for (const auto& [k, val] : (*node)->entries()) {
    if (k.is_string() && k.s == "insecure") {
      if (seen_insecure) return std::unexpected(duplicate_field("insecure", k, b));
      seen_insecure = true;
      auto r = read_bool(val, b);
      if (!r) return std::unexpected(r.error());
      out.insecure = *r;
    } else if (k.is_string() && k.s == "insecure_skip_verify") {
      if (seen_skip) return std::unexpected(duplicate_field("insecure_skip_verify", k, b));
      seen_skip = true;
      auto r = read_bool(val, b);
      if (!r) return std::unexpected(r.error());
      out.insecure_skip_verify = *r;
    } else {
      rest.emplace_back(k, val);
    }
  }
  auto common = common::read_from_entries(rest, b, nullptr);
  if (!common) return std::unexpected(common.error());
  out.config = std::move(*common);
  return out;
}

void write_tls_client_config(Writer& w, const TlsClientConfig& c) {
  w.begin_map();
  common::write_members(w, c.config);
  w.key("insecure");
  w.boolean(c.insecure);
  w.key("insecure_skip_verify");
  w.boolean(c.insecure_skip_verify);
  w.end_map();
}

std::string debug(const TlsClientConfig& c) {
  return fmt::format("TlsClientConfig {{ config: {}, insecure: {}, insecure_skip_verify: {} }}", common::debug(c.config),
                     c.insecure, c.insecure_skip_verify);
}

ReadResult<TlsServerConfig> read_tls_server_config(const Value& v, Ctx ctx) {
  bool empty = false;
  auto node = section_node(v, ctx, "TlsServerConfig", &empty);
  if (!node) return std::unexpected(node.error());
  TlsServerConfig out;
  if (empty) return out;
  Ctx b = ctx.as_buffered();
  Mapping rest;
  bool seen[3] = {false, false, false};
  for (const auto& [k, val] : (*node)->entries()) {
    int idx = -1;
    if (k.is_string()) {
      if (k.s == "insecure") idx = 0;
      else if (k.s == "client_ca") idx = 1;
      else if (k.s == "reload_client_ca_file") idx = 2;
    }
    if (idx < 0) {
      rest.emplace_back(k, val);
      continue;
    }
    if (seen[idx]) return std::unexpected(duplicate_field(k.s, k, b));
    seen[idx] = true;
    if (idx == 1) {
      auto s = read_ca_source(val, b);
      if (!s) return std::unexpected(s.error());
      out.client_ca = std::move(*s);
    } else {
      auto r = read_bool(val, b);
      if (!r) return std::unexpected(r.error());
      (idx == 0 ? out.insecure : out.reload_client_ca_file) = *r;
    }
  }
  auto common = common::read_from_entries(rest, b, nullptr);
  if (!common) return std::unexpected(common.error());
  out.config = std::move(*common);
  return out;
}

void write_tls_server_config(Writer& w, const TlsServerConfig& c) {
  w.begin_map();
  common::write_members(w, c.config);
  w.key("insecure");
  w.boolean(c.insecure);
  w.key("client_ca");
  write_ca_source(w, c.client_ca);
  w.key("reload_client_ca_file");
  w.boolean(c.reload_client_ca_file);
  w.end_map();
}

std::string debug(const TlsServerConfig& c) {
  return fmt::format("TlsServerConfig {{ config: {}, insecure: {}, client_ca: {}, reload_client_ca_file: {} }}",
                     common::debug(c.config), c.insecure, debug(c.client_ca), c.reload_client_ca_file);
}

}  // namespace vorn::config::tls
