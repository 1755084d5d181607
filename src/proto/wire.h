// The protobuf wire engine behind the codec: field descriptors and the generic
// size, write and merge passes over them.
//
// Each message has a `Schema<T>` (schema.h) naming its fields in the order they
// are written: number order, with a oneof at the position of its lowest member.
// The passes below are templates over those tables, so every field is handled by
// code chosen at compile time: no per-field virtual calls, no intermediate buffers.
// Internal to the proto component and its tests; users include codec.h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "proto/errors.h"
#include "proto/encoded_header_memo.h"
#include "proto/messages.h"
#include "proto/opaque_message.h"
#include "proto/short_copy.h"
#include "proto/size_cache.h"

namespace vorn::proto::wire {

// The per-field steps are tiny and chosen at compile time; inlining them into each
// message's pass is what makes the table-driven code as fast as hand-written code.
#define VORN_WIRE_INLINE [[gnu::always_inline]] inline

// ---- descriptors -------------------------------------------------------------------

template <std::size_t N>
struct FixedString {
  char data[N]{};
  constexpr FixedString(const char (&s)[N]) {  // NOLINT: implicit for template arguments
    for (std::size_t i = 0; i < N; ++i) data[i] = s[i];
  }
  constexpr std::string_view view() const { return {data, N - 1}; }
};


template <class C, class M>
C owner_of(M C::*);
template <class C, class M>
M member_of(M C::*);

// A plain field: its member, number and schema name. `Names` renders an enum field
// in diagnostics; `Secret` keeps its value out of diagnostics.
template <auto Member, std::uint32_t Number, FixedString Name, auto Names = nullptr,
          bool Secret = false>
struct Field {
  static constexpr auto member = Member;
  static constexpr std::uint32_t number = Number;
  static constexpr std::string_view name = Name.view();
  // Decided by type, not by comparing a function address (not a constant under
  // sanitizers).
  static constexpr bool has_enum_names = !std::is_null_pointer_v<decltype(Names)>;
  static constexpr auto enum_names = Names;
  static constexpr bool secret = Secret;
  static constexpr bool is_oneof = false;
  using value_type = decltype(member_of(Member));
  static constexpr bool matches(std::uint32_t n) { return n == Number; }
};

// One member of a oneof, in the order of the variant's alternatives.
template <std::uint32_t Number, FixedString Variant, FixedString FieldName>
struct Alt {
  static constexpr std::uint32_t number = Number;
  static constexpr std::string_view variant = Variant.view();
  static constexpr std::string_view field = FieldName.view();
};

// A oneof held as std::optional<std::variant<...>>; its alternatives are Alts.
template <auto Member, FixedString Name, class... Alts>
struct Oneof {
  static constexpr auto member = Member;
  static constexpr std::string_view name = Name.view();
  static constexpr bool is_oneof = true;
  using alts = std::tuple<Alts...>;
  using value_type = decltype(member_of(Member));
  static constexpr bool matches(std::uint32_t n) { return ((n == Alts::number) || ...); }
};

template <class T>
struct Schema;

template <class T>
concept IsMessage = requires { typename Schema<T>::fields; };

template <class T>
struct is_message_vector : std::false_type {};
template <IsMessage T>
struct is_message_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<Boxed<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
// Texts and byte strings share one wire form: a length and the bytes.
template <class V>
inline constexpr bool is_byte_string =
    is_text_v<V> || std::is_same_v<V, Bytes> || std::is_same_v<V, SmallBytes> ||
    std::is_same_v<V, SharedBytes>;
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Calls f.template operator()<I>(alternative) for the alternative the variant holds.
template <class Var, class F>
[[gnu::always_inline]] inline void visit_indexed(Var& var, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    (void)((var.index() == I ? (f.template operator()<I>(*std::get_if<I>(&var)), true) : false) ||
           ...);
  }(std::make_index_sequence<std::variant_size_v<std::remove_const_t<Var>>>{});
}

template <class Tuple, class F>
[[gnu::always_inline]] constexpr void for_each_type(F&& f) {
  [&]<class... E>(std::tuple<E...>*) __attribute__((always_inline)) {
    (f.template operator()<E>(), ...);
  }(static_cast<Tuple*>(nullptr));
}

// The same for the elements [Begin, End) of Tuple alone.
template <class Tuple, std::size_t Begin, std::size_t End, class F>
[[gnu::always_inline]] constexpr void for_each_type_in(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    (f.template operator()<std::tuple_element_t<Begin + I, Tuple>>(), ...);
  }(std::make_index_sequence<End - Begin>{});
}

// ---- varints and keys ----------------------------------------------------------------

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

constexpr std::string_view wire_type_name(WireType w) {
  constexpr std::string_view names[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                        "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return names[static_cast<std::uint8_t>(w)];
}

constexpr std::size_t varint_size(std::uint64_t v) {
  // Most values measured are lengths and small numbers: one byte, one compare.
  // Past that, 9/64 stands in for 1/7 (exact for every bit count up to 64),
  // which costs a multiply-add where a division by 7 costs more.
  if (v < 0x80) return 1;
  return static_cast<std::size_t>(((std::bit_width(v) - 1) * 9 + 73) / 64);
}

constexpr std::uint64_t key_of(std::uint32_t number, WireType w) {
  return (std::uint64_t{number} << 3) | static_cast<std::uint64_t>(w);
}

// The varints of two bytes and more (names' hashes, lengths), out of line:
// one copy for the dozens a message writes, which stays warm where each
// inlined copy would be fetched afresh by a thread that runs much else
// between two messages.
[[gnu::noinline]] inline std::uint8_t* put_long_varint(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    if (v >= (std::uint64_t{1} << 56)) {
      // Nine or ten bytes (the hashes in every name): the low 56 bits spread to
      // eight bytes at once, the inverse of gather_7bit_groups.
      std::uint64_t x = v & 0x00FFFFFFFFFFFFFFull;
      x = ((x & 0x00FFFFFFF0000000ull) << 4) | (x & 0x000000000FFFFFFFull);
      x = ((x & 0x0FFFC0000FFFC000ull) << 2) | (x & 0x00003FFF00003FFFull);
      x = ((x & 0x3F803F803F803F80ull) << 1) | (x & 0x007F007F007F007Full);
      x |= 0x8080808080808080ull;
      std::memcpy(p, &x, 8);
      // The top eight bits: one byte, or two when the very top bit is set
      // (then the tenth byte is 1). Nothing is written past the varint: it
      // may end the buffer.
      const std::uint64_t top = v >> 56;
      if (top < 0x80) {
        p[8] = static_cast<std::uint8_t>(top);
        return p + 9;
      }
      p[8] = static_cast<std::uint8_t>(top);  // its top bit is the continuation bit
      p[9] = 1;
      return p + 10;
    }
  }
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

VORN_WIRE_INLINE std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  if (v < 0x80) {
    *p = static_cast<std::uint8_t>(v);
    return p + 1;
  }
  return put_long_varint(p, v);
}

template <std::uint32_t N, WireType W>
VORN_WIRE_INLINE std::uint8_t* put_key(std::uint8_t* p) {
  constexpr std::uint64_t key = key_of(N, W);
  if constexpr (key < 0x80) {
    *p++ = static_cast<std::uint8_t>(key);
    return p;
  } else {
    return put_varint(p, key);
  }
}

inline std::uint64_t enum_bits(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// ---- size pass -------------------------------------------------------------------------

template <IsMessage T>
std::size_t body_size(const T& m);

template <std::uint32_t N>
constexpr std::size_t kKey = varint_size(key_of(N, WireType::Varint));

// Size of a field that is written because it is present, whatever its value.
template <std::uint32_t N, class V>
VORN_WIRE_INLINE std::size_t present_size(const V& v) {
  if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::uint32_t>) {
    return kKey<N> + varint_size(v);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return kKey<N> + varint_size(enum_bits(v));
  } else if constexpr (std::is_same_v<V, bool>) {
    return kKey<N> + 1;
  } else if constexpr (is_byte_string<V>) {
    return kKey<N> + varint_size(v.size()) + v.size();
  } else if constexpr (std::is_same_v<V, OpaqueMessage>) {
    return kKey<N> + varint_size(v.fields.size()) + v.fields.size();
  } else {
    static_assert(IsMessage<V>);
    const std::size_t b = body_size(v);
    return kKey<N> + varint_size(b) + b;
  }
}

inline std::size_t map_entry_size(const std::string& k, const std::string& v) {
  return (k.empty() ? 0 : 1 + varint_size(k.size()) + k.size()) +
         (v.empty() ? 0 : 1 + varint_size(v.size()) + v.size());
}

template <std::uint32_t N, class V>
VORN_WIRE_INLINE std::size_t field_size(const V& v) {
  if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t>) {
    return v ? kKey<N> + varint_size(v) : 0;
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return v ? kKey<N> + varint_size(enum_bits(v)) : 0;
  } else if constexpr (std::is_same_v<V, bool>) {
    return v ? kKey<N> + 1 : 0;
  } else if constexpr (is_byte_string<V>) {
    return v.empty() ? 0 : kKey<N> + varint_size(v.size()) + v.size();
  } else if constexpr (is_optional<V>::value) {
    return v ? present_size<N>(*v) : 0;
  } else if constexpr (is_vector<V>::value) {
    std::size_t n = 0;
    for (const auto& e : v) n += present_size<N>(e);
    return n;
  } else {
    static_assert(std::is_same_v<V, Metadata>);
    std::size_t n = 0;
    for (const auto& [k, val] : v) {
      const std::size_t e = map_entry_size(k, val);
      n += kKey<N> + varint_size(e) + e;
    }
    return n;
  }
}

template <class F, class T>
VORN_WIRE_INLINE std::size_t descriptor_size(const T& m) {
  const auto& v = m.*F::member;
  if constexpr (F::is_oneof) {
    if (!v) return 0;
    std::size_t n = 0;
    visit_indexed(*v, [&]<std::size_t I>(const auto& alt) __attribute__((always_inline)) {
      n = present_size<std::tuple_element_t<I, typename F::alts>::number>(alt);
    });
    return n;
  } else {
    return field_size<F::number>(v);
  }
}

template <IsMessage T>
std::size_t body_size(const T& m) {
  std::size_t n = 0;
  for_each_type<typename Schema<T>::fields>([&]<class F>() __attribute__((always_inline)) { n += descriptor_size<F>(m); });
  return n;
}

// ---- write pass --------------------------------------------------------------------------

template <IsMessage T>
std::uint8_t* write_body(const T& m, std::uint8_t* p);

VORN_WIRE_INLINE std::uint8_t* put_len_bytes(std::uint8_t* p, const void* data, std::size_t n) {
  p = put_varint(p, n);
  copy_short(p, data, n);
  return p + n;
}

template <std::uint32_t N, class V>
VORN_WIRE_INLINE std::uint8_t* write_present(const V& v, std::uint8_t* p) {
  if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::uint32_t>) {
    p = put_key<N, WireType::Varint>(p);
    return put_varint(p, v);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    p = put_key<N, WireType::Varint>(p);
    return put_varint(p, enum_bits(v));
  } else if constexpr (std::is_same_v<V, bool>) {
    p = put_key<N, WireType::Varint>(p);
    *p++ = v ? 1 : 0;
    return p;
  } else if constexpr (is_byte_string<V>) {
    p = put_key<N, WireType::LengthDelimited>(p);
    return put_len_bytes(p, v.data(), v.size());
  } else if constexpr (std::is_same_v<V, OpaqueMessage>) {
    p = put_key<N, WireType::LengthDelimited>(p);
    return put_len_bytes(p, v.fields.data(), v.fields.size());
  } else {
    p = put_key<N, WireType::LengthDelimited>(p);
    p = put_varint(p, body_size(v));
    return write_body(v, p);
  }
}

template <std::uint32_t N, class V>
VORN_WIRE_INLINE std::uint8_t* write_field(const V& v, std::uint8_t* p) {
  if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t>) {
    if (v) {
      p = put_key<N, WireType::Varint>(p);
      p = put_varint(p, v);
    }
    return p;
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    if (v) {
      p = put_key<N, WireType::Varint>(p);
      p = put_varint(p, enum_bits(v));
    }
    return p;
  } else if constexpr (std::is_same_v<V, bool>) {
    if (v) {
      p = put_key<N, WireType::Varint>(p);
      *p++ = 1;
    }
    return p;
  } else if constexpr (is_byte_string<V>) {
    if (!v.empty()) {
      p = put_key<N, WireType::LengthDelimited>(p);
      p = put_len_bytes(p, v.data(), v.size());
    }
    return p;
  } else if constexpr (is_optional<V>::value) {
    return v ? write_present<N>(*v, p) : p;
  } else if constexpr (is_vector<V>::value) {
    for (const auto& e : v) p = write_present<N>(e, p);
    return p;
  } else {
    static_assert(std::is_same_v<V, Metadata>);
    for (const auto& [k, val] : v) {
      p = put_key<N, WireType::LengthDelimited>(p);
      p = put_varint(p, map_entry_size(k, val));
      if (!k.empty()) {
        *p++ = 0x0A;
        p = put_len_bytes(p, k.data(), k.size());
      }
      if (!val.empty()) {
        *p++ = 0x12;
        p = put_len_bytes(p, val.data(), val.size());
      }
    }
    return p;
  }
}

template <class F, class T>
VORN_WIRE_INLINE std::uint8_t* write_descriptor(const T& m, std::uint8_t* p) {
  const auto& v = m.*F::member;
  if constexpr (F::is_oneof) {
    if (v) {
      visit_indexed(*v, [&]<std::size_t I>(const auto& alt) __attribute__((always_inline)) {
        p = write_present<std::tuple_element_t<I, typename F::alts>::number>(alt, p);
      });
    }
    return p;
  } else {
    return write_field<F::number>(v, p);
  }
}

template <IsMessage T>
std::uint8_t* write_body(const T& m, std::uint8_t* p) {
  for_each_type<typename Schema<T>::fields>([&]<class F>() __attribute__((always_inline)) { p = write_descriptor<F>(m, p); });
  return p;
}

// ---- cached passes -------------------------------------------------------------------
//
// Encoding needs the length of every embedded message before its bytes. The size
// pass records those lengths in pre-order; the write pass reads them back in the
// same order, so no subtree is measured twice.

template <IsMessage T>
std::size_t sized_body(const T& m, SizeCache& cache);
template <IsMessage T>
VORN_WIRE_INLINE std::size_t sized_body_inline(const T& m, SizeCache& cache);

// The parts of a publication and of a subscription change (the routing header,
// the parts of its names, the session header, the content and its
// application data) are measured and written inside their parent's pass: a
// call for each cost about as much as their few fields. None of them holds a
// message of its own kind, so the inlining ends; a command payload, the one
// large member below them, stays a call of its own. A name is a call too:
// a header holds two, and one copy of their code, warm for the second, costs
// less than two inlined copies a busy thread fetches cold.
template <class T>
inline constexpr bool kEncodedInline =
    std::is_same_v<T, NameId> || std::is_same_v<T, EncodedName> || std::is_same_v<T, StringName> ||
    std::is_same_v<T, VornHeader> || std::is_same_v<T, SessionHeader> ||
    std::is_same_v<T, ApplicationPayload> || std::is_same_v<T, Content> || std::is_same_v<T, Publish> ||
    std::is_same_v<T, Subscribe> || std::is_same_v<T, Unsubscribe>;

// A routing header's leading fields that are its names (source, destination):
// written from the memo's bytes when it holds names equal to them
// (EncodedHeaderMemo::same_names), the fields after them from the header.
inline constexpr std::size_t kHeaderNames = 2;

template <class F, class T>
VORN_WIRE_INLINE std::size_t sized_descriptor(const T& m, SizeCache& cache);
template <class F, class T>
VORN_WIRE_INLINE std::uint8_t* cached_descriptor(const T& m, std::uint8_t* p, const SizeCache& cache,
                                                 std::size_t& next);

template <std::size_t Begin, std::size_t End, IsMessage T>
VORN_WIRE_INLINE std::size_t sized_fields(const T& m, SizeCache& cache) {
  std::size_t n = 0;
  for_each_type_in<typename Schema<T>::fields, Begin, End>(
      [&]<class F>() __attribute__((always_inline)) { n += sized_descriptor<F>(m, cache); });
  return n;
}

template <std::size_t Begin, std::size_t End, IsMessage T>
VORN_WIRE_INLINE std::uint8_t* cached_fields(const T& m, std::uint8_t* p, const SizeCache& cache, std::size_t& next) {
  for_each_type_in<typename Schema<T>::fields, Begin, End>(
      [&]<class F>() __attribute__((always_inline)) { p = cached_descriptor<F>(m, p, cache, next); });
  return p;
}

template <std::uint32_t N, class V>
VORN_WIRE_INLINE std::size_t sized_present(const V& v, SizeCache& cache) {
  if constexpr (IsMessage<V>) {
    const std::size_t slot = cache.reserve();
    std::size_t b;
    if constexpr (std::is_same_v<V, VornHeader>) {
      if (const EncodedHeaderMemo* memo = cache.memo(); memo != nullptr) {
        if (const int entry = memo->match(v); entry != EncodedHeaderMemo::kNone) {
          b = memo->size(entry);
          cache.set(slot, b);
          cache.set_memo_hit(slot, entry);
          return kKey<N> + varint_size(b) + b;
        }
        using Fields = typename Schema<V>::fields;
        static_assert(std::tuple_element_t<0, Fields>::number == 1 && std::tuple_element_t<1, Fields>::number == 2 &&
                      std::tuple_element_t<2, Fields>::number == 3);
        if (memo->same_names(v)) {
          // The names measure as the bytes kept for them, and take no slots.
          constexpr std::size_t kFields = std::tuple_size_v<Fields>;
          b = memo->names_size() + sized_fields<kHeaderNames, kFields>(v, cache);
          cache.set(slot, b);
          cache.set_names_hit(slot);
          return kKey<N> + varint_size(b) + b;
        }
      }
    }
    if constexpr (kEncodedInline<V>)
      b = sized_body_inline(v, cache);
    else
      b = sized_body(v, cache);
    cache.set(slot, b);
    return kKey<N> + varint_size(b) + b;
  } else {
    return present_size<N>(v);
  }
}

template <class F, class T>
VORN_WIRE_INLINE std::size_t sized_descriptor(const T& m, SizeCache& cache) {
  const auto& v = m.*F::member;
  using V = std::remove_cvref_t<decltype(v)>;
  if constexpr (F::is_oneof) {
    if (!v) return 0;
    std::size_t n = 0;
    visit_indexed(*v, [&]<std::size_t I>(const auto& alt) __attribute__((always_inline)) {
      n = sized_present<std::tuple_element_t<I, typename F::alts>::number>(alt, cache);
    });
    return n;
  } else if constexpr (is_optional<V>::value) {
    return v ? sized_present<F::number>(*v, cache) : 0;
  } else if constexpr (is_message_vector<V>::value) {
    std::size_t n = 0;
    for (const auto& e : v) n += sized_present<F::number>(e, cache);
    return n;
  } else {
    return field_size<F::number>(v);
  }
}

template <IsMessage T>
VORN_WIRE_INLINE std::size_t sized_body_inline(const T& m, SizeCache& cache) {
  std::size_t n = 0;
  for_each_type<typename Schema<T>::fields>([&]<class F>() __attribute__((always_inline)) { n += sized_descriptor<F>(m, cache); });
  return n;
}

template <IsMessage T>
std::size_t sized_body(const T& m, SizeCache& cache) {
  return sized_body_inline(m, cache);
}

template <IsMessage T>
std::uint8_t* cached_body(const T& m, std::uint8_t* p, const SizeCache& cache, std::size_t& next);
template <IsMessage T>
VORN_WIRE_INLINE std::uint8_t* cached_body_inline(const T& m, std::uint8_t* p, const SizeCache& cache,
                                                  std::size_t& next);

template <std::uint32_t N, class V>
VORN_WIRE_INLINE std::uint8_t* cached_present(const V& v, std::uint8_t* p, const SizeCache& cache, std::size_t& next) {
  if constexpr (IsMessage<V>) {
    p = put_key<N, WireType::LengthDelimited>(p);
    const std::size_t slot = next++;
    const std::size_t b = cache.get(slot);
    p = put_varint(p, b);
    if constexpr (std::is_same_v<V, VornHeader>) {
      if (EncodedHeaderMemo* memo = cache.memo(); memo != nullptr) {
        if (cache.memo_hit(slot)) [[likely]] {
          std::memcpy(p, memo->reuse(cache.memo_entry()), b);
          return p + b;
        }
        constexpr std::size_t kFields = std::tuple_size_v<typename Schema<V>::fields>;
        std::uint8_t* const start = p;
        if (cache.names_hit(slot)) {
          const std::size_t names = memo->names_size();
          std::memcpy(p, memo->reuse_names(), names);
          p += names;
        } else {
          p = cached_fields<0, kHeaderNames>(v, p, cache, next);
          memo->remember_names(v, start, static_cast<std::size_t>(p - start));
        }
        p = cached_fields<kHeaderNames, kFields>(v, p, cache, next);
        memo->remember(v, start, b);
        return p;
      }
    }
    if constexpr (kEncodedInline<V>)
      return cached_body_inline(v, p, cache, next);
    else
      return cached_body(v, p, cache, next);
  } else {
    return write_present<N>(v, p);
  }
}

template <class F, class T>
VORN_WIRE_INLINE std::uint8_t* cached_descriptor(const T& m, std::uint8_t* p, const SizeCache& cache, std::size_t& next) {
  const auto& v = m.*F::member;
  using V = std::remove_cvref_t<decltype(v)>;
  if constexpr (F::is_oneof) {
    if (v) {
      visit_indexed(*v, [&]<std::size_t I>(const auto& alt) __attribute__((always_inline)) {
        p = cached_present<std::tuple_element_t<I, typename F::alts>::number>(alt, p, cache, next);
      });
    }
    return p;
  } else if constexpr (is_optional<V>::value) {
    return v ? cached_present<F::number>(*v, p, cache, next) : p;
  } else if constexpr (is_message_vector<V>::value) {
    for (const auto& e : v) p = cached_present<F::number>(e, p, cache, next);
    return p;
  } else {
    return write_field<F::number>(v, p);
  }
}

template <IsMessage T>
VORN_WIRE_INLINE std::uint8_t* cached_body_inline(const T& m, std::uint8_t* p, const SizeCache& cache,
                                                  std::size_t& next) {
  for_each_type<typename Schema<T>::fields>([&]<class F>() __attribute__((always_inline)) { p = cached_descriptor<F>(m, p, cache, next); });
  return p;
}

template <IsMessage T>
std::uint8_t* cached_body(const T& m, std::uint8_t* p, const SizeCache& cache, std::size_t& next) {
  return cached_body_inline(m, p, cache, next);
}

// ---- merge pass ------------------------------------------------------------------------

inline constexpr int kRecursionLimit = 100;

// The bytes being decoded. Reads are bounded by `end`, the end of the whole input;
// each embedded message's loop stops at its own limit and then checks it landed
// exactly there. With an `owner` keeping the input alive, SharedBytes fields
// are slices of the input instead of copies.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  const std::shared_ptr<const void>* owner = nullptr;
  // Whether each message's fields are first looked for in the order they are
  // written (merge_body). Off, every key goes through the search by number:
  // the two must decode every input alike, which the codec's fuzzing checks.
  bool in_order = true;
  // The header a released publication kept in the message being decoded into
  // (decode_reusing): taken over by the first header field of that publication
  // when it holds the same reading, else dropped. Null once decided.
  std::optional<VornHeader>* kept = nullptr;
  // Where slices of the input take their shares of `owner` from (a reader's
  // run of them, see SliceShares); null: each takes its own from `owner`.
  SliceShares* shares = nullptr;
};

[[gnu::noinline, gnu::cold]] inline bool fail(DecodeError& err, std::string description) {
  err = DecodeError(std::move(description));
  return false;
}

[[gnu::noinline, gnu::cold]] inline bool fail_wire_type(DecodeError& err, WireType found,
                                                         WireType expected) {
  return fail(err, "invalid wire type: " + std::string(wire_type_name(found)) + " (expected " +
                       std::string(wire_type_name(expected)) + ")");
}

[[gnu::noinline]] inline bool read_varint_slow(Cursor& c, std::uint64_t& out, DecodeError& err) {
  std::uint64_t value = 0;
  const std::size_t avail = static_cast<std::size_t>(c.end - c.p);
  const std::size_t n = avail < 10 ? avail : 10;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = c.p[i];
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      // A tenth byte may only carry the top bit of a 64-bit value.
      if (i == 9 && b >= 0x02) break;
      c.p += i + 1;
      out = value;
      return true;
    }
  }
  return fail(err, "invalid varint");
}

// Gathers the 7-bit groups of up to eight varint bytes (continuation bits already
// cleared or ignored) into one value: pairs of bytes, then pairs of pairs, then
// the two halves, instead of one shift and test per byte.
VORN_WIRE_INLINE std::uint64_t gather_7bit_groups(std::uint64_t x) {
  x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
  x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
  x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
  return x;
}

// Ends a varint whose first nine bytes at `p` gave `value`: a tenth byte may only
// carry the top bit of a 64-bit value.
VORN_WIRE_INLINE bool read_tenth_byte(Cursor& c, const std::uint8_t* p, std::uint64_t value, std::uint64_t& out,
                                      DecodeError& err) {
  const std::uint8_t last = p[9];
  if (last >= 0x02) return fail(err, "invalid varint");
  out = value | (std::uint64_t{last} << 63);
  c.p = p + 10;
  return true;
}

// The varints of two bytes and more, out of line (see put_long_varint).
[[gnu::noinline]] inline bool read_long_varint(Cursor& c, std::uint64_t& out, DecodeError& err) {
  const std::uint8_t* p = c.p;
  if (c.end - p >= 10) [[likely]] {
    // Room for the longest varint: no bounds checks per byte.
    if constexpr (std::endian::native == std::endian::little) {
      // Names carry 64-bit hashes, nine or ten bytes each: read eight at once and
      // find the last byte from the clear continuation bits.
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t stops = ~w & 0x8080808080808080ull;
      if (stops != 0) {
        const int len = (std::countr_zero(stops) + 1) / 8;
        c.p = p + len;
        out = gather_7bit_groups(w & (stops ^ (stops - 1)));
        return true;
      }
      std::uint64_t value = gather_7bit_groups(w);
      const std::uint8_t b8 = p[8];
      value |= std::uint64_t{b8 & 0x7Fu} << 56;
      if (b8 < 0x80) {
        c.p = p + 9;
        out = value;
        return true;
      }
      return read_tenth_byte(c, p, value, out, err);
    } else {
      std::uint64_t value = 0;
      for (int i = 0; i < 9; ++i) {
        const std::uint8_t b = p[i];
        value |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (b < 0x80) {
          c.p = p + i + 1;
          out = value;
          return true;
        }
      }
      return read_tenth_byte(c, p, value, out, err);
    }
  }
  return read_varint_slow(c, out, err);
}

VORN_WIRE_INLINE bool read_varint(Cursor& c, std::uint64_t& out, DecodeError& err) {
  const std::uint8_t* p = c.p;
  if (p < c.end && *p < 0x80) [[likely]] {
    out = *p;
    c.p = p + 1;
    return true;
  }
  return read_long_varint(c, out, err);
}

VORN_WIRE_INLINE bool read_key(Cursor& c, std::uint32_t& tag, WireType& wt, DecodeError& err) {
  std::uint64_t key = 0;
  if (!read_varint(c, key, err)) return false;
  if (key > 0xFFFFFFFFull) [[unlikely]]
    return fail(err, "invalid key value: " + std::to_string(key));
  const std::uint64_t w = key & 7;
  if (w > 5) [[unlikely]]
    return fail(err, "invalid wire type value: " + std::to_string(w));
  wt = static_cast<WireType>(w);
  tag = static_cast<std::uint32_t>(key >> 3);
  if (tag == 0) [[unlikely]]
    return fail(err, "invalid tag value: 0");
  return true;
}

VORN_WIRE_INLINE bool read_length(Cursor& c, std::size_t& len, DecodeError& err) {
  std::uint64_t v = 0;
  if (!read_varint(c, v, err)) return false;
  if (v > static_cast<std::uint64_t>(c.end - c.p)) [[unlikely]]
    return fail(err, "buffer underflow");
  len = static_cast<std::size_t>(v);
  return true;
}

inline bool skip_field(WireType wt, std::uint32_t tag, Cursor& c, int depth, DecodeError& err) {
  if (depth == 0) return fail(err, "recursion limit reached");
  std::uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      if (!read_varint(c, ignored, err)) return false;
      break;
    }
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::LengthDelimited:
      if (!read_varint(c, len, err)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner_tag = 0;
        WireType inner_wt = WireType::Varint;
        if (!read_key(c, inner_tag, inner_wt, err)) return false;
        if (inner_wt == WireType::EndGroup) {
          if (inner_tag != tag) return fail(err, "unexpected end group tag");
          break;
        }
        if (!skip_field(inner_wt, inner_tag, c, depth - 1, err)) return false;
      }
      break;
    case WireType::EndGroup:
      return fail(err, "unexpected end group tag");
  }
  if (len > static_cast<std::uint64_t>(c.end - c.p)) return fail(err, "buffer underflow");
  c.p += len;
  return true;
}

template <IsMessage T>
bool merge_body(T& m, Cursor& c, const std::uint8_t* limit, int depth, DecodeError& err);
template <IsMessage T>
VORN_WIRE_INLINE bool merge_body_inline(T& m, Cursor& c, const std::uint8_t* limit, int depth, DecodeError& err);

// The small parts every publication carries twice or more (the two parts of a
// name and its id), its session header and its content with the application
// data in it are read inside their parent's pass: a call for each cost as much
// as their few fields. None of them holds a message of its own kind (a
// content's command payload is a call of its own), so the inlining ends.
template <class T>
inline constexpr bool kMergedInline = std::is_same_v<T, NameId> || std::is_same_v<T, SessionHeader> ||
                                      std::is_same_v<T, EncodedName> || std::is_same_v<T, StringName> ||
                                      std::is_same_v<T, Content> || std::is_same_v<T, ApplicationPayload>;

// Converts to a T built by its default member initialisers alone, for the
// parts the decoder makes present. emplace() with no argument would
// value-initialise the part: zero every byte of it first (hundreds of bytes
// for a header or a publication, a `rep stos` each) and then set the members
// anyway. The conversion's result initialises the emplaced part itself, with
// no move. Every message's scalars carry a default member initialiser.
struct DefaultBuilt {
  template <class T>
  operator T() const {  // NOLINT: converts implicitly by design
    T fresh;
    return fresh;
  }
};

// The number of members of T when all of them are optional, else 0. Such a
// part is built from that many nullopts: GCC zeroes all of it when it is
// built any other way (from DefaultBuilt, or from fewer nullopts, the rest
// being value-initialised). Too few or too many would not compile, or would
// zero again: the checks below keep the counts exact.
template <class T>
inline constexpr int kAbsentMembers = 0;
template <>
inline constexpr int kAbsentMembers<Name> = 2;
template <>
inline constexpr int kAbsentMembers<Content> = 1;
template <>
inline constexpr int kAbsentMembers<Publish> = 3;
static_assert(std::is_constructible_v<Name, std::nullopt_t, std::nullopt_t> &&
              !std::is_constructible_v<Name, std::nullopt_t, std::nullopt_t, std::nullopt_t>);
static_assert(std::is_constructible_v<Content, std::nullopt_t> &&
              !std::is_constructible_v<Content, std::nullopt_t, std::nullopt_t>);
static_assert(std::is_constructible_v<Publish, std::nullopt_t, std::nullopt_t, std::nullopt_t> &&
              !std::is_constructible_v<Publish, std::nullopt_t, std::nullopt_t, std::nullopt_t, std::nullopt_t>);

// Calls `build` with the arguments that make a fresh T from its members'
// defaults.
template <class T, class F>
VORN_WIRE_INLINE decltype(auto) build_fresh(F&& build) {
  constexpr int n = kAbsentMembers<T>;
  if constexpr (n == 1)
    return build(std::nullopt);
  else if constexpr (n == 2)
    return build(std::nullopt, std::nullopt);
  else if constexpr (n == 3)
    return build(std::nullopt, std::nullopt, std::nullopt);
  else
    return build(DefaultBuilt{});
}

// Makes the absent message part `v` present, from its members' defaults.
template <class O>
VORN_WIRE_INLINE auto& make_present(O& v) {
  return build_fresh<typename O::value_type>(
      [&](auto... a) -> auto& { return v.emplace(a...); });
}

// Texts on the data plane are nearly always ASCII: OR the bytes together a word
// at a time and run the full UTF-8 check only when a high bit shows up.
// `end` is the end of the whole input: a short text with input after it is read
// as one word and masked to its length.
VORN_WIRE_INLINE bool is_ascii(const std::uint8_t* p, std::size_t n, const std::uint8_t* end) {
  std::uint64_t acc = 0;
  std::uint64_t w;
  if (n >= 8) {
    std::size_t i = 0;
    // Four words a step into four sums: a token of a few hundred characters
    // takes a quarter of the steps, none waiting on the one before.
    if (n >= 32) {
      std::uint64_t a[4] = {0, 0, 0, 0};
      for (; i + 32 <= n; i += 32) {
        std::uint64_t v[4];
        std::memcpy(v, p + i, 32);
        a[0] |= v[0];
        a[1] |= v[1];
        a[2] |= v[2];
        a[3] |= v[3];
      }
      acc = (a[0] | a[1]) | (a[2] | a[3]);
    }
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    std::memcpy(&w, p + n - 8, 8);  // the tail, overlapping the last full word
    acc |= w;
  } else if (end - p >= 8) {
    std::memcpy(&w, p, 8);
    acc = w & ((std::uint64_t{1} << (8 * n)) - 1);
  } else {
    for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  }
  return (acc & 0x8080808080808080ull) == 0;
}

// ---- names as this codec writes them ---------------------------------------------------
//
// Every publication carries two names or more, and almost all of them arrive
// exactly as our encoder writes them: the encoded part (three components, then
// the id) before the texts, each field at most once, nothing unknown. Such a
// name is read here in one straight pass into locals and only then stored; on
// anything else (a field out of order or repeated, an unknown field, a wrong
// wire type, a bad varint or text, a length past its message) nothing is stored
// and the caller reads the name again the general way, which gives the value or
// the error. So the input decides the result, never the path taken.

// The varints past two bytes (names' hashes) of take_varint, out of line
// (see put_long_varint).
[[gnu::noinline]] inline bool take_long_varint(const std::uint8_t*& p, const std::uint8_t* limit, std::uint64_t& out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (limit - p >= 10) [[likely]] {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t stops = ~w & 0x8080808080808080ull;
      if (stops != 0) {
        const int len = (std::countr_zero(stops) + 1) / 8;
        out = gather_7bit_groups(w & (stops ^ (stops - 1)));
        p += len;
        return true;
      }
      std::uint64_t value = gather_7bit_groups(w) | (std::uint64_t{p[8] & 0x7Fu} << 56);
      if (p[8] < 0x80) {
        out = value;
        p += 9;
        return true;
      }
      if (p[9] >= 0x02) return false;
      out = value | (std::uint64_t{p[9]} << 63);
      p += 10;
      return true;
    }
  }
  std::uint64_t value = 0;
  const std::size_t avail = static_cast<std::size_t>(limit - p);
  const std::size_t n = avail < 10 ? avail : 10;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b >= 0x02) return false;
      p += i + 1;
      out = value;
      return true;
    }
  }
  return false;
}

// A varint wholly inside [p, limit), as read_varint reads it; false (p
// unchanged) for a malformed or cut one.
VORN_WIRE_INLINE bool take_varint(const std::uint8_t*& p, const std::uint8_t* limit, std::uint64_t& out) {
  if (p < limit && *p < 0x80) [[likely]] {
    out = *p++;
    return true;
  }
  // Two bytes: the lengths of a publication and of its routing header.
  if (limit - p >= 2 && p[1] < 0x80) {
    out = (p[0] & 0x7Fu) | (std::uint64_t{p[1]} << 7);
    p += 2;
    return true;
  }
  return take_long_varint(p, limit, out);
}

// A length-delimited value at p whose bytes end by `limit`: `at` and `len` are
// its bytes.
VORN_WIRE_INLINE bool take_delimited(const std::uint8_t*& p, const std::uint8_t* limit, const std::uint8_t*& at,
                                     std::size_t& len) {
  std::uint64_t n = 0;
  if (!take_varint(p, limit, n)) return false;
  if (n > static_cast<std::uint64_t>(limit - p)) return false;
  at = p;
  len = static_cast<std::size_t>(n);
  p += len;
  return true;
}

// The text of field `key` at p if it is there, checked as merge_string_bytes
// checks it; `end` is the end of the whole input.
VORN_WIRE_INLINE bool take_text(const std::uint8_t*& p, const std::uint8_t* limit, const std::uint8_t* end,
                                std::uint8_t key, const std::uint8_t*& at, std::size_t& len) {
  if (p == limit || *p != key) return true;  // absent: stays empty
  ++p;
  if (!take_delimited(p, limit, at, len)) return false;
  return is_ascii(at, len, end) || base::is_valid_utf8(std::span(at, len));
}

// Straight into the string's own storage: no allocation up to the small-string
// size, one (and one copy) beyond it. (libstdc++ 12 hands the operation the
// capacity, not the size asked for: copy `len` bytes, whatever the second
// argument says.) Callers on the hot path are flattened, so the library's
// template is not left as a call per text.
VORN_WIRE_INLINE void fill_text(std::string& out, const std::uint8_t* src, std::size_t len) {
  out.resize_and_overwrite(len, [src, len](char* dst, std::size_t) {
    copy_short(dst, src, len);
    return len;
  });
}

// The parts of a name read as this codec writes it: which parts are there,
// their numbers, and where its texts lie, as offsets from the name's first
// byte.
struct WrittenName {
  bool has_encoded = false;
  bool has_id = false;
  bool has_texts = false;
  std::uint64_t comp[3] = {0, 0, 0};
  std::uint64_t id[2] = {0, 0};
  std::uint32_t text_at[3] = {0, 0, 0};
  std::uint32_t text_len[3] = {0, 0, 0};
};

// Reads the name in [p, limit) into `w` when it is written as this codec
// writes it; false otherwise. `end` is the end of the whole input.
[[gnu::always_inline]] inline bool read_written_name(const std::uint8_t* p, const std::uint8_t* limit,
                                                     const std::uint8_t* end, WrittenName& w) {
  const std::uint8_t* const first = p;
  const std::uint8_t* at = nullptr;
  std::size_t len = 0;
  if (p < limit && *p == 0x0A) {
    ++p;
    if (!take_delimited(p, limit, at, len)) return false;
    const std::uint8_t* q = at;
    const std::uint8_t* enc_end = at + len;
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (q < enc_end && *q == static_cast<std::uint8_t>(0x08 + 8 * i)) {
        ++q;
        if (!take_varint(q, enc_end, w.comp[i])) return false;
      }
    }
    if (q < enc_end && *q == 0x22) {
      ++q;
      if (!take_delimited(q, enc_end, at, len)) return false;
      const std::uint8_t* r = at;
      const std::uint8_t* id_end = at + len;
      if (r < id_end && *r == 0x08) {
        ++r;
        if (!take_varint(r, id_end, w.id[0])) return false;
      }
      if (r < id_end && *r == 0x10) {
        ++r;
        if (!take_varint(r, id_end, w.id[1])) return false;
      }
      if (r != id_end) return false;
      q = id_end;
      w.has_id = true;
    }
    if (q != enc_end) return false;
    w.has_encoded = true;
  }
  if (p < limit && *p == 0x12) {
    ++p;
    if (!take_delimited(p, limit, at, len)) return false;
    const std::uint8_t* q = at;
    const std::uint8_t* str_end = at + len;
    for (std::uint8_t i = 0; i < 3; ++i) {
      const std::uint8_t* text = nullptr;
      std::size_t text_len = 0;
      if (!take_text(q, str_end, end, static_cast<std::uint8_t>(0x0A + 8 * i), text, text_len)) return false;
      if (text != nullptr) {
        w.text_at[i] = static_cast<std::uint32_t>(text - first);
        w.text_len[i] = static_cast<std::uint32_t>(text_len);
      }
    }
    if (q != str_end) return false;
    w.has_texts = true;
  }
  return p == limit;
}

// Stores the name `w` read from the bytes at `first` into the empty `n`.
[[gnu::always_inline]] inline void store_written_name(Name& n, const WrittenName& w, const std::uint8_t* first) {
  if (w.has_encoded) {
    EncodedName& e = n.name.emplace(DefaultBuilt{});
    e.component_0 = w.comp[0];
    e.component_1 = w.comp[1];
    e.component_2 = w.comp[2];
    if (w.has_id) e.name_id.emplace(NameId{w.id[0], w.id[1]});
  }
  if (w.has_texts) {
    StringName& s = n.str_name.emplace(DefaultBuilt{});
    if (w.text_len[0] != 0) fill_text(s.str_component_0, first + w.text_at[0], w.text_len[0]);
    if (w.text_len[1] != 0) fill_text(s.str_component_1, first + w.text_at[1], w.text_len[1]);
    if (w.text_len[2] != 0) fill_text(s.str_component_2, first + w.text_at[2], w.text_len[2]);
  }
}

// The last names this thread read, by their bytes. The messages of one flow
// carry the same source and destination byte for byte, so a name whose bytes
// equal a remembered one's is stored from what was read then, with no second
// reading or check of its varints and texts: same bytes, same name. Only names
// that read without fault are remembered, so a malformed one is always read
// (and refused) the general way. Two entries, the source's and the
// destination's, replaced in turn; nothing in them needs freeing.
struct NameMemo {
  // Longer names are read each time: they are rare and costly to compare.
  static constexpr std::size_t kBytes = 128;
  struct Entry {
    std::uint32_t len = 0;  // 0: empty
    WrittenName parts;
    std::uint8_t bytes[kBytes] = {};
  };
  Entry entries[2];
  std::uint8_t next = 0;
};
inline constinit thread_local NameMemo t_name_memo;

// Reads the name in [c.p, limit) into the empty `n` when it is written as this
// codec writes it; false, with nothing stored and the cursor where it was,
// otherwise. `depth` is what merge_message was given for the name.
[[gnu::flatten]] inline bool take_written_name(Name& n, Cursor& c, const std::uint8_t* limit, int depth) {
  // The encoded part and its id are two levels below the name.
  if (depth < 3) return false;
  const std::size_t len = static_cast<std::size_t>(limit - c.p);
  NameMemo& memo = t_name_memo;
  const bool memorable = len != 0 && len <= NameMemo::kBytes;
  if (memorable) {
    for (const NameMemo::Entry& e : memo.entries) {
      if (e.len == len && std::memcmp(e.bytes, c.p, len) == 0) {
        store_written_name(n, e.parts, e.bytes);
        c.p = limit;
        return true;
      }
    }
  }
  WrittenName w;
  if (!read_written_name(c.p, limit, c.end, w)) return false;
  store_written_name(n, w, c.p);
  if (memorable) {
    NameMemo::Entry& e = memo.entries[memo.next];
    memo.next ^= 1;
    e.len = static_cast<std::uint32_t>(len);
    e.parts = w;
    std::memcpy(e.bytes, c.p, len);
  }
  c.p = limit;
  return true;
}

// The last routing header this thread read, by its bytes. Within a burst of
// one flow every header is the same byte for byte (names, token, hop fields,
// even the tag, which covers none of what changes per message), so a header
// whose bytes equal the remembered ones is a copy of what was read from them.
// A reading is kept once the same bytes came twice in a row, so a run of
// different headers pays a compare and a copy of bytes, not a copy of values.
// Only headers that read without fault are remembered, at the nesting budget
// they were read with: a reading holds for any budget at least as large.
// Every header read from bytes gets their mark (see HeaderMark): the one the
// first reading of the same bytes got, or a fresh one.
struct HeaderMemo {
  // Longer headers (long tokens, signatures) are read each time.
  static constexpr std::size_t kBytes = 256;
  std::uint32_t seen_len = 0;  // the previous header read in full; 0: none
  HeaderMark seen_mark;        // the mark the header read from `seen` got
  std::uint8_t seen[kBytes] = {};
  std::uint32_t len = 0;  // the bytes `header` was read from; 0: none
  int depth = 0;
  // Whether `header` owns no memory outside itself: every text short, the tag
  // inline, no signature. Such a header is copied as a block of bytes.
  bool flat = false;
  std::uint8_t bytes[kBytes] = {};
  std::optional<VornHeader> header;

  const VornHeader* find(const std::uint8_t* p, std::size_t n, int budget) const {
    // The remembered bytes may hold another sender's token: compared in full.
    if (len != n || budget < depth || !equal_in_full(bytes, p, n)) return nullptr;
    return &*header;
  }
  static bool owns_nothing_outside(const std::optional<Name>& n) {
    if (!n || !n->str_name) return true;
    const StringName& t = *n->str_name;
    return t.str_component_0.holds_no_buffer() && t.str_component_1.holds_no_buffer() &&
           t.str_component_2.holds_no_buffer();
  }
  static bool owns_nothing_outside(const VornHeader& h) {
    return relocation::kEnabled && owns_nothing_outside(h.source) && owns_nothing_outside(h.destination) &&
           h.identity.holds_no_buffer() && h.version.holds_no_buffer() &&
           (!h.header_mac || h.header_mac->capacity() <= SmallBytes::kInline) && !h.e2e_header_sig;
  }
  // Remembers `h`, just read from the `n` bytes at `p`, and gives the mark
  // for it: a fresh one, or the first reading's when the same bytes came just
  // before (the same bytes read the same values).
  HeaderMark remember(const std::uint8_t* p, std::size_t n, int budget, const VornHeader& h) {
    if (seen_len == n && equal_in_full(seen, p, n)) {
      // Built afresh, not assigned: an assignment would keep a buffer the
      // previous reading's longer text had, and the copy would not be flat.
      // The entry is forgotten first: a copy that runs out of memory leaves
      // no bytes that would still find the header it has just destroyed.
      len = 0;
      flat = false;
      header.reset();
      header.emplace(h);
      header->mark = seen_mark;
      std::memcpy(bytes, p, n);
      len = static_cast<std::uint32_t>(n);
      depth = budget;
      flat = owns_nothing_outside(*header);
      return seen_mark;
    }
    std::memcpy(seen, p, n);
    seen_len = static_cast<std::uint32_t>(n);
    seen_mark = HeaderMark::fresh();
    return seen_mark;
  }
};
inline thread_local HeaderMemo t_header_memo;

// A copy of the remembered name `from` into the absent `to`: its texts are
// short, copied inline rather than by the library's string copy, one call each.
VORN_WIRE_INLINE void copy_remembered_name(std::optional<Name>& to, const std::optional<Name>& from) {
  if (!from) return;
  Name& n = make_present(to);
  n.name = from->name;
  if (!from->str_name) return;
  const StringName& texts = *from->str_name;
  StringName& s = n.str_name.emplace(DefaultBuilt{});
  const auto copy = [](std::string& out, const std::string& text) __attribute__((always_inline)) {
    if (!text.empty()) fill_text(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  copy(s.str_component_0, texts.str_component_0);
  copy(s.str_component_1, texts.str_component_1);
  copy(s.str_component_2, texts.str_component_2);
}

// The last headers this thread read that were too long for the memory of
// headers. A header that carries a sender's token fresh in every message (a
// session's data, about 250 characters of it) is never the same twice, but
// within a flow it is laid out the same way around the token: the two names
// (the source, then the destination), the token, the routing values (the
// same within a flow on one link), then the link's tag, fresh too. Such a
// header is built from a block copy of a header read before from the same
// names' bytes, its short texts pointed at their own buffers. When the
// routing values' bytes are the same as well, the token and the tag are
// all that is read; else the routing values are put back to their defaults
// and the decode goes on from the token as the general one would after
// reading the names. Either way the same fields end with the same values,
// and a header that would not decode (or is laid out otherwise) is read the
// general way, which gives its error. A reading is remembered only when
// nothing after the names changes them (no second source or destination),
// and with its routing values only when those come once, between the token
// and a tag that ends the header. What owns nothing outside itself is copied
// as a block; names with long texts, field by field. Two entries, for the two
// directions of a flow that cross one thread, replaced in turn.
struct LongHeaderMemo {
  // Longer names, and longer runs of routing values, are read each time.
  static constexpr std::size_t kBytes = 256;
  static constexpr std::size_t kRoutingBytes = 64;
  struct Entry {
    std::uint32_t len = 0;      // the names' bytes; 0: empty
    std::uint32_t routing = 0;  // the routing values' bytes, when `header` holds their values
    bool with_routing = false;
    int depth = 0;              // the budget the names were read with
    // Whether `header` owns nothing outside itself (short texts alone): it is
    // then copied as a block, else field by field.
    bool flat = false;
    std::uint8_t bytes[kBytes] = {};
    std::uint8_t routing_bytes[kRoutingBytes] = {};
    // Drawn for the names each time they are remembered: every header read
    // from this entry carries it as its names' mark (HeaderMark).
    HeaderMark names_mark;
    // The two names and (with_routing) the routing values; every other field
    // at its default.
    std::optional<VornHeader> header;
  };
  Entry entries[2];
  std::uint8_t next = 0;

  // Where the parts of a header lie, when it starts with its two names as
  // our encoder writes them and a token that fits in it follows (names != 0;
  // `routing` is where the token ends). scan_routing adds the rest: `whole` when the
  // token is followed by routing values alone (fields 4 to 10, or unknown
  // ones) and then, if at all, by the tag, which ends the header.
  struct Layout {
    std::size_t names = 0;
    const std::uint8_t* token = nullptr;
    std::size_t token_len = 0;
    const std::uint8_t* routing = nullptr;
    std::size_t routing_len = 0;
    const std::uint8_t* tag = nullptr;
    std::size_t tag_len = 0;
    bool has_tag = false;
    bool whole = false;
  };

  // Skips the value of a field of wire type `w` at p, inside [p, limit).
  static bool skip_value(const std::uint8_t*& p, const std::uint8_t* limit, std::uint64_t w) {
    std::uint64_t ignored = 0;
    const std::uint8_t* at = nullptr;
    std::size_t n = 0;
    switch (w) {
      case 0: return take_varint(p, limit, ignored);
      case 1:
        if (limit - p < 8) return false;
        p += 8;
        return true;
      case 2: return take_delimited(p, limit, at, n);
      case 5:
        if (limit - p < 4) return false;
        p += 4;
        return true;
      default: return false;  // groups: never ours
    }
  }

  // Inline: its result is read as a whole right after, which a copy out of a
  // call's frame makes wait for each of the stores that wrote it.
  VORN_WIRE_INLINE static Layout layout_of(const std::uint8_t* p, std::size_t len) {
    Layout l;
    const std::uint8_t* q = p;
    const std::uint8_t* const limit = p + len;
    const std::uint8_t* at = nullptr;
    std::size_t n = 0;
    if (q == limit || *q != 0x0A) return l;
    ++q;
    if (!take_delimited(q, limit, at, n)) return l;
    if (q == limit || *q != 0x12) return l;
    ++q;
    if (!take_delimited(q, limit, at, n)) return l;
    if (q == limit || *q != 0x1A) return l;
    const std::size_t names = static_cast<std::size_t>(q - p);
    ++q;
    if (!take_delimited(q, limit, l.token, l.token_len)) return l;
    l.names = names;
    l.routing = q;
    return l;
  }

  // The rest of the layout of the `len` bytes at `p` that layout_of found
  // the names and the token of.
  static void scan_routing(Layout& l, const std::uint8_t* p, std::size_t len) {
    if (l.names == 0 || l.routing == nullptr) return;
    const std::uint8_t* q = l.routing;
    const std::uint8_t* const limit = p + len;
    while (q < limit && *q != 0x5A) {
      std::uint64_t key = 0;
      if (!take_varint(q, limit, key)) return;
      const std::uint64_t number = key >> 3;
      if (number <= 3 || number == 11 || number == 12) return;
      if (!skip_value(q, limit, key & 7)) return;
    }
    l.routing_len = static_cast<std::size_t>(q - l.routing);
    if (q < limit) {
      ++q;
      if (!take_delimited(q, limit, l.tag, l.tag_len) || q != limit) return;
      l.has_tag = true;
    }
    l.whole = true;
  }

  // Whether the header laid out as `l` (its `len` bytes at `p`) has the
  // entry's routing values' bytes after its token, followed by nothing or
  // by a tag that ends the header (then in `l`). Those bytes were a run of
  // routing values alone when remembered, so the header is whole.
  static bool same_routing(const Entry& e, Layout& l, const std::uint8_t* p, std::size_t len) {
    const std::uint8_t* const limit = p + len;
    const std::uint8_t* q = l.routing;
    if (!e.with_routing || static_cast<std::size_t>(limit - q) < e.routing || !equal_short(e.routing_bytes, q, e.routing))
      return false;
    q += e.routing;
    if (q != limit) {
      if (*q != 0x5A) return false;
      ++q;
      if (!take_delimited(q, limit, l.tag, l.tag_len) || q != limit) return false;
      l.has_tag = true;
    }
    l.routing_len = e.routing;
    l.whole = true;
    return true;
  }

  // The entry whose names are the first `names` bytes at `p`, read with a
  // budget no larger than `budget` (a reading holds for any larger one).
  Entry* find(const std::uint8_t* p, std::size_t names, int budget) {
    for (Entry& e : entries)
      if (e.len == names && budget >= e.depth && equal_in_full(e.bytes, p, names)) return &e;
    return nullptr;
  }

  // Whether the fields in [p, limit) after the names are well formed and
  // none of them is a source or destination, which would merge into the
  // names read before them.
  static bool leaves_names_alone(const std::uint8_t* p, const std::uint8_t* limit) {
    while (p < limit) {
      std::uint64_t key = 0;
      if (!take_varint(p, limit, key)) return false;
      const std::uint64_t number = key >> 3;
      if (number == 1 || number == 2) return false;
      if (!skip_value(p, limit, key & 7)) return false;
    }
    return true;
  }

  // The routing values a remembered header holds, back to their defaults.
  static void clear_routing(VornHeader& h) noexcept {
    // Every field is listed here: one added to the header fails this binding
    // until it is sorted into the names, the routing values or the rest.
    auto& [source, destination, identity, fanout, version, ttl, recv_from, forward_to, incoming_conn, error,
           signed_for, header_mac, e2e_header_sig, mark] = h;
    // A remembered header is never signed for a writer; cleared all the same,
    // as a header built from it must carry no stamp.
    signed_for.clear();
    fanout = 0;
    version.clear();
    ttl = 0;
    recv_from.reset();
    forward_to.reset();
    incoming_conn.reset();
    error.reset();
  }

  // Whether `h`, read from a header laid out as `l`, has routing values an
  // entry can hold: read from their bytes alone, and with a short text.
  static bool routing_kept_whole(const Layout& l, const VornHeader& h) {
    return l.whole && l.routing_len <= kRoutingBytes && h.version.size() <= Text::kInlineCapacity;
  }

  // Puts the routing values of `h`, read from a header laid out as `l` (for
  // which routing_kept_whole holds) into the entry whose names it has.
  static void keep_routing(Entry& e, const Layout& l, const VornHeader& h) {
    VornHeader& kept = *e.header;
    e.with_routing = false;
    clear_routing(kept);
    kept.fanout = h.fanout;
    if (!h.version.empty())
      fill_text(kept.version, reinterpret_cast<const std::uint8_t*>(h.version.data()), h.version.size());
    kept.ttl = h.ttl;
    kept.recv_from = h.recv_from;
    kept.forward_to = h.forward_to;
    kept.incoming_conn = h.incoming_conn;
    kept.error = h.error;
    std::memcpy(e.routing_bytes, l.routing, l.routing_len);
    e.routing = static_cast<std::uint32_t>(l.routing_len);
    e.with_routing = true;
  }

  // Remembers `h`, just read from the `len` bytes at `p` laid out as `l`,
  // with budget `budget`, when its names were read from their bytes alone;
  // with its routing values when they were read from theirs alone and their
  // text is short. Names with long texts (an application's name of more than
  // a few characters) are remembered too: copied field by field, they still
  // spare the reading of their bytes.
  void remember(const std::uint8_t* p, std::size_t len, const Layout& l, int budget, const VornHeader& h) {
    if (l.names == 0 || l.names > kBytes || !leaves_names_alone(p + l.names, p + len)) return;
    const bool with_routing = routing_kept_whole(l, h);
    Entry& e = entries[next];
    next ^= 1;
    // Forgotten first: a copy of a long text that runs out of memory, or any
    // stale entry, must never find names it no longer holds.
    e.len = 0;
    e.header.reset();
    e.flat = HeaderMemo::owns_nothing_outside(h.source) && HeaderMemo::owns_nothing_outside(h.destination);
    VornHeader& kept = make_present(e.header);
    copy_remembered_name(kept.source, h.source);
    copy_remembered_name(kept.destination, h.destination);
    e.with_routing = false;
    if (with_routing) keep_routing(e, l, h);
    std::memcpy(e.bytes, p, l.names);
    e.names_mark = HeaderMark::fresh();
    e.depth = budget;
    e.len = static_cast<std::uint32_t>(l.names);
  }
};
inline thread_local LongHeaderMemo t_long_header_memo;

// A copy of the remembered header `from` into the absent `v`, field by field,
// its eight texts as copy_remembered_name copies them, every call inside
// inlined: the library's string copy is a call and a memcpy call per text.
// (A template for the reason take_header is one.)
template <class H>
[[gnu::flatten]] inline void copy_remembered_header(std::optional<H>& v, const H& from) {
  // Every field is listed here: one added to the header fails this binding
  // until it is copied below too.
  // A copy is signed for no writer (signed_for stays none).
  const auto& [source, destination, identity, fanout, version, ttl, recv_from, forward_to, incoming_conn, error,
               signed_for, header_mac, e2e_header_sig, mark] = from;
  (void)signed_for;
  H& h = make_present(v);
  copy_remembered_name(h.source, source);
  copy_remembered_name(h.destination, destination);
  const auto copy = [](std::string& out, const std::string& text) __attribute__((always_inline)) {
    if (!text.empty()) fill_text(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  copy(h.identity, identity);
  h.fanout = fanout;
  copy(h.version, version);
  h.ttl = ttl;
  h.recv_from = recv_from;
  h.forward_to = forward_to;
  h.incoming_conn = incoming_conn;
  h.error = error;
  if (header_mac) h.header_mac.emplace(*header_mac);
  if (e2e_header_sig) h.e2e_header_sig = e2e_header_sig;
  // Last: a copy that throws part way leaves a header with no mark, never one
  // whose mark vouches for values it does not hold.
  h.mark = mark;
}

// The fields a header's mark does not stand for, from `from` into `to`, whose
// mark is `from`'s: the rest of `to` already holds what `from` holds.
template <class H>
VORN_WIRE_INLINE void copy_unmarked_fields(H& to, const H& from) {
  to.fanout = from.fanout;
  to.ttl = from.ttl;
  to.recv_from = from.recv_from;
  to.forward_to = from.forward_to;
  to.incoming_conn = from.incoming_conn;
  to.error = from.error;
  if (!from.header_mac)
    to.header_mac.reset();
  else if (to.header_mac)
    to.header_mac->assign(from.header_mac->data(), from.header_mac->data() + from.header_mac->size());
  else
    to.header_mac.emplace(*from.header_mac);
}

// The routing header field of a subscribe, unsubscribe or publication, absent
// so far, or (`kept`) holding the header a released publication left in the
// slot being decoded into: read as merge_message reads it (the same checks in
// the same order, so the same errors), or copied from the header last read
// from the same bytes. A kept header with that reading's mark holds its
// names, identity, version and signature already: only the other fields are
// written. (A template, as the schemas it reads by come after this file.)
//
// take_header_of is the same step once the field's length is read (and the
// budget checked): `len` bytes at c.p, inside the input.
template <class H>
bool take_header_of(std::optional<H>& v, Cursor& c, std::size_t len, int depth, DecodeError& err, bool kept);

template <class H>
bool take_header(std::optional<H>& v, Cursor& c, int depth, DecodeError& err, bool kept = false) {
  static_assert(std::is_same_v<H, VornHeader>);
  if (depth == 0) [[unlikely]]
    return fail(err, "recursion limit reached");
  std::size_t len = 0;
  if (!read_length(c, len, err)) return false;
  return take_header_of(v, c, len, depth, err, kept);
}

template <class H>
bool take_header_of(std::optional<H>& v, Cursor& c, std::size_t len, int depth, DecodeError& err, bool kept) {
  static_assert(std::is_same_v<H, VornHeader>);
  const bool memorable = len != 0 && len <= HeaderMemo::kBytes;
  HeaderMemo& memo = t_header_memo;
  if (memorable) {
    if (const H* known = memo.find(c.p, len, depth)) {
      if (kept) {
        if (v->mark.same_as(known->mark)) {
          copy_unmarked_fields(*v, *known);
          c.p += len;
          return true;
        }
        v.reset();
      }
      if constexpr (relocation::kEnabled) {
        if (memo.flat) {
          // One block copy, then the short texts pointed at their own
          // buffers: nothing in a flat header points anywhere else.
          std::memcpy(static_cast<void*>(&v), static_cast<const void*>(&memo.header), sizeof v);
          relocation::repoint(*v, *known);
          c.p += len;
          return true;
        }
      }
      copy_remembered_header(v, *known);
      c.p += len;
      return true;
    }
  }
  if (kept) v.reset();
  const std::uint8_t* const first = c.p;
  LongHeaderMemo::Layout layout;
  if constexpr (relocation::kEnabled) {
    if (!memorable) {
      layout = LongHeaderMemo::layout_of(first, len);
      if (layout.names != 0) {
        if (LongHeaderMemo::Entry* e = t_long_header_memo.find(first, layout.names, depth)) {
          if (e->flat) {
            // The remembered header as a block, its texts pointed at their own buffers.
            std::memcpy(static_cast<void*>(&v), static_cast<const void*>(&e->header), sizeof v);
            relocation::repoint(*v, *e->header);
          } else {
            // Names with long texts: the same values, copied field by field.
            copy_remembered_header(v, *e->header);
          }
          // The same routing values too: the token and the tag are all that
          // is new, and the names are the entry's (nothing after them names
          // anything), so the header carries the entry's names' mark. (A token that is not text is read the general way, which
          // refuses it.)
          if (LongHeaderMemo::same_routing(*e, layout, first, len) && layout.tag_len <= 0xFFFFFFFFu &&
              (is_ascii(layout.token, layout.token_len, c.end) ||
               base::is_valid_utf8(std::span(layout.token, layout.token_len)))) {
            if (layout.token_len != 0) fill_text(v->identity, layout.token, layout.token_len);
            if (layout.has_tag) v->header_mac.emplace(layout.tag, layout.tag + layout.tag_len);
            v->mark = HeaderMark::unremembered_with_names(e->names_mark);
            c.p = first + len;
            return true;
          }
          // The names alone: the rest of the header from the token on.
          if (e->with_routing) LongHeaderMemo::clear_routing(*v);
          c.p = first + layout.names;
          if (!merge_body(*v, c, first + len, depth - 1, err)) return false;
          // No names' mark: the fields after the token may name a source or
          // destination again, which merges into the names.
          v->mark = HeaderMark::unremembered();
          layout = LongHeaderMemo::layout_of(first, len);
          LongHeaderMemo::scan_routing(layout, first, len);
          // Routing values the entry does not hold yet (a flow's first
          // messages may be laid out otherwise, or a hop's values change):
          // the next header with the same ones reads its token and tag alone.
          if (LongHeaderMemo::routing_kept_whole(layout, *v)) LongHeaderMemo::keep_routing(*e, layout, *v);
          return true;
        }
      }
    }
  }
  if (!merge_body(make_present(v), c, first + len, depth - 1, err)) return false;
  if (memorable) {
    v->mark = memo.remember(first, len, depth, *v);
  } else {
    v->mark = HeaderMark::unremembered();
    if constexpr (relocation::kEnabled) {
      LongHeaderMemo::scan_routing(layout, first, len);
      t_long_header_memo.remember(first, len, layout, depth, *v);
    }
  }
  return true;
}

// Reads an embedded message into `sub`, merging with what it already holds.
// merge_body is the one step per message type that is a real call (but for
// the kMergedInline parts); the steps of its fields are inlined into it.
template <IsMessage V>
VORN_WIRE_INLINE bool merge_message(V& sub, WireType wt, Cursor& c, int depth, DecodeError& err) {
  if (wt != WireType::LengthDelimited) [[unlikely]]
    return fail_wire_type(err, wt, WireType::LengthDelimited);
  if (depth == 0) [[unlikely]]
    return fail(err, "recursion limit reached");
  std::size_t len = 0;
  if (!read_length(c, len, err)) return false;
  if constexpr (std::is_same_v<V, Name>) {
    if (c.in_order && !sub.name && !sub.str_name && take_written_name(sub, c, c.p + len, depth)) return true;
  }
  if constexpr (kMergedInline<V>)
    return merge_body_inline(sub, c, c.p + len, depth - 1, err);
  else
    return merge_body(sub, c, c.p + len, depth - 1, err);
}

VORN_WIRE_INLINE bool merge_string_bytes(std::string& out, WireType wt, Cursor& c, DecodeError& err) {
  if (wt != WireType::LengthDelimited) [[unlikely]]
    return fail_wire_type(err, wt, WireType::LengthDelimited);
  std::size_t len = 0;
  if (!read_length(c, len, err)) return false;
  if (!is_ascii(c.p, len, c.end) && !base::is_valid_utf8(std::span(c.p, len))) [[unlikely]]
    return fail(err, "invalid string value: data is not UTF-8 encoded");
  fill_text(out, c.p, len);
  c.p += len;
  return true;
}

inline bool merge_map_entry(Metadata& map, WireType wt, Cursor& c, int depth, DecodeError& err) {
  if (wt != WireType::LengthDelimited) [[unlikely]]
    return fail_wire_type(err, wt, WireType::LengthDelimited);
  if (depth == 0) [[unlikely]]
    return fail(err, "recursion limit reached");
  std::size_t len = 0;
  if (!read_length(c, len, err)) return false;
  const std::uint8_t* limit = c.p + len;
  std::string key, value;
  while (c.p < limit) {
    std::uint32_t tag = 0;
    WireType ewt = WireType::Varint;
    if (!read_key(c, tag, ewt, err)) return false;
    if (tag == 1) {
      if (!merge_string_bytes(key, ewt, c, err)) return false;
    } else if (tag == 2) {
      if (!merge_string_bytes(value, ewt, c, err)) return false;
    } else if (!skip_field(ewt, tag, c, depth - 1, err)) {
      return false;
    }
  }
  if (c.p != limit) return fail(err, "delimited length exceeded");
  map.insert_or_assign(std::move(key), std::move(value));
  return true;
}

template <class V>
VORN_WIRE_INLINE bool merge_value(V& v, WireType wt, Cursor& c, int depth, DecodeError& err) {
  if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t> ||
                std::is_same_v<V, std::int32_t> || std::is_same_v<V, bool>) {
    if (wt != WireType::Varint) [[unlikely]]
      return fail_wire_type(err, wt, WireType::Varint);
    std::uint64_t raw = 0;
    if (!read_varint(c, raw, err)) return false;
    if constexpr (std::is_same_v<V, bool>)
      v = raw != 0;
    else if constexpr (std::is_same_v<V, std::int32_t>)
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    else
      v = static_cast<V>(raw);
    return true;
  } else if constexpr (is_text_v<V>) {
    return merge_string_bytes(v, wt, c, err);
  } else if constexpr (std::is_same_v<V, Bytes> || std::is_same_v<V, SmallBytes>) {
    if (wt != WireType::LengthDelimited) [[unlikely]]
      return fail_wire_type(err, wt, WireType::LengthDelimited);
    std::size_t len = 0;
    if (!read_length(c, len, err)) return false;
    if constexpr (std::is_same_v<V, SmallBytes>) {
      if (len > 0xFFFFFFFFu) [[unlikely]]
        return fail(err, "invalid length: " + std::to_string(len));
    }
    v.assign(c.p, c.p + len);
    c.p += len;
    return true;
  } else if constexpr (std::is_same_v<V, SharedBytes>) {
    if (wt != WireType::LengthDelimited) [[unlikely]]
      return fail_wire_type(err, wt, WireType::LengthDelimited);
    std::size_t len = 0;
    if (!read_length(c, len, err)) return false;
    // Data that fits inline is copied either way: the owner is not touched
    // (two atomic updates of its count) for it.
    v.assign_slice(c.owner, c.p, len, c.shares);
    c.p += len;
    return true;
  } else if constexpr (is_optional<V>::value) {
    using E = typename V::value_type;
    if constexpr (IsMessage<E>) {
      // Check the wire type before making the field present.
      if (wt != WireType::LengthDelimited) [[unlikely]]
        return fail_wire_type(err, wt, WireType::LengthDelimited);
      if constexpr (std::is_same_v<E, VornHeader>) {
        if (c.kept == &v) [[unlikely]] {
          // The first header field of the publication whose header was kept.
          c.kept = nullptr;
          if (c.in_order) return take_header(v, c, depth, err, true);
          v.reset();
        }
        if (!v && c.in_order) return take_header(v, c, depth, err);
      }
      return merge_message(v ? *v : make_present(v), wt, c, depth, err);
    } else {
      // Straight into the field: every value kind below replaces what the field
      // held, and a value that fails fails the whole decode (merge() works on a
      // copy), so no staging value needs to be built, moved and destroyed.
      return merge_value(v ? *v : v.emplace(), wt, c, depth, err);
    }
  } else if constexpr (std::is_same_v<V, OpaqueMessage>) {
    // Counted as one level of nesting, as the message it stands for.
    if (wt != WireType::LengthDelimited) [[unlikely]]
      return fail_wire_type(err, wt, WireType::LengthDelimited);
    if (depth == 0) [[unlikely]]
      return fail(err, "recursion limit reached");
    std::size_t len = 0;
    if (!read_length(c, len, err)) return false;
    v.fields.insert(v.fields.end(), c.p, c.p + len);
    c.p += len;
    return true;
  } else if constexpr (is_vector<V>::value) {
    if (wt != WireType::LengthDelimited) [[unlikely]]
      return fail_wire_type(err, wt, WireType::LengthDelimited);
    typename V::value_type e{};
    if constexpr (IsMessage<typename V::value_type>) {
      if (!merge_message(e, wt, c, depth, err)) return false;
    } else {
      // Repeated texts: each occurrence is one element.
      if (!merge_value(e, wt, c, depth, err)) return false;
    }
    v.push_back(std::move(e));
    return true;
  } else {
    static_assert(std::is_same_v<V, Metadata>);
    return merge_map_entry(v, wt, c, depth, err);
  }
}

// A oneof member: merged into the member already set, or decoded fresh in place of
// whatever was set.
template <class F, class T>
VORN_WIRE_INLINE bool merge_oneof(T& m, std::uint32_t tag, WireType wt, Cursor& c, int depth, DecodeError& err) {
  auto& opt = m.*F::member;
  using Var = typename F::value_type::value_type;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((tag == std::tuple_element_t<I, typename F::alts>::number
                ? ([&] {
                    // Decoded in place: a failure fails the whole decode, and
                    // merge() works on a copy, so no half-read member is seen.
                    if (!opt || opt->index() != I) {
                      // A message of another kind replaces the publication
                      // whose header was kept, and that header with it.
                      if constexpr (std::is_same_v<T, Message>) c.kept = nullptr;
                      build_fresh<std::variant_alternative_t<I, Var>>(
                          [&](auto... a) { opt.emplace(std::in_place_index<I>, a...); });
                    }
                    ok = merge_message(*std::get_if<I>(&*opt), wt, c, depth, err);
                  }(),
                   true)
                : false) ||
           ...);
  }(std::make_index_sequence<std::variant_size_v<Var>>{});
  return ok;
}

// One field of T whose key has been read: its value merged, the field named in
// the error's path on failure.
template <class F, class T>
VORN_WIRE_INLINE bool merge_descriptor(T& m, std::uint32_t tag, WireType wt, Cursor& c, int depth, DecodeError& err) {
  bool ok;
  if constexpr (F::is_oneof)
    ok = merge_oneof<F>(m, tag, wt, c, depth, err);
  else
    ok = merge_value(m.*F::member, wt, c, depth, err);
  if (!ok) [[unlikely]]
    err.push(Schema<T>::name, F::name);
  return ok;
}

// The fields are tried in schema order and the search stops at the first match:
// fields arrive in that order, so each costs a few compares.
template <IsMessage T>
VORN_WIRE_INLINE bool merge_field(T& m, std::uint32_t tag, WireType wt, Cursor& c, int depth, DecodeError& err) {
  bool ok = true;
  const bool handled = [&]<class... F>(std::tuple<F...>*) __attribute__((always_inline)) {
    return ((F::matches(tag) && (ok = merge_descriptor<F>(m, tag, wt, c, depth, err), true)) || ...);
  }(static_cast<typename Schema<T>::fields*>(nullptr));
  if (!handled) return skip_field(wt, tag, c, depth, err);
  return ok;
}

// The wire type a plain field's value is written with.
template <class V>
constexpr WireType written_wire_type() {
  if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint64_t> ||
                std::is_same_v<V, std::int32_t> || std::is_same_v<V, bool>)
    return WireType::Varint;
  else if constexpr (is_optional<V>::value) {
    if constexpr (IsMessage<typename V::value_type>)
      return WireType::LengthDelimited;
    else
      return written_wire_type<typename V::value_type>();
  } else
    return WireType::LengthDelimited;
}

template <class V>
inline constexpr bool is_repeated = is_vector<V>::value || std::is_same_v<V, Metadata>;

// Takes field F at the cursor when the next key is F's as this codec writes
// it (a one-byte key): the value is merged exactly as the search by number
// would, so the only saving is the search. Repeated fields take every entry
// in a row. An absent field takes nothing; `ok` turns false only when a
// value taken fails to decode.
template <class F, class T>
VORN_WIRE_INLINE void take_in_order(T& m, Cursor& c, const std::uint8_t* limit, int depth, DecodeError& err,
                                    bool& ok) {
  if constexpr (F::is_oneof) {
    // Any member's key; the oneof's own merge picks the member.
    [&]<class... A>(std::tuple<A...>*) __attribute__((always_inline)) {
      (void)((([&]() __attribute__((always_inline)) {
                constexpr std::uint64_t key = key_of(A::number, WireType::LengthDelimited);
                if constexpr (key < 0x80) {
                  if (ok && c.p < limit && *c.p == key) {
                    ++c.p;
                    ok = merge_descriptor<F>(m, A::number, WireType::LengthDelimited, c, depth, err);
                    return true;
                  }
                }
                return false;
              }()) ||
              ...));
    }(static_cast<typename F::alts*>(nullptr));
  } else {
    using V = typename F::value_type;
    constexpr WireType wt = written_wire_type<V>();
    constexpr std::uint64_t key = key_of(F::number, wt);
    if constexpr (key < 0x80) {
      if constexpr (is_repeated<V>) {
        while (ok && c.p < limit && *c.p == key) {
          ++c.p;
          ok = merge_descriptor<F>(m, F::number, wt, c, depth, err);
        }
      } else if (c.p < limit && *c.p == key) {
        ++c.p;
        ok = merge_descriptor<F>(m, F::number, wt, c, depth, err);
      }
    }
  }
}

// Fields arrive in the order this codec writes them, most of them with a
// one-byte key: a first pass takes them in that order, one compare each for a
// field that is there or absent. Whatever it leaves (fields out of order,
// repeated, unknown or with longer keys) goes through the search by number.
// Both take the input's fields one after the other as they come, so the order
// in which values are merged, and thus the result, is the same.
template <IsMessage T>
VORN_WIRE_INLINE bool merge_body_inline(T& m, Cursor& c, const std::uint8_t* limit, int depth, DecodeError& err) {
  // Values merged into a header change it: whatever reading it came from, it
  // is not that reading any more (take_header marks what it reads afresh).
  if constexpr (std::is_same_v<T, VornHeader>) m.mark.clear();
  if (c.in_order) {
    bool ok = true;
    for_each_type<typename Schema<T>::fields>([&]<class F>() __attribute__((always_inline)) {
      if (ok) take_in_order<F>(m, c, limit, depth, err, ok);
    });
    if (!ok) return false;
  }
  while (c.p < limit) {
    std::uint32_t tag = 0;
    WireType wt = WireType::Varint;
    if (!read_key(c, tag, wt, err)) return false;
    if (!merge_field(m, tag, wt, c, depth, err)) return false;
  }
  if (c.p != limit) [[unlikely]]
    return fail(err, "delimited length exceeded");
  return true;
}

template <IsMessage T>
bool merge_body(T& m, Cursor& c, const std::uint8_t* limit, int depth, DecodeError& err) {
  return merge_body_inline(m, c, limit, depth, err);
}

#undef VORN_WIRE_INLINE

}  // namespace vorn::proto::wire
