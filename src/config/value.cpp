/*
 * Builds, reads, copies and compares the nodes of the configuration tree. A factory fills the
 * payload that fits its kind and leaves the other members at their defaults. Lists and mappings
 * sit behind shared pointers, so copying a Value shares its children, and deep_copy has to come
 * before an in-place change that other holders must not see.
 */
#include "config/value.h"

namespace vorn::config {

Value Value::null(Mark m) {
  Value v;
  v.mark = m;
  return v;
}
Value Value::boolean(bool b, Mark m) {
  Value v;
  v.kind = Kind::Bool;
  v.b = b;
  v.mark = m;
  return v;
}
Value Value::uint(std::uint64_t u, Mark m) {
  Value v;
  v.kind = Kind::UInt;
  v.u = u;
  v.mark = m;
  return v;
}
Value Value::sint(std::int64_t i, Mark m) {
  // Equality compares kinds first, so a non-negative number must have one form: sint(5) becomes
  // UInt and equals uint(5).
  if (i >= 0) return uint(static_cast<std::uint64_t>(i), m);
  Value v;
  v.kind = Kind::Int;
  v.i = i;
  v.mark = m;
  return v;
}
Value Value::floating(double f, Mark m) {
  Value v;
  v.kind = Kind::Float;
  v.f = f;
  v.mark = m;
  return v;
}
Value Value::string(std::string s, Mark m) {
  Value v;
  v.kind = Kind::String;
  v.s = std::move(s);
  v.mark = m;
  return v;
}
Value Value::sequence(Sequence items, Mark m) {
  Value v;
  v.kind = Kind::Seq;
  v.seq = std::make_shared<Sequence>(std::move(items));
  v.mark = m;
  return v;
}
Value Value::mapping(Mapping entries, Mark m) {
  Value v;
  v.kind = Kind::Map;
  v.map = std::make_shared<Mapping>(std::move(entries));
  v.mark = m;
  return v;
}
Value Value::tagged(std::string tag, Value inner, Mark m) {
  Value v;
  v.kind = Kind::Tagged;
  v.s = std::move(tag);
  v.seq = std::make_shared<Sequence>();
  v.seq->push_back(std::move(inner));
  v.mark = m;
  return v;
}

namespace {
// The const accessors return references, so a missing child needs an object that outlives the
// call.
const Sequence kEmptySeq;
const Mapping kEmptyMap;
const Value kNull;
}  // namespace

// The pointer decides, not the kind: a Tagged node yields its one inner value, a scalar an empty
// list.
const Sequence& Value::items() const { return seq ? *seq : kEmptySeq; }
const Mapping& Value::entries() const { return map ? *map : kEmptyMap; }
// Creates a missing list but leaves `kind` alone, so a Null node stays Null until the caller
// changes it.
Sequence& Value::items_mut() {
  if (!seq) seq = std::make_shared<Sequence>();
  return *seq;
}
Mapping& Value::entries_mut() {
  if (!map) map = std::make_shared<Mapping>();
  return *map;
}
const Value& Value::inner() const { return (seq && !seq->empty()) ? seq->front() : kNull; }

Value Value::deep_copy() const {
  // Copies the scalars and both marks, but still shares the children until the blocks below
  // replace the pointers.
  Value out = *this;
  if (seq) {
    Sequence items;
    items.reserve(seq->size());
    for (const Value& v : *seq) items.push_back(v.deep_copy());
    out.seq = std::make_shared<Sequence>(std::move(items));
  }
  if (map) {
    Mapping entries;
    entries.reserve(map->size());
    for (const auto& [k, v] : *map) entries.emplace_back(k.deep_copy(), v.deep_copy());
    out.map = std::make_shared<Mapping>(std::move(entries));
  }
  return out;
}

// Marks are ignored. Mappings compare in order, so {a: 1, b: 2} differs from {b: 2, a: 1}, and
// UInt 1 differs from Float 1.0.
bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.b == b.b;
    case Value::Kind::UInt: return a.u == b.u;
    case Value::Kind::Int: return a.i == b.i;
    case Value::Kind::Float: return a.f == b.f;
    case Value::Kind::String: return a.s == b.s;
    case Value::Kind::Seq: return a.items() == b.items();
    case Value::Kind::Map: return a.entries() == b.entries();
    case Value::Kind::Tagged: return a.s == b.s && a.inner() == b.inner();
  }
  return false;
}

}  // namespace vorn::config
