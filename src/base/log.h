// Structured logging facade.
//
// An event has a target (the module path, "vorn_datapath::forwarder"), a level, a
// message, named fields, the spans it happened in and the thread it came from.
// Events go to every installed sink; the console sink writes them through spdlog,
// tests install a CaptureSink and assert on events.
//
// Which events pass is a `Filter`: a default level and per-target directives
// ("vorn_datapath=debug"), the most specific target prefix deciding. The first
// check is one relaxed atomic load of the most verbose level any directive
// allows, so a disabled event costs nothing beyond it and its fields are never
// formatted; only events that pass it look at the directives, and only when
// there are any.
//
// A span names an operation ("process_stream") and carries fields; entering one
// makes it the parent of every event and span started until the guard ends.
// The current span is per thread; a coroutine that keeps a span across
// co_await runs on an executor from log_async.h, which carries its spans with it.
//
// A span ends when the last reference to it goes (its guards, its children, the
// events that name it). While a span-end hook is installed (an OTLP exporter),
// each new span also records its ids, start time and the events emitted in it,
// and its end hands that record to the hook; without a hook a span costs
// nothing beyond one relaxed load more.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorn::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);  // case-insensitive

struct Field {
  std::string key;
  std::string value;
};

namespace detail {
// What a span records for the span-end hook; see log.cpp.
struct SpanRecord;
struct SpanRecordDeleter {
  void operator()(SpanRecord* record) const;
};
}  // namespace detail

// One entered span, linked to the span it was entered in. Immutable once made,
// so events and other threads can hold it after the guard is gone.
struct SpanNode {
  std::string name;
  std::string target;
  Level level;
  std::vector<Field> fields;
  std::uint64_t id;  // unique in the process, never 0
  std::shared_ptr<const SpanNode> parent;
  // Present only for spans made while a span-end hook is installed.
  std::unique_ptr<detail::SpanRecord, detail::SpanRecordDeleter> record = nullptr;
};
using SpanRef = std::shared_ptr<const SpanNode>;

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  SpanRef spans;            // innermost span the event was emitted in, or null
  std::string thread_name;  // empty when the thread has none
  std::uint64_t thread_id = 0;
  // A telemetry event whose counter was already added to the process's
  // counters (log_counters.h): a metrics layer must not add it again.
  bool counted = false;
  // The source line that logged the event; 0 when it was not made by a
  // logging call (a counter's event).
  std::uint32_t line = 0;

  // The value of the first field with this key, if any.
  std::optional<std::string_view> field(std::string_view key) const;
};

// A sink receives every enabled event. Sinks must be thread-safe.
using Sink = std::function<void(const Event&)>;

// What a sink takes besides ordinary events.
struct SinkOptions {
  // Counted telemetry events (Event::counted). They are made only while a sink
  // that takes them is installed, so a sink that reads the counters directly,
  // or does not show telemetry, says false and spares the hot path an event
  // per counted message.
  bool counted_events = true;
};

namespace detail {
// How many installed sinks take counted events.
extern std::atomic<std::uint32_t> g_counted_sinks;
}  // namespace detail

// Whether a counted telemetry event would reach any sink now.
inline bool counted_events_wanted() { return detail::g_counted_sinks.load(std::memory_order_relaxed) != 0; }

// A telemetry event: one with the field `telemetry` = true.
bool is_telemetry(const Event& event);

// ---- span export -------------------------------------------------------------------

using TraceId = std::array<std::uint8_t, 16>;

// An event emitted inside a recorded span, as the span keeps it.
struct SpanEvent {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// A span at its end, as the span-end hook receives it. Ids are random; a span
// whose parent was not recorded starts a trace of its own.
struct FinishedSpan {
  std::string name;
  std::string target;
  Level level = Level::Info;
  std::vector<Field> fields;
  TraceId trace_id{};
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;  // 0: a root span
  std::string thread_name;           // of the thread the span was made on
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<SpanEvent> events;  // the first kMaxSpanEvents, in order
  std::uint32_t dropped_events = 0;
};

// A span keeps at most this many events; a span that lives for the whole run
// (the node's lifecycle) must not grow without bound.
inline constexpr std::size_t kMaxSpanEvents = 128;

// Called on whichever thread drops a span's last reference, so it must be
// quick and thread-safe, and must not log.
using SpanEndHook = std::function<void(FinishedSpan&&)>;

// Installs the hook (an empty one removes it). Spans made while a hook is
// installed are handed to the hook installed when they end, if any.
void set_span_end_hook(SpanEndHook hook);

// The ids of a recorded span; nullopt for a span made without a hook.
struct SpanContext {
  TraceId trace_id;
  std::uint64_t span_id;
};
std::optional<SpanContext> span_context(const SpanRef& span);

// ---- filter ------------------------------------------------------------------------

// One directive of a filter: events whose target starts with `target` pass up to
// `level`; no level means off. An empty target is the default directive.
struct Directive {
  std::string target;
  std::optional<Level> level;
  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::optional<Level> default_level) : default_level_(default_level) {}

  // Adds or replaces the directive for its target (the default one for "").
  void add(Directive d);
  bool allows(Level level, std::string_view target) const;
  // The most verbose level any directive lets through; nullopt when all are off.
  std::optional<Level> most_verbose() const;
  std::optional<Level> default_level() const { return default_level_; }
  // Per-target directives, longest target first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::optional<Level> default_level_ = Level::Info;
  std::vector<Directive> directives_;
};

// A filter read from text, and the directives that did not parse (one line each,
// naming the directive and why), which were left out.
struct ParsedFilter {
  Filter filter;
  std::vector<std::string> errors;
};

// Directives joined by ",": a level word ("off", "error", "warn", "info",
// "debug", "trace", any case) sets the default, "target" lets a target through
// at every level, "target=level" sets its level. Empty pieces are skipped.
// Lenient: a piece that does not parse is dropped and reported.
ParsedFilter parse_filter(std::string_view text, std::optional<Level> default_level = Level::Info);

// The log-filter environment variable; when set to valid UTF-8 it replaces the
// configured level and filters entirely.
inline constexpr const char* kLogFilterEnv = "VORN_LOG";

// The filter of a `tracing` section: `log_level` (lower-cased; anything but the
// five level words gives INFO) as the default, and each entry of `filters` as a
// directive: a bare target gets "=" and `log_level` as written, an entry that
// holds "=" is taken whole. `env_filter`, the log-filter variable's value when it
// is set and valid UTF-8, replaces all of that: used as it stands when one of its
// pieces is a bare level word, else with ",off" appended, so that what it does
// not name is off.
ParsedFilter filter_for(std::string_view log_level, const std::vector<std::string>& filters,
                        std::optional<std::string_view> env_filter);
// The log-filter variable's value, when it is set and valid UTF-8.
std::optional<std::string> log_filter_from_env();

namespace detail {
// Levels below this bound pass the first check (0: everything off).
extern std::atomic<std::uint8_t> g_level_bound;
extern std::atomic<bool> g_has_directives;
// Goes up with every set_filter (starting at 1), so answers taken from a
// filter can be kept until it changes.
extern std::atomic<std::uint64_t> g_filter_generation;
bool directives_allow(Level level, std::string_view target);
void dispatch(Event&& event);
SpanRef make_span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields);
}  // namespace detail

// Installs `filter` for every thread.
void set_filter(Filter filter);
Filter current_filter();

// A filter with only a default level (default Info); drops any directives.
void set_max_level(Level level);
// The most verbose level that can pass (Error when everything is off).
Level max_level();

// The first, cheap check: can any target log at this level?
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) < detail::g_level_bound.load(std::memory_order_relaxed);
}

inline bool enabled(Level level, std::string_view target) {
  if (!enabled(level)) return false;
  return !detail::g_has_directives.load(std::memory_order_relaxed) || detail::directives_allow(level, target);
}

// ---- threads ---------------------------------------------------------------------

// Names the calling thread for log lines and for the system (Linux keeps 15
// bytes of it; log lines show it whole).
void set_thread_name(std::string_view name);
// The calling thread's name: what set_thread_name gave, else the system's.
const std::string& thread_name();
// A small number per thread, in the order threads first log.
std::uint64_t thread_id();

// Adds a sink; returns a handle whose destruction removes it.
class SinkHandle {
 public:
  SinkHandle() = default;
  explicit SinkHandle(std::uint64_t id) : id_(id) {}
  SinkHandle(SinkHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SinkHandle& operator=(SinkHandle&& other) noexcept;
  SinkHandle(const SinkHandle&) = delete;
  SinkHandle& operator=(const SinkHandle&) = delete;
  ~SinkHandle();

 private:
  std::uint64_t id_ = 0;
};
[[nodiscard]] SinkHandle add_sink(Sink sink, SinkOptions options = {});

// ---- console ---------------------------------------------------------------------

struct ConsoleOptions {
  bool thread_names = true;
  bool thread_ids = false;
  bool color = true;  // ANSI colour for the level
  bool to_stderr = false;
  // Print telemetry events (counters, a line per counted message). Off, the
  // console leaves them out: they still reach the counters and the export.
  bool telemetry = false;
};

// The filter target that asks the console for telemetry events: a directive
// "telemetry" (or "telemetry=info", or more verbose) in the log-filter
// variable or in `filters`. It names no module, so it is taken out of the
// filter that events meet; the events themselves must still pass their own
// target's directive.
inline constexpr std::string_view kTelemetryDirective = "telemetry";

// Whether `filter` asks for telemetry on the console, and the filter without
// that directive.
std::pair<bool, Filter> take_telemetry_directive(const Filter& filter);

// `options` with colour off when NO_COLOR is set to a non-empty value.
ConsoleOptions apply_no_color(ConsoleOptions options);

// Whether text written to `fd` gets ANSI colours: NO_COLOR (non-empty) switches
// them off, CLICOLOR_FORCE (other than "0") on; CLICOLOR=0 and TERM=dumb off;
// else only a terminal gets them (a log redirected to a file gets none).
bool colour_wanted(int fd);

// Installs the console sink once per process: every event that passes the filter
// becomes one line on standard output (or error) with the time in front,
// telemetry events only when `options.telemetry` says so. False when a console
// sink is already installed; the first one stays.
bool install_console(const ConsoleOptions& options);

// The console half of the node's tracing set-up, once per process: the filter of
// filter_for (the log-filter variable over `log_level` and `filters`) with each
// dropped directive reported on standard error, and the console sink on
// standard output (standard error with `to_stderr`), coloured as colour_wanted
// says for it, showing telemetry events only when the filter held the
// telemetry directive. False, with nothing changed, when a console sink is
// already installed.
bool setup_console(std::string_view log_level, const std::vector<std::string>& filters, bool thread_names,
                   bool thread_ids, bool to_stderr = false);

// Installs the console sink on standard error without colour or thread names,
// once; later calls do nothing.
void install_console_sink();

// A named field; the value is formatted with fmt only when the event is enabled.
template <class T>
struct KV {
  std::string_view key;
  const T& value;
};
template <class T>
KV<T> kv(std::string_view key, const T& value) {
  return KV<T>{key, value};
}

// An event's message and the source line of the logging call. Made implicitly
// from any text at the call, so the default argument records the caller's
// line, not one in this header; the text is only viewed, so it must live
// until the call returns (a temporary does).
struct Message {
  std::string_view text;
  std::uint32_t line;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Message(const S& message, std::source_location where = std::source_location::current())
      : text(message), line(where.line()) {}
};

namespace detail {
template <class... Ts>
[[gnu::noinline]] void emit_enabled(Level level, std::string_view target, Message message, const KV<Ts>&... fields);
}  // namespace detail

// The level's test inline, the event's making out of line: a call on the data
// path whose level is off costs a load and a compare, not a call.
template <class... Ts>
[[gnu::always_inline]] inline void emit(Level level, std::string_view target, Message message,
                                        const KV<Ts>&... fields) {
  if (!enabled(level, target)) [[likely]]
    return;
  detail::emit_enabled(level, target, message, fields...);
}

template <class... Ts>
void detail::emit_enabled(Level level, std::string_view target, Message message, const KV<Ts>&... fields) {
  Event ev{level, std::string(target), std::string(message.text), {}};
  ev.line = message.line;
  ev.fields.reserve(sizeof...(Ts));
  (ev.fields.push_back(Field{std::string(fields.key), fmt::format("{}", fields.value)}), ...);
  detail::dispatch(std::move(ev));
}

// ---- spans -----------------------------------------------------------------------

// A span that has been made but perhaps not entered. Empty (and free to enter)
// when the filter drops it.
class Span {
 public:
  Span() = default;
  explicit Span(SpanRef node) : node_(std::move(node)) {}
  bool is_enabled() const { return node_ != nullptr; }
  const SpanRef& node() const { return node_; }

 private:
  SpanRef node_;
};

// A span whose parent is the current span. Fields are formatted only when the
// filter lets the span through.
template <class... Ts>
Span span(Level level, std::string_view target, std::string_view name, const KV<Ts>&... fields) {
  if (!enabled(level, target)) return Span();
  std::vector<Field> fs;
  fs.reserve(sizeof...(Ts));
  (fs.push_back(Field{std::string(fields.key), fmt::format("{}", fields.value)}), ...);
  return Span(detail::make_span(level, target, name, std::move(fs)));
}

// The innermost entered span of this thread (or of the coroutine running on it).
SpanRef current_span();

// Makes a span current until it is destroyed, then restores the one before.
// Guards nest: destroy them in reverse order, on the thread (or coroutine) that
// made them.
class [[nodiscard]] SpanGuard {
 public:
  explicit SpanGuard(const Span& span);
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard();

 private:
  bool entered_ = false;
  SpanRef saved_;
};

namespace detail {
// The slot that holds the current span: the thread's own, or while a handler of
// a span-carrying executor runs, that task's.
SpanRef& current_span_slot();
// Makes `slot` (null: the thread's own) the calling thread's slot; returns the
// one it replaces.
SpanRef* use_span_slot(SpanRef* slot);
}  // namespace detail

template <class... Ts>
[[gnu::always_inline]] inline void error(std::string_view target, Message message, const KV<Ts>&... f) {
  emit(Level::Error, target, message, f...);
}
template <class... Ts>
[[gnu::always_inline]] inline void warn(std::string_view target, Message message, const KV<Ts>&... f) {
  emit(Level::Warn, target, message, f...);
}
template <class... Ts>
[[gnu::always_inline]] inline void info(std::string_view target, Message message, const KV<Ts>&... f) {
  emit(Level::Info, target, message, f...);
}
template <class... Ts>
[[gnu::always_inline]] inline void debug(std::string_view target, Message message, const KV<Ts>&... f) {
  emit(Level::Debug, target, message, f...);
}
template <class... Ts>
[[gnu::always_inline]] inline void trace(std::string_view target, Message message, const KV<Ts>&... f) {
  emit(Level::Trace, target, message, f...);
}

// Collects events for tests. While it lives, every enabled event is kept.
class CaptureSink {
 public:
  CaptureSink();
  std::vector<Event> events() const;
  // Events whose message equals `message` (optionally only from `target`).
  std::vector<Event> find(std::string_view message, std::string_view target = {}) const;
  bool contains(std::string_view message, std::string_view target = {}) const;
  void clear();

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_;
  SinkHandle handle_;
};

// One line of console output: "LEVEL target: message key=value ...".
std::string format_line(const Event& event);
// The console's line, without the time spdlog puts in front:
// "LEVEL [thread] [ThreadId(n)] span{k=v}:span: target:line: message key=value ...",
// the line left out for an event that has none.
std::string format_console_line(const Event& event, const ConsoleOptions& options);

}  // namespace vorn::log
