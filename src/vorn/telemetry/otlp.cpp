/*
 * Hand-written protobuf encoding of the two export requests and decoding of their responses.
 * encode() walks resource entries, scopes and items through one shared template, and the write_*
 * functions put each message's fields into a Writer under their OTLP field numbers. Every nested
 * message gets a Writer of its own, whose bytes are then appended to the parent behind a key and a
 * length. Decoding goes the other way with a cursor, picks out the partial success and skips the
 * rest. The field numbers are the wire contract: a wrong one still compiles, but the collector
 * would misread the data.
 */
#include "vorn/telemetry/otlp.h"

#include <bit>
#include <cstring>

#include "proto/wire.h"

namespace vorn::vorn::telemetry::otlp {

namespace {

namespace wire = proto::wire;
using wire::WireType;

// Appends fields to a buffer. A nested message is written into a buffer of its
// own first: its length must precede it, and telemetry batches are small
// enough that the copy costs less than a separate sizing pass would add in code.
class Writer {
 public:
  // Moves the buffer out, so the Writer is finished after this.
  Bytes take() { return std::move(out_); }

  void key(std::uint32_t number, WireType w) { varint(wire::key_of(number, w)); }

  void varint(std::uint64_t v) {
    // A varint carries 7 bits per byte, so 64 bits need at most 10 bytes.
    std::uint8_t buf[10];
    const std::uint8_t* end = wire::put_varint(buf, v);
    out_.insert(out_.end(), static_cast<const std::uint8_t*>(buf), end);
  }

  // Least significant byte first, as protobuf's fixed types require whatever the host's byte
  // order: 0x0102 becomes 02 01 and six zero bytes.
  void fixed64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  void fixed32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // Writes the field even when b is empty, as a key and a zero length. Callers that want an empty
  // value left out test for it first, as text_field does.
  void bytes(std::uint32_t number, std::span<const std::uint8_t> b) {
    key(number, WireType::LengthDelimited);
    varint(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }

  void text(std::uint32_t number, std::string_view s) {
    bytes(number, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }

  // Implicit proto3 fields: left out at their default.
  void text_field(std::uint32_t number, std::string_view s) {
    if (!s.empty()) text(number, s);
  }
  void uint_field(std::uint32_t number, std::uint64_t v) {
    if (v == 0) return;
    key(number, WireType::Varint);
    varint(v);
  }
  void enum_field(std::uint32_t number, std::int32_t v) {
    if (v == 0) return;
    key(number, WireType::Varint);
    // Widened through int64 so that a negative value is sign-extended to 64 bits, the form
    // protobuf uses for enums.
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  void bool_field(std::uint32_t number, bool v) {
    if (!v) return;
    key(number, WireType::Varint);
    varint(1);
  }
  void fixed64_field(std::uint32_t number, std::uint64_t v) {
    if (v == 0) return;
    key(number, WireType::SixtyFourBit);
    fixed64(v);
  }
  void fixed32_field(std::uint32_t number, std::uint32_t v) {
    if (v == 0) return;
    key(number, WireType::ThirtyTwoBit);
    fixed32(v);
  }

  template <class F>
  void message(std::uint32_t number, F&& body) {
    // A body that writes nothing still yields a key and length 0, so the message is present but
    // empty. write_attributes relies on this form for a value that must not vanish.
    Writer inner;
    body(inner);
    bytes(number, inner.out_);
  }

 private:
  Bytes out_;
};

void write_any(Writer& w, const AnyValue& v) {
  // Oneof members are written even at their type's default.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.text(1, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.key(2, WireType::Varint);
          w.varint(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.key(3, WireType::Varint);
          // Two's complement as a plain varint, not zigzag: 5 takes one byte and -1 takes ten.
          w.varint(static_cast<std::uint64_t>(x));
        } else {
          // Reached by double, the one alternative left. A new kind added to AnyValue would land
          // here too unless it gets a branch of its own.
          w.key(4, WireType::SixtyFourBit);
          w.fixed64(std::bit_cast<std::uint64_t>(x));
        }
      },
      v);
}

// Emits one message per attribute under the same field number, which is how protobuf represents a
// repeated field. An empty list writes nothing.
void write_attributes(Writer& w, std::uint32_t number, const Attributes& attrs) {
  for (const auto& kv : attrs) {
    w.message(number, [&](Writer& e) {
      e.text_field(1, kv.key);
      e.message(2, [&](Writer& a) { write_any(a, kv.value); });
    });
  }
}

void write_resource(Writer& w, std::uint32_t number, const Resource& r) {
  w.message(number, [&](Writer& m) { write_attributes(m, 1, r.attributes); });
}

void write_scope(Writer& w, std::uint32_t number, const InstrumentationScope& s) {
  w.message(number, [&](Writer& m) {
    m.text_field(1, s.name);
    m.text_field(2, s.version);
  });
}

void write_span(Writer& w, const Span& s) {
  // The ids are fixed-size arrays and are written in full even when all zero; only the parent id
  // can be absent.
  w.bytes(1, s.trace_id);
  w.bytes(2, s.span_id);
  if (!s.parent_span_id.empty()) w.bytes(4, s.parent_span_id);
  w.text_field(5, s.name);
  w.enum_field(6, static_cast<std::int32_t>(s.kind));
  w.fixed64_field(7, s.start_time_unix_nano);
  w.fixed64_field(8, s.end_time_unix_nano);
  write_attributes(w, 9, s.attributes);
  for (const auto& e : s.events) {
    w.message(11, [&](Writer& m) {
      m.fixed64_field(1, e.time_unix_nano);
      m.text_field(2, e.name);
      write_attributes(m, 3, e.attributes);
    });
  }
  w.uint_field(12, s.dropped_events_count);
  // A status with no message and code Unset equals the default, so the whole message is left out.
  // Either one alone is enough to write it.
  if (!s.status.message.empty() || s.status.code != StatusCode::Unset) {
    w.message(15, [&](Writer& m) {
      m.text_field(2, s.status.message);
      m.enum_field(3, static_cast<std::int32_t>(s.status.code));
    });
  }
  w.fixed32_field(16, s.flags);
}

void write_point(Writer& w, const NumberDataPoint& p) {
  w.fixed64_field(2, p.start_time_unix_nano);
  w.fixed64_field(3, p.time_unix_nano);
  // The value is a oneof: field 4 for a double, field 6 for an integer. It is written even when 0,
  // since otherwise the point would carry no value at all.
  if (const auto* d = std::get_if<double>(&p.value)) {
    w.key(4, WireType::SixtyFourBit);
    w.fixed64(std::bit_cast<std::uint64_t>(*d));
  } else {
    // as_int is sfixed64: eight bytes, two's complement.
    w.key(6, WireType::SixtyFourBit);
    w.fixed64(static_cast<std::uint64_t>(std::get<std::int64_t>(p.value)));
  }
  write_attributes(w, 7, p.attributes);
}

void write_metric(Writer& w, const Metric& m) {
  w.text_field(1, m.name);
  w.text_field(2, m.description);
  w.text_field(3, m.unit);
  // Field 7 selects the sum among a metric's data kinds, and message() writes it even if there are
  // no points.
  w.message(7, [&](Writer& s) {
    for (const auto& p : m.sum.data_points) s.message(1, [&](Writer& pw) { write_point(pw, p); });
    s.enum_field(2, static_cast<std::int32_t>(m.sum.aggregation_temporality));
    s.bool_field(3, m.sum.is_monotonic);
  });
}

}  // namespace

namespace {

// Both requests nest alike: entries (1) of a resource (1) and scope entries (2),
// each a scope (1) and its items (2).
template <class Entries, class Scopes, class Items, class WriteItem>
Bytes encode_request(const Entries& entries, Scopes scopes_of, Items items_of, WriteItem write_item) {
  // The member pointers name the list to walk at each level, so traces and metrics share the
  // nesting and differ only in write_item. A request without entries encodes to zero bytes.
  Writer w;
  for (const auto& entry : entries) {
    w.message(1, [&](Writer& r) {
      write_resource(r, 1, entry.resource);
      for (const auto& scoped : entry.*scopes_of) {
        r.message(2, [&](Writer& s) {
          write_scope(s, 1, scoped.scope);
          for (const auto& item : scoped.*items_of) s.message(2, [&](Writer& iw) { write_item(iw, item); });
        });
      }
    });
  }
  return w.take();
}

}  // namespace

Bytes encode(const ExportTraceServiceRequest& request) {
  return encode_request(request.resource_spans, &ResourceSpans::scope_spans, &ScopeSpans::spans, write_span);
}

Bytes encode(const ExportMetricsServiceRequest& request) {
  return encode_request(request.resource_metrics, &ResourceMetrics::scope_metrics, &ScopeMetrics::metrics,
                        write_metric);
}

std::expected<PartialSuccess, std::string> decode_export_response(std::span<const std::uint8_t> bytes) {
  // The defaults are the answer for full acceptance: an empty response decodes to 0 rejected and
  // no message. As an example, the bytes 0A 02 08 03 are field 1 with length 2, holding field 1 as
  // the varint 3, so rejected becomes 3.
  PartialSuccess out;
  proto::DecodeError err("");
  wire::Cursor c{bytes.data(), bytes.data() + bytes.size()};
  auto failed = [&](std::string_view where) {
    return std::unexpected(std::string(where) + ": " + err.description());
  };
  while (c.p < c.end) {
    std::uint32_t tag = 0;
    WireType wt = WireType::Varint;
    if (!wire::read_key(c, tag, wt, err)) return failed("response");
    if (tag != 1) {
      if (!wire::skip_field(wt, tag, c, wire::kRecursionLimit, err)) return failed("response");
      continue;
    }
    if (wt != WireType::LengthDelimited) return std::unexpected(std::string("response: partial_success is not a message"));
    std::size_t len = 0;
    if (!wire::read_length(c, len, err)) return failed("partial_success");
    const std::uint8_t* limit = c.p + len;
    // The inner cursor ends where the message does, so its fields are read against that limit and
    // not the end of the response.
    wire::Cursor inner{c.p, limit};
    while (inner.p < limit) {
      std::uint32_t itag = 0;
      WireType iwt = WireType::Varint;
      if (!wire::read_key(inner, itag, iwt, err)) return failed("partial_success");
      // Number and wire type must both match. A known number with another type falls through to
      // skip_field, like an unknown field.
      if (itag == 1 && iwt == WireType::Varint) {
        std::uint64_t v = 0;
        if (!wire::read_varint(inner, v, err)) return failed("partial_success.rejected");
        // The wire holds a negative int64 as a large unsigned value, so ten bytes meaning all ones
        // turn into -1 here. The range is left for the caller to check.
        out.rejected = static_cast<std::int64_t>(v);
      } else if (itag == 2 && iwt == WireType::LengthDelimited) {
        std::size_t n = 0;
        if (!wire::read_length(inner, n, err)) return failed("partial_success.error_message");
        out.error_message.assign(reinterpret_cast<const char*>(inner.p), n);
        // read_length only consumes the length, so the cursor has to be moved past the text by
        // hand.
        inner.p += n;
      } else if (!wire::skip_field(iwt, itag, inner, wire::kRecursionLimit, err)) {
        return failed("partial_success");
      }
    }
    // Continues after the message. If field 1 occurs again, it overwrites only the values it
    // contains, which matches protobuf's merging.
    c.p = limit;
  }
  return out;
}

}  // namespace vorn::vorn::telemetry::otlp
