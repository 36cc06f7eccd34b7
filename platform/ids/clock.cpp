/*
 * Reads the system clocks and converts instants to unsigned counts, clamping what would be
 * negative to 0. Code that takes a Clock gets either the shared real one or a manual one, which
 * holds its two times as atomic nanosecond counts and moves them on request.
 */
#include "platform/ids/clock.hpp"

namespace qavo::ids {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// The sign is tested before the cast, as a negative count would otherwise wrap to a huge number.
template <class Unit>
std::uint64_t since_epoch(SysTime t) {
  auto count = duration_cast<Unit>(t.time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

class RealClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

SysTime now_utc() { return std::chrono::system_clock::now(); }

std::uint64_t unix_seconds(SysTime t) { return since_epoch<std::chrono::seconds>(t); }
std::uint64_t unix_millis(SysTime t) { return since_epoch<std::chrono::milliseconds>(t); }
std::uint64_t unix_nanos(SysTime t) { return since_epoch<nanoseconds>(t); }
std::uint64_t unix_seconds() { return unix_seconds(now_utc()); }
std::uint64_t unix_millis() { return unix_millis(now_utc()); }
std::uint64_t unix_nanos() { return unix_nanos(now_utc()); }

// Inherits the clamp of unix_nanos, so the remainder is never negative.
std::uint32_t subsec_nanos() { return static_cast<std::uint32_t>(unix_nanos() % 1'000'000'000); }

std::uint64_t monotonic_millis() {
  auto ms = duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(ms.count());
}

// 1,999,999 ns gives 1.
std::uint64_t whole_millis(nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

std::shared_ptr<const Clock> system_clock() {
  // A function-local static is initialised once even when threads race to the first call.
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

ManualClock::ManualClock(SysTime start)
    : wall_ns_(duration_cast<nanoseconds>(start.time_since_epoch()).count()),
      mono_ns_(duration_cast<nanoseconds>(std::chrono::hours(24)).count()) {}

SysTime ManualClock::now() const { return SysTime{nanoseconds(wall_ns_.load())}; }

MonoTime ManualClock::monotonic() const { return MonoTime{nanoseconds(mono_ns_.load())}; }

void ManualClock::advance(nanoseconds d) {
  // Refusing negative steps here keeps the monotonic time from running backwards.
  if (d.count() <= 0) return;
  // Atomic additions, so concurrent advances add up instead of overwriting each other.
  wall_ns_.fetch_add(d.count());
  mono_ns_.fetch_add(d.count());
}

void ManualClock::set_now(SysTime t) {
  // The monotonic count is left alone, so durations measured across a wall-clock jump stay right.
  wall_ns_.store(duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace qavo::ids
