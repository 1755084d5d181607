// Our OTLP encoding read back by libprotobuf's classes of the OTLP protos, and
// the Export responses read by our decoder from libprotobuf's bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "vorn/telemetry/otlp.h"

namespace vorn::vorn::telemetry::otlp {
namespace {

namespace pb_trace = opentelemetry::proto::collector::trace::v1;
namespace pb_metrics = opentelemetry::proto::collector::metrics::v1;
namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_span = opentelemetry::proto::trace::v1;

// Uses EXPECT because ASSERT needs a function that returns void. After a failed parse the message
// comes back as far as it was filled, and the caller's own checks run on that.
template <class Pb>
Pb parsed(const Bytes& bytes) {
  Pb out;
  EXPECT_TRUE(out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return out;
}

// libprotobuf keeps bytes fields in a std::string. Building it from the range copies zero bytes
// too, where a C string would end at the first one.
std::string raw(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// One resource, one scope and one span, so the tests can read index 0 at every level. The resource
// attribute and the scope are fixed and are checked in the test of the full span.
ExportTraceServiceRequest one_span_request(Span span) {
  ExportTraceServiceRequest req;
  req.resource_spans.push_back(ResourceSpans{
      Resource{{KeyValue{"service.name", std::string("vorn-data-plane")}}},
      {ScopeSpans{InstrumentationScope{"tracing-otel-subscriber", "1.2"}, {std::move(span)}}}});
  return req;
}

TEST(OtlpEncode, EveryAttributeKindKeepsItsTypeAndValue) {
  struct Case {
    const char* name;
    AnyValue value;
    // Which oneof member libprotobuf should find set, kept apart from the value, since the two can
    // go wrong independently.
    pb_common::AnyValue::ValueCase kind;
  };
  // The defaults of each type matter most: a oneof member is written even then.
  const Case cases[] = {
      {"text", std::string("publish"), pb_common::AnyValue::kStringValue},
      {"empty text", std::string(), pb_common::AnyValue::kStringValue},
      {"true", true, pb_common::AnyValue::kBoolValue},
      {"false", false, pb_common::AnyValue::kBoolValue},
      {"zero", std::int64_t{0}, pb_common::AnyValue::kIntValue},
      {"negative", std::int64_t{-42}, pb_common::AnyValue::kIntValue},
      {"largest", std::numeric_limits<std::int64_t>::max(), pb_common::AnyValue::kIntValue},
      {"double", 2.5, pb_common::AnyValue::kDoubleValue},
      {"negative zero", -0.0, pb_common::AnyValue::kDoubleValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Span s;
    s.name = "s";
    s.attributes.push_back(KeyValue{"k", c.value});
    const auto req = parsed<pb_trace::ExportTraceServiceRequest>(encode(one_span_request(s)));
    ASSERT_EQ(req.resource_spans_size(), 1);
    const auto& attr = req.resource_spans(0).scope_spans(0).spans(0).attributes(0);
    EXPECT_EQ(attr.key(), "k");
    // Checked before any value is read: a getter of an unset member returns its default, so false,
    // 0 and empty text would seem to match even if nothing had been written.
    ASSERT_EQ(attr.value().value_case(), c.kind);
    // The alternative held by the input picks the getter, so one loop covers all the types.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) EXPECT_EQ(attr.value().string_value(), v);
          else if constexpr (std::is_same_v<T, bool>) EXPECT_EQ(attr.value().bool_value(), v);
          else if constexpr (std::is_same_v<T, std::int64_t>) EXPECT_EQ(attr.value().int_value(), v);
          else {
            EXPECT_EQ(attr.value().double_value(), v);
            // -0.0 == 0.0 is true, so the comparison above cannot see a lost sign; the sign bit
            // can.
            EXPECT_EQ(std::signbit(attr.value().double_value()), std::signbit(v));
          }
        },
        c.value);
  }
}

TEST(OtlpEncode, ASpanWithEverythingItCarries) {
  Span s;
  // Every byte differs, A0 to AF here and 1 to 8 in the span id, so a reversed, shifted or cut id
  // cannot pass as equal.
  for (std::uint8_t i = 0; i < 16; ++i) s.trace_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (std::uint8_t i = 0; i < 8; ++i) s.span_id[i] = static_cast<std::uint8_t>(i + 1);
  s.parent_span_id = {9, 9, 9, 9, 9, 9, 9, 9};
  // Two separate bits, which read back together as 0x101 below.
  s.flags = kFlagSampled | kFlagHasIsRemote;
  s.name = "process_stream";
  s.kind = SpanKind::Internal;
  // The final 1 needs the full 64-bit integer: doubles of this size are 256 apart, so a detour
  // through floating point would lose it.
  s.start_time_unix_nano = 1'700'000'000'000'000'001ull;
  s.end_time_unix_nano = 1'700'000'000'500'000'000ull;
  s.attributes = {KeyValue{"conn", std::string("3")}, KeyValue{"code.namespace", std::string("vorn_datapath")}};
  // One event with an attribute and one without, to show that attributes stay with their own event
  // and that an empty list adds nothing.
  s.events.push_back(SpanEvent{1'700'000'000'100'000'000ull, "listening", {KeyValue{"level", std::string("INFO")}}});
  s.events.push_back(SpanEvent{1'700'000'000'200'000'000ull, "refused", {}});
  s.dropped_events_count = 4;
  s.status = Status{"refused", StatusCode::Error};

  const auto req = parsed<pb_trace::ExportTraceServiceRequest>(encode(one_span_request(s)));
  const auto& rs = req.resource_spans(0);
  EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "vorn-data-plane");
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "tracing-otel-subscriber");
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "1.2");
  const auto& p = rs.scope_spans(0).spans(0);
  EXPECT_EQ(p.trace_id(), raw(s.trace_id));
  EXPECT_EQ(p.span_id(), raw(s.span_id));
  EXPECT_EQ(p.parent_span_id(), raw(s.parent_span_id));
  EXPECT_EQ(p.flags(), 0x101u);
  EXPECT_EQ(p.name(), "process_stream");
  EXPECT_EQ(p.kind(), pb_span::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(p.start_time_unix_nano(), s.start_time_unix_nano);
  EXPECT_EQ(p.end_time_unix_nano(), s.end_time_unix_nano);
  ASSERT_EQ(p.attributes_size(), 2);
  EXPECT_EQ(p.attributes(1).value().string_value(), "vorn_datapath");
  ASSERT_EQ(p.events_size(), 2);
  EXPECT_EQ(p.events(0).name(), "listening");
  EXPECT_EQ(p.events(0).time_unix_nano(), s.events[0].time_unix_nano);
  EXPECT_EQ(p.events(0).attributes(0).value().string_value(), "INFO");
  EXPECT_EQ(p.events(1).attributes_size(), 0);
  EXPECT_EQ(p.dropped_events_count(), 4u);
  EXPECT_EQ(p.status().code(), pb_span::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(p.status().message(), "refused");

  // A root span has no parent field and an unset status writes none.
  Span root = s;
  root.parent_span_id.clear();
  root.status = Status{};
  const auto root_req = parsed<pb_trace::ExportTraceServiceRequest>(encode(one_span_request(root)));
  const auto& rp = root_req.resource_spans(0).scope_spans(0).spans(0);
  EXPECT_TRUE(rp.parent_span_id().empty());
  // `has_status` tells an absent message from one written empty; reading the code would give
  // "unset" for both. The copy differs from the span above only in the parent and the status.
  EXPECT_FALSE(rp.has_status());
}

TEST(OtlpEncode, SumsKeepKindTemporalityAndValues) {
  ExportMetricsServiceRequest req;
  Metric counter{"num_processed_messages", "", "", Sum{{}, AggregationTemporality::Cumulative, true}};
  // The fields of a point are its attributes, start time, time and value. The type of the value,
  // int64 or double, decides which oneof member is written.
  counter.sum.data_points.push_back(NumberDataPoint{{KeyValue{"message_type", std::string("subscribe")}}, 10, 20,
                                                    std::int64_t{7}});
  Metric gauge_like{"num_active_connections", "", "", Sum{{}, AggregationTemporality::Cumulative, false}};
  // A negative value and a zero in the same sum, with equal attributes and times: the encoder
  // keeps both points and their order and merges nothing.
  gauge_like.sum.data_points.push_back(NumberDataPoint{{}, 10, 20, std::int64_t{-2}});
  gauge_like.sum.data_points.push_back(NumberDataPoint{{}, 10, 20, std::int64_t{0}});
  Metric decimal{"load", "", "1", Sum{{}, AggregationTemporality::Cumulative, false}};
  decimal.sum.data_points.push_back(NumberDataPoint{{}, 10, 20, 0.25});
  req.resource_metrics.push_back(ResourceMetrics{
      Resource{{KeyValue{"service.version", std::string("v0.1.0")}}},
      {ScopeMetrics{InstrumentationScope{"tracing-otel-subscriber", ""}, {counter, gauge_like, decimal}}}});

  const auto pb = parsed<pb_metrics::ExportMetricsServiceRequest>(encode(req));
  const auto& sm = pb.resource_metrics(0).scope_metrics(0);
  EXPECT_EQ(pb.resource_metrics(0).resource().attributes(0).value().string_value(), "v0.1.0");
  // Guards the indexes 0 to 2 below, which rely on the metrics keeping the order they were given
  // in.
  ASSERT_EQ(sm.metrics_size(), 3);

  const auto& c = sm.metrics(0);
  EXPECT_EQ(c.name(), "num_processed_messages");
  ASSERT_TRUE(c.has_sum());
  EXPECT_TRUE(c.sum().is_monotonic());
  EXPECT_EQ(c.sum().aggregation_temporality(), opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  EXPECT_EQ(c.sum().data_points(0).as_int(), 7);
  EXPECT_EQ(c.sum().data_points(0).start_time_unix_nano(), 10u);
  EXPECT_EQ(c.sum().data_points(0).time_unix_nano(), 20u);
  EXPECT_EQ(c.sum().data_points(0).attributes(0).value().string_value(), "subscribe");

  const auto& g = sm.metrics(1);
  // False is also what an absent field reads as, so this check fails only if the flag was wrongly
  // written as true.
  EXPECT_FALSE(g.sum().is_monotonic());
  EXPECT_EQ(g.sum().data_points(0).as_int(), -2);
  // Zero is still a value: the oneof member is present.
  EXPECT_EQ(g.sum().data_points(1).value_case(), opentelemetry::proto::metrics::v1::NumberDataPoint::kAsInt);

  const auto& d = sm.metrics(2);
  EXPECT_EQ(d.unit(), "1");
  EXPECT_EQ(d.sum().data_points(0).value_case(), opentelemetry::proto::metrics::v1::NumberDataPoint::kAsDouble);
  // 0.25 has an exact binary form, and the encoding carries the bits of the double, so plain
  // equality is right.
  EXPECT_EQ(d.sum().data_points(0).as_double(), 0.25);
}

// One decoder serves both kinds of response. It can, because the trace and metrics messages hold
// the partial success, its count and its text in the same field numbers.
TEST(OtlpDecode, ExportResponses) {
  pb_trace::ExportTraceServiceResponse partial;
  partial.mutable_partial_success()->set_rejected_spans(3);
  partial.mutable_partial_success()->set_error_message("too old");
  pb_metrics::ExportMetricsServiceResponse metrics_partial;
  metrics_partial.mutable_partial_success()->set_rejected_data_points(5);
  // Takes the common base class, so the trace and the metrics response go through the same lambda.
  auto bytes_of = [](const google::protobuf::Message& m) {
    const std::string s = m.SerializeAsString();
    return Bytes(s.begin(), s.end());
  };
  // An unknown field 7 (varint 1) ahead of the partial success is skipped.
  Bytes with_unknown = {0x38, 0x01};
  const Bytes tail = bytes_of(partial);
  with_unknown.insert(with_unknown.end(), tail.begin(), tail.end());

  struct Case {
    const char* name;
    Bytes bytes;
    std::int64_t rejected;
    std::string message;
  };
  // A protobuf message with no field set encodes to no bytes at all, so empty input is a valid
  // answer that rejects nothing.
  const Case cases[] = {
      {"empty: all accepted", {}, 0, ""},
      {"trace partial success", bytes_of(partial), 3, "too old"},
      {"metrics partial success", bytes_of(metrics_partial), 5, ""},
      {"unknown field first", with_unknown, 3, "too old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_export_response(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->rejected, c.rejected);
    EXPECT_EQ(r->error_message, c.message);
  }

  struct Bad {
    const char* name;
    Bytes bytes;
  };
  Bytes cut = bytes_of(partial);
  // Drops the last letter of "too old" while the lengths written before it still count that byte.
  cut.pop_back();
  // Each input breaks a different check: a length that promises more bytes than follow, a known
  // field with the wrong wire type, or a varint whose last byte says that another comes.
  const Bad bad[] = {
      {"truncated partial success", cut},
      {"length past the end", {0x0A, 0x05, 0x08}},
      {"partial success as a varint", {0x08, 0x01}},
      {"broken varint", {0x0A, 0x02, 0x08, 0xFF}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // Malformed input has to give an error, not a result with zero rejected, which would look like
    // full acceptance.
    EXPECT_FALSE(decode_export_response(b.bytes).has_value());
  }
}

}  // namespace
}  // namespace vorn::vorn::telemetry::otlp
