/*
 * Derives a session's timer settings and its bound on seen control ids from optional fields.
 */
#include "session/settings.h"

namespace vorn::session {

std::optional<TimerConfig> SessionConfig::reliable_timer_config() const {
  if (!interval || !max_retries) return std::nullopt;
  // max_duration stays empty because only a doubling timer has a cap.
  return TimerConfig{*interval, std::nullopt, *max_retries, TimerType::Constant};
}

TimerConfig SessionConfig::reply_timer_config() const {
  // An interval of 200 ms without max_retries gives 200 ms and 10 retries.
  return TimerConfig{interval.value_or(kDefaultReplyInterval), std::nullopt, max_retries.value_or(kDefaultReplyRetries),
                     TimerType::Constant};
}

std::uint64_t SessionConfig::seen_control_ids_bound() const {
  if (mls && mls->max_seen_control_message_ids_size && *mls->max_seen_control_message_ids_size != 0)
    return *mls->max_seen_control_message_ids_size;
  return kDefaultSeenControlIds;
}

}  // namespace vorn::session
