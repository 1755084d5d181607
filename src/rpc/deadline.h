// Deadline arithmetic. Timeouts reach the rpc layer from operators and configs as
// durations as long as the clock can hold ("1000y" saturates to the largest count):
// adding one to now would overflow and wrap into the past, failing the call at once.
// A deadline that cannot be represented is no deadline at all.
#pragma once

#include <chrono>

namespace vorn::rpc {

// `from` plus `d`, or the clock's last instant (read everywhere as "no deadline")
// when the sum does not fit. The room left is compared in `d`'s own unit, so a long
// count of a coarse unit never overflows on its way to nanoseconds.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                     std::chrono::duration<Rep, Period> d) {
  using TimePoint = std::chrono::steady_clock::time_point;
  using D = std::chrono::duration<Rep, Period>;
  if (d <= D::zero()) return from;
  if (from >= TimePoint() && d >= std::chrono::duration_cast<D>(TimePoint::max() - from)) return TimePoint::max();
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace vorn::rpc
