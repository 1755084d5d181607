#include "vornctl/commands/config_cmd.h"

#include <algorithm>
#include <functional>

#include "config/text_reader.h"
#include "vornctl/cli_config.h"

namespace vorn::vornctl::commands::config_cmd {

namespace {

using config::Value;

const Value& looked_through(const Value& v) { return v.kind == Value::Kind::Tagged ? v.inner() : v; }

void replace(Value& v) {
  const Value& seen = looked_through(v);
  if (seen.is_null() || (seen.is_string() && seen.s.empty())) return;
  v = Value::string(std::string(kRedacted));
}

// A proxy URL may carry its password in its user information
// ("http://user:secret@proxy:3128"): that part is hidden as the proxy's own
// password field is, and the rest of the URL stays readable.
void hide_url_password(Value& v) {
  Value& text = v.kind == Value::Kind::Tagged ? v.items_mut().front() : v;
  if (!text.is_string()) return;
  std::string& url = text.s;
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return;
  const std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon >= at || colon + 1 == at) return;
  url.replace(colon + 1, at - colon - 1, kRedacted);
}

void walk(Value& v, std::optional<std::string_view> parent) {
  if (v.kind == Value::Kind::Tagged) {
    walk(v.items_mut().front(), parent);
    return;
  }
  if (v.is_seq()) {
    for (Value& item : v.items_mut()) walk(item, parent);
    return;
  }
  if (!v.is_map()) return;
  bool pem = false;
  for (const auto& [k, item] : v.entries()) {
    const Value& key = looked_through(k);
    const Value& val = looked_through(item);
    if (key.is_string() && key.s == "type" && val.is_string() && val.s == "pem") pem = true;
  }
  for (auto& [k, item] : v.entries_mut()) {
    const Value& key = looked_through(k);
    if (!key.is_string()) {
      walk(item, std::nullopt);
      continue;
    }
    const std::string& name = key.s;
    if (name == "key") {
      if (pem)
        replace(item);
      else
        walk(item, "key");
    } else if (name == "data") {
      if (parent == "key")
        replace(item);
      else
        walk(item, "data");
    } else if (name == "headers") {
      Value& headers = item.kind == Value::Kind::Tagged ? item.items_mut().front() : item;
      if (headers.is_map())
        for (auto& entry : headers.entries_mut()) replace(entry.second);
    } else if (name == "password" || name == "client_secret" || name == "refresh_token") {
      replace(item);
    } else if (name == "url" && parent == "proxy") {
      hide_url_password(item);
    } else {
      walk(item, name);
    }
  }
}

}  // namespace

void redact(Value& value) { walk(value, std::nullopt); }

std::expected<std::string, CliError> list_text(const std::optional<std::string>& config_path) {
  auto loaded = cli_config::load(config_path);
  if (!loaded) return std::unexpected(loaded.error());
  auto yaml = loaded->to_yaml();
  if (!yaml) return std::unexpected(CliError::from(yaml.error()));
  auto tree = config::load_yaml(*yaml);
  if (!tree) return std::unexpected(CliError::from(tree.error()));
  redact(*tree);
  return cli_config::to_yaml_text(*tree);
}

CommandResult list(const std::optional<std::string>& config_path) {
  auto text = list_text(config_path);
  if (!text) return std::unexpected(text.error());
  return write_stdout(*text);
}

namespace {

template <class T>
CommandResult done(const cli_config::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

CommandResult set_tls_with(const std::optional<std::string>& config_path,
                           const std::function<config::tls::TlsClientConfig(config::tls::TlsClientConfig)>& change) {
  auto tls = cli_config::read_tls("tls", config_path);
  if (!tls) return std::unexpected(tls.error());
  return done(cli_config::set_tls("tls", change(std::move(*tls)), config_path));
}

}  // namespace

CommandResult set(const cli::SetArgs& args, const std::optional<std::string>& config_path) {
  using S = cli::SetArgs;
  if (const auto* a = std::get_if<S::BasicAuthCreds>(&args.value)) {
    const std::size_t colon = a->value.find(':');
    if (colon == std::string::npos)
      return std::unexpected(CliError{"basic-auth-creds must be 'username:password'", nullptr});
    config::auth::client::AuthenticationConfig auth;
    auth.kind = config::auth::basic::Config{a->value.substr(0, colon), a->value.substr(colon + 1)};
    return done(cli_config::set_auth("auth", auth, config_path));
  }
  if (const auto* a = std::get_if<S::Server>(&args.value)) return done(cli_config::set_string("endpoint", a->value, config_path));
  if (const auto* a = std::get_if<S::Timeout>(&args.value)) {
    auto d = base::parse_duration(a->value);
    if (!d) return std::unexpected(CliError{d.error(), base::make_cause(std::string(cli_config::kDurationForm))});
    if (auto r = cli_config::set_duration("connect_timeout", *d, config_path); !r) return std::unexpected(r.error());
    return done(cli_config::set_duration("request_timeout", *d, config_path));
  }
  if (const auto* a = std::get_if<S::TlsCaFile>(&args.value))
    return set_tls_with(config_path, [&](config::tls::TlsClientConfig t) { return std::move(t).with_ca_file(a->value); });
  if (const auto* a = std::get_if<S::TlsCert>(&args.value))
    return set_tls_with(config_path, [&](config::tls::TlsClientConfig t) {
      return std::move(t).with_cert_and_key(a->cert_file, a->key_file);
    });
  const auto& a = std::get<S::TlsInsecureSkipVerify>(args.value);
  if (a.value != "true" && a.value != "false")
    return std::unexpected(
        CliError{"invalid value '" + a.value + "' for tls-insecure-skip-verify, expected true or false", nullptr});
  const bool skip = a.value == "true";
  return set_tls_with(config_path, [&](config::tls::TlsClientConfig t) {
    t.insecure_skip_verify = skip;
    return t;
  });
}

}  // namespace vorn::vornctl::commands::config_cmd
