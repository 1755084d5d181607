// Field readers over the value tree, shared by every configuration record.
//
// A record reader walks a mapping with walk_record: keys are matched byte for
// byte against the record's names and aliases, unknown keys are skipped with
// their values unread, a key met twice is refused, and each known value goes
// to the record's own callback. The error texts are built here, from fixed
// fragments, so every record words its errors the same way.
//
// Ctx says where a value came from. JSON names a null "null", YAML "unit
// value". A buffered value is one that a reader had to take whole before it
// knew its type (the payload of a `type`-tagged enum, the flat TLS section,
// metadata): there a null is never an empty record, unit enums are written
// as a name or a one-entry map, and YAML tags are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "config/errors.h"
#include "config/value.h"

namespace vorn::config {

// Where a value came from, and whether it was taken whole first.
struct Ctx {
  SourceFormat format = SourceFormat::Yaml;
  bool buffered = false;

  static Ctx yaml() { return Ctx{SourceFormat::Yaml, false}; }
  static Ctx json() { return Ctx{SourceFormat::Json, false}; }
  Ctx as_buffered() const { return Ctx{format, true}; }
  bool is_json() const { return format == SourceFormat::Json; }
};

template <class T>
using ReadResult = std::expected<T, TextError>;
using ReadStatus = std::expected<void, TextError>;

// ---- error texts ----
TextError read_error(std::string message, const Value& at, Ctx ctx);
std::string found_kind(const Value& v, Ctx ctx);
TextError invalid_type(const Value& v, std::string_view expected, Ctx ctx);
TextError invalid_value(std::string_view found, std::string_view expected, const Value& at, Ctx ctx);
TextError missing_field(std::string_view key, const Value& at, Ctx ctx);
TextError duplicate_field(std::string_view key, const Value& at, Ctx ctx);
TextError unknown_field(std::string_view key, std::span<const std::string_view> fields, const Value& at, Ctx ctx);
TextError unknown_variant(std::string_view name, std::span<const std::string_view> variants, const Value& at, Ctx ctx);
TextError invalid_length(std::size_t n, std::string_view expected, const Value& at, Ctx ctx);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
// The found-value text of a string: `string "..."`.
std::string found_string(std::string_view s);

// A YAML tag anywhere below v, in buffered content.
ReadStatus refuse_tags(const Value& v, Ctx ctx);

// ---- scalars ----
ReadResult<std::string> read_string(const Value& v, Ctx ctx, std::string_view expected = "a string");
ReadResult<std::optional<std::string>> read_opt_string(const Value& v, Ctx ctx);
ReadResult<bool> read_bool(const Value& v, Ctx ctx);
// An integer in [0, max]; type_name names the width ("u64", "u32", "usize").
ReadResult<std::uint64_t> read_uint(const Value& v, Ctx ctx, std::uint64_t max, std::string_view type_name);
ReadResult<std::optional<std::uint64_t>> read_opt_uint(const Value& v, Ctx ctx, std::uint64_t max,
                                                       std::string_view type_name);
// Duration text; a non-string is "invalid type: ..., expected string".
ReadResult<base::Duration> read_duration(const Value& v, Ctx ctx);
ReadResult<std::optional<base::Duration>> read_opt_duration(const Value& v, Ctx ctx);
// A mapping of strings to strings; a key given twice keeps its last value.
ReadResult<std::vector<std::pair<std::string, std::string>>> read_string_map(const Value& v, Ctx ctx,
                                                                             bool null_is_empty);

// A unit enum (`compression`, `connection_type`, ...): returns the index.
ReadResult<int> read_unit_enum(const Value& v, std::span<const std::string_view> names, Ctx ctx);

// ---- records ----
// One key of a record, with up to two aliases that stand for it.
struct FieldSpec {
  std::string_view name;
  std::string_view alias1 = {};
  std::string_view alias2 = {};
};

// The shape of a record for walk_record.
struct RecordSpec {
  std::string_view struct_name;       // "ClientConfig": wrong kinds expect "struct ClientConfig"
  std::span<const FieldSpec> fields;
  std::size_t min_seq_len = 0;        // the sequence form needs at least this many elements
  bool accept_seq = true;
  bool long_seq_names_struct = false;  // too many elements: "expected struct X with N elements"
  bool refuse_unknown = false;         // an unknown key is "unknown field `k`, expected ..."
  // Elements of the sequence form at most; the fields after them are read by name
  // only (keys of ours that the positional form of the peers does not have).
  std::size_t max_seq_len = SIZE_MAX;
};

using FieldFn = std::function<ReadStatus(std::size_t index, const Value& v)>;

// Walks a record and returns the bit set of the fields seen. A null is an
// empty record in direct YAML, and a wrong-kind error elsewhere. Records are
// described by tables (config/record.h), which call this.
ReadResult<std::uint64_t> walk_record(const Value& v, const RecordSpec& spec, Ctx ctx, const FieldFn& on_field);

// ---- `type`-tagged enums ----
// A `type`-tagged value split into its variant and the rest.
struct TaggedParts {
  std::size_t variant = 0;
  Value rest;  // a mapping of the other entries, or a sequence of the fields after the tag
};
ReadResult<TaggedParts> split_tagged(const Value& v, std::string_view enum_name,
                                     std::span<const std::string_view> variants, Ctx ctx);
// A variant without fields: ignores the other entries of a mapping, refuses extra sequence elements.
ReadStatus expect_no_fields(const TaggedParts& parts, Ctx ctx);

}  // namespace vorn::config
