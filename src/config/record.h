// Records described by tables: one row per key, saying how the key's value is
// read into a member and how the member is written back.
//
// A record's table is the only place its keys are listed: the mapping reader,
// the sequence form, the flattened form (a record's keys sharing a mapping with
// another record's), the writer and the missing-field checks all walk it, so a
// key cannot be known to one and forgotten by another. The value readers of a
// row are codecs: small structs with
//
//   static ReadResult<T> read(const Value&, Ctx);
//   static void-or-WriteStatus write(Writer&, const T&);   // optional
//   static bool omit(const T&);                             // optional
//
// Typed scalars, optionals, lists, `type`-tagged variants and nested records
// all come as codecs here; a record whose key needs a rule of its own (a value
// that must not be zero) wraps a codec in Checked. The error texts are the
// readers' own (config/reader.h): a table changes where a text is produced,
// never what it says.
//
// Tables are constexpr and hold plain function pointers: a key costs an
// indirect call or two and nothing is allocated for the table itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "config/reader.h"
#include "config/value.h"
#include "config/writer.h"

namespace vorn::config {

using WriteStatus = std::expected<void, TextError>;

// ---- one row ----

// Whether a record skips the keys it does not define (the transport records,
// as their peers send keys of newer versions) or refuses them (the node file's
// own sections, where a misspelt key must not pass silently).
enum class UnknownKeys : std::uint8_t { Skip, Refuse };

template <class R>
struct Field {
  FieldSpec spec;
  ReadStatus (*read)(R&, const Value&, Ctx) = nullptr;
  // Writes key and value; nullptr for a key that is read but never written.
  WriteStatus (*write)(Writer&, std::string_view key, const R&) = nullptr;
  bool is_required = false;
  // Runs when the key is absent, after every required key was found (a
  // default that must be drawn fresh for each read, such as a link id).
  void (*absent)(R&) = nullptr;

  constexpr Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  constexpr Field when_absent(void (*fill)(R&)) const {
    Field f = *this;
    f.absent = fill;
    return f;
  }
};

namespace detail {
template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};

template <class Codec, class T>
WriteStatus write_value(Writer& w, const T& v) {
  if constexpr (std::is_void_v<decltype(Codec::write(w, v))>) {
    Codec::write(w, v);
    return {};
  } else {
    return Codec::write(w, v);
  }
}

template <class Codec, class T>
concept Writable = requires(Writer& w, const T& v) { Codec::write(w, v); };
}  // namespace detail

// The row of member `Member` under `name` (and up to two aliases), read and
// written by `Codec`.
template <auto Member, class Codec>
constexpr auto field(std::string_view name, std::string_view alias1 = {}, std::string_view alias2 = {}) {
  using R = typename detail::member_traits<decltype(Member)>::record;
  using T = typename detail::member_traits<decltype(Member)>::type;
  Field<R> f;
  f.spec = FieldSpec{name, alias1, alias2};
  f.read = [](R& r, const Value& v, Ctx ctx) -> ReadStatus {
    auto x = Codec::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    r.*Member = static_cast<T>(std::move(*x));
    return {};
  };
  if constexpr (detail::Writable<Codec, T>) {
    f.write = [](Writer& w, std::string_view key, const R& r) -> WriteStatus {
      if constexpr (requires { Codec::omit(r.*Member); })
        if (Codec::omit(r.*Member)) return {};
      w.key(key);
      return detail::write_value<Codec>(w, r.*Member);
    };
  }
  return f;
}

// The row of `Inner`, a member of the member `Outer`: a key that stands flat
// in the record although the value lives one level down.
template <auto Outer, auto Inner, class Codec>
constexpr auto field_in(std::string_view name) {
  using R = typename detail::member_traits<decltype(Outer)>::record;
  using T = typename detail::member_traits<decltype(Inner)>::type;
  Field<R> f;
  f.spec = FieldSpec{name};
  f.read = [](R& r, const Value& v, Ctx ctx) -> ReadStatus {
    auto x = Codec::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    (r.*Outer).*Inner = static_cast<T>(std::move(*x));
    return {};
  };
  if constexpr (detail::Writable<Codec, T>) {
    f.write = [](Writer& w, std::string_view key, const R& r) -> WriteStatus {
      w.key(key);
      return detail::write_value<Codec>(w, (r.*Outer).*Inner);
    };
  }
  return f;
}

// ---- a table ----

// How the sequence form of a record is read (buffered content and JSON only).
struct SeqForm {
  bool accepted = true;
  std::size_t min_len = 0;            // elements the sequence must hold at least
  bool long_names_struct = false;     // too many: "expected struct X with N elements"
  std::size_t max_len = SIZE_MAX;     // rows after the first max_len are read by name only
};

template <class R, std::size_t N>
struct Record {
  std::string_view struct_name;
  std::array<Field<R>, N> fields;
  std::array<FieldSpec, N> specs;
  std::array<std::string_view, N> names;
  SeqForm seq;
  UnknownKeys unknown = UnknownKeys::Skip;

  RecordSpec spec() const {
    return RecordSpec{struct_name, specs, seq.min_len, seq.accepted, seq.long_names_struct,
                      unknown == UnknownKeys::Refuse, seq.max_len};
  }
  // The index of the row whose name or alias is `key`, or N.
  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i)
      if (key == specs[i].name || (!specs[i].alias1.empty() && key == specs[i].alias1) ||
          (!specs[i].alias2.empty() && key == specs[i].alias2))
        return i;
    return N;
  }
};

template <class R, class... F>
constexpr auto record(std::string_view struct_name, SeqForm seq, UnknownKeys unknown, F... rows) {
  static_assert(sizeof...(F) <= 64, "walk_record keeps the keys seen in 64 bits");
  Record<R, sizeof...(F)> rec{struct_name, {rows...}, {}, {}, seq, unknown};
  for (std::size_t i = 0; i < sizeof...(F); ++i) {
    rec.specs[i] = rec.fields[i].spec;
    rec.names[i] = rec.fields[i].spec.name;
  }
  return rec;
}
template <class R, class... F>
constexpr auto record(std::string_view struct_name, F... rows) {
  return record<R>(struct_name, SeqForm{}, UnknownKeys::Skip, rows...);
}

// ---- reading and writing a whole record ----

// Reads `v` into `out` (which holds the defaults of the keys that are absent).
template <class R, std::size_t N>
ReadStatus read_record_into(R& out, const Value& v, const Record<R, N>& rec, Ctx ctx) {
  auto seen = walk_record(v, rec.spec(), ctx, [&](std::size_t i, const Value& val) { return rec.fields[i].read(out, val, ctx); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  for (std::size_t i = 0; i < N; ++i)
    if (rec.fields[i].is_required && !(*seen & (std::uint64_t{1} << i)))
      return std::unexpected(missing_field(rec.names[i], v, ctx));
  for (std::size_t i = 0; i < N; ++i)
    if (rec.fields[i].absent && !(*seen & (std::uint64_t{1} << i))) rec.fields[i].absent(out);
  return {};
}

template <class R, std::size_t N>
ReadResult<R> read_record(const Value& v, const Record<R, N>& rec, Ctx ctx, R out = R{}) {
  if (auto r = read_record_into(out, v, rec, ctx); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The entries of `entries` whose string keys are rows of `rec`, in their order;
// the others go to `rest` (dropped when it is null).
template <class R, std::size_t N>
Mapping take_entries(const Mapping& entries, const Record<R, N>& rec, Mapping* rest) {
  Mapping mine;
  for (const auto& [k, v] : entries) {
    if (k.is_string() && rec.find(k.s) < N) mine.emplace_back(k, v);
    else if (rest) rest->emplace_back(k, v);
  }
  return mine;
}

// The flat form: the rows of `rec` taken from entries shared with other
// records, each once; the entries that are no row of `rec` go to `rest`.
template <class R, std::size_t N>
ReadStatus read_flat_into(R& out, const Mapping& entries, const Record<R, N>& rec, Ctx ctx, Mapping* rest) {
  std::uint64_t seen = 0;
  for (const auto& [k, v] : entries) {
    std::size_t idx = k.is_string() ? rec.find(k.s) : N;
    if (idx == N) {
      if (rest) rest->emplace_back(k, v);
      continue;
    }
    if (seen & (std::uint64_t{1} << idx)) return std::unexpected(duplicate_field(rec.names[idx], k, ctx));
    seen |= std::uint64_t{1} << idx;
    if (auto r = rec.fields[idx].read(out, v, ctx); !r) return r;
  }
  return {};
}

// Every written row, into a mapping the caller has opened.
template <class R, std::size_t N>
WriteStatus write_fields(Writer& w, const R& r, const Record<R, N>& rec) {
  for (const Field<R>& f : rec.fields)
    if (f.write)
      if (auto s = f.write(w, f.spec.name, r); !s) return s;
  return {};
}

template <class R, std::size_t N>
WriteStatus write_record(Writer& w, const R& r, const Record<R, N>& rec) {
  w.begin_map();
  if (auto s = write_fields(w, r, rec); !s) return s;
  w.end_map();
  return {};
}

// ---- codecs: typed scalars ----

struct Str {
  static ReadResult<std::string> read(const Value& v, Ctx ctx) { return read_string(v, ctx); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

struct Bool {
  static ReadResult<bool> read(const Value& v, Ctx ctx) { return read_bool(v, ctx); }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

// Unsigned integer widths, by the name the range errors give them.
struct U16 {
  using type = std::uint16_t;
  static constexpr std::uint64_t max = UINT16_MAX;
  static constexpr std::string_view name = "u16";
};
struct U32 {
  using type = std::uint32_t;
  static constexpr std::uint64_t max = UINT32_MAX;
  static constexpr std::string_view name = "u32";
};
struct U64 {
  using type = std::uint64_t;
  static constexpr std::uint64_t max = UINT64_MAX;
  static constexpr std::string_view name = "u64";
};
// A machine word: a count of things (buffer bytes, attempts, cores).
struct Usize {
  using type = std::uint64_t;
  static constexpr std::uint64_t max = UINT64_MAX;
  static constexpr std::string_view name = "usize";
};

template <class Width>
struct UInt {
  using T = typename Width::type;
  static ReadResult<T> read(const Value& v, Ctx ctx) {
    auto n = read_uint(v, ctx, Width::max, Width::name);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  }
  static void write(Writer& w, T n) { w.uint(n); }
};

// Duration text ("10s"), written in its shortest exact form.
struct DurationText {
  static ReadResult<base::Duration> read(const Value& v, Ctx ctx) { return read_duration(v, ctx); }
  static void write(Writer& w, const base::Duration& d) { w.string(base::format_duration(d)); }
};

// A mapping of strings to strings. A null is an empty map only where a null
// section reads as empty (a record read straight from YAML).
struct StringPairs {
  using T = std::vector<std::pair<std::string, std::string>>;
  static ReadResult<T> read(const Value& v, Ctx ctx) { return read_string_map(v, ctx, !ctx.is_json() && !ctx.buffered); }
  static void write(Writer& w, const T& m) {
    w.begin_map();
    for (const auto& [k, s] : m) {
      w.key(k);
      w.string(s);
    }
    w.end_map();
  }
};

// A sequence of strings.
struct StringList {
  static ReadResult<std::vector<std::string>> read(const Value& v, Ctx ctx) {
    if (!v.is_seq()) return std::unexpected(invalid_type(v, "a sequence", ctx));
    std::vector<std::string> out;
    out.reserve(v.items().size());
    for (const Value& e : v.items()) {
      auto s = read_string(e, ctx);
      if (!s) return std::unexpected(std::move(s.error()));
      out.push_back(std::move(*s));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<std::string>& l) {
    w.begin_seq();
    for (const auto& s : l) w.string(s);
    w.end_seq();
  }
};

// A unit enum written by name: `Names[i]` stands for the value `i + Offset`.
template <class E, const auto& Names, int Offset = 0>
struct UnitEnum {
  static ReadResult<E> read(const Value& v, Ctx ctx) {
    auto idx = read_unit_enum(v, Names, ctx);
    if (!idx) return std::unexpected(std::move(idx.error()));
    return static_cast<E>(*idx + Offset);
  }
  static void write(Writer& w, E e) { w.string(Names[static_cast<int>(e) - Offset]); }
};

// ---- codecs: shapes around another codec ----

// Null is "none"; written as null.
template <class C>
struct Opt {
  using Inner = std::remove_cvref_t<decltype(*C::read(std::declval<const Value&>(), Ctx{}))>;
  static ReadResult<std::optional<Inner>> read(const Value& v, Ctx ctx) {
    if (v.is_null()) return std::optional<Inner>{};
    auto x = C::read(v, ctx);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::optional<Inner>(std::move(*x));
  }
  static WriteStatus write(Writer& w, const std::optional<Inner>& o)
    requires detail::Writable<C, Inner>
  {
    if (!o) {
      w.null();
      return {};
    }
    return detail::write_value<C>(w, *o);
  }
};

// As Opt, but an unset value leaves its key out of the written form.
template <class C>
struct OptOmitted : Opt<C> {
  template <class T>
  static bool omit(const std::optional<T>& o) {
    return !o.has_value();
  }
};

// Null reads as the empty value, not as the key's default.
template <class C>
struct NullIsEmpty : C {
  using T = std::remove_cvref_t<decltype(*C::read(std::declval<const Value&>(), Ctx{}))>;
  static ReadResult<T> read(const Value& v, Ctx ctx) {
    if (v.is_null()) return T{};
    return C::read(v, ctx);
  }
};

// A codec with one more rule: Check(value, at, ctx) refuses what the type lets through.
template <class C, auto Check>
struct Checked : C {
  using T = std::remove_cvref_t<decltype(*C::read(std::declval<const Value&>(), Ctx{}))>;
  static ReadResult<T> read(const Value& v, Ctx ctx) {
    auto x = C::read(v, ctx);
    if (!x) return x;
    if (auto r = Check(*x, v, ctx); !r) return std::unexpected(std::move(r.error()));
    return x;
  }
};

// A list of records or values: a sequence of C; null is the empty list where
// a null section reads as empty.
template <class C>
struct ListOf {
  using Item = std::remove_cvref_t<decltype(*C::read(std::declval<const Value&>(), Ctx{}))>;
  static ReadResult<std::vector<Item>> read(const Value& v, Ctx ctx) {
    std::vector<Item> out;
    const Value* node = &v;
    if (!ctx.buffered && !ctx.is_json() && v.kind == Value::Kind::Tagged) node = &v.inner();
    if (node->is_null() && !ctx.buffered && !ctx.is_json()) return out;
    if (!node->is_seq()) return std::unexpected(invalid_type(*node, "a sequence", ctx));
    out.reserve(node->items().size());
    for (const Value& e : node->items()) {
      auto x = C::read(e, ctx);
      if (!x) return std::unexpected(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }
  static WriteStatus write(Writer& w, const std::vector<Item>& l)
    requires detail::Writable<C, Item>
  {
    w.begin_seq();
    for (const auto& e : l)
      if (auto s = detail::write_value<C>(w, e); !s) return s;
    w.end_seq();
    return {};
  }
};

// A reader and writer that already exist as free functions.
template <class T, auto Read, auto Write = nullptr>
struct Via {
  static ReadResult<T> read(const Value& v, Ctx ctx) { return Read(v, ctx); }
  static WriteStatus write(Writer& w, const T& x)
    requires(!std::is_null_pointer_v<decltype(Write)>)
  {
    if constexpr (std::is_void_v<decltype(Write(w, x))>) {
      Write(w, x);
      return {};
    } else {
      return Write(w, x);
    }
  }
};

// A nested record read and written by its own table.
template <class R, const auto& Table>
struct Nested {
  static ReadResult<R> read(const Value& v, Ctx ctx) { return read_record(v, Table, ctx); }
  static WriteStatus write(Writer& w, const R& r) { return write_record(w, r, Table); }
};

// ---- `type`-tagged variants ----

// One alternative of a `type`-tagged value held in a std::variant: its tag,
// the reader of the entries beside the tag, and the writer of its members
// (the caller has opened the mapping and written `type`).
template <class V>
struct Alternative {
  std::string_view tag;
  ReadResult<V> (*read)(const TaggedParts&, Ctx) = nullptr;
  WriteStatus (*write_members)(Writer&, const V&) = nullptr;
};

// The alternative `T` of `V`, whose members are the rows of `Table`.
template <class V, class T, const auto& Table>
constexpr Alternative<V> alternative(std::string_view tag) {
  Alternative<V> a;
  a.tag = tag;
  a.read = [](const TaggedParts& parts, Ctx ctx) -> ReadResult<V> {
    auto body = read_record(parts.rest, Table, ctx);
    if (!body) return std::unexpected(std::move(body.error()));
    return V{std::move(*body)};
  };
  a.write_members = [](Writer& w, const V& v) -> WriteStatus { return write_fields(w, std::get<T>(v), Table); };
  return a;
}

// The alternative `T` of `V` read and written by existing functions of its body.
template <class V, class T, auto Read, auto WriteMembers>
constexpr Alternative<V> alternative_via(std::string_view tag) {
  Alternative<V> a;
  a.tag = tag;
  a.read = [](const TaggedParts& parts, Ctx ctx) -> ReadResult<V> {
    auto body = Read(parts.rest, ctx);
    if (!body) return std::unexpected(std::move(body.error()));
    return V{std::move(*body)};
  };
  a.write_members = [](Writer& w, const V& v) -> WriteStatus {
    if constexpr (std::is_null_pointer_v<decltype(WriteMembers)>) {
      return std::unexpected(TextError{"this kind has no written form", std::nullopt});
    } else if constexpr (std::is_void_v<decltype(WriteMembers(w, std::get<T>(v)))>) {
      WriteMembers(w, std::get<T>(v));
      return {};
    } else {
      return WriteMembers(w, std::get<T>(v));
    }
  };
  return a;
}

// The alternative `T` of `V` that has no members: extra sequence elements are
// refused, other mapping entries ignored.
template <class V, class T>
constexpr Alternative<V> unit_alternative(std::string_view tag) {
  Alternative<V> a;
  a.tag = tag;
  a.read = [](const TaggedParts& parts, Ctx ctx) -> ReadResult<V> {
    if (auto r = expect_no_fields(parts, ctx); !r) return std::unexpected(std::move(r.error()));
    return V{T{}};
  };
  a.write_members = [](Writer&, const V&) -> WriteStatus { return {}; };
  return a;
}

template <class V, std::size_t N>
struct Tagged {
  std::string_view enum_name;  // "internally tagged enum <name>" in type errors
  std::array<Alternative<V>, N> alternatives;
  std::array<std::string_view, N> tags;
};

template <class V, class... A>
constexpr auto tagged(std::string_view enum_name, A... alternatives) {
  Tagged<V, sizeof...(A)> t{enum_name, {alternatives...}, {}};
  for (std::size_t i = 0; i < sizeof...(A); ++i) t.tags[i] = t.alternatives[i].tag;
  return t;
}

// A `type`-tagged value whose alternatives stand in `V` in the table's order.
// The value is taken whole before its kind is known, so it is read as
// buffered content.
template <class V, std::size_t N>
ReadResult<V> read_tagged(const Value& v, const Tagged<V, N>& t, Ctx ctx) {
  Ctx b = ctx.as_buffered();
  auto parts = split_tagged(v, t.enum_name, t.tags, b);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return t.alternatives[parts->variant].read(*parts, b);
}

template <class V, std::size_t N>
WriteStatus write_tagged(Writer& w, const V& v, const Tagged<V, N>& t) {
  const Alternative<V>& a = t.alternatives[v.index()];
  w.begin_map();
  w.key("type");
  w.string(a.tag);
  if (auto s = a.write_members(w, v); !s) return s;
  w.end_map();
  return {};
}

}  // namespace vorn::config
