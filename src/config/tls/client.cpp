#include "config/tls/client.h"

#include <array>

#include <fmt/format.h>

#include "config/record.h"
#include "config/tls/server.h"

namespace vorn::config::tls {

namespace {

// A TLS section is taken whole before its parts are known: null is an empty
// section only where a record read straight from YAML would be one.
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

namespace {

// The keys a client section adds to the common ones.
constexpr auto kClientOwnRecord = record<TlsClientConfig>(
    "TlsClientConfig", field<&TlsClientConfig::insecure, Bool>("insecure"),
    field<&TlsClientConfig::insecure_skip_verify, Bool>("insecure_skip_verify"));

// The keys a server section adds to the common ones.
constexpr auto kServerOwnRecord = record<TlsServerConfig>(
    "TlsServerConfig", field<&TlsServerConfig::insecure, Bool>("insecure"),
    field<&TlsServerConfig::client_ca, Via<CaSource, read_ca_source, write_ca_source>>("client_ca"),
    field<&TlsServerConfig::reload_client_ca_file, Bool>("reload_client_ca_file"));

// The section's own keys are read first, the flat common keys from what is left.
template <class S, std::size_t N>
ReadResult<S> read_section(const Value& v, Ctx ctx, const Record<S, N>& own) {
  bool empty = false;
  auto node = section_node(v, ctx, own.struct_name, &empty);
  if (!node) return std::unexpected(node.error());
  S out;
  if (empty) return out;
  Ctx b = ctx.as_buffered();
  Mapping rest;
  if (auto r = read_flat_into(out, (*node)->entries(), own, b, &rest); !r) return std::unexpected(r.error());
  auto common = common::read_from_entries(rest, b, nullptr);
  if (!common) return std::unexpected(common.error());
  out.config = std::move(*common);
  return out;
}

template <class S, std::size_t N>
void write_section(Writer& w, const S& c, const Record<S, N>& own) {
  w.begin_map();
  common::write_members(w, c.config);
  (void)write_fields(w, c, own);
  w.end_map();
}

}  // namespace

ReadResult<TlsClientConfig> read_tls_client_config(const Value& v, Ctx ctx) {
  return read_section(v, ctx, kClientOwnRecord);
}

void write_tls_client_config(Writer& w, const TlsClientConfig& c) { write_section(w, c, kClientOwnRecord); }

std::string debug(const TlsClientConfig& c) {
  return fmt::format("TlsClientConfig {{ config: {}, insecure: {}, insecure_skip_verify: {} }}", common::debug(c.config),
                     c.insecure, c.insecure_skip_verify);
}

ReadResult<TlsServerConfig> read_tls_server_config(const Value& v, Ctx ctx) {
  return read_section(v, ctx, kServerOwnRecord);
}

void write_tls_server_config(Writer& w, const TlsServerConfig& c) { write_section(w, c, kServerOwnRecord); }

std::string debug(const TlsServerConfig& c) {
  return fmt::format("TlsServerConfig {{ config: {}, insecure: {}, client_ca: {}, reload_client_ca_file: {} }}",
                     common::debug(c.config), c.insecure, debug(c.client_ca), c.reload_client_ca_file);
}

}  // namespace vorn::config::tls
