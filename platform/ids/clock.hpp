#pragma once
// Wall-clock time in UTC, a monotonic clock for durations, and an injectable
// clock for code whose behaviour depends on time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qavo::ids {

// An instant of the wall clock (UTC, nanosecond resolution).
using SysTime = std::chrono::system_clock::time_point;
// An instant of the monotonic clock.
using MonoTime = std::chrono::steady_clock::time_point;

// The current wall-clock time.
SysTime now_utc();

// Whole seconds, milliseconds and nanoseconds since the Unix epoch; 0 for an
// instant before the epoch.
std::uint64_t unix_seconds(SysTime t);
std::uint64_t unix_millis(SysTime t);
std::uint64_t unix_nanos(SysTime t);
std::uint64_t unix_seconds();
std::uint64_t unix_millis();
std::uint64_t unix_nanos();

// The nanoseconds within the current second of the wall clock (0 to
// 999999999); 0 when the clock reads before the epoch.
std::uint32_t subsec_nanos();

// Milliseconds of the monotonic clock from an arbitrary fixed origin.
std::uint64_t monotonic_millis();

// A duration in whole milliseconds: seconds × 1000 plus the sub-second
// nanoseconds / 1000000, rounded down; 0 for a negative duration.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

// The clock a time-dependent component is given, so tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time.
  virtual SysTime now() const = 0;
  // The monotonic time.
  virtual MonoTime monotonic() const = 0;
};

// The real clocks of the system, one shared instance.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  // Starts at the given wall-clock time and at a monotonic time of one day
  // after the steady clock's origin (so subtracting a small duration stays
  // valid).
  explicit ManualClock(SysTime start = SysTime{std::chrono::seconds(1'700'000'000)});

  SysTime now() const override;
  MonoTime monotonic() const override;

  // Moves both clocks forward by d (a negative d is ignored).
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone, which may go backwards as a real one can.
  void set_now(SysTime t);

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> mono_ns_;
};

}  // namespace qavo::ids
