#include "config/auth/jwt.h"

#include <array>

#include <fmt/format.h>

#include "base/utf8.h"
#include "config/debug_format.h"

namespace vorn::config::auth {

namespace {
constexpr std::array<std::string_view, 3> kPolicyNames{"rego", "rego_file", "cel"};
constexpr std::array<std::string_view, 3> kBindingNames{"off", "warn", "enforce"};
}  // namespace

ReadResult<PolicySource> read_policy_source(const Value& v, Ctx ctx) {
  auto nv = read_newtype_variant(v, kPolicyNames, ctx);
  if (!nv) return std::unexpected(nv.error());
  auto s = read_string(*nv->content, ctx);
  if (!s) return std::unexpected(s.error());
  return PolicySource{static_cast<PolicySource::Kind>(nv->index), std::move(*s)};
}

ReadResult<IdentityBinding> read_identity_binding(const Value& v, Ctx ctx) {
  auto idx = read_unit_enum(v, kBindingNames, ctx);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<IdentityBinding>(*idx);
}

ReadResult<Claims> read_claims(const Value& v, Ctx ctx) {
  static constexpr FieldSpec kFields[] = {{"audience", "aud", "audiences"}, {"issuer", "iss"}, {"subject", "sub"},
                                          {"custom_claims"}};
  Claims c;
  auto seen = walk_record(v, RecordSpec{"Claims", kFields, 3, true, true}, ctx, [&](std::size_t i, const Value& val) -> ReadStatus {
    if (val.is_null()) return {};
    switch (i) {
      case 0: {
        if (!val.is_seq()) return std::unexpected(invalid_type(val, "a sequence", ctx));
        std::vector<std::string> aud;
        for (const Value& e : val.items()) {
          auto s = read_string(e, ctx);
          if (!s) return std::unexpected(s.error());
          aud.push_back(std::move(*s));
        }
        c.audience = std::move(aud);
        return {};
      }
      case 1:
      case 2: {
        auto s = read_string(val, ctx);
        if (!s) return std::unexpected(s.error());
        (i == 1 ? c.issuer : c.subject) = std::move(*s);
        return {};
      }
      default: {
        auto m = read_metadata_map(val, ctx);
        if (!m) return std::unexpected(m.error());
        c.custom_claims = std::move(*m);
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return c;
}

ReadResult<jwt::Config> read_jwt_config(const Value& v, Ctx ctx) {
  static constexpr FieldSpec kFields[] = {{"claims"}, {"duration"}, {"key"}, {"policy"}, {"subject_binding"}};
  jwt::Config c;
  auto seen = walk_record(v, RecordSpec{"Config", kFields, 3}, ctx, [&](std::size_t i, const Value& val) -> ReadStatus {
    switch (i) {
      case 0: {
        auto cl = read_claims(val, ctx);
        if (!cl) return std::unexpected(cl.error());
        c.claims = std::move(*cl);
        return {};
      }
      case 1: {
        auto d = read_duration(val, ctx);
        if (!d) return std::unexpected(d.error());
        c.duration = *d;
        return {};
      }
      case 2: {
        auto k = read_jwt_key(val, ctx);
        if (!k) return std::unexpected(k.error());
        c.key = std::move(*k);
        return {};
      }
      case 3: {
        if (val.is_null()) return {};
        auto p = read_policy_source(val, ctx);
        if (!p) return std::unexpected(p.error());
        c.policy = std::move(*p);
        return {};
      }
      default: {
        if (val.is_null()) return {};
        auto b = read_identity_binding(val, ctx);
        if (!b) return std::unexpected(b.error());
        c.subject_binding = *b;
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen & (1u << 2))) return std::unexpected(missing_field("key", v, ctx));
  return c;
}

ReadResult<static_jwt::Config> read_static_jwt_config(const Value& v, Ctx ctx) {
  static constexpr FieldSpec kFields[] = {{"file"}, {"duration"}};
  static_jwt::Config c;
  auto seen = walk_record(v, RecordSpec{"Config", kFields, 0, false}, ctx,
                          [&](std::size_t i, const Value& val) -> ReadStatus {
                            if (i == 0) {
                              auto s = read_string(val, ctx);
                              if (!s) return std::unexpected(s.error());
                              c.source.file = std::move(*s);
                              return {};
                            }
                            auto d = read_duration(val, ctx);
                            if (!d) return std::unexpected(d.error());
                            c.duration = *d;
                            return {};
                          });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen & 1u)) return std::unexpected(missing_field("file", v, ctx));
  return c;
}

void write_claims(Writer& w, const Claims& c) {
  w.begin_map();
  w.key("audience");
  if (c.audience) {
    w.begin_seq();
    for (const auto& a : *c.audience) w.string(a);
    w.end_seq();
  } else {
    w.null();
  }
  w.key("issuer");
  if (c.issuer) w.string(*c.issuer);
  else w.null();
  w.key("subject");
  if (c.subject) w.string(*c.subject);
  else w.null();
  w.key("custom_claims");
  if (c.custom_claims) write_metadata_map(w, *c.custom_claims);
  else w.null();
  w.end_map();
}

std::expected<void, TextError> write_policy_source(Writer& w, const PolicySource& p) {
  if (p.kind == PolicySource::Kind::RegoFile && !base::is_valid_utf8(p.content))
    return std::unexpected(TextError{"path contains invalid UTF-8 characters", std::nullopt});
  w.key("policy");
  w.begin_map();
  w.key(kPolicyNames[static_cast<int>(p.kind)]);
  w.string(p.content);
  w.end_map();
  return {};
}

std::expected<void, TextError> write_jwt_members(Writer& w, const jwt::Config& c) {
  if (c.claims.custom_claims) {
    if (auto r = check_writable(*c.claims.custom_claims); !r) return r;
  }
  w.key("claims");
  write_claims(w, c.claims);
  w.key("duration");
  w.string(base::format_duration(c.duration));
  w.key("key");
  write_jwt_key(w, c.key);
  if (c.policy) {
    if (auto r = write_policy_source(w, *c.policy); !r) return r;
  }
  if (c.subject_binding) {
    w.key("subject_binding");
    w.string(kBindingNames[static_cast<int>(*c.subject_binding)]);
  }
  return {};
}

void write_static_jwt_members(Writer& w, const static_jwt::Config& c) {
  w.key("file");
  w.string(c.source.file);
  w.key("duration");
  w.string(base::format_duration(c.duration));
}

std::string debug(const Claims& c) {
  std::string aud = "None";
  if (c.audience) {
    aud = "Some([";
    for (std::size_t i = 0; i < c.audience->size(); ++i) aud += (i ? ", " : "") + quoted((*c.audience)[i]);
    aud += "])";
  }
  return fmt::format("Claims {{ audience: {}, issuer: {}, subject: {}, custom_claims: {} }}", aud,
                     debug_optional_string(c.issuer), debug_optional_string(c.subject),
                     c.custom_claims ? "Some(" + config::debug(*c.custom_claims) + ")" : std::string("None"));
}

std::string debug(const PolicySource& p) {
  static constexpr std::string_view kNames[] = {"Rego", "RegoFile", "Cel"};
  return std::string(kNames[static_cast<int>(p.kind)]) + "(" + quoted(p.content) + ")";
}

std::string_view debug(IdentityBinding b) {
  static constexpr std::string_view kNames[] = {"Off", "Warn", "Enforce"};
  return kNames[static_cast<int>(b)];
}

std::string debug(const jwt::Config& c) {
  return fmt::format("Config {{ claims: {}, duration: {}, key: {}, policy: {}, subject_binding: {} }}", debug(c.claims),
                     base::debug_duration(c.duration), debug(c.key),
                     c.policy ? "Some(" + debug(*c.policy) + ")" : std::string("None"),
                     c.subject_binding ? "Some(" + std::string(debug(*c.subject_binding)) + ")" : std::string("None"));
}

std::string debug(const static_jwt::Config& c) {
  return fmt::format("Config {{ source: JwtSource {{ file: {} }}, duration: {} }}", quoted(c.source.file),
                     base::debug_duration(c.duration));
}

}  // namespace vorn::config::auth
