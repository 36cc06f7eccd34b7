#pragma once
// Timers on the steady clock. Every wait here throws operation_aborted when
// it is cancelled.
#include <chrono>
#include <memory>

#include "platform/runtime/task.hpp"

namespace qavo::rt {

using Clock = std::chrono::steady_clock;

Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

// Ticks at a fixed period. The first tick completes at once; tick k is due at
// start + k * period. When a tick is delivered so late that the next one is
// already due (the task was busy), the schedule restarts one period after
// that delivery: missed ticks are skipped, not made up in a burst. A
// cancelled tick() leaves the schedule unchanged.
class Interval {
 public:
  // `period` must be positive (std::invalid_argument otherwise).
  explicit Interval(Clock::duration period);

  // Waits for the next tick and returns the time it was due.
  Task<Clock::time_point> tick();
  Clock::duration period() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qavo::rt
