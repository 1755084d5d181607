// The libprotobuf oracle: generated classes for each of our message types, and a
// canonical text of a value on both sides so that the two can be compared field by
// field (fields by number, metadata sorted by key, presence shown as it is).
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "dataplane/v1/dataplane.pb.h"
#include "proto/schema.h"

namespace vorn::proto::testing {

// Left without a definition, so using a message type that has no line in the list below fails to
// compile.
template <class T>
struct LibOf;
// Works only while a message has the same name in our namespace and in the generated one. The
// closing semicolon is left to the place of use.
#define VORN_LIB_OF(T)                 \
  template <>                          \
  struct LibOf<T> {                    \
    using type = dataplane::proto::v1::T; \
  }
VORN_LIB_OF(NameId);
VORN_LIB_OF(EncodedName);
VORN_LIB_OF(StringName);
VORN_LIB_OF(Name);
VORN_LIB_OF(VornHeader);
VORN_LIB_OF(LinkNegotiationPayload);
VORN_LIB_OF(Link);
VORN_LIB_OF(SessionHeader);
VORN_LIB_OF(ApplicationPayload);
VORN_LIB_OF(ParticipantSettings);
VORN_LIB_OF(Participant);
VORN_LIB_OF(TimerSettings);
VORN_LIB_OF(MlsSettings);
VORN_LIB_OF(MlsPayload);
VORN_LIB_OF(DiscoveryRequestPayload);
VORN_LIB_OF(DiscoveryReplyPayload);
VORN_LIB_OF(JoinRequestPayload);
VORN_LIB_OF(JoinReplyPayload);
VORN_LIB_OF(LeaveRequestPayload);
VORN_LIB_OF(LeaveReplyPayload);
VORN_LIB_OF(GroupUpdatePayload);
VORN_LIB_OF(GroupWelcomePayload);
VORN_LIB_OF(GroupClosePayload);
VORN_LIB_OF(GroupProposalPayload);
VORN_LIB_OF(GroupAckPayload);
VORN_LIB_OF(GroupNackPayload);
VORN_LIB_OF(HeartbeatPayload);
VORN_LIB_OF(UpdateParticipantStatePayload);
VORN_LIB_OF(RejoinRequestPayload);
VORN_LIB_OF(RejoinReplyPayload);
VORN_LIB_OF(CommandPayload);
VORN_LIB_OF(Content);
VORN_LIB_OF(Subscribe);
VORN_LIB_OF(Unsubscribe);
VORN_LIB_OF(Publish);
VORN_LIB_OF(SubscriptionAck);
VORN_LIB_OF(Message);
VORN_LIB_OF(HeaderIntegrityAad);
#undef VORN_LIB_OF

// Hex keeps commas, braces and quotes inside a value from being mistaken for the punctuation
// around it: "a," becomes '612c' and an empty value ''. The loop reads `unsigned char` because a
// negative `char` would index before the digit table.
inline std::string quoted_hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out = "'";
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out + "'";
}

// ---- canonical text of our values ----------------------------------------------------

template <class T>
std::string canon(const T& m);

// Every byte-string field, whatever type holds it.
template <class V>
inline constexpr bool is_bytes_field = wire::is_byte_string<V> && !is_text_v<V>;

// Spellings here must stay identical to those of `lib_scalar`, since the two sides are compared as
// text. Text and byte fields both become hex, and whatever matches no earlier branch is taken as a
// nested message.
template <class V>
std::string canon_value(const V& v) {
  // `bool` has to come before the integral branch: it is an integral type too, and would print as
  // 1 where the other side prints true.
  if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
  else if constexpr (std::is_integral_v<V>) return std::to_string(v);
  else if constexpr (is_text_v<V>) return quoted_hex(v);
  else if constexpr (is_bytes_field<V>)
    return quoted_hex(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  else if constexpr (std::is_same_v<V, OpaqueMessage>)
    return quoted_hex(std::string_view(reinterpret_cast<const char*>(v.fields.data()), v.fields.size()));
  else return canon(v);
}

// Collects one (field number, text) pair per field shown and sorts them, so the order of fields in
// the schema does not matter. What is left out has to match `lib_canon`: unset oneofs, absent
// optionals, and empty lists and maps.
template <class T>
std::string canon(const T& m) {
  std::vector<std::pair<std::uint32_t, std::string>> parts;
  wire::for_each_type<typename wire::Schema<T>::fields>([&]<class F>() {
    const auto& v = m.*F::member;
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (F::is_oneof) {
      if (v) {
        wire::visit_indexed(*v, [&]<std::size_t I>(const auto& alt) {
          using A = std::tuple_element_t<I, typename F::alts>;
          // The alternative's own number and name are used, not the oneof's, because protobuf
          // reflection presents each alternative as a field of its own.
          parts.emplace_back(A::number, std::string(A::field) + "=" + canon(alt));
        });
      }
    } else if constexpr (wire::is_optional<V>::value) {
      // An absent value adds nothing while a present zero adds `=0`, so a lost presence bit shows
      // up as a difference.
      if (v) parts.emplace_back(F::number, std::string(F::name) + "=" + canon_value(*v));
    } else if constexpr (wire::is_vector<V>::value && !std::is_same_v<V, Bytes>) {
      // `Bytes` is kept out of this branch because it is a vector as well, yet stands for one
      // value and not a list. A list of 1 and 2 reads `[1,2,]`; the trailing comma is the same on
      // both sides.
      if (!v.empty()) {
        std::string s = std::string(F::name) + "=[";
        for (const auto& e : v) s += canon_value(e) + ",";
        parts.emplace_back(F::number, s + "]");
      }
    } else if constexpr (std::is_same_v<V, Metadata>) {
      if (!v.empty()) {
        // Copied out and sorted so that the text does not depend on the iteration order of either
        // map.
        std::vector<std::pair<std::string, std::string>> items(v.begin(), v.end());
        std::sort(items.begin(), items.end());
        std::string s = std::string(F::name) + "={";
        for (const auto& [k, val] : items) s += quoted_hex(k) + ":" + quoted_hex(val) + ",";
        parts.emplace_back(F::number, s + "}");
      }
    } else {
      // Plain fields are written even at zero or empty, since a field without presence cannot say
      // whether it was set.
      parts.emplace_back(F::number, std::string(F::name) + "=" + canon_value(v));
    }
  });
  std::sort(parts.begin(), parts.end());
  std::string out = "{";
  for (const auto& [n, s] : parts) out += s + ";";
  return out + "}";
}

// ---- canonical text of libprotobuf values --------------------------------------------

inline std::string lib_canon(const google::protobuf::Message& m);

// An `index` of 0 or more reads that element of a repeated field; the default -1 reads a singular
// one. Reflection has separate getters for the two, and using the wrong kind is a fatal error in
// libprotobuf.
inline std::string lib_scalar(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f,
                              int index = -1) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FD::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FD::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    // Printed as its number and not its name, so it compares with an integer on our side and also
    // works for values the enum does not define.
    case FD::CPPTYPE_ENUM:
      return std::to_string(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FD::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case FD::CPPTYPE_STRING:
      return quoted_hex(rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f));
    case FD::CPPTYPE_MESSAGE: {
      const auto& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      // A struct our side carries as its bytes (OpaqueMessage): compared as
      // bytes. The values used hold at most one entry, so their encoding is
      // unique.
      if (f->message_type()->full_name() == "google.protobuf.Struct") return quoted_hex(sub.SerializeAsString());
      return lib_canon(sub);
    }
    // Nothing on our side is written as a question mark, so a field of an unhandled kind, such as
    // a double or an int64, appears as a mismatch and does not pass silently.
    default:
      return "?";
  }
}

// Goes through the descriptor's full field list. `ListFields` would skip plain fields at their
// default value, which `canon` does write.
inline std::string lib_canon(const google::protobuf::Message& m) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  std::vector<std::pair<int, std::string>> parts;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    std::string s = f->name() + "=";
    // Maps are tested first because reflection reports a map field as repeated as well, and the
    // repeated branch would keep its entries unsorted.
    if (f->is_map()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      std::vector<std::pair<std::string, std::string>> items;
      for (int k = 0; k < n; ++k) {
        const auto& e = r->GetRepeatedMessage(m, f, k);
        const auto* ed = e.GetDescriptor();
        // Fields 0 and 1 of a map entry are its key and value. `GetString` on both means that only
        // maps from string to string are supported.
        items.emplace_back(e.GetReflection()->GetString(e, ed->field(0)),
                           e.GetReflection()->GetString(e, ed->field(1)));
      }
      std::sort(items.begin(), items.end());
      s += "{";
      for (const auto& [k, v] : items) s += quoted_hex(k) + ":" + quoted_hex(v) + ",";
      s += "}";
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      s += "[";
      for (int k = 0; k < n; ++k) s += lib_scalar(m, f, k) + ",";
      s += "]";
    } else if (f->has_presence()) {
      // Covers submessages, optional scalars and oneof alternatives alike, the counterpart of the
      // optional and oneof branches in `canon`.
      if (!r->HasField(m, f)) continue;
      s += lib_scalar(m, f);
    } else {
      s += lib_scalar(m, f);
    }
    parts.emplace_back(f->number(), std::move(s));
  }
  std::sort(parts.begin(), parts.end());
  std::string out = "{";
  for (const auto& [n, s] : parts) out += s + ";";
  return out + "}";
}

// ---- random values of our types ------------------------------------------------------

class Randomizer {
 public:
  // The same seed and sequence of calls repeat the same values, but only with the same standard
  // library, as the algorithm of `uniform_int_distribution` is left to the implementation.
  explicit Randomizer(std::uint64_t seed) : rng_(seed) {}

  // `depth` counts the messages around this one. Starting from a value-initialised message
  // matters, because fields skipped at the depth limits keep that empty state.
  template <class T>
  T make(int depth = 0) {
    T m{};
    wire::for_each_type<typename wire::Schema<T>::fields>([&]<class F>() {
      auto& v = m.*F::member;
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (F::is_oneof) {
        using Var = typename V::value_type;
        // One more outcome than there are alternatives: with three, picks 0 to 2 choose one and 3
        // leaves the oneof unset.
        const std::size_t pick = below(std::variant_size_v<Var> + 1);
        if (pick < std::variant_size_v<Var> && depth < 8) set_alt<Var>(v, pick, depth);
      } else {
        fill(v, depth);
      }
    });
    return m;
  }

 private:
  // Opt is the oneof's holder: std::optional<Var>, or Boxed<Var> for a boxed one.
  template <class Var, std::size_t I = 0, class Opt>
  void set_alt(Opt& v, std::size_t pick, int depth) {
    // Turns the run-time `pick` into the compile-time index that `emplace` needs, by trying `I` =
    // 0, 1, 2 and so on; this condition ends the recursion past the last alternative.
    if constexpr (I < std::variant_size_v<Var>) {
      if (pick == I) {
        v.emplace(std::in_place_index<I>, make<std::variant_alternative_t<I, Var>>(depth + 1));
      } else {
        set_alt<Var, I + 1>(v, pick, depth);
      }
    }
  }

  // Gives 0 to n - 1. `n` must be at least 1, because n - 1 would wrap to the largest value for
  // zero.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  static Bytes hex_bytes(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 when none is waiting. For `1a`, 1 is stored, then 1 *
    // 16 + 10 gives 26. Digits must be lowercase, and an unpaired last digit would be dropped.
    int nibble = -1;
    for (char ch : text) {
      if (ch == ' ') continue;
      const int d = ch <= '9' ? ch - '0' : ch - 'a' + 10;
      if (nibble < 0) {
        nibble = d;
      } else {
        out.push_back(static_cast<std::uint8_t>(nibble * 16 + d));
        nibble = -1;
      }
    }
    return out;
  }

  // Favours edges that uniform 64-bit draws would almost never hit: zero, the maximum, single
  // bits, and small values up to 199, which lie on both sides of 128, where a varint grows from
  // one byte to two.
  std::uint64_t number() {
    switch (below(5)) {
      case 0: return 0;
      case 1: return below(200);
      case 2: return ~std::uint64_t{0};
      case 3: return std::uint64_t{1} << below(64);
      default: return rng_();
    }
  }

  // Gives valid UTF-8 only, since libprotobuf refuses a proto3 string field that is not. The pool
  // has characters of two, three and four bytes; the random branch stays within printable ASCII,
  // 0x20 to 0x7e.
  std::string text() {
    static const char* pool[] = {"", "a", "org", "h\xc3\xa9llo", "\xe6\x97\xa5\xe6\x9c\xac",
                                 "\xf0\x9f\x98\x80", "line\nbreak", "3.4.3"};
    if (below(4) == 0) {
      std::string s(below(40), ' ');
      for (auto& c : s) c = static_cast<char>(0x20 + below(95));
      return s;
    }
    return pool[below(std::size(pool))];
  }

  Bytes bytes() {
    // One draw in four may reach 299 bytes, past the 127 at which a length prefix needs a second
    // byte; the others stay at 0 to 4, so empty values are common.
    Bytes b(below(4) == 0 ? below(300) : below(5));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }

  template <class V>
  void fill(V& v, int depth) {
    if constexpr (std::is_same_v<V, bool>) {
      v = coin();
    } else if constexpr (std::is_same_v<V, std::int32_t>) {
      // Negative values matter because protobuf writes an int32 below zero as a ten-byte varint.
      // The minimum is spelled as a subtraction because 2147483648 does not fit an `int`.
      static const std::int32_t pool[] = {0, 1, 2, 5, 7, 20, 25, -1, 2147483647, -2147483647 - 1};
      v = pool[below(std::size(pool))];
    } else if constexpr (std::is_integral_v<V>) {
      // Narrower types keep the low bits: for 32 bits the maximum stays all ones, while 2^40
      // becomes 0.
      v = static_cast<V>(number());
    } else if constexpr (is_text_v<V>) {
      v = text();
    } else if constexpr (is_bytes_field<V>) {
      v = bytes();
    } else if constexpr (wire::is_optional<V>::value) {
      using E = typename V::value_type;
      // At depth 8 the field stays absent, which ends the recursion for messages that can contain
      // themselves.
      if (depth < 8 && coin()) {
        if constexpr (wire::IsMessage<E>) {
          v = make<E>(depth + 1);
        } else {
          E e{};
          // The value may come out as zero or empty and is still present, the case that separates
          // presence from a default.
          fill(e, depth);
          v = std::move(e);
        }
      }
    } else if constexpr (std::is_same_v<V, OpaqueMessage>) {
      // Structs of at most one entry, in their only encoding: none, a text, a
      // double, and a struct inside a struct.
      static const char* pool[] = {"", "0a080a016b1203 1a0176", "0a0e0a016e1209 11000000000000f83f",
                                   "0a100a0173120b 2a09 0a07 0a0174 1202 2001"};
      // Taken from ready encodings because libprotobuf has to parse the bytes as a struct and
      // write the same ones back; random bytes would mostly fail to parse.
      v.fields = hex_bytes(pool[below(std::size(pool))]);
    } else if constexpr (wire::is_vector<V>::value) {
      // Lists stop at depth 6, before optionals and oneofs do, because up to three elements per
      // level multiply the size of the value.
      const std::size_t n = depth < 6 ? below(4) : 0;
      for (std::size_t i = 0; i < n; ++i) {
        if constexpr (wire::IsMessage<typename V::value_type>) {
          v.push_back(make<typename V::value_type>(depth + 1));
        } else {
          typename V::value_type e{};
          fill(e, depth);
          v.push_back(std::move(e));
        }
      }
    } else {
      // A field type that no branch handles stops the build here and is not left silently at its
      // default.
      static_assert(std::is_same_v<V, Metadata>);
      const std::size_t n = below(4);
      // The few short keys make repeats likely, and a repeat overwrites the earlier entry, so the
      // map may end up with fewer than `n` entries.
      for (std::size_t i = 0; i < n; ++i) v[coin() ? text() : std::string(1, 'k' + below(3))] = text();
    }
  }

  // One engine feeds every draw, so adding a field or a draw anywhere changes all values after it
  // for a given seed.
  std::mt19937_64 rng_;
};

}  // namespace vorn::proto::testing
