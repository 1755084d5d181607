#include "config/reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "config/debug_format.h"

namespace vorn::config {

TextError read_error(std::string message, const Value& at, Ctx ctx) {
  TextError e{std::move(message), std::nullopt};
  if (ctx.is_json() && at.mark.line > 0) e.at = at.mark;
  return e;
}

std::string found_string(std::string_view s) { return "string " + config::quoted(s); }

namespace {
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::string t = fmt::format("{}", f);
  if (t.find_first_of(".eE") == std::string::npos) t += ".0";
  return t;
}
}  // namespace

std::string found_kind(const Value& v, Ctx ctx) {
  switch (v.kind) {
    case Value::Kind::Null: return ctx.is_json() ? "null" : "unit value";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.b ? "true" : "false");
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.u);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.i);
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(v.f));
    case Value::Kind::String: return found_string(v.s);
    case Value::Kind::Seq: return "sequence";
    case Value::Kind::Map: return "map";
    case Value::Kind::Tagged: return "enum";
  }
  return "value";
}

TextError invalid_type(const Value& v, std::string_view expected, Ctx ctx) {
  return read_error(fmt::format("invalid type: {}, expected {}", found_kind(v, ctx), expected), v, ctx);
}
TextError invalid_value(std::string_view found, std::string_view expected, const Value& at, Ctx ctx) {
  return read_error(fmt::format("invalid value: {}, expected {}", found, expected), at, ctx);
}
TextError missing_field(std::string_view key, const Value& at, Ctx ctx) {
  TextError e = read_error(fmt::format("missing field `{}`", key), at, ctx);
  if (e.at && at.end.line > 0) e.at = at.end;
  return e;
}
TextError duplicate_field(std::string_view key, const Value& at, Ctx ctx) {
  return read_error(fmt::format("duplicate field `{}`", key), at, ctx);
}
std::string name_list(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}
TextError unknown_field(std::string_view key, std::span<const std::string_view> fields, const Value& at, Ctx ctx) {
  if (fields.empty()) return read_error(fmt::format("unknown field `{}`, there are no fields", key), at, ctx);
  return read_error(fmt::format("unknown field `{}`, expected {}", key, name_list(fields)), at, ctx);
}
TextError unknown_variant(std::string_view name, std::span<const std::string_view> variants, const Value& at,
                          Ctx ctx) {
  if (variants.empty()) return read_error(fmt::format("unknown variant `{}`, there are no variants", name), at, ctx);
  return read_error(fmt::format("unknown variant `{}`, expected {}", name, name_list(variants)), at, ctx);
}
TextError invalid_length(std::size_t n, std::string_view expected, const Value& at, Ctx ctx) {
  return read_error(fmt::format("invalid length {}, expected {}", n, expected), at, ctx);
}

ReadStatus refuse_tags(const Value& v, Ctx ctx) {
  if (ctx.is_json()) return {};
  if (v.kind == Value::Kind::Tagged)
    return std::unexpected(read_error("untagged and internally tagged enums do not support enum input", v, ctx));
  for (const Value& item : v.items())
    if (auto r = refuse_tags(item, ctx); !r) return r;
  for (const auto& [k, item] : v.entries()) {
    if (auto r = refuse_tags(k, ctx); !r) return r;
    if (auto r = refuse_tags(item, ctx); !r) return r;
  }
  return {};
}

ReadResult<std::string> read_string(const Value& v, Ctx ctx, std::string_view expected) {
  if (v.is_string()) return v.s;
  return std::unexpected(invalid_type(v, expected, ctx));
}

ReadResult<std::optional<std::string>> read_opt_string(const Value& v, Ctx ctx) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v, ctx);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

ReadResult<bool> read_bool(const Value& v, Ctx ctx) {
  if (v.kind == Value::Kind::Bool) return v.b;
  return std::unexpected(invalid_type(v, "a boolean", ctx));
}

ReadResult<std::uint64_t> read_uint(const Value& v, Ctx ctx, std::uint64_t max, std::string_view type_name) {
  if (v.kind == Value::Kind::UInt) {
    if (v.u > max) return std::unexpected(invalid_value(fmt::format("integer `{}`", v.u), type_name, v, ctx));
    return v.u;
  }
  if (v.kind == Value::Kind::Int)
    return std::unexpected(invalid_value(fmt::format("integer `{}`", v.i), type_name, v, ctx));
  return std::unexpected(invalid_type(v, type_name, ctx));
}

ReadResult<std::optional<std::uint64_t>> read_opt_uint(const Value& v, Ctx ctx, std::uint64_t max,
                                                       std::string_view type_name) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto r = read_uint(v, ctx, max, type_name);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::uint64_t>(*r);
}

ReadResult<base::Duration> read_duration(const Value& v, Ctx ctx) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "string", ctx));
  auto d = base::parse_duration(v.s);
  if (!d) return std::unexpected(invalid_value(found_string(d.error()), "string", v, ctx));
  return *d;
}

ReadResult<std::optional<base::Duration>> read_opt_duration(const Value& v, Ctx ctx) {
  if (v.is_null()) return std::optional<base::Duration>{};
  auto d = read_duration(v, ctx);
  if (!d) return std::unexpected(d.error());
  return std::optional<base::Duration>(*d);
}

ReadResult<std::vector<std::pair<std::string, std::string>>> read_string_map(const Value& v, Ctx ctx,
                                                                             bool null_is_empty) {
  std::vector<std::pair<std::string, std::string>> out;
  if (v.is_null() && null_is_empty) return out;
  const Value* m = &v;
  if (!ctx.buffered && !ctx.is_json() && v.kind == Value::Kind::Tagged && v.inner().is_map()) m = &v.inner();
  if (!m->is_map()) return std::unexpected(invalid_type(v, "a map", ctx));
  // The index keeps a repeated key's last value without a quadratic scan.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& [k, val] : m->entries()) {
    auto key = read_string(k, ctx);
    if (!key) return std::unexpected(key.error());
    auto s = read_string(val, ctx);
    if (!s) return std::unexpected(s.error());
    auto [it, fresh] = index.emplace(*key, out.size());
    if (fresh) out.emplace_back(std::move(*key), std::move(*s));
    else out[it->second].second = std::move(*s);
  }
  return out;
}

namespace {
ReadResult<int> lookup_variant(const Value& at, std::string_view name, std::span<const std::string_view> names,
                               Ctx ctx) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return std::unexpected(unknown_variant(name, names, at, ctx));
}
}  // namespace

ReadResult<int> read_unit_enum(const Value& v, std::span<const std::string_view> names, Ctx ctx) {
  if (v.is_string()) return lookup_variant(v, v.s, names, ctx);
  if (!ctx.buffered && !ctx.is_json()) {
    // Direct YAML: a name, or a tag with no content ("!Gzip").
    if (v.kind == Value::Kind::Tagged) {
      const Value& in = v.inner();
      if (in.is_null() || (in.is_string() && in.s.empty())) return lookup_variant(v, v.s, names, ctx);
      return std::unexpected(invalid_type(in, "unit variant", ctx));
    }
    return std::unexpected(invalid_type(v, "a YAML tag starting with '!'", ctx));
  }
  if (ctx.buffered && v.kind == Value::Kind::UInt) {
    if (v.u >= names.size())
      return std::unexpected(invalid_value(fmt::format("integer `{}`", v.u),
                                           fmt::format("variant index 0 <= i < {}", names.size()), v, ctx));
    return static_cast<int>(v.u);
  }
  if (v.is_map()) {
    if (v.entries().size() != 1) return std::unexpected(invalid_value("map", "map with a single key", v, ctx));
    const auto& [k, val] = v.entries().front();
    if (!k.is_string()) return std::unexpected(invalid_type(k, "variant identifier", ctx));
    auto idx = lookup_variant(k, k.s, names, ctx);
    if (!idx) return idx;
    bool empty_ok = val.is_null() || (ctx.buffered && val.is_map() && val.entries().empty());
    if (!empty_ok) return std::unexpected(invalid_type(val, "unit variant", ctx));
    return idx;
  }
  return std::unexpected(invalid_type(v, "string or map", ctx));
}

ReadResult<std::uint64_t> walk_record(const Value& v, const RecordSpec& spec, Ctx ctx, const FieldFn& on_field) {
  const std::string expected = fmt::format("struct {}", spec.struct_name);
  const std::size_t seq_fields = std::min(spec.max_seq_len, spec.fields.size());
  const std::string with_all = fmt::format("{} with {} element{}", expected, seq_fields, seq_fields == 1 ? "" : "s");
  const Value* node = &v;
  if (!ctx.buffered && !ctx.is_json() && v.kind == Value::Kind::Tagged) node = &v.inner();  // tags on records are ignored
  std::uint64_t seen = 0;
  if (node->is_null() && !ctx.buffered && !ctx.is_json()) return seen;
  // The sequence form is a reading of buffered content and JSON; a record read
  // straight from YAML is a mapping, as the files are written.
  if (node->is_seq() && spec.accept_seq && (ctx.buffered || ctx.is_json())) {
    const auto& items = node->items();
    if (items.size() < spec.min_seq_len)
      return std::unexpected(invalid_length(
          items.size(), with_all, *node, ctx));
    if (items.size() > seq_fields && spec.long_seq_names_struct)
      return std::unexpected(invalid_length(
          items.size(), with_all, *node, ctx));
    if (items.size() > seq_fields)
      return std::unexpected(invalid_length(items.size(),
                                            fmt::format("{} element{} in sequence", seq_fields,
                                                        seq_fields == 1 ? "" : "s"),
                                            *node, ctx));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto r = on_field(i, items[i]); !r) return std::unexpected(r.error());
      seen |= std::uint64_t{1} << i;
    }
    return seen;
  }
  if (!node->is_map()) return std::unexpected(invalid_type(*node, expected, ctx));
  for (const auto& [k, val] : node->entries()) {
    std::size_t idx = spec.fields.size();
    if (k.is_string()) {
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        const FieldSpec& f = spec.fields[i];
        if (k.s == f.name || (!f.alias1.empty() && k.s == f.alias1) || (!f.alias2.empty() && k.s == f.alias2)) {
          idx = i;
          break;
        }
      }
    } else if (k.kind == Value::Kind::UInt && ctx.buffered && !ctx.is_json()) {
      // Only buffered content names fields by position; in a record read
      // straight from YAML every key is a string.
      if (k.u < spec.fields.size()) idx = static_cast<std::size_t>(k.u);
    } else {
      return std::unexpected(invalid_type(k, "field identifier", ctx));
    }
    if (idx == spec.fields.size()) {
      if (!spec.refuse_unknown || !k.is_string()) continue;  // unknown keys are skipped, value unread
      std::vector<std::string_view> names;
      names.reserve(spec.fields.size());
      for (const FieldSpec& f : spec.fields) names.push_back(f.name);
      return std::unexpected(unknown_field(k.s, names, k, ctx));
    }
    if (seen & (std::uint64_t{1} << idx)) return std::unexpected(duplicate_field(spec.fields[idx].name, k, ctx));
    seen |= std::uint64_t{1} << idx;
    if (auto r = on_field(idx, val); !r) return std::unexpected(r.error());
  }
  return seen;
}

ReadResult<TaggedParts> split_tagged(const Value& v, std::string_view enum_name,
                                     std::span<const std::string_view> variants, Ctx ctx) {
  if (auto r = refuse_tags(v, ctx); !r) return std::unexpected(r.error());
  auto read_tag = [&](const Value& t) -> ReadResult<std::size_t> {
    if (t.is_string()) {
      auto idx = lookup_variant(t, t.s, variants, ctx);
      if (!idx) return std::unexpected(idx.error());
      return static_cast<std::size_t>(*idx);
    }
    if (t.kind == Value::Kind::UInt) {
      if (t.u >= variants.size())
        return std::unexpected(invalid_value(fmt::format("integer `{}`", t.u),
                                             fmt::format("variant index 0 <= i < {}", variants.size()), t, ctx));
      return static_cast<std::size_t>(t.u);
    }
    return std::unexpected(invalid_type(t, "variant identifier", ctx));
  };
  TaggedParts parts;
  if (v.is_map()) {
    const Value* tag = nullptr;
    Mapping rest;
    for (const auto& [k, val] : v.entries()) {
      if (k.is_string() && k.s == "type") {
        if (tag) return std::unexpected(duplicate_field("type", k, ctx));
        tag = &val;
      } else {
        rest.emplace_back(k, val);
      }
    }
    if (!tag) return std::unexpected(missing_field("type", v, ctx));
    auto idx = read_tag(*tag);
    if (!idx) return std::unexpected(idx.error());
    parts.variant = *idx;
    parts.rest = Value::mapping(std::move(rest), v.mark);
    parts.rest.end = v.end;
    return parts;
  }
  if (v.is_seq()) {
    const auto& items = v.items();
    if (items.empty()) return std::unexpected(missing_field("type", v, ctx));
    auto idx = read_tag(items.front());
    if (!idx) return std::unexpected(idx.error());
    parts.variant = *idx;
    parts.rest = Value::sequence(Sequence(items.begin() + 1, items.end()), v.mark);
    parts.rest.end = v.end;
    return parts;
  }
  return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", enum_name), ctx));
}

ReadStatus expect_no_fields(const TaggedParts& parts, Ctx ctx) {
  if (parts.rest.is_seq() && !parts.rest.items().empty())
    return std::unexpected(
        invalid_length(parts.rest.items().size(), "0 elements in sequence", parts.rest, ctx));
  return {};
}

}  // namespace vorn::config
