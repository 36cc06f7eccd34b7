/*
 * Counts failures per engine name and derives suspensions from the count. Expiry is checked on the
 * monotonic clock, so setting the wall clock neither shortens nor lengthens a suspension.
 */
#include "libs/search/health.hpp"

namespace qavo::search {

HealthMonitor::HealthMonitor(std::uint32_t max_failures, std::chrono::nanoseconds suspend_duration,
                             std::shared_ptr<const ids::Clock> clock)
    : max_failures_(max_failures), suspend_duration_(suspend_duration), clock_(std::move(clock)) {}

void HealthMonitor::record_failure(const std::string& name) {
  EngineHealth& h = engines_[name];
  // Saturates, since wrapping to 0 would drop the count below the limit.
  if (h.failures < UINT32_MAX) ++h.failures;
  // With a limit of 3 and 60 s, a third failure at 100 s suspends until 160 s; the count is still
  // 3 afterwards, so one more failure suspends again at once.
  if (h.failures >= max_failures_) h.suspended_until = clock_->monotonic() + suspend_duration_;
}

void HealthMonitor::record_success(const std::string& name) {
  EngineHealth& h = engines_[name];
  h.failures = 0;
  h.suspended_until.reset();
}

bool HealthMonitor::is_suspended(const std::string& name) const {
  const auto it = engines_.find(name);
  return it != engines_.end() && it->second.suspended_until &&
         *it->second.suspended_until > clock_->monotonic();
}

std::optional<EngineHealth> HealthMonitor::health(const std::string& name) const {
  const auto it = engines_.find(name);
  if (it == engines_.end()) return std::nullopt;
  return it->second;
}

std::optional<ids::SysTime> HealthMonitor::suspended_until_wall(const std::string& name) const {
  if (!is_suspended(name)) return std::nullopt;
  // is_suspended has shown that the entry and its end time exist, which at() and the dereference
  // rely on.
  const auto remaining = *engines_.at(name).suspended_until - clock_->monotonic();
  return clock_->now() + std::chrono::duration_cast<ids::SysTime::duration>(remaining);
}

}  // namespace qavo::search
