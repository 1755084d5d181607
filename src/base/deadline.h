// Deadline arithmetic. Timeouts reach the program from operators, configs and
// tokens as durations as long as a clock can hold ("1000y" saturates to the
// largest count, a token's lifetime may be 2^64 - 1 s): adding one to now would
// overflow and wrap into the past, making a far deadline one already gone. A
// deadline that cannot be represented is the clock's last instant, which every
// caller reads as no deadline at all.
#pragma once

#include <chrono>

namespace vorn::base {

// `from` plus `d`, or the clock's last instant when the sum does not fit. The
// room left is compared in `d`'s own unit, so a long count of a coarse unit
// never overflows on its way to the clock's. A `d` of zero or less is `from`.
template <class Clock, class Dur, class Rep, class Period>
std::chrono::time_point<Clock, Dur> deadline_after(std::chrono::time_point<Clock, Dur> from,
                                                   std::chrono::duration<Rep, Period> d) {
  using TimePoint = std::chrono::time_point<Clock, Dur>;
  using D = std::chrono::duration<Rep, Period>;
  if (d <= D::zero()) return from;
  if (from >= TimePoint() && d >= std::chrono::duration_cast<D>(TimePoint::max() - from)) return TimePoint::max();
  return from + std::chrono::duration_cast<Dur>(d);
}

}  // namespace vorn::base
