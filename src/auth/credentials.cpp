#include "auth/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/utf8.h"
#include "config/reader.h"
#include "config/text_reader.h"
#include "config/writer.h"

namespace vorn::auth {

namespace {

using config::Ctx;
using config::FieldSpec;
using config::RecordSpec;
using config::Value;

constexpr FieldSpec kFields[] = {{"id_token"}, {"access_token"}, {"refresh_token"},
                                 {"client_id"}, {"issuer"},       {"token_endpoint"}};

std::string masked(const std::optional<std::string>& s) { return s ? "Some(\"***\")" : "None"; }

}  // namespace

std::expected<StoredCredentials, config::TextError> read_stored_credentials(std::string_view yaml) {
  auto root = config::load_yaml(yaml);
  if (!root) return std::unexpected(root.error());
  Ctx ctx = Ctx::yaml();
  StoredCredentials c;
  std::string* texts[] = {&c.id_token, nullptr, nullptr, &c.client_id, &c.issuer, &c.token_endpoint};
  std::optional<std::string>* opts[] = {nullptr, &c.access_token, &c.refresh_token, nullptr, nullptr, nullptr};
  auto seen = config::walk_record(*root, RecordSpec{"StoredCredentials", kFields, 4}, ctx,
                                  [&](std::size_t i, const Value& v) -> config::ReadStatus {
                                    if (opts[i]) {
                                      auto s = config::read_opt_string(v, ctx);
                                      if (!s) return std::unexpected(s.error());
                                      *opts[i] = std::move(*s);
                                      return {};
                                    }
                                    auto s = config::read_string(v, ctx);
                                    if (!s) return std::unexpected(s.error());
                                    *texts[i] = std::move(*s);
                                    return {};
                                  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen & (1u << 3))) return std::unexpected(config::missing_field("client_id", *root, ctx));
  if (!(*seen & (1u << 4))) return std::unexpected(config::missing_field("issuer", *root, ctx));
  return c;
}

std::string write_stored_credentials(const StoredCredentials& c, AbsentToken absent) {
  config::Writer w = config::Writer::yaml();
  w.begin_map();
  w.key("id_token");
  w.string(c.id_token);
  for (auto [key, value] : {std::pair{"access_token", &c.access_token}, std::pair{"refresh_token", &c.refresh_token}}) {
    if (value->has_value()) {
      w.key(key);
      w.string(**value);
    } else if (absent == AbsentToken::WriteNull) {
      w.key(key);
      w.null();
    }
  }
  w.key("client_id");
  w.string(c.client_id);
  w.key("issuer");
  w.string(c.issuer);
  if (!c.token_endpoint.empty()) {
    w.key("token_endpoint");
    w.string(c.token_endpoint);
  }
  w.end_map();
  return w.yaml_text();
}

std::string debug(const StoredCredentials& c) {
  return "StoredCredentials { id_token: \"***\", access_token: " + masked(c.access_token) +
         ", refresh_token: " + masked(c.refresh_token) + ", client_id: \"" + c.client_id + "\", issuer: \"" + c.issuer +
         "\", token_endpoint: \"" + c.token_endpoint + "\" }";
}

namespace oidc {

std::optional<std::string> credentials_file_path() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return (std::filesystem::path(home) / ".vornctl" / "credentials.yaml").string();
}

std::string lock_file_path(std::string_view refresh_token_file) { return std::string(refresh_token_file) + ".lock"; }

std::expected<std::string, config::auth::AuthConfigError> read_token_file(const std::string& path) {
  using ACE = config::auth::AuthConfigError;
  constexpr std::string_view kTarget = "vorn_config::auth::oidc";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    log::error(kTarget, "failed to read token file " + path + ": " + std::string(std::strerror(errno)));
    return std::unexpected(ACE::of(ACE::Kind::IdentityProviderNotConfigured));
  }
  std::string text = ss.str();
  if (!base::is_valid_utf8(text)) {
    log::error(kTarget, "failed to read token file " + path + ": stream did not contain valid UTF-8");
    return std::unexpected(ACE::of(ACE::Kind::IdentityProviderNotConfigured));
  }
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) {
    log::error(kTarget, "token file " + path + " is empty");
    return std::unexpected(ACE::of(ACE::Kind::IdentityProviderNotConfigured));
  }
  return std::string(trimmed);
}

}  // namespace oidc

}  // namespace vorn::auth
