/*
 * Carries log events from the threads that emit them to the registered sinks, and finished spans
 * to one optional hook. A filter parsed from text is published as a few atomics for a cheap first
 * test plus a shared Filter for the exact one. dispatch fills in the event's span and thread,
 * records it in the span if spans are being recorded, and calls the sinks from a snapshot of their
 * list. Each thread has a current span slot, which SpanGuard sets and puts back. The console is
 * one such sink and is installed at most once per process.
 */
#include "base/log.h"

#include <algorithm>
#include <cctype>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace vorn::log {

namespace detail {
// One past the most verbose level that the filter lets through anywhere, so 3 at first, as Info is
// number 2; 0 means everything is off. set_filter derives it anew for each filter.
std::atomic<std::uint8_t> g_level_bound{static_cast<std::uint8_t>(Level::Info) + 1};
std::atomic<bool> g_has_directives{false};
std::atomic<std::uint64_t> g_filter_generation{1};
std::atomic<std::uint32_t> g_counted_sinks{0};

namespace {
// A value swapped whole by one thread and read by any, held by a mutex rather
// than std::atomic<std::shared_ptr>: libstdc++ 12's load takes the atomic's
// lock bit with acquire but gives it back with a relaxed store, so a store that
// follows on another thread is not ordered after the load's read of the
// pointer. That is a data race (the thread sanitizer reports it against our
// span ends and filter reads), however harmless on x86. The lock is held only
// to copy the pointer; what a store replaces is dropped after it.
template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<const T> value = nullptr) : value_(std::move(value)) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

struct SinkEntry {
  std::uint64_t id;
  Sink sink;
  bool counted_events;
};
using SinkList = std::vector<SinkEntry>;
struct Registry {
  // Covers `next_id` and the pointer `sinks`. A published list is never altered: adding or
  // removing a sink builds a new one and swaps the pointer.
  std::mutex mu;
  std::uint64_t next_id = 1;
  // Copy-on-write list so dispatch holds the lock only to take a reference.
  std::shared_ptr<const SinkList> sinks = std::make_shared<const SinkList>();
};
Registry& registry() {
  static Registry r;
  return r;
}

// The filter, swapped whole; read only by events that passed the level bound.
SharedSlot<Filter>& filter_slot() {
  static SharedSlot<Filter> slot{std::make_shared<const Filter>()};
  return slot;
}

std::shared_ptr<const Filter> load_filter() { return filter_slot().load(); }

std::atomic<std::uint64_t> g_next_span_id{1};
std::atomic<std::uint64_t> g_next_thread_id{1};
}  // namespace

bool directives_allow(Level level, std::string_view target) { return load_filter()->allows(level, target); }

namespace {
thread_local SpanRef t_own_span;
// Points to the slot in use, which is the thread's own until use_span_slot puts another in its
// place.
thread_local SpanRef* t_span_slot = &t_own_span;
}  // namespace

SpanRef& current_span_slot() { return *t_span_slot; }

// Returns the slot used before, so that the caller can put it back; null selects the thread's own
// again. Only the pointer is kept, so a slot must outlive its use here.
SpanRef* use_span_slot(SpanRef* slot) { return std::exchange(t_span_slot, slot != nullptr ? slot : &t_own_span); }

// What a span made under a span-end hook keeps until its end. The ids and the
// start are fixed when it is made; events arrive from any thread that emits in
// the span, under `mu`.
struct SpanRecord {
  TraceId trace_id{};
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;
  std::chrono::system_clock::time_point start;
  std::string thread_name;
  std::mutex mu;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
};

// SpanRecord is defined in this file, so its deletion has to be compiled here as well.
void SpanRecordDeleter::operator()(SpanRecord* record) const { delete record; }

namespace {
// Checked first by every new span: no hook, no recording.
std::atomic<bool> g_recording_spans{false};

SharedSlot<SpanEndHook>& hook_slot() {
  static SharedSlot<SpanEndHook> slot;
  return slot;
}

// Random, never-zero ids; one generator per thread so making a span takes no lock.
std::uint64_t random_id() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }());
  // Zero is drawn again because a parent id of 0 marks a span without a recorded parent.
  std::uint64_t v = 0;
  while (v == 0) v = gen();
  return v;
}

// Writes the most significant byte first: 0x0102 leaves six zero bytes, then 1, then 2.
void store_be(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// The span's end: its record, with the node's name and fields, goes to the hook
// installed now (none when export has ended meanwhile).
void finish_span(const SpanNode* node) {
  // Runs as the shared pointer's deleter, on whichever thread drops the last reference. A span
  // made while no hook was set has no record and does not come here.
  if (node->record) {
    // The local pointer keeps this hook alive through the call even if another thread replaces it
    // meanwhile.
    if (auto hook = hook_slot().load(); hook && *hook) {
      SpanRecord& r = *node->record;
      FinishedSpan done{node->name, node->target, node->level, node->fields, r.trace_id, r.span_id,
                        r.parent_span_id, std::move(r.thread_name), r.start, std::chrono::system_clock::now(),
                        {}, 0};
      {
        std::lock_guard lock(r.mu);
        done.events = std::move(r.events);
        done.dropped_events = r.dropped_events;
      }
      (*hook)(std::move(done));
    }
  }
  // Needed with or without a hook. It also releases the parent, which may be the parent's last
  // reference and finish it in turn, so the hook sees a child before its parent.
  delete node;
}

std::unique_ptr<SpanRecord, SpanRecordDeleter> new_record(const SpanRef& parent) {
  std::unique_ptr<SpanRecord, SpanRecordDeleter> r(new SpanRecord);
  // A child joins its parent's trace. A parent made before recording began has no record, so its
  // child starts a new trace just as a span without a parent does.
  if (parent && parent->record) {
    r->trace_id = parent->record->trace_id;
    r->parent_span_id = parent->record->span_id;
  } else {
    store_be(r->trace_id.data(), random_id());
    store_be(r->trace_id.data() + 8, random_id());
  }
  // The random id is the one given to the hook and to span_context; the node's own `id` is a plain
  // process-wide counter.
  r->span_id = random_id();
  r->start = std::chrono::system_clock::now();
  r->thread_name = thread_name();
  return r;
}

void record_event(const Event& event) {
  // Needs an event whose span has a record, which dispatch checks. Only the innermost span gets
  // the event, not its parents.
  SpanRecord& r = *event.spans->record;
  std::lock_guard lock(r.mu);
  // Bounds what a long-lived span can hold: the first kMaxSpanEvents events are kept and later
  // ones are only counted.
  if (r.events.size() >= kMaxSpanEvents) {
    ++r.dropped_events;
    return;
  }
  r.events.push_back(SpanEvent{std::chrono::system_clock::now(), event.level, event.target, event.message,
                               event.fields});
}
}  // namespace

SpanRef make_span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  const std::uint64_t id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  SpanRef parent = current_span_slot();
  // Decided once, when the span is made: one made without a hook stays unrecorded for its whole
  // life, even if a hook is set before it ends.
  if (!g_recording_spans.load(std::memory_order_relaxed))
    return std::make_shared<const SpanNode>(
        SpanNode{std::string(name), std::string(target), level, std::move(fields), id, std::move(parent)});
  auto record = new_record(parent);
  // The node needs finish_span as its deleter, which make_shared cannot take, so it is allocated
  // on its own.
  return SpanRef(new SpanNode{std::string(name), std::string(target), level, std::move(fields), id, std::move(parent),
                              std::move(record)},
                 finish_span);
}

void dispatch(Event&& event) {
  std::shared_ptr<const SinkList> sinks;
  {
    // Held only to copy the pointer. The sinks run without it, so a sink may itself log or add a
    // sink, and a sink whose handle was just dropped may still receive an event already under way.
    std::lock_guard lock(registry().mu);
    sinks = registry().sinks;
  }
  const bool recording = g_recording_spans.load(std::memory_order_relaxed);
  // Recording alone is reason to go on, since a span's events are collected even when no sink is
  // registered.
  if (sinks->empty() && !recording) return;
  // An event that already carries a span keeps it; only one without takes the current span of the
  // dispatching thread. The same holds for the thread name and id below.
  if (!event.spans) event.spans = current_span_slot();
  if (event.spans && event.spans->record) record_event(event);
  if (event.thread_name.empty()) event.thread_name = thread_name();
  if (event.thread_id == 0) event.thread_id = thread_id();
  for (const SinkEntry& s : *sinks)
    if (s.counted_events || !event.counted) s.sink(event);
}
}  // namespace detail

void set_span_end_hook(SpanEndHook hook) {
  // Taken before the move below, after which `hook` can no longer be asked.
  const bool on = static_cast<bool>(hook);
  detail::hook_slot().store(on ? std::make_shared<const SpanEndHook>(std::move(hook)) : nullptr);
  // Relaxed is enough, because finish_span looks at the slot itself: a thread that sees an old
  // value merely makes a record that is thrown away, or leaves out one span.
  detail::g_recording_spans.store(on, std::memory_order_relaxed);
}

std::optional<SpanContext> span_context(const SpanRef& span) {
  if (!span || !span->record) return std::nullopt;
  return SpanContext{span->record->trace_id, span->record->span_id};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  // The lambda takes an unsigned char because tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return Level::Error;
  // "warning" is accepted only here. Filter text knows just the words of kLevelWords, so there a
  // bare "warning" is read as a target.
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// The first of several fields with the same key wins. The view points into this event and must not
// outlive it.
std::optional<std::string_view> Event::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return std::string_view(f.value);
  return std::nullopt;
}

bool is_telemetry(const Event& event) { return event.counted || event.field("telemetry") == "true"; }

// ---- filter ------------------------------------------------------------------------

namespace {

// In the order of Level: an index into this array is cast straight to a Level, so both must change
// together.
constexpr std::string_view kLevelWords[] = {"error", "warn", "info", "debug", "trace"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A directive's level as a Directive holds it (nullopt for off); false when the
// text is neither a level word in any case nor "off".
bool parse_directive_level(std::string_view text, std::optional<Level>& level) {
  // Lowered here, so "net=DEBUG" is accepted, while is_bare_level_word compares the text as
  // written.
  const std::string l = lower(text);
  if (l == "off") {
    level.reset();
    return true;
  }
  for (std::size_t i = 0; i < std::size(kLevelWords); ++i) {
    if (l == kLevelWords[i]) {
      level = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

// Targets are module paths: letters, digits, '_', ':', '-', '.'.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

bool is_bare_level_word(std::string_view piece) {
  return piece == "off" || std::find(std::begin(kLevelWords), std::end(kLevelWords), piece) != std::end(kLevelWords);
}

// Off becomes 0, Error 1 and Trace 5, so the most verbose of several limits is simply the largest
// number, with off below all of them.
std::uint8_t bound_of(std::optional<Level> level) {
  return level ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*level) + 1) : 0;
}

}  // namespace

void Filter::add(Directive d) {
  // An empty target is a bare level and sets the default. The last one given wins, which
  // filter_for relies on when it appends "off".
  if (d.target.empty()) {
    default_level_ = d.level;
    return;
  }
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& x) { return x.target == d.target; });
  // A target is held once; repeating it replaces the level but keeps its place, so
  // "net=info,net=debug" leaves net at debug.
  if (same != directives_.end()) {
    same->level = d.level;
    return;
  }
  // Longest target first, so the first prefix that matches is the most specific.
  auto at = std::find_if(directives_.begin(), directives_.end(),
                         [&](const Directive& x) { return x.target.size() < d.target.size(); });
  directives_.insert(at, std::move(d));
}

bool Filter::allows(Level level, std::string_view target) const {
  std::optional<Level> limit = default_level_;
  for (const auto& d : directives_) {
    // A plain text prefix, not a whole path component: a directive for "net" also covers
    // "network". The first match decides alone, so a target set to off stays silent whatever the
    // default is.
    if (target.starts_with(d.target)) {
      limit = d.level;
      break;
    }
  }
  return limit && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(*limit);
}

std::optional<Level> Filter::most_verbose() const {
  std::uint8_t bound = bound_of(default_level_);
  for (const auto& d : directives_) bound = std::max(bound, bound_of(d.level));
  // Reached only when the default and each directive are off.
  if (bound == 0) return std::nullopt;
  return static_cast<Level>(bound - 1);
}

ParsedFilter parse_filter(std::string_view text, std::optional<Level> default_level) {
  // Parsing never fails as a whole. A piece that cannot be used adds a message to `errors`, and
  // the other pieces still take effect.
  ParsedFilter out{Filter(default_level), {}};
  std::size_t start = 0;
  // The last piece sets `start` to one past the size, which ends the loop; an empty text gives one
  // empty piece, which is skipped. "info,net=debug" yields the default info and net at debug.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Split at the first '=', so in "a=b=c" the level text is "b=c", which is reported as invalid.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      std::optional<Level> level;
      if (parse_directive_level(piece, level)) {
        out.filter.add(Directive{"", level});
      } else if (is_target(piece)) {
        // A target without a level lets everything from it through.
        out.filter.add(Directive{std::string(piece), Level::Trace});
      } else {
        out.errors.push_back(fmt::format("ignoring `{}`: invalid target", piece));
      }
      continue;
    }
    const std::string_view target = piece.substr(0, eq);
    const std::string_view level_text = piece.substr(eq + 1);
    if (!is_target(target)) {
      out.errors.push_back(fmt::format("ignoring `{}`: invalid target", piece));
      continue;
    }
    std::optional<Level> level;
    if (!parse_directive_level(level_text, level)) {
      out.errors.push_back(fmt::format("ignoring `{}`: invalid level `{}`", piece, level_text));
      continue;
    }
    out.filter.add(Directive{std::string(target), level});
  }
  return out;
}

ParsedFilter filter_for(std::string_view log_level, const std::vector<std::string>& filters,
                        std::optional<std::string_view> env_filter) {
  // The environment's filter replaces both the configured level and the configured filters;
  // nothing is merged.
  if (env_filter) {
    bool has_bare_level = false;
    std::size_t start = 0;
    while (start <= env_filter->size() && !has_bare_level) {
      std::size_t end = env_filter->find(',', start);
      if (end == std::string_view::npos) end = env_filter->size();
      has_bare_level = is_bare_level_word(env_filter->substr(start, end - start));
      start = end + 1;
    }
    if (has_bare_level) return parse_filter(*env_filter);
    // Without a bare level the text speaks only for the targets it names: "net=debug" becomes
    // "net=debug,off", so other targets are silent instead of falling to the parser's default.
    return parse_filter(std::string(*env_filter) + ",off");
  }
  // Stays at Info when `log_level` is not a known word.
  Level default_level = Level::Info;
  const std::string l = lower(log_level);
  for (std::size_t i = 0; i < std::size(kLevelWords); ++i)
    if (l == kLevelWords[i]) default_level = static_cast<Level>(i);
  std::string text;
  for (const auto& entry : filters) {
    if (!text.empty()) text += ',';
    text += entry;
    // An entry without a level takes the configured one: level "debug" with the entries "net" and
    // "db=warn" gives "net=debug,db=warn". If `log_level` is not a valid word, such an entry is
    // reported as an error and left out.
    if (entry.find('=') == std::string::npos) {
      text += '=';
      text += log_level;
    }
  }
  return parse_filter(text, default_level);
}

std::optional<std::string> log_filter_from_env() {
  const char* value = std::getenv(kLogFilterEnv);
  // A value that is not valid UTF-8 is treated as if the variable were not set, so the configured
  // level and filters apply.
  if (value == nullptr || !base::is_valid_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

void set_filter(Filter filter) {
  // This and the next line read the filter before it is moved into the slot.
  const std::uint8_t bound = bound_of(filter.most_verbose());
  const bool has_directives = !filter.directives().empty();
  detail::filter_slot().store(std::make_shared<const Filter>(std::move(filter)));
  detail::g_has_directives.store(has_directives, std::memory_order_relaxed);
  detail::g_level_bound.store(bound, std::memory_order_relaxed);
  // Comes last and with release, so a thread that reads the new generation with acquire also sees
  // the filter and the two values stored above.
  detail::g_filter_generation.fetch_add(1, std::memory_order_release);
}

Filter current_filter() { return *detail::load_filter(); }

std::pair<bool, Filter> take_telemetry_directive(const Filter& filter) {
  bool telemetry = false;
  Filter rest(filter.default_level());
  for (const Directive& d : filter.directives()) {
    // Taken out of the filter whatever its level, since it is a switch and not a real target.
    // Info, debug and trace turn telemetry on; off, error and warn leave it off.
    if (d.target == kTelemetryDirective) {
      telemetry = d.level && static_cast<std::uint8_t>(*d.level) >= static_cast<std::uint8_t>(Level::Info);
      continue;
    }
    rest.add(d);
  }
  return {telemetry, std::move(rest)};
}

void set_max_level(Level level) { set_filter(Filter(level)); }

Level max_level() {
  const std::uint8_t bound = detail::g_level_bound.load(std::memory_order_relaxed);
  // With everything off there is no level to name, so the answer is Error, the least verbose,
  // although errors do not pass either.
  return bound == 0 ? Level::Error : static_cast<Level>(bound - 1);
}

// ---- threads ---------------------------------------------------------------------

namespace {
std::string& thread_name_slot() {
  // Asked of the kernel once, at the thread's first use, then kept; a name set later by other
  // means than set_thread_name is not noticed. The 16 bytes hold the kernel's limit of 15 and the
  // NUL.
  thread_local std::string name = [] {
    char buf[16] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}
}  // namespace

void set_thread_name(std::string_view name) {
  // Log lines keep the full name; only the kernel's copy is shortened below.
  thread_name_slot() = std::string(name);
  // The kernel keeps 15 bytes and a NUL; cut at a character boundary.
  std::size_t len = std::min<std::size_t>(name.size(), 15);
  while (len > 0 && len < name.size() && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  // With 14 ASCII letters and a two-byte character, byte 15 is a continuation byte, so the cut
  // falls back to 14. The copy also supplies the NUL that a view does not guarantee.
  const std::string cut(name.substr(0, len));
  pthread_setname_np(pthread_self(), cut.c_str());
}

const std::string& thread_name() { return thread_name_slot(); }

std::uint64_t thread_id() {
  // Numbered in the order in which threads first ask, so the ids are small and are not those of
  // the system.
  thread_local const std::uint64_t id = detail::g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// ---- spans -----------------------------------------------------------------------

SpanRef current_span() { return detail::current_span_slot(); }

SpanGuard::SpanGuard(const Span& span) {
  // A disabled span leaves the slot as it is, so events inside it still belong to the span around
  // it.
  if (!span.is_enabled()) return;
  SpanRef& slot = detail::current_span_slot();
  saved_ = slot;
  // Events report the span's chain as it was made (its node holds its parent).
  slot = span.node();
  entered_ = true;
}

SpanGuard::~SpanGuard() {
  // Looks the slot up afresh, so a guard must end on the thread and with the slot it began with,
  // and nested guards must end in reverse order, or a wrong span is put back.
  if (entered_) detail::current_span_slot() = std::move(saved_);
}

SinkHandle add_sink(Sink sink, SinkOptions options) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  // A copy, because a dispatch on another thread may be walking the current list.
  auto next = std::make_shared<detail::SinkList>(*r.sinks);
  // Ids begin at 1, which leaves 0 to mark a handle that owns no sink.
  const std::uint64_t id = r.next_id++;
  next->push_back(detail::SinkEntry{id, std::move(sink), options.counted_events});
  r.sinks = std::move(next);
  if (options.counted_events) detail::g_counted_sinks.fetch_add(1, std::memory_order_relaxed);
  return SinkHandle(id);
}

SinkHandle& SinkHandle::operator=(SinkHandle&& other) noexcept {
  if (this != &other) {
    // `old` takes the id this handle had, and its destructor at the end of the block removes that
    // sink. `other` is left with 0, so it removes nothing.
    SinkHandle old(std::exchange(id_, std::exchange(other.id_, 0)));
  }
  return *this;
}

SinkHandle::~SinkHandle() {
  if (id_ == 0) return;
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  auto next = std::make_shared<detail::SinkList>(*r.sinks);
  // Counted before the erase, since afterwards no entry is left to tell whether the sink took
  // counted events.
  for (const detail::SinkEntry& e : *next)
    if (e.id == id_ && e.counted_events) detail::g_counted_sinks.fetch_sub(1, std::memory_order_relaxed);
  std::erase_if(*next, [this](const detail::SinkEntry& e) { return e.id == id_; });
  r.sinks = std::move(next);
}

namespace {
// A field value is quoted (with escapes) when it could otherwise run into the
// next field or look like one; see base/quote.h for both forms.
void append_value(std::string& out, std::string_view text) {
  // `a=b` and `a b` are quoted while `ab` is not. An empty value is quoted too, so that the key is
  // not followed by nothing.
  const bool needs_quotes = text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) {
                              return c <= ' ' || c == '"' || c == '=' || c == 0x7f;
                            });
  base::append_escaped(out, text, needs_quotes ? base::kLogValue : base::kLogText);
}

void append_message(std::string& line, const Event& event) {
  base::append_escaped(line, event.message, base::kLogText);
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_value(line, f.value);
  }
}

void append_spans(std::string& line, const SpanNode* node) {
  if (node == nullptr) return;
  // The parent goes first, so the outermost span leads: "read" inside "req" with the field id=7
  // prints as "req{id=7}:read:".
  append_spans(line, node->parent.get());
  line += node->name;
  if (!node->fields.empty()) {
    line += '{';
    for (std::size_t i = 0; i < node->fields.size(); ++i) {
      if (i > 0) line += ' ';
      line += node->fields[i].key;
      line += '=';
      append_value(line, node->fields[i].value);
    }
    line += '}';
  }
  line += ':';
}

void append_body(std::string& line, const Event& event) {
  line += event.target;
  line += ": ";
  append_message(line, event);
}

// This array and the next are indexed by the number of a Level. The words below are padded to five
// characters so that what follows lines up.
constexpr std::string_view kLevelColors[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kLevelPadded[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};

}  // namespace

std::string format_line(const Event& event) {
  std::string line;
  line += level_name(event.level);
  line += ' ';
  append_body(line, event);
  return line;
}

std::string format_console_line(const Event& event, const ConsoleOptions& options) {
  std::string line;
  const auto level = static_cast<std::size_t>(event.level);
  if (options.color) line += kLevelColors[level];
  line += kLevelPadded[level];
  if (options.color) line += "\x1b[0m";
  line += ' ';
  if (options.thread_names && !event.thread_name.empty()) {
    base::append_escaped(line, event.thread_name, base::kLogText);
    line += ' ';
  }
  if (options.thread_ids) line += fmt::format("ThreadId({:02}) ", event.thread_id);
  if (event.spans) {
    append_spans(line, event.spans.get());
    line += ' ';
  }
  line += event.target;
  if (event.line != 0) fmt::format_to(std::back_inserter(line), ":{}", event.line);
  line += ": ";
  append_message(line, event);
  return line;
}

bool colour_wanted(int fd) {
  const auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  };
  // The order is the precedence: NO_COLOR beats CLICOLOR_FORCE, which beats CLICOLOR and TERM, and
  // the terminal test decides only when none of them has. An empty NO_COLOR counts as unset, and
  // CLICOLOR_FORCE=0 forces nothing.
  if (auto v = env("NO_COLOR"); v && !v->empty()) return false;
  if (auto v = env("CLICOLOR_FORCE"); v && !v->empty() && *v != "0") return true;
  if (auto v = env("CLICOLOR"); v && *v == "0") return false;
  if (auto v = env("TERM"); v && *v == "dumb") return false;
  return ::isatty(fd) == 1;
}

ConsoleOptions apply_no_color(ConsoleOptions options) {
  const char* no_color = std::getenv("NO_COLOR");
  // Can only take colour away; options made without it stay without.
  if (no_color != nullptr && *no_color != '\0') options.color = false;
  return options;
}

namespace {
// Shared by the three ways to install a console. Each exchanges it for true before anything else,
// so exactly one caller goes on even when several threads try at once.
std::atomic<bool> g_console_installed{false};

void install(const ConsoleOptions& options) {
  std::shared_ptr<spdlog::logger> logger;
  if (options.to_stderr) logger = std::make_shared<spdlog::logger>("vorn", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  else logger = std::make_shared<spdlog::logger>("vorn", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // The time is written in UTC to match the literal Z.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  // A spdlog logger starts at info and would drop debug and trace events that the filter has
  // already let through.
  logger->set_level(spdlog::level::trace);
  // Installed once per process (the callers make sure). The handle is made
  // from add_sink's result, so the sink registry is built before the handle and
  // outlives it at exit: the handle's end still finds the registry whole.
  // Telemetry events are counters, one line per counted message where they
  // are shown: a node forwarding millions of messages would spend its time
  // and its disk on them, and anyone who can send it messages could fill the
  // disk. They are left out unless asked for.
  static SinkHandle handle = add_sink(
      [logger, options](const Event& ev) {
        // Counted events are already held back through the sink's options; this also catches those
        // marked only by a telemetry field.
        if (!options.telemetry && is_telemetry(ev)) return;
        static constexpr spdlog::level::level_enum map[] = {spdlog::level::err, spdlog::level::warn,
                                                            spdlog::level::info, spdlog::level::debug,
                                                            spdlog::level::trace};
        // The line is passed as an argument, so braces in a message are not taken for format
        // fields.
        logger->log(map[static_cast<int>(ev.level)], "{}", format_console_line(ev, options));
      },
      SinkOptions{.counted_events = options.telemetry});
}
}  // namespace

bool install_console(const ConsoleOptions& options) {
  if (g_console_installed.exchange(true)) return false;
  install(options);
  return true;
}

bool setup_console(std::string_view log_level, const std::vector<std::string>& filters, bool thread_names,
                   bool thread_ids, bool to_stderr) {
  // Claimed before the filter is touched, so a call that comes too late changes nothing.
  if (g_console_installed.exchange(true)) return false;
  const auto env = log_filter_from_env();
  auto parsed = filter_for(log_level, filters, env ? std::optional<std::string_view>(*env) : std::nullopt);
  // Printed directly, as this console's sink is not installed yet.
  for (const auto& e : parsed.errors) std::fprintf(stderr, "%s\n", e.c_str());
  auto [telemetry, filter] = take_telemetry_directive(parsed.filter);
  set_filter(std::move(filter));
  install(ConsoleOptions{.thread_names = thread_names,
                         .thread_ids = thread_ids,
                         .color = colour_wanted(to_stderr ? STDERR_FILENO : STDOUT_FILENO),
                         .to_stderr = to_stderr,
                         .telemetry = telemetry});
  return true;
}

void install_console_sink() {
  if (g_console_installed.exchange(true)) return;
  // Leaves the filter as it stands, unlike setup_console.
  install(ConsoleOptions{.thread_names = false, .thread_ids = false, .color = false, .to_stderr = true});
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  // The sink shares the state instead of pointing to the CaptureSink, so an event still being
  // delivered while that is destroyed has somewhere to go.
  handle_ = add_sink([state = state_](const Event& ev) {
    std::lock_guard lock(state->mu);
    state->events.push_back(ev);
  });
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy made under the lock, so the caller can walk it while other threads keep
  // logging.
  return state_->events;
}

// The message must match exactly; an empty target accepts events from any.
std::vector<Event> CaptureSink::find(std::string_view message, std::string_view target) const {
  std::lock_guard lock(state_->mu);
  std::vector<Event> out;
  for (const auto& ev : state_->events)
    if (ev.message == message && (target.empty() || ev.target == target)) out.push_back(ev);
  return out;
}

bool CaptureSink::contains(std::string_view message, std::string_view target) const {
  return !find(message, target).empty();
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->events.clear();
}

}  // namespace vorn::log
