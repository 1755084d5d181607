// The settings of one session (SessionConfig), which halves of the data path it
// runs (SessionDirection), and the timer settings its timers are made from.
//
// A session is reliable, that is its sender waits for acknowledgements and its
// receiver reorders and asks for what is missing, only when both `interval`
// and `max_retries` are set. The controller sender's reply timers always run:
// with either field unset they take its default (1 s, 10 retries).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "proto/messages.h"

namespace vorn::session {

using Duration = std::chrono::nanoseconds;

// Retry period and count of the controller sender when the session sets none.
inline constexpr Duration kDefaultReplyInterval = std::chrono::seconds(1);
inline constexpr std::uint32_t kDefaultReplyRetries = 10;
// The heartbeat period; three missed ticks report a participant offline.
inline constexpr Duration kHeartbeatPeriod = std::chrono::seconds(10);
inline constexpr std::uint32_t kMissedHeartbeatsOffline = 3;
// Bound of the set of seen control-message ids when the session sets none.
inline constexpr std::uint64_t kDefaultSeenControlIds = 1000;

enum class TimerType : std::uint8_t { Constant, Exponential };

// How one timer waits: its first wait (every wait of a constant timer), the cap
// of a doubling timer, and how many timeouts it posts before its failure
// (absent: it never fails).
struct TimerConfig {
  Duration timeout{};
  std::optional<Duration> max_duration;
  std::optional<std::uint32_t> max_retries;
  TimerType timer_type = TimerType::Constant;
  bool operator==(const TimerConfig&) const = default;
};

struct SessionMlsConfig {
  // Replay-detection bound; unset or 0 means kDefaultSeenControlIds.
  std::optional<std::uint64_t> max_seen_control_message_ids_size;
  std::uint32_t header_integrity_validation_percent = 0;
  bool operator==(const SessionMlsConfig&) const = default;
};

struct SessionConfig {
  proto::SessionType session_type = proto::SessionType::Unspecified;  // refused by the builder
  std::optional<std::uint32_t> max_retries;
  std::optional<Duration> interval;
  bool initiator = false;
  std::map<std::string, std::string> metadata;
  std::optional<SessionMlsConfig> mls;  // present exactly when the session runs MLS

  // The data path's timers: a constant timer of `interval` with `max_retries`,
  // only when both are set; nothing makes the sender and receiver unreliable.
  std::optional<TimerConfig> reliable_timer_config() const;
  // The controller sender's reply timers: the set fields, the defaults for the rest.
  TimerConfig reply_timer_config() const;
  // The seen control-message id bound handed to the controller task.
  std::uint64_t seen_control_ids_bound() const;

  bool operator==(const SessionConfig&) const = default;
};

enum class SessionDirection : std::uint8_t { SendOnly = 0, ReceiveOnly = 1, SendAndReceive = 2, Neither = 3 };

inline constexpr SessionDirection kDefaultDirection = SessionDirection::SendAndReceive;

inline bool has_sender(SessionDirection d) {
  return d == SessionDirection::SendOnly || d == SessionDirection::SendAndReceive;
}
inline bool has_receiver(SessionDirection d) {
  return d == SessionDirection::ReceiveOnly || d == SessionDirection::SendAndReceive;
}

}  // namespace vorn::session
