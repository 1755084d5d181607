// The OTLP messages the exporter sends and the answers it reads: the trace and
// metrics Export requests of opentelemetry.proto.collector.{trace,metrics}.v1,
// with the parts of them this node fills (resource, scope, spans with
// attributes, events and status; cumulative sums), and the two responses with
// their partial success.
//
// Encoding follows proto3: implicit fields are left out at their defaults, a
// oneof member is written whenever it is set (an integer attribute of 0 still
// carries its value), and nested lengths are measured before they are written,
// with the varint and key helpers of the data plane's codec. Decoding is needed
// only for the responses: unknown fields are skipped, bad bytes are an error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::vorn::telemetry::otlp {

using Bytes = std::vector<std::uint8_t>;

// Attribute values: the kinds the node produces.
using AnyValue = std::variant<std::string, bool, std::int64_t, double>;

struct KeyValue {
  std::string key;
  AnyValue value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};
using Attributes = std::vector<KeyValue>;

struct Resource {
  Attributes attributes;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
};

enum class SpanKind : std::int32_t { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : std::int32_t { Unset = 0, Ok = 1, Error = 2 };

struct Status {
  std::string message;
  StatusCode code = StatusCode::Unset;
};

struct SpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  Attributes attributes;
};

// The span flags' low byte is the W3C trace flags; 0x100 says the next bit
// tells whether the parent was remote.
inline constexpr std::uint32_t kFlagSampled = 0x01;
inline constexpr std::uint32_t kFlagHasIsRemote = 0x100;

struct Span {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::vector<std::uint8_t> parent_span_id;  // empty for a root span, else 8 bytes
  std::uint32_t flags = 0;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events_count = 0;
  Status status;
};

struct ScopeSpans {
  InstrumentationScope scope;
  std::vector<Span> spans;
};

struct ResourceSpans {
  Resource resource;
  std::vector<ScopeSpans> scope_spans;
};

struct ExportTraceServiceRequest {
  std::vector<ResourceSpans> resource_spans;
};

enum class AggregationTemporality : std::int32_t { Unspecified = 0, Delta = 1, Cumulative = 2 };

struct NumberDataPoint {
  Attributes attributes;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t time_unix_nano = 0;
  std::variant<std::int64_t, double> value = std::int64_t{0};
};

struct Sum {
  std::vector<NumberDataPoint> data_points;
  AggregationTemporality aggregation_temporality = AggregationTemporality::Cumulative;
  bool is_monotonic = false;
};

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  Sum sum;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<Metric> metrics;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scope_metrics;
};

struct ExportMetricsServiceRequest {
  std::vector<ResourceMetrics> resource_metrics;
};

// What a collector says it did not take from an otherwise accepted request.
struct PartialSuccess {
  std::int64_t rejected = 0;  // spans or data points
  std::string error_message;
};

Bytes encode(const ExportTraceServiceRequest& request);
Bytes encode(const ExportMetricsServiceRequest& request);

// Either response: both hold field 1, a partial success of a count (1) and a
// message (2). The error text names what was malformed.
std::expected<PartialSuccess, std::string> decode_export_response(std::span<const std::uint8_t> bytes);

inline constexpr std::string_view kTraceExportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
inline constexpr std::string_view kMetricsExportPath =
    "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

}  // namespace vorn::vorn::telemetry::otlp
