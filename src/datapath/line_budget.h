// A budget for log lines that a peer's input decides how often to write: a
// link that sends nothing but forged headers must not be able to fill the disk
// one ERROR line per message. Each link's task owns one per kind of line; the
// first `burst` lines of each interval are written, the rest are counted, and
// the count is handed back once the interval has passed (and when the link
// ends) so that one summary line says how many were held back.
//
// Not thread-safe: one task, whose steps never overlap, uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorn::datapath {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kDefaultBurst = 10;
  static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(10);

  LineBudget() = default;
  LineBudget(std::uint32_t burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

  // What to do about one more line at `now`.
  struct Decision {
    bool write = false;  // write this line
    // Lines held back in the interval that has just ended: write the summary
    // first. Absent when none were.
    std::optional<std::uint64_t> suppressed;
  };
  Decision admit(Clock::time_point now) {
    Decision d;
    if (!started_ || now - window_start_ >= interval_) {
      if (held_back_ != 0) d.suppressed = held_back_;
      started_ = true;
      window_start_ = now;
      written_ = 0;
      held_back_ = 0;
    }
    if (written_ < burst_) {
      ++written_;
      d.write = true;
    } else {
      ++held_back_;
    }
    return d;
  }

  // The lines held back and not reported yet (the link is ending); resets them.
  std::optional<std::uint64_t> take_held_back() {
    if (held_back_ == 0) return std::nullopt;
    const std::uint64_t n = held_back_;
    held_back_ = 0;
    return n;
  }

 private:
  std::uint32_t burst_ = kDefaultBurst;
  Clock::duration interval_ = kDefaultInterval;
  bool started_ = false;
  Clock::time_point window_start_{};
  std::uint32_t written_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace vorn::datapath
