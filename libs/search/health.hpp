#pragma once
// Engine health: failures in a row per engine name, and a suspension once
// they reach a limit. HealthMonitor itself is not synchronised; SharedHealth
// puts one behind a mutex so that searches (and successive searches) share it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/ids/clock.hpp"

namespace qavo::search {

struct EngineHealth {
  std::uint32_t failures = 0;                    // since the last success
  std::optional<ids::MonoTime> suspended_until;  // on the monitor's monotonic clock
};

class HealthMonitor {
 public:
  // 3 failures in a row suspend an engine for 60 seconds, on the system clock.
  HealthMonitor() : HealthMonitor(3, std::chrono::seconds(60), ids::system_clock()) {}
  HealthMonitor(std::uint32_t max_failures, std::chrono::nanoseconds suspend_duration,
                std::shared_ptr<const ids::Clock> clock);

  // One more failure; at `max_failures` or more, suspended until now plus
  // the duration (a later failure moves the end further out).
  void record_failure(const std::string& name);
  // Failures back to 0, suspension cleared.
  void record_success(const std::string& name);
  // True while a suspension lies after now; its end leaves the count as it was.
  bool is_suspended(const std::string& name) const;

  // The engine's state; none for an engine never recorded.
  std::optional<EngineHealth> health(const std::string& name) const;
  // The wall-clock time at which a current suspension ends; none when not suspended.
  std::optional<ids::SysTime> suspended_until_wall(const std::string& name) const;

  std::uint32_t max_failures() const { return max_failures_; }
  std::chrono::nanoseconds suspend_duration() const { return suspend_duration_; }

 private:
  std::uint32_t max_failures_;
  std::chrono::nanoseconds suspend_duration_;
  std::shared_ptr<const ids::Clock> clock_;
  std::map<std::string, EngineHealth> engines_;
};

class SharedHealth {
 public:
  explicit SharedHealth(HealthMonitor monitor = HealthMonitor()) : monitor_(std::move(monitor)) {}

  // Runs f(monitor) under the lock. Keep f short and never suspend in it.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(monitor_);
  }

 private:
  std::mutex mu_;
  HealthMonitor monitor_;
};

}  // namespace qavo::search
