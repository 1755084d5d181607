// Structured logging facade.
//
// An event has a target (the module path, "vorn_datapath::forwarder"), a level, a
// message and named fields. Events go to every installed sink; the console sink
// writes them through spdlog, tests install a CaptureSink and assert on events.
// The level check is one relaxed atomic load, so a disabled event costs nothing
// beyond it and its fields are never formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field with this key, if any.
  std::optional<std::string_view> field(std::string_view key) const;
};

// A sink receives every enabled event. Sinks must be thread-safe.
using Sink = std::function<void(const Event&)>;

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void dispatch(Event&& event);
}  // namespace detail

// The most verbose level that is emitted (default Info).
void set_max_level(Level level);
Level max_level();

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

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
[[nodiscard]] SinkHandle add_sink(Sink sink);

// Installs the spdlog console sink (stderr) once; later calls do nothing.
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

template <class... Ts>
void emit(Level level, std::string_view target, std::string_view message, const KV<Ts>&... fields) {
  if (!enabled(level)) return;
  Event ev{level, std::string(target), std::string(message), {}};
  ev.fields.reserve(sizeof...(Ts));
  (ev.fields.push_back(Field{std::string(fields.key), fmt::format("{}", fields.value)}), ...);
  detail::dispatch(std::move(ev));
}

template <class... Ts>
void error(std::string_view target, std::string_view message, const KV<Ts>&... f) { emit(Level::Error, target, message, f...); }
template <class... Ts>
void warn(std::string_view target, std::string_view message, const KV<Ts>&... f) { emit(Level::Warn, target, message, f...); }
template <class... Ts>
void info(std::string_view target, std::string_view message, const KV<Ts>&... f) { emit(Level::Info, target, message, f...); }
template <class... Ts>
void debug(std::string_view target, std::string_view message, const KV<Ts>&... f) { emit(Level::Debug, target, message, f...); }
template <class... Ts>
void trace(std::string_view target, std::string_view message, const KV<Ts>&... f) { emit(Level::Trace, target, message, f...); }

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

}  // namespace vorn::log
