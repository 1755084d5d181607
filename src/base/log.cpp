#include "base/log.h"

#include <algorithm>
#include <cctype>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "base/quote.h"

namespace vorn::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};

namespace {
struct Registry {
  std::mutex mu;
  std::uint64_t next_id = 1;
  // Copy-on-write list so dispatch holds the lock only to take a reference.
  std::shared_ptr<const std::vector<std::pair<std::uint64_t, Sink>>> sinks =
      std::make_shared<const std::vector<std::pair<std::uint64_t, Sink>>>();
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void dispatch(Event&& event) {
  std::shared_ptr<const std::vector<std::pair<std::uint64_t, Sink>>> sinks;
  {
    std::lock_guard lock(registry().mu);
    sinks = registry().sinks;
  }
  for (const auto& [id, sink] : *sinks) sink(event);
}
}  // namespace detail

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
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::optional<std::string_view> Event::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return std::string_view(f.value);
  return std::nullopt;
}

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

SinkHandle add_sink(Sink sink) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  auto next = std::make_shared<std::vector<std::pair<std::uint64_t, Sink>>>(*r.sinks);
  const std::uint64_t id = r.next_id++;
  next->emplace_back(id, std::move(sink));
  r.sinks = std::move(next);
  return SinkHandle(id);
}

SinkHandle& SinkHandle::operator=(SinkHandle&& other) noexcept {
  if (this != &other) {
    SinkHandle old(std::exchange(id_, std::exchange(other.id_, 0)));
  }
  return *this;
}

SinkHandle::~SinkHandle() {
  if (id_ == 0) return;
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  auto next = std::make_shared<std::vector<std::pair<std::uint64_t, Sink>>>(*r.sinks);
  std::erase_if(*next, [this](const auto& entry) { return entry.first == id_; });
  r.sinks = std::move(next);
}

namespace {
// A field value is quoted (with escapes) when it could otherwise run into the
// next field or look like one; see base/quote.h for both forms.
void append_value(std::string& out, std::string_view text) {
  const bool needs_quotes = text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) {
                              return c <= ' ' || c == '"' || c == '=' || c == 0x7f;
                            });
  base::append_escaped(out, text, needs_quotes ? base::kLogValue : base::kLogText);
}
}  // namespace

std::string format_line(const Event& event) {
  std::string line;
  line += level_name(event.level);
  line += ' ';
  line += event.target;
  line += ": ";
  base::append_escaped(line, event.message, base::kLogText);
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_value(line, f.value);
  }
  return line;
}

void install_console_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = spdlog::stderr_color_mt("vorn");
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    static SinkHandle handle = add_sink([logger](const Event& ev) {
      static constexpr spdlog::level::level_enum map[] = {spdlog::level::err, spdlog::level::warn, spdlog::level::info,
                                                          spdlog::level::debug, spdlog::level::trace};
      logger->log(map[static_cast<int>(ev.level)], "{}", format_line(ev));
    });
  });
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  handle_ = add_sink([state = state_](const Event& ev) {
    std::lock_guard lock(state->mu);
    state->events.push_back(ev);
  });
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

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
